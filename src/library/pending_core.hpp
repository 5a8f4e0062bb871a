#pragma once

// Stand-ins for helpers that core is building (atomic writes, relative paths, file kinds, ids, strict
// JSON). Kept private to the access modules and removed once the shared versions are on main.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::pending_core {

// Temporary sibling, fsync, rename; creates the parent folder.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// Relative path text below a root into a native relative path, refusing roots, "." / "..", NUL,
// backslashes, colons, names ending in "." or " " and reserved device names.
Result<std::filesystem::path> to_path_buf(std::string_view text);
Result<std::string> normalize_relative(std::string_view text);

bool is_gallery_file(const std::filesystem::path& path);
bool is_wavefront_obj_file(const std::filesystem::path& path);
std::string lowercase_extension(const std::filesystem::path& path);

std::string new_uuid_v4();

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// One JSON value, nothing after it, duplicate keys refused.
Result<Json> parse_strict(std::string_view text);

bool valid_utf8(std::string_view text);
std::string lossy_utf8(std::string_view text);

} // namespace kestrova::pending_core
