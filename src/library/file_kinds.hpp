#pragma once

// Which files the gallery shows and which previewer serves them, decided by the file name alone. None of the
// kind tests touches the file system.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

enum class GalleryFileKind; // gallery_data.hpp

// The last normal component of a path ("a/b/" and "a/b/." give "b"); nothing for "", "/", "." and "..".
std::optional<std::string_view> path_file_name(const std::filesystem::path& path);

// The bytes after the last full stop of the file name, unchanged; nothing for a name without one or whose
// only full stop is its first character. "photo." has the empty extension.
std::optional<std::string_view> path_extension(const std::filesystem::path& path);

// The extension with A-Z lower-cased and every other byte kept; nothing when there is none or it is not
// UTF-8.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

bool is_analyzable_image_file(const std::filesystem::path& path);
bool is_raw_image_file(const std::filesystem::path& path);
bool is_document_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);
bool is_creative_file(const std::filesystem::path& path);
bool is_archive_file(const std::filesystem::path& path);
bool is_font_file(const std::filesystem::path& path);
// By extension, else by the whole name: "Dockerfile", "Makefile", "CMakeLists.txt" in any ASCII case.
bool is_code_file(const std::filesystem::path& path);
bool is_model_3d_file(const std::filesystem::path& path);

// Any of the kinds above. The content check of "obj" files is the caller's (listing and opening run it).
bool is_gallery_file(const std::filesystem::path& path);

// The kind the gallery shows a file as, with its lower-case extension, looked up once for every table;
// nothing exactly when is_gallery_file is false.
struct GalleryNameKind {
    GalleryFileKind kind;
    std::optional<std::string> extension;
};
std::optional<GalleryNameKind> gallery_kind(const std::filesystem::path& path);

// The extension tables, for callers that list them and for tests.
struct ExtensionTables {
    std::vector<std::string_view> analyzable_image, raw_image, document, video, creative, archive, font, code,
        model_3d;
};
const ExtensionTables& extension_tables();

// The first `limit` bytes of a file (fewer for a shorter file). Failure: "Videodatei konnte nicht gelesen
// werden: {e}".
Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path, std::uint64_t limit);

} // namespace kestrova
