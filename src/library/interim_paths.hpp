#pragma once

// Stand-ins for the shared path, file-kind and atomic-write helpers, used by the scan, record file, watcher
// and raw reads until those modules are on the main line; each function keeps the shared helper's contract
// so that switching over is a rename.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::interim {

Result<std::string> normalize_relative(std::string_view text);
Result<std::string> serialize_relative(const std::filesystem::path& relative);
Result<std::filesystem::path> relative_to_path(std::string_view text);

std::optional<std::string> lowercase_extension(const std::filesystem::path& path);
bool is_analyzable_image_file(const std::filesystem::path& path);
bool is_raw_image_file(const std::filesystem::path& path);
bool is_document_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);
bool is_creative_file(const std::filesystem::path& path);
bool is_archive_file(const std::filesystem::path& path);
bool is_font_file(const std::filesystem::path& path);
bool is_code_file(const std::filesystem::path& path);
bool is_model_3d_file(const std::filesystem::path& path);
bool is_gallery_file(const std::filesystem::path& path);

Result<std::vector<std::uint8_t>> read_file_head(const std::filesystem::path& path, std::uint64_t limit);

// Temporary sibling ".{name}.{uuid}.tmp", then one rename onto the target.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

bool valid_utf8(std::string_view text);

} // namespace kestrova::interim
