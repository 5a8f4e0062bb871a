#pragma once

// Every read of an image's bytes for the local AI servers goes through here: opened beneath the held
// descriptor of the authorised library root, never again by name.

#include "core/file_access.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::vision {

// Files larger than this are not sent to a local server; callers fall back.
inline constexpr std::uint64_t kMaxImageBytesForAi = 64ull << 20;

// `file` is the canonical image below the root (as the path checks answer it).
Result<std::vector<std::uint8_t>> read_image_for_ai(const file_access::Root& root,
                                                    const std::filesystem::path& file);

} // namespace kestrova::vision
