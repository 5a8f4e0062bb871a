#pragma once

// Reading the maps' own files in the config and cache folders: never through a link, never blocking on a
// FIFO, only regular files, and never more than the file's bound.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::map_files {

// Nothing when the entry does not exist (its metadata cannot be read). An error (the OS text) when it is a
// link, not a regular file, larger than `max_bytes` or cannot be read.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::uint64_t max_bytes);

} // namespace kestrova::map_files
