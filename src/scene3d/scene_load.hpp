#pragma once

// The viewer's reader table: which extension opens in the 3D viewer and which reader serves it.

#include "scene3d/viewer_scene.hpp"

#include <filesystem>

namespace kestrova::viewer_scene {

// The 14 viewer extensions, compared after ASCII lower-casing.
bool supports_extension(std::string_view extension);

// Dispatches a resolved gallery file by its extension to its reader, on the calling thread (so the reader
// sees this thread's budget). `root` is the authorised library root, for readers that follow references.
Result<ViewerScene> load(const std::filesystem::path& path, const std::filesystem::path& root);

// "{EXT} kann noch nicht im integrierten 3D-Viewer geöffnet werden."
std::string unsupported_extension_message(std::string_view extension);
inline constexpr const char* kNoSupportedExtension = "Die 3D-Datei besitzt keine unterstützte Endung.";

} // namespace kestrova::viewer_scene
