/*
 * Reads, lists and replaces files through descriptors, so that a check and the read after it
 * concern the same object even when names change in between. A Root holds a folder open, and
 * open_beneath resolves relative names under it with openat2; open_checked takes a path without a
 * root. Either way finish checks type and size before read_all fetches the bytes. Writing first
 * turns the name into a Place, an open folder plus one file name, then fills a temporary file
 * there and renames it over the target.
 */
#include "core/file_access.hpp"

#include "core/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace kestrova::file_access {
namespace fs = std::filesystem;

namespace {

// Keeps the number beside the text because callers branch on it: read_opened and open_place both
// treat ENOENT differently from other failures.
OpenError error_of(int code) {
    return OpenError{code, file_ops::os_error_text(code)};
}

// Purely lexical, no link is looked up. The empty last part that a trailing slash leaves is
// dropped, so "/a/b/" and "/a/b" compare equal; the leading "/" stays a component, so an absolute
// path never matches a relative one.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        const auto& text = part.native();
        if (text.empty() || text == ".") continue;
        out.push_back(text);
    }
    return out;
}

// Answers the descriptor, or -1 with errno still set for the caller. The struct starts zeroed
// because the kernel refuses a nonzero mode when no file is being created.
long openat2_call(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    // RESOLVE_BENEATH answers EAGAIN when any rename or mount raced the lookup, anywhere on the system; a
    // busy machine would otherwise refuse a file that is plainly there. A storm of renames (a build, a
    // browser's cache) can outlast quick retries, so later ones give the other side the processor first.
    for (int races = 0;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        // Interrupted calls do not count as races. The first 32 lost races retry at once, the 33rd
        // to the 1024th yield first, and the 1025th gives up with EAGAIN.
        if (errno != EAGAIN || ++races > 1024) return fd;
        if (races > 32) ::sched_yield();
    }
}

// O_NONBLOCK keeps the open of a FIFO without a writer from hanging before finish can refuse it,
// and O_NOCTTY keeps a terminal from becoming the controlling one.
int open_flags(const OpenOptions& options) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (options.expect == Expect::Folder) flags |= O_DIRECTORY;
    if (!options.follow_last_link) flags |= O_NOFOLLOW;
    return flags;
}

// The type and size checks every open ends with, on the descriptor just opened.
Opened<OpenedFile> finish(Fd fd, const OpenOptions& options) {
    OpenedFile out;
    if (::fstat(fd.get(), &out.st) != 0) return std::unexpected(error_of(errno));
    if (options.expect == Expect::Folder) {
        if (!S_ISDIR(out.st.st_mode)) return std::unexpected(error_of(ENOTDIR));
    } else {
        if (S_ISDIR(out.st.st_mode)) return std::unexpected(error_of(EISDIR));
        if (!S_ISREG(out.st.st_mode)) return std::unexpected(OpenError{EINVAL, "Not a regular file"});
        // A size equal to the bound passes. This only judges the size at open time; read_all
        // checks again while reading, since the file may still grow.
        if (options.max_size && static_cast<std::uint64_t>(out.st.st_size) > *options.max_size)
            return std::unexpected(error_of(EFBIG));
    }
    // Asked of the descriptor, not copied from the request, so it names the file actually reached
    // after links were followed.
    if (options.named) {
        auto path = path_of(fd.get());
        if (!path) return std::unexpected(OpenError{EIO, path.error()});
        out.path = std::move(*path);
    }
    // Moved last: on each earlier return the parameter still owns the descriptor and closes it.
    out.fd = std::move(fd);
    return out;
}

// A missing file is a success holding nothing, which callers can tell from an existing but empty
// document, a success holding "". ELOOP is what O_NOFOLLOW gives when the last component is a
// link.
Result<std::optional<std::string>> read_opened(Opened<OpenedFile> opened, std::uint64_t max_bytes) {
    if (!opened) {
        if (opened.error().code == ENOENT) return std::optional<std::string>{};
        if (opened.error().code == ELOOP) return fail("Is a link, not a regular file");
        return fail(opened.error().text);
    }
    auto bytes = read_all(*opened, max_bytes);
    if (!bytes) return fail(bytes.error());
    return std::optional<std::string>{std::move(*bytes)};
}

} // namespace

// Compares whole components, so "/a/bc" is not within "/a/b" as a string prefix test would claim.
// A folder is within itself.
bool within(const fs::path& root, const fs::path& child) {
    const auto r = components(root);
    const auto c = components(child);
    return r.size() <= c.size() && std::equal(r.begin(), r.end(), c.begin());
}

// For root "/a/b" and "/a/b/c/d" the answer is "c/d". Equal paths give an empty path, which
// differs from nullopt, the answer for a path outside the root.
std::optional<fs::path> remainder(const fs::path& root, const fs::path& absolute) {
    const auto r = components(root);
    const auto c = components(absolute);
    if (r.size() > c.size() || !std::equal(r.begin(), r.end(), c.begin())) return std::nullopt;
    fs::path out;
    for (auto it = c.begin() + static_cast<std::ptrdiff_t>(r.size()); it != c.end(); ++it)
        out /= *it;
    return out;
}

// The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2'000'000'005.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                        .inode = static_cast<std::uint64_t>(st.st_ino),
                        .size = static_cast<std::uint64_t>(st.st_size),
                        .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                       st.st_mtim.tv_nsec};
}

// O_PATH gives a starting point for lookups without needing read permission on the folder. The
// stored path comes from the descriptor and is therefore free of links, which open_beneath relies
// on when it compares it with a canonical path.
Opened<std::shared_ptr<const Root>> Root::open(const fs::path& folder) {
    if (folder.empty()) return std::unexpected(error_of(ENOENT));
    Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(error_of(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_of(errno));
    auto path = path_of(fd.get());
    if (!path) return std::unexpected(OpenError{EIO, path.error()});
    return std::make_shared<const Root>(std::move(fd), std::move(*path), st);
}

// An empty relative path means the root folder itself, opened as ".".
Opened<OpenedFile> open_beneath(const Root& root, const fs::path& relative, const OpenOptions& options) {
    if (relative.is_absolute()) return std::unexpected(error_of(EXDEV));
    const std::string name = relative.empty() ? std::string(".") : relative.native();
    // c_str() ends at the first NUL, so the kernel would otherwise open a shorter name than the
    // one given.
    if (name.find('\0') != std::string::npos) return std::unexpected(error_of(EINVAL));
    constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = openat2_call(root.fd(), name.c_str(), open_flags(options), kResolve);
    if (fd < 0 && errno == EXDEV) {
        // An absolute link that points back into the root: RESOLVE_BENEATH refuses every absolute link.
        // Retry on the canonical remainder, still beneath the held root, so a swap can only make it fail.
        std::error_code ec;
        // With root "/data" and a folder link "latest" to "/data/2", the name "latest/x" becomes
        // "/data/2/x" and is retried as "2/x". A target outside the root has no remainder and
        // stays EXDEV.
        const auto canonical = fs::weakly_canonical(root.path() / relative, ec);
        const auto rest = ec ? std::nullopt : remainder(root.path(), canonical);
        if (!rest) return std::unexpected(error_of(EXDEV));
        const std::string again = rest->empty() ? std::string(".") : rest->native();
        fd = openat2_call(root.fd(), again.c_str(), open_flags(options), kResolve);
    }
    if (fd < 0) return std::unexpected(error_of(errno));
    return finish(Fd(static_cast<int>(fd)), options);
}

// Stricter than open_beneath: a link anywhere on the way fails the lookup, even one that stays
// inside the root, and nothing is retried. Failure is an invalid Fd without a reason. The O_PATH
// descriptor serves as a base for further lookups, not for reading or listing.
Fd open_beneath_no_links(const Root& root, const fs::path& relative) {
    if (relative.is_absolute()) return Fd();
    const std::string name = relative.empty() ? std::string(".") : relative.native();
    if (name.find('\0') != std::string::npos) return Fd();
    const long fd = openat2_call(root.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    return fd < 0 ? Fd() : Fd(static_cast<int>(fd));
}

// follow_last_link governs the last component only; links earlier in the path are followed
// wherever they lead.
Opened<OpenedFile> open_checked(const fs::path& path, const OpenOptions& options) {
    if (path.empty()) return std::unexpected(error_of(ENOENT));
    if (path.native().find('\0') != std::string::npos) return std::unexpected(error_of(EINVAL));
    Fd fd(::open(path.c_str(), open_flags(options)));
    if (!fd) return std::unexpected(error_of(errno));
    return finish(std::move(fd), options);
}

Result<fs::path> path_of(int fd) {
    const auto link = fmt::format("/proc/self/fd/{}", fd);
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(file_ops::os_error_text(errno));
    // readlink neither terminates the text nor reports that it was cut, so a completely filled
    // buffer counts as too long.
    if (static_cast<std::size_t>(n) >= buffer.size()) return fail(file_ops::os_error_text(ENAMETOOLONG));
    buffer.resize(static_cast<std::size_t>(n));
    return fs::path(std::move(buffer));
}

// pread leaves the descriptor's own position alone. Short reads are continued until count bytes or
// the end of the file, so a result shorter than count means the end was reached. The whole count
// is allocated up front, which is why read_all checks the size first.
Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t count) {
    std::string out;
    out.resize(static_cast<std::size_t>(count));
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(count - done),
                                  static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(file_ops::os_error_text(errno));
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    out.resize(static_cast<std::size_t>(done));
    return out;
}

Result<std::string> read_all(const OpenedFile& file, std::uint64_t max_bytes) {
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    if (size > max_bytes) return fail(file_ops::os_error_text(EFBIG));
    // The size fstat saw in one read, then on in blocks: a file that grew since the open is read to its
    // end or refused once it passes the bound, never cut silently.
    auto out = read_at(file.fd.get(), 0, size);
    if (!out) return out;
    constexpr std::uint64_t kBlock = 64 * 1024;
    for (;;) {
        auto more = read_at(file.fd.get(), out->size(), kBlock);
        if (!more) return more;
        if (more->empty()) return out;
        // With a bound of 100 and 90 bytes at open, 10 appended bytes still pass and the next,
        // empty read ends the loop; 20 appended bytes are refused. At most one block beyond the
        // bound is ever held.
        if (out->size() + more->size() > max_bytes) return fail(file_ops::os_error_text(EFBIG));
        out->append(*more);
    }
}

// The bound is passed twice: to refuse an oversized file before reading, and to stop one that
// grows meanwhile.
Result<std::optional<std::string>> read_document(const fs::path& file, std::uint64_t max_bytes) {
    return read_opened(open_checked(file, {.follow_last_link = false, .max_size = max_bytes}), max_bytes);
}

// A missing folder on the way also gives ENOENT, so it too reads as no document.
Result<std::optional<std::string>> read_document_beneath(const Root& root, const fs::path& relative,
                                                         std::uint64_t max_bytes) {
    return read_opened(open_beneath(root, relative, {.follow_last_link = false, .max_size = max_bytes}),
                       max_bytes);
}

// Names ending in a slash have an empty filename and are refused, as are "." and "..", so the
// Place always holds one real component. Its open folder stays the same one even if that folder is
// renamed later.
Opened<Place> open_place(const Root& root, const fs::path& relative, bool create_folders) {
    const auto name = relative.filename();
    if (relative.is_absolute() || name.empty() || name == "." || name == "..")
        return std::unexpected(error_of(EINVAL));
    auto folder = open_beneath(root, relative.parent_path(), {.expect = Expect::Folder});
    if (!folder && folder.error().code == ENOENT && create_folders) {
        // One level at a time, each made in the descriptor of the one before: a link swapped in on the way
        // ends the walk instead of leading the new folders out of the root.
        fs::path made;
        for (const auto& part : relative.parent_path().lexically_normal()) {
            if (part.empty() || part == ".") continue;
            // For "a/b/file" the first round opens the root and makes "a", the second opens "a"
            // and makes "b".
            auto parent = open_beneath(root, made, {.expect = Expect::Folder});
            if (!parent) return std::unexpected(parent.error());
            // EEXIST is fine here; whether the existing entry is a folder is settled by the next
            // open, which expects one.
            if (::mkdirat(parent->fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(error_of(errno));
            made /= part;
        }
        folder = open_beneath(root, relative.parent_path(), {.expect = Expect::Folder});
    }
    if (!folder) return std::unexpected(folder.error());
    return Place{std::move(*folder), name.native()};
}

// The name is a single component and links are refused whatever the caller asked, so the lookup
// cannot leave the held folder.
Opened<OpenedFile> open_in(const Place& place, const OpenOptions& options) {
    OpenOptions own = options;
    own.follow_last_link = false;
    Fd fd(::openat(place.folder.fd.get(), place.name.c_str(), open_flags(own)));
    if (!fd) return std::unexpected(error_of(errno));
    return finish(std::move(fd), own);
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link, so nothing already there
// is opened or truncated. The umask still narrows the mode.
Opened<Fd> create_in(const Place& place, const std::string& name, mode_t mode) {
    if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(error_of(EINVAL));
    Fd fd(::openat(place.folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode));
    if (!fd) return std::unexpected(error_of(errno));
    return fd;
}

// Entries come in the file system's order. The descriptor must have been opened for reading, as an
// O_PATH one is refused by fdopendir and yields an empty list.
std::vector<FolderEntry> list_folder(const OpenedFile& folder, std::size_t max_entries) {
    std::vector<FolderEntry> out;
    // A descriptor fdopendir refuses is closed with the Fd; one it takes, with the stream.
    const DirStream stream(Fd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0)));
    if (!stream) return out;
    DIR* dir = stream.get();
    ::rewinddir(dir); // the copy shares the original's position
    while (out.size() < max_entries) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems report no type, and a link needs its target's. The stat follows links,
        // so a link to a folder counts as a folder and a dangling one does not.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            is_folder = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(name), is_folder});
    }
    return out;
}

// Continues after short writes. On failure the bytes already written stay in the file.
Result<void> write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_ops::os_error_text(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, file_ops::AtomicWriteError>
write_document_beneath(const Root& root, const fs::path& relative, std::string_view bytes,
                       const file_ops::AtomicWriteOptions& options) {
    using file_ops::AtomicWriteError;
    using file_ops::AtomicWriteStep;
    auto place = open_place(root, relative);
    // No temporary file exists yet, so the error carries an empty path.
    if (!place)
        return std::unexpected(AtomicWriteError{AtomicWriteStep::CreateParent, place.error().text, {}});
    return write_document_in(*place, bytes, options);
}

// The temporary file lies in the target's own folder, so the rename stays on one file system and
// replaces the name in one step: readers see the old document or the whole new one. Any failure
// before the rename leaves the old document untouched.
std::expected<void, file_ops::AtomicWriteError>
write_document_in(const Place& place, std::string_view bytes, const file_ops::AtomicWriteOptions& options) {
    using file_ops::AtomicWriteError;
    using file_ops::AtomicWriteStep;
    const int dir = place.folder.fd.get();
    const auto temporary = file_ops::temporary_sibling(place.name, options.fallback_name).filename();
    const auto shown = place.folder.path / temporary;
    // The code arrives by value because unlinkat may overwrite errno before the text is made.
    const auto drop = [&](AtomicWriteStep step, int code) {
        if (!options.keep_temporary_on_failure) ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(AtomicWriteError{step, error_of(code).text, shown});
    };
    // A failed creation does not go through drop: with EEXIST the name belongs to another file,
    // which must not be unlinked.
    auto out = create_in(place, temporary.native());
    if (!out)
        return std::unexpected(AtomicWriteError{AtomicWriteStep::WriteTemporary, out.error().text, shown});
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(out->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return drop(AtomicWriteStep::WriteTemporary, errno);
        done += static_cast<std::size_t>(n);
    }
    // fsync before rename: without it a power loss can leave an empty file under the final name.
    if (::fsync(out->get()) != 0) return drop(AtomicWriteStep::WriteTemporary, errno);
    // Some file systems report a failed write only at close, so this must come before the rename.
    if (const int error = out->close(); error != 0) return drop(AtomicWriteStep::WriteTemporary, error);
    // If the target name is a link, the link itself is replaced and the file it points to is left
    // alone.
    if (::renameat(dir, temporary.c_str(), dir, place.name.c_str()) != 0)
        return drop(AtomicWriteStep::Replace, errno);
    (void)::fsync(dir); // some file systems refuse fsync on a directory; the rename itself stands
    return {};
}

} // namespace kestrova::file_access
