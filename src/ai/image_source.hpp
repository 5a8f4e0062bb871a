#pragma once

// Every read of an image's bytes for the local AI servers goes through here, given the authorised library
// root and the file resolved below it: the one place to switch to opening beneath the held root descriptor.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::vision {

// Files larger than this are not sent to a local server; callers fall back.
inline constexpr std::uint64_t kMaxImageBytesForAi = 64ull << 20;

Result<std::vector<std::uint8_t>> read_image_for_ai(const std::filesystem::path& root,
                                                    const std::filesystem::path& file);

} // namespace kestrova::vision
