#pragma once

// The page's byte fallbacks for videos: the whole file (bounded) and the first mebibyte. Both only read,
// and only after the path passed the library path checks.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::raw_reads {

inline constexpr std::uint64_t kMaxVideoBytes = 268'435'456; // 256 MiB, held in memory once
inline constexpr std::uint64_t kHeadBytes = 1'048'576;

// The path check (canonical existing path under an open access root, visible), or its refusal.
using AuthorizeExisting = std::function<Result<std::filesystem::path>(const std::string& path_text)>;

Result<std::vector<std::uint8_t>> read_video_data(const AuthorizeExisting& authorize,
                                                  const std::string& path);
Result<std::vector<std::uint8_t>> read_video_head(const AuthorizeExisting& authorize,
                                                  const std::string& path);

} // namespace kestrova::raw_reads
