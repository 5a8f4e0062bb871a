/*
 * Turns paths into canonical paths or open descriptors, or refuses them with a German message. One
 * group works by name: it canonicalises first and then tests root coverage, dot components, file
 * kind and visibility on the resolved path. The other group, the open functions, opens beneath the
 * access manager's held root descriptor and tests the path of what was really opened.
 * GalleryFileResolver shortens the first way for long lists by keeping folder descriptors and
 * falls back to it when in doubt. Library roots have to be authorised and canonical before gallery
 * files are resolved below them.
 */
#include "library/path_checks.hpp"

#include "core/decimal_float.hpp"
#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/folder_visibility.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

namespace kestrova::path_checks {
namespace fs = std::filesystem;

namespace {

// One text covers several refusals (outside the folder, dot entry, wrong kind, an "obj" that is no
// model), so the answer does not tell which test failed.
constexpr const char* kNotGalleryFile = "Diese Datei darf nicht aus der Galerie geöffnet werden.";
constexpr const char* kNotInLibrary = "Der Dateipfad liegt nicht in einer aktuell autorisierten Bibliothek.";
constexpr const char* kNulInPath = "Pfad enthält ein Nullzeichen.";

// Backup runs and other dot folders below a root hold copies of pictures from private and hidden folders
// outside those folders: nothing below a component beginning with "." is served.
bool below_dot_entry(const fs::path& root, const fs::path& path) {
    // Only the components below the root count: a library at /home/u/.photos is itself fine, while
    // .photos/.backup/a.jpg is not. Without a remainder the answer is false, so containment has to
    // be established separately by the caller.
    const auto rest = file_access::remainder(root, path);
    if (!rest) return false;
    for (const auto& part : *rest)
        if (!part.empty() && part.native().front() == '.') return true;
    return false;
}

} // namespace

// "obj" names object code as well as Wavefront models: a model is text with at least one vertex line
// ("v" and three finite numbers) in its first 64 KiB.
bool is_wavefront_obj_file(const fs::path& path) {
    // The name is tested first so that files with other extensions are not opened at all. A file
    // that cannot be opened or read counts as no model.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !text::ascii_iequals(std::string_view(name).substr(dot + 1), "obj"))
        return false;
    auto file = file_access::open_checked(path);
    if (!file) return false;
    auto head = file_access::read_at(file->fd.get(), 0, 65536);
    return head && is_wavefront_obj_text(*head);
}

// Two passes: the first rejects binary data by its control bytes, the second looks for one vertex
// line and stops at the first hit. The bytes are read as unsigned, so UTF-8 text in a comment line
// (0x80 and above) passes the first test.
bool is_wavefront_obj_text(std::string_view head) {
    for (const unsigned char c : head)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // The number reader is locale-free and knows no hex forms: "1.5" must count under a German locale.
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    std::size_t start = 0;
    // start may equal head.size(), which gives one last empty line for an empty head or one ending
    // in a newline. For a last line without a newline, end becomes head.size() and start moves
    // past it, which ends the loop.
    while (start <= head.size()) {
        auto end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        start = end + 1;
        std::string_view tokens[4];
        int n = 0;
        // Collects at most four words; anything after them is ignored, so "v 1 2 3 1.0" still
        // counts as a vertex.
        for (std::size_t i = 0; i < line.size() && n < 4;) {
            while (i < line.size() && is_space(line[i]))
                ++i;
            const std::size_t from = i;
            while (i < line.size() && !is_space(line[i]))
                ++i;
            // Trailing blanks leave i equal to from; without this test they would be stored as an
            // empty word.
            if (i > from) tokens[n++] = line.substr(from, i - from);
        }
        // The whole first word must be "v": normals ("vn 0 0 1") and texture coordinates ("vt") do
        // not make a file a model.
        if (n < 4 || tokens[0] != "v") continue;
        bool numbers = true;
        for (int k = 1; k < 4; ++k) {
            const auto value = parse_decimal_float(tokens[k]);
            numbers = numbers && value && std::isfinite(*value);
        }
        if (numbers) return true;
    }
    return false;
}

// The folder is canonicalised before any test, so authorisation and visibility are judged on the
// link's target and not on the name that was passed in.
Result<fs::path> require_authorized_library_root(const access::SecurityScopedAccessManager& manager,
                                                 const fs::path& folder) {
    auto real = access::canonicalize(folder);
    if (!real) return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}", real.error()));
    if (!access::is_folder(*real)) return fail("Der Bibliothekspfad ist kein Ordner.");
    if (!manager.authorized_root_for(*real))
        return fail(fmt::format(
            "Der Zugriff auf „{}“ ist nicht autorisiert. Bitte wähle den Bibliotheksordner erneut aus.",
            access::path_text(*real)));
    // The flag is true wherever a folder is checked and false wherever a file is.
    if (auto ok = folder_visibility::require_visible(*real, true); !ok) return fail(ok.error());
    return *real;
}

Result<LibraryImage> resolve_library_image(const access::SecurityScopedAccessManager& manager,
                                           const fs::path& folder, std::string_view relative) {
    auto root = require_authorized_library_root(manager, folder);
    if (!root) return fail(root.error());
    auto image = resolve_gallery_file_under_root(*root, relative);
    if (!image) return fail(image.error());
    return LibraryImage{std::move(*root), std::move(*image)};
}

// The root must already be canonical, because the containment test compares it with a resolved
// path. With root /lib, a link /lib/a.jpg to /etc/x.jpg resolves to /etc/x.jpg and is refused. The
// kind is judged by the target's name too, not by the link's.
Result<fs::path> resolve_gallery_file_under_root(const fs::path& root, std::string_view relative) {
    auto rel = relative_path::to_path_buf(relative);
    if (!rel) return fail(rel.error());
    auto real = access::canonicalize(root / *rel);
    if (!real) return fail(fmt::format("Datei konnte nicht aufgelöst werden: {}", real.error()));
    // With an error code the file test answers false on failure instead of throwing, so a file
    // that vanishes here is simply refused.
    std::error_code ec;
    if (!file_access::within(root, *real) || below_dot_entry(root, *real) ||
        !fs::is_regular_file(*real, ec) || !is_gallery_file(*real))
        return fail(kNotGalleryFile);
    // Only after the cheaper tests, since this one reads the file's content.
    if (lowercase_extension(*real) == "obj" && !is_wavefront_obj_file(*real)) return fail(kNotGalleryFile);
    if (auto ok = folder_visibility::require_visible(*real, false); !ok) return fail(ok.error());
    return *real;
}

GalleryFileResolver::GalleryFileResolver(fs::path root, std::shared_ptr<const file_access::Root> held)
    : root_(std::move(root)), held_(std::move(held)) {}

// Answers the held folder for a parent path relative to the root, or null when the caller must
// take the full walk. The pointer leads into folders_ and stays good only until a later call
// clears that map, so it must not be kept across calls.
const GalleryFileResolver::Folder* GalleryFileResolver::folder(const fs::path& parent) {
    auto known = folders_.find(parent);
    if (known == folders_.end()) {
        // The root's own path must be the one the checks compare with, or no short answer is sound.
        if (!held_ || held_->path() != root_) return nullptr;
        // The restore keeps folders of its own open too: a run over many folders must not add one
        // descriptor per folder here and meet the descriptor limit. Lists come mostly folder by folder.
        if (folders_.size() >= kHeldFolders) folders_.clear();
        // A failed open is not remembered: the next file of the same folder tries again.
        Fd fd = file_access::open_beneath_no_links(*held_, parent);
        if (!fd) return nullptr;
        // Compared whole with the kernel's path: "root/" for the root itself would never match.
        fs::path path = parent.empty() ? root_ : (root_ / parent).lexically_normal();
        known = folders_.emplace(parent, Folder{std::move(fd), std::move(path)}).first;
    }
    // A held folder moved away (and perhaps a link put in its place) since it was opened: the name no
    // longer leads there, so only the walk can say where it leads now.
    auto now = file_access::path_of(known->second.fd.get());
    // The stale entry stays in the map, so files of this folder take the full walk until the map
    // is cleared or the folder is back at its old path.
    if (!now || *now != known->second.path) return nullptr;
    return &known->second;
}

Result<fs::path> GalleryFileResolver::resolve(std::string_view relative) {
    auto rel = relative_path::to_path_buf(relative);
    if (!rel) return fail(rel.error());
    const fs::path name = rel->filename();
    const Folder* held = name.empty() ? nullptr : folder(rel->parent_path());
    struct stat st {};
    // Without following links, a link in the file's place is not a regular file here and goes to
    // the full walk, which decides by its target. A missing file goes the same way and so gets the
    // usual error text.
    if (!held || ::fstatat(held->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return resolve_gallery_file_under_root(root_, relative);
    // No link anywhere below the root: the canonical path is the lexical one.
    const fs::path real = held->path / name;
    // Containment needs no test of its own here: the folder was opened beneath the root and its
    // path has just been compared with the kernel's.
    if (below_dot_entry(root_, real) || !is_gallery_file(real)) return fail(kNotGalleryFile);
    if (lowercase_extension(real) == "obj" && !is_wavefront_obj_file(real)) return fail(kNotGalleryFile);
    if (auto ok = folder_visibility::require_visible(real, false); !ok) return fail(ok.error());
    return real;
}

Result<fs::path> resolve_gallery_file(const fs::path& folder, std::string_view relative) {
    auto real = access::canonicalize(folder);
    if (!real) return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}", real.error()));
    return resolve_gallery_file_under_root(*real, relative);
}

Result<fs::path> require_authorized_existing_path(const access::SecurityScopedAccessManager& manager,
                                                  const fs::path& path) {
    auto real = access::canonicalize(path);
    if (!real) return fail(fmt::format("Dateipfad konnte nicht aufgelöst werden: {}", real.error()));
    if (!manager.authorized_root_for(*real)) return fail(kNotInLibrary);
    // The target's own type picks the flag, since this function accepts files and folders alike.
    if (auto ok = folder_visibility::require_visible(*real, access::is_folder(*real)); !ok)
        return fail(ok.error());
    return *real;
}

namespace {

file_access::OpenError refused(std::string text) {
    return file_access::OpenError{EACCES, std::move(text)};
}

// The first 64 KiB of an opened file for the Wavefront test.
bool opened_is_wavefront_obj(const file_access::OpenedFile& file) {
    // Reads through the descriptor and not by name, so the content tested is that of the file
    // handed out, even if the name has been replaced meanwhile.
    auto head = file_access::read_at(file.fd.get(), 0, 65536);
    return head && is_wavefront_obj_text(*head);
}

} // namespace

file_access::Opened<file_access::OpenedFile>
open_authorized_file(const access::SecurityScopedAccessManager& manager, const fs::path& path,
                     const file_access::OpenOptions& options) {
    // System calls take C strings and would stop at the NUL: "/lib/a.jpg", NUL, ".txt" would be
    // resolved as "/lib/a.jpg".
    if (path.native().find('\0') != std::string::npos) return std::unexpected(refused(kNulInPath));
    std::error_code ec;
    const auto real = path.empty() ? fs::path() : fs::canonical(path, ec);
    if (path.empty() || ec) {
        // An empty path is not handed to canonical and sets no error code, so it gets ENOENT here.
        const int code = path.empty() ? ENOENT : ec.value();
        return std::unexpected(file_access::OpenError{
            code, fmt::format("Dateipfad konnte nicht aufgelöst werden: {}",
                              std::make_error_code(static_cast<std::errc>(code)).message())});
    }
    const auto held = manager.held_root_for(real);
    const auto rest = held ? file_access::remainder(held->path(), real) : std::nullopt;
    if (!rest) return std::unexpected(refused(kNotInLibrary));
    auto file = file_access::open_beneath(*held, *rest, options);
    if (!file) {
        // EXDEV means that the way led out of the held root, which is reported as a path outside
        // the library. Other errors keep their own code and text.
        if (file.error().code == EXDEV) return std::unexpected(refused(kNotInLibrary));
        return file;
    }
    if (options.expect == file_access::Expect::File && below_dot_entry(held->path(), file->path))
        return std::unexpected(refused(kNotGalleryFile));
    if (auto ok =
            folder_visibility::require_visible(file->path, options.expect == file_access::Expect::Folder);
        !ok)
        return std::unexpected(refused(ok.error()));
    return file;
}

// The access root may lie above the library folder. With access root /media and library
// /media/lib, the relative "a.jpg" is opened as "lib/a.jpg" beneath /media.
Result<file_access::OpenedFile> open_gallery_file(const access::SecurityScopedAccessManager& manager,
                                                  const fs::path& root, std::string_view relative) {
    auto rel = relative_path::to_path_buf(relative);
    if (!rel) return fail(rel.error());
    const auto held = manager.held_root_for(root);
    const auto rest = held ? file_access::remainder(held->path(), root / *rel) : std::nullopt;
    if (!rest) return fail(kNotGalleryFile);
    auto file = file_access::open_beneath(*held, *rest);
    if (!file) {
        // Only a missing file is named as such; other failures to open share the general refusal.
        if (file.error().code == ENOENT)
            return fail(fmt::format("Datei konnte nicht aufgelöst werden: {}",
                                    std::make_error_code(std::errc::no_such_file_or_directory).message()));
        return fail(kNotGalleryFile);
    }
    // Opening beneath the access root does not confine the file to the library folder: a link from
    // /media/lib to /media/other would open and is refused only here.
    if (!file_access::within(root, file->path) || below_dot_entry(root, file->path) ||
        !is_gallery_file(file->path))
        return fail(kNotGalleryFile);
    if (lowercase_extension(file->path) == "obj" && !opened_is_wavefront_obj(*file))
        return fail(kNotGalleryFile);
    if (auto ok = folder_visibility::require_visible(file->path, false); !ok) return fail(ok.error());
    return std::move(*file);
}

bool library_file_allowed(const access::SecurityScopedAccessManager& manager, const fs::path& canonical) {
    return manager.authorized_root_for(canonical).has_value() && folder_visibility::visible(canonical, false);
}

// The functions hold the manager by reference, so it must outlive the answered struct and its
// copies.
ScanPathChecks scan_path_checks(access::SecurityScopedAccessManager& manager) {
    return ScanPathChecks{
        .library_root =
            [&manager](const App&, const std::string& path) {
                return require_authorized_library_root(manager, path);
            },
        .open_existing = [&manager](const App&, const std::string& path) -> Result<file_access::OpenedFile> {
            // Callers of this hook get only the message; the system error code of the open is
            // dropped.
            auto file = open_authorized_file(manager, path);
            if (!file) return fail(file.error().text);
            return std::move(*file);
        },
        .revision = [] { return folder_visibility::revision(); },
        .visible = [](const std::filesystem::path& path,
                      bool allow_ancestors) { return folder_visibility::visible(path, allow_ancestors); },
        .is_wavefront_obj = is_wavefront_obj_file,
    };
}

} // namespace kestrova::path_checks
