#pragma once

// The imaging layer that puts metadata into an existing image file without decoding its pixels: exiv2 edits
// the file's metadata segments in memory, the result goes to a temporary sibling that is synced and then
// renamed over the file, so a reader sees the old file or the new one and a failure leaves the file as it
// was. Runs under the process-wide imaging lock.
//
// The update is a JSON object. So far it carries only "orientation" (EXIF 1 to 8, JPEG); the content keys
// ("keywords", "description", "altText", "ocrText", "persons", "rating") are recognised, kept apart from
// the orientation, and refused until their writer exists.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::native_metadata {

// The temporary sibling of a write: "." + file name + ".kestrova-" + an upper-case UUID, no extension.
std::filesystem::path temporary_sibling(const std::filesystem::path& file);

// The largest file the writer loads: it holds the file and its rewritten copy in memory.
inline constexpr std::uint64_t kMaxImageBytes = 512ull << 20;

// Writes the update (JSON text) into the file: nothing or the error text.
Result<void> update_image_metadata(const std::filesystem::path& file, std::string_view update_text);

} // namespace kestrova::native_metadata
