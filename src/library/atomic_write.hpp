#pragma once

// Whole-file replacement for the application's documents.

#include "core/file_access.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace kestrova {

namespace profiles {

// Writes a JSON document whole: temporary sibling ".{name}.{uuid}.tmp", synced, then renamed onto the
// target. After a failure the target is unchanged and the temporary file is left beside it.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);
// The same for a document beneath a held root, with the same texts; its folder must exist.
Result<void> atomic_write_beneath(const file_access::Root& root, const std::filesystem::path& relative,
                                  std::string_view bytes);

} // namespace profiles
} // namespace kestrova
