#pragma once

// The EXIF orientation of an image (tag 274 of the primary image, values 1 to 8) and its lossless change by
// quarter turns. 1, 6, 3, 8 are the upright picture turned by 0, 90, 180, 270 degrees clockwise; 2, 7, 4, 5
// the same turns of the mirrored picture.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>

namespace kestrova::metadata {

// Never fails: a file that cannot be read, has no EXIF block or no usable Orientation field (not BYTE, SHORT
// or LONG, no value, outside 1 to 8) counts as upright, 1.
std::uint8_t read_exif_orientation(const std::filesystem::path& file, const std::filesystem::path& root = {});

// The orientation after that many clockwise quarter turns; a value outside 1 to 8 counts as 1 first.
std::uint8_t turned_orientation(std::uint8_t orientation, unsigned quarter_turns);

// Turns the file by rewriting only its EXIF orientation, then reads it back: the new orientation, or
// "Bilddatei nicht gefunden: {quoted path}", the writer's message, or
// "Die gespeicherte EXIF-Ausrichtung konnte nicht bestätigt werden.". No turn (a multiple of 4) writes
// nothing. With a library `root` the file is read and replaced beneath its held descriptor.
Result<std::uint8_t> rotate_orientation_in_image(const std::filesystem::path& file, unsigned quarter_turns,
                                                 const std::filesystem::path& root = {});

} // namespace kestrova::metadata
