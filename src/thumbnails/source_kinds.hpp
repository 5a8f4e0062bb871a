#pragma once

// The file-kind tests the thumbnail names, the photo path and the pre-generation order ask of a source path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::thumbnails::source_kinds {

bool valid_utf8(std::string_view text);

// The extension in ASCII lower case; none when missing or not UTF-8.
std::optional<std::string> extension(const std::filesystem::path& path);

bool is_archive(const std::filesystem::path& path);
bool is_gsm(const std::filesystem::path& path); // extension exactly "gsm" in any case
bool is_model_3d(const std::filesystem::path& path);
bool is_raw(const std::filesystem::path& path);
bool is_photo(const std::filesystem::path& path); // jpg, jpeg, png, gif, webp
bool is_video(const std::filesystem::path& path);
bool is_gallery(const std::filesystem::path& path);
bool is_scannable_directory(const std::filesystem::path& path);

} // namespace kestrova::thumbnails::source_kinds
