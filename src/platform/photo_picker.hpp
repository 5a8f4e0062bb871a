#pragma once

// The picture picker behind the import: the desktop file picker over the calling window, each picked file
// handed to the caller's item callback, a stop test polled while the picker is open, and the exclusive
// rename that publishes a copy without ever replacing a file.

#include "core/host.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::platform {

// The extensions the import takes, compared in lower case.
inline constexpr std::array<std::string_view, 11> kPictureExtensions = {
    "jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "gif", "webp", "bmp", "dng"};
bool is_picture_extension(std::string_view extension); // any letter case, without the dot

// (context, source path, suggested name, error text, total); texts may be null. The answer is not used.
using PhotoReceive = int (*)(void* context, const char* source, const char* name, const char* error,
                             std::size_t total);
using PhotoStop = int (*)(void* context); // nonzero: stop

// True wherever a file dialog exists.
bool kestrova_photos_available(const App& app);

// 1 when the picker was shown (returns after every picked item was handed over), 0 when no picker could be
// shown (no such window, the picker failed, or the stop test already said stop). Blocks; never call it on
// the GTK thread.
int kestrova_import_photos(const App& app, const std::string& window_label, void* context,
                           PhotoReceive receive, PhotoStop cancelled);

// 0, or the error number: renameat2(RENAME_NOREPLACE), on file systems without it link + unlink; an
// existing final name gives EEXIST either way.
int kestrova_publish_photo(const char* temporary, const char* final_path);

// Makes the publish take the link route, as on file systems without the exclusive rename.
void force_link_publish_for_test(bool force);

} // namespace kestrova::platform
