#pragma once

// The path and visibility checks that the scan, watcher, EXIF index and raw read commands run, installed by
// the owner of the access rules. Until they are installed every such command is refused and nothing is
// visible: the commands fail closed.

#include "core/file_access.hpp"
#include "core/host.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrova::shell {

struct ScanPathChecks {
    // The canonical library folder for a path text (an open access root covers it, visible with ancestors).
    std::function<Result<std::filesystem::path>(const App& app, const std::string& path)> library_root;
    // An existing file opened beneath its open access root (visible); the raw reads read only from it.
    std::function<Result<file_access::OpenedFile>(const App& app, const std::string& path)> open_existing;
    std::function<std::uint64_t()> revision;
    std::function<bool(const std::filesystem::path& path, bool allow_ancestors)> visible;
    std::function<bool(const std::filesystem::path& path)> is_wavefront_obj;
};

void set_scan_path_checks(ScanPathChecks checks);

} // namespace kestrova::shell
