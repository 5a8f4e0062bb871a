#pragma once

// The text form in which a file below a library root crosses the command boundary and is stored in
// documents: "/"-separated segments, no root, no empty, current or parent segments, and nothing that a
// Windows file system treats specially (drive letters, UNC paths, colons, device names, trailing dots and
// spaces). Pure: never touches the file system.

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::relative_path {

// Text from outside (a command argument, a stored key); backslashes count as separators and come back as "/".
Result<std::string> normalize(std::string_view text);

// normalize, then one native component per segment. The result is relative; callers join it to a root.
Result<std::filesystem::path> to_path_buf(std::string_view text);

// A native path already made relative to its root.
Result<std::string> serialize(const std::filesystem::path& path);

Result<void> validate_segment(std::string_view segment);

bool is_reserved_windows_device_name(std::string_view segment);

} // namespace kestrova::relative_path
