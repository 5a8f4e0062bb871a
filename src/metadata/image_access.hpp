#pragma once

// The one road by which the metadata code reads an image or document file. Readers pass the library root
// they were authorised for (empty where none applies, as for a copy outside the library), so that opening
// beneath the held root replaces the plain open here and nowhere else.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrova::metadata {

// The whole file, at most `max_bytes` long; a missing or longer file, or one that is no regular file, is an
// error with the system's text.
Result<std::string> read_image_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                    std::uint64_t max_bytes);

} // namespace kestrova::metadata
