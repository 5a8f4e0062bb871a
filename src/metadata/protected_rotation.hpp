#pragma once

// The lossless rotation of an original under the same protection as a metadata write: the file must still be
// in the state the page saw, it is copied into a backup run of its own before it is turned, and a failed turn
// or read-back puts the copy back.

#include "core/result.hpp"
#include "metadata/file_revision.hpp"

#include <cstdint>
#include <filesystem>

namespace kestrova::metadata {

// Test seam: the writer of the turn (rotate_orientation_in_image by default); nullptr restores the default.
using RotationWriter = Result<std::uint8_t> (*)(const std::filesystem::path& file, unsigned quarter_turns);
void set_rotation_writer_for_test(RotationWriter writer);

// `image` is a canonical JPEG below the authorised `root`; answers the new orientation.
Result<std::uint8_t> save_rotation_with_backup(const std::filesystem::path& root,
                                               const std::filesystem::path& image, unsigned quarter_turns,
                                               const FileRevision& expected);

} // namespace kestrova::metadata
