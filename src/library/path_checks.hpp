#pragma once

// The checks every file-touching command runs on the paths the page sends: the folder exists, an open access
// root covers it, the visibility rules let it through, and a file stays inside its folder after every link is
// resolved and is of a kind the gallery may show. Callers go on with the canonical paths answered here.

#include "core/file_access.hpp"
#include "core/host.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova::path_checks {

// Whether an ".obj" file is a Wavefront model rather than object code (the gallery shows only models).
bool is_wavefront_obj_file(const std::filesystem::path& path);
bool is_wavefront_obj_text(std::string_view head); // the same test on the file's first 64 KiB

// A library folder (`basePath`): its canonical path.
Result<std::filesystem::path>
require_authorized_library_root(const access::SecurityScopedAccessManager& manager,
                                const std::filesystem::path& folder);
// A relative path text below a root answered by require_authorized_library_root.
Result<std::filesystem::path> resolve_gallery_file_under_root(const std::filesystem::path& root,
                                                              std::string_view relative);
// resolve_gallery_file_under_root for many files of one call below one root, with the same answers and
// texts. Each file's folder is opened once beneath the held root without following any link and kept (the
// last few folders); a file is then looked at in its held folder. Whatever the short way cannot vouch for
// (a link on the way or in the file's place, a folder no longer where it was opened) takes the full walk.
class GalleryFileResolver {
public:
    // `root` as answered by require_authorized_library_root; `held` its descriptor.
    GalleryFileResolver(std::filesystem::path root, std::shared_ptr<const file_access::Root> held);
    Result<std::filesystem::path> resolve(std::string_view relative);

private:
    struct Folder {
        Fd fd; // O_PATH, opened with no link followed
        std::filesystem::path path;
    };
    const Folder* folder(const std::filesystem::path& parent);

    static constexpr std::size_t kHeldFolders = 16;

    std::filesystem::path root_;
    std::shared_ptr<const file_access::Root> held_;
    std::map<std::filesystem::path, Folder> folders_;
};
// Both at once: the authorised library folder and the gallery file below it, resolved under the folder the
// authorisation answered so that a link swapped in between cannot move it elsewhere.
struct LibraryImage {
    std::filesystem::path root;
    std::filesystem::path image;
};
Result<LibraryImage> resolve_library_image(const access::SecurityScopedAccessManager& manager,
                                           const std::filesystem::path& folder, std::string_view relative);
// Only after require_authorized_library_root on the same folder: canonicalises the folder again.
Result<std::filesystem::path> resolve_gallery_file(const std::filesystem::path& folder,
                                                   std::string_view relative);
// An absolute file or folder path inside an open library (no kind test).
Result<std::filesystem::path>
require_authorized_existing_path(const access::SecurityScopedAccessManager& manager,
                                 const std::filesystem::path& path);

// Opens an absolute path inside an open library beneath that root's held descriptor (links out of the root
// fail), then checks the visibility of what was opened. The name is resolved only to find the root; every
// read goes to the answered descriptor. Refusals carry EACCES and the German text of
// require_authorized_existing_path; other failures the system's code.
file_access::Opened<file_access::OpenedFile>
open_authorized_file(const access::SecurityScopedAccessManager& manager, const std::filesystem::path& path,
                     const file_access::OpenOptions& options = {});

// A gallery file below a folder answered by require_authorized_library_root, opened beneath its access root:
// it stays inside the folder, is a regular file of a gallery kind, visible. Same texts as
// resolve_gallery_file_under_root.
Result<file_access::OpenedFile> open_gallery_file(const access::SecurityScopedAccessManager& manager,
                                                  const std::filesystem::path& root,
                                                  std::string_view relative);

// The /__file/ route's test for a canonical path: inside an open root and visible as a file.
bool library_file_allowed(const access::SecurityScopedAccessManager& manager,
                          const std::filesystem::path& canonical);

// The path and visibility checks that the scan, watcher, EXIF index and raw read commands run. Where none
// are given every such command is refused and nothing is visible: the commands fail closed.
struct ScanPathChecks {
    // The canonical library folder for a path text (an open access root covers it, visible with ancestors).
    std::function<Result<std::filesystem::path>(const App& app, const std::string& path)> library_root;
    // An existing file opened beneath its open access root (visible); the raw reads read only from it.
    std::function<Result<file_access::OpenedFile>(const App& app, const std::string& path)> open_existing;
    std::function<std::uint64_t()> revision;
    std::function<bool(const std::filesystem::path& path, bool allow_ancestors)> visible;
    std::function<bool(const std::filesystem::path& path)> is_wavefront_obj;
};

// The checks above over the shared access manager's open roots and the folder-visibility rules.
ScanPathChecks scan_path_checks(access::SecurityScopedAccessManager& manager);

} // namespace kestrova::path_checks
