#pragma once

// Whole-file replacement for the application's documents.

#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace kestrova {

namespace profiles {

// Writes a JSON document whole: temporary sibling ".{name}.{uuid}.tmp", synced, then renamed onto the
// target. After a failure the target is unchanged and the temporary file is left beside it.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

} // namespace profiles
} // namespace kestrova
