#pragma once

// The page's byte fallbacks for videos: the whole file (bounded) and the first mebibyte. Both only read,
// and only from the descriptor the library path checks opened.

#include "core/file_access.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::raw_reads {

inline constexpr std::uint64_t kMaxVideoBytes = 268'435'456; // 256 MiB, held in memory once
inline constexpr std::uint64_t kHeadBytes = 1'048'576;

// The path check that opens the file beneath its open access root (visible, a regular file), or its refusal.
using OpenExisting = std::function<Result<file_access::OpenedFile>(const std::string& path_text)>;

Result<std::vector<std::uint8_t>> read_video_data(const OpenExisting& open, const std::string& path);
Result<std::vector<std::uint8_t>> read_video_head(const OpenExisting& open, const std::string& path);

} // namespace kestrova::raw_reads
