#pragma once

// Writing metadata into library image files. Every write goes through write_native_metadata, which hands a
// whole update object to the imaging layer (native_metadata.hpp): the file is replaced whole or not at all.

#include "core/json.hpp"
#include "core/result.hpp"

#include <filesystem>

namespace kestrova::metadata {

// "Bilddatei nicht gefunden: {quoted path}" unless the path (links followed) is a regular file; then the
// update object goes to the imaging layer, whose message is passed on unchanged.
Result<void> write_native_metadata(const std::filesystem::path& image, const Json& update);

} // namespace kestrova::metadata
