#pragma once

// The one way the native side opens a file inside a library root, the profile cache or the config folder.
//
// A path that is checked and then opened again by name can be redirected in between (a folder swapped for a
// link, a file swapped for a FIFO). So a root is held as an O_PATH directory descriptor, every file below it
// is opened relative to that descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), and everything
// afterwards — the visibility check, the reads, the cache name — uses the descriptor that was opened:
//
//     auto file = file_access::open_beneath(*root, relative);   // a held Root, a relative path
//     if (!file) return fail(file.error().text);
//     file->path        the descriptor's own resolved path, for visibility checks and messages
//     file->identity()  device, inode, size and mtime: the name of anything cached from this file
//     file_access::read_all(*file, kMaxBytes) / read_at(file->fd.get(), offset, count)
//
// What open_beneath guarantees, in the order it checks:
//   1. no component leaves the root: `..` above it, absolute links and links to outside fail with EXDEV,
//      /proc magic links fail with ELOOP; links that stay inside the root are followed;
//   2. with `follow_last_link = false` a link in the last place fails (ELOOP), for documents we rewrite;
//   3. the open never blocks (O_NONBLOCK: a FIFO or a device in a file's place cannot hang the caller) and
//      fstat must show a regular file (or a folder where a folder is asked for), else the open fails;
//   4. a size bound, when given, is checked on fstat before a single byte is read.
// An absolute link whose target lies inside the root is retried once on its canonical remainder, again
// beneath the held descriptor, so the retry can fail but never escape.

#include "core/fd.hpp"
#include "core/file_ops.hpp"
#include "core/result.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::file_access {

// Whether `child` equals `root` or lies below it, compared by whole components after lexical normalisation
// ("/a/bc" is not below "/a/b"; a trailing separator does not matter). Both should be canonical or
// descriptor paths; nothing is resolved here.
bool within(const std::filesystem::path& root, const std::filesystem::path& child);

// The lexical remainder of `absolute` below `root` ("" for the root itself); nothing when it is not within.
std::optional<std::filesystem::path> remainder(const std::filesystem::path& root,
                                               const std::filesystem::path& absolute);

// What was opened, as fstat saw it. Two opens of the same unchanged file give equal identities; a replaced
// or rewritten file gives another.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

struct OpenError {
    int code = 0;     // errno, or EINVAL for a file of the wrong type
    std::string text; // the system's text with its number, "No such file or directory (os error 2)"
};
template <class T> using Opened = std::expected<T, OpenError>;

// A held folder: an O_PATH | O_DIRECTORY descriptor and the path it had when it was opened. Renaming or
// replacing the folder's name afterwards does not move what the descriptor refers to.
class Root {
public:
    // Follows links in `folder` itself (the user picked that name); refuses anything but a folder.
    static Opened<std::shared_ptr<const Root>> open(const std::filesystem::path& folder);

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t device() const { return static_cast<std::uint64_t>(st_.st_dev); }
    std::uint64_t inode() const { return static_cast<std::uint64_t>(st_.st_ino); }

    Root(Fd fd, std::filesystem::path path, const struct stat& st)
        : fd_(std::move(fd)), path_(std::move(path)), st_(st) {}

private:
    Fd fd_;
    std::filesystem::path path_;
    struct stat st_ {};
};

enum class Expect { File, Folder };

struct OpenOptions {
    Expect expect = Expect::File;
    bool follow_last_link = true;
    std::optional<std::uint64_t> max_size; // files only; larger is EFBIG before any read
    // False leaves OpenedFile::path empty, for readers that only read and name nothing (it costs a
    // readlink per file).
    bool named = true;
};

struct OpenedFile {
    Fd fd; // O_RDONLY | O_NONBLOCK | O_CLOEXEC (O_DIRECTORY for folders)
    struct stat st {};
    std::filesystem::path path; // resolved from the descriptor, not from the name asked for
    FileIdentity identity() const { return identity_of(st); }
};

// Opens `relative` (relative, may be empty for the root itself) beneath the held root.
Opened<OpenedFile> open_beneath(const Root& root, const std::filesystem::path& relative,
                                const OpenOptions& options = {});

// An O_PATH descriptor of the folder `relative` beneath the held root, reached with no link followed at all
// (not even one that stays inside), so its path is the root's joined with `relative`. Empty where any
// component is a link, is missing, or the kernel cannot resolve that way: the caller takes its longer walk.
Fd open_beneath_no_links(const Root& root, const std::filesystem::path& relative);

// A file's place beneath a held root: its folder, opened there once, and the file's own name in it. A
// writer reads the file, puts its temporary beside it and renames through the folder's descriptor, so a
// folder swapped for a link after the open cannot move any of those steps elsewhere.
struct Place {
    OpenedFile folder;
    std::string name;
    std::filesystem::path path() const { return folder.path / name; }
};

// The place of `relative` (a file, not the root) beneath the held root; with `create_folders` missing
// folders on the way are made, each beneath the one before.
Opened<Place> open_place(const Root& root, const std::filesystem::path& relative,
                         bool create_folders = false);

// The place's file, never following a link in its place, with the type and size checks of open_beneath.
Opened<OpenedFile> open_in(const Place& place, const OpenOptions& options = {});

// Creates `name` new in the place's folder (O_EXCL, no link followed) for writing.
Opened<Fd> create_in(const Place& place, const std::string& name, mode_t mode = 0666);

// The names in an opened folder (no "." or ".."), at most `max_entries`, each with whether it is a folder
// (a link counts as what it leads to, so its name may be tried; anything opened by it still goes beneath).
struct FolderEntry {
    std::string name;
    bool folder = false;
};
std::vector<FolderEntry> list_folder(const OpenedFile& folder, std::size_t max_entries);

// Writes every byte to the descriptor.
Result<void> write_all(int fd, std::string_view bytes);

// Opens a path by name with the same type and size checks, for the few files that lie in no root: the last
// component is never followed when `follow_last_link` is false.
Opened<OpenedFile> open_checked(const std::filesystem::path& path, const OpenOptions& options = {});

// The path the kernel holds for an open descriptor (/proc/self/fd); " (deleted)" stays as the kernel says.
Result<std::filesystem::path> path_of(int fd);

// Reads `count` bytes from `offset` (fewer at the end of the file).
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t count);
// Reads a whole opened file of at most `max_bytes` (EFBIG otherwise, also when it grew since the open).
Result<std::string> read_all(const OpenedFile& file, std::uint64_t max_bytes);

// A document the program owns (profiles, library configuration, record files, manifests): the last
// component must be a regular file, not a link, FIFO or device, of at most `max_bytes` (checked before
// reading). Missing is nothing; a folder in its place is "Is a directory (os error 21)".
Result<std::optional<std::string>> read_document(const std::filesystem::path& file, std::uint64_t max_bytes);
// The same beneath a held root.
Result<std::optional<std::string>>
read_document_beneath(const Root& root, const std::filesystem::path& relative, std::uint64_t max_bytes);

// Replaces a document beneath a held root whole, as file_ops::write_atomically does by name: its folder is
// opened beneath the root (a link out of it fails, a missing folder is the CreateParent step), the temporary
// sibling is created in that folder's descriptor (O_EXCL | O_NOFOLLOW), synced and renamed onto the name
// there. A link in the document's place is replaced, never written through.
std::expected<void, file_ops::AtomicWriteError>
write_document_beneath(const Root& root, const std::filesystem::path& relative, std::string_view bytes,
                       const file_ops::AtomicWriteOptions& options = {});
// The same at a place already opened.
std::expected<void, file_ops::AtomicWriteError>
write_document_in(const Place& place, std::string_view bytes,
                  const file_ops::AtomicWriteOptions& options = {});

} // namespace kestrova::file_access
