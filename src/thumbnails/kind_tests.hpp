#pragma once

#include <filesystem>

namespace kestrova::thumbnails::kinds {

// The gallery's extension lists as the thumbnail dispatch needs them. They mirror the library's kind
// tests and are to be replaced by them once those are shared.
bool is_raw_image_file(const std::filesystem::path& path);
bool is_analyzable_image_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);
bool is_document_file(const std::filesystem::path& path);
bool is_creative_file(const std::filesystem::path& path);
bool is_archive_file(const std::filesystem::path& path);
bool is_font_file(const std::filesystem::path& path);
bool is_code_file(const std::filesystem::path& path);
bool is_model_3d_file(const std::filesystem::path& path);

} // namespace kestrova::thumbnails::kinds
