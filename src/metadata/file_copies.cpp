/*
 * Copies, links, restores and flushes files, mostly through descriptors of files and folders
 * already opened, so that a name changed meanwhile does not redirect the work. Copied content is
 * built in a temporary or unnamed file in the target folder and then renamed over the final name,
 * so that name shows the old file or the complete new one. A restore can run in one go with
 * restore_into, or in two halves with prepare_restore and put_in_place. Those halves do not wait
 * for the disk, which leaves room to flush a whole group of prepared files between them with the
 * sync functions.
 */
#include "metadata/file_copies.hpp"

#include "core/fd.hpp"
#include "core/file_attributes.hpp"
#include "core/file_ops.hpp"
#include "core/workers.hpp"
#include "metadata/file_revision.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <vector>

namespace kestrova::metadata {

namespace fs = std::filesystem;

Result<std::shared_ptr<const file_access::Root>> hold_root(const fs::path& root) {
    auto held = file_access::Root::open(root);
    if (!held) return fail(held.error().text);
    return std::move(*held);
}

// A path outside the root and the root itself both answer with the text for EXDEV. A symbolic link
// as the last component is not followed.
Result<file_access::OpenedFile> open_below(const file_access::Root& root, const fs::path& file) {
    const auto rest = file_access::remainder(root.path(), file);
    if (!rest || rest->empty()) return fail(file_ops::os_error_text(EXDEV));
    auto opened = file_access::open_beneath(root, *rest, {.follow_last_link = false});
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

namespace {

// Copies until the source reports its end; `size` only sets the buffer. Explicit offsets leave the
// descriptors' own positions alone and let the fallback go on exactly where the kernel copy
// stopped.
Result<void> copy_bytes(int from, int to, std::uint64_t size) {
    off_t in = 0, out = 0;
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These errors mean the kernel cannot copy between this pair of files, so the loop
            // changes to reading and writing. Others, such as a full disk, end the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return fail(file_ops::os_error_text(errno));
            kernel_copy = false;
            // A 1000-byte file gets 1002 bytes and a large one 1 MiB plus 1. The buffer is never
            // empty, even for size 0, so a read of 0 bytes can only mean the end of the file.
            buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, 1 << 20)) + 1);
        }
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_ops::os_error_text(errno));
        if (n == 0) return {};
        in += n;
        // pwrite may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), out);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(file_ops::os_error_text(errno));
            done += w;
            out += w;
        }
    }
}

} // namespace

// The order matters: data, attributes, flush, close, and only then the rename that makes the copy
// visible. An existing file of that name is replaced.
Result<void> copy_opened_file_atomically(const file_access::OpenedFile& from, const file_access::Place& to,
                                         CopySync sync) {
    // A sibling in the same folder keeps the rename within one file system, where it is atomic.
    const std::string temporary = file_ops::temporary_sibling(to.name, "copy").filename().native();
    const int dir = to.folder.fd.get();
    auto out = file_access::create_in(to, temporary);
    if (!out) return fail(out.error().text);
    auto copied = copy_bytes(from.fd.get(), out->get(), static_cast<std::uint64_t>(from.st.st_size));
    // Best effort: a copy without the mode or extended attributes still counts as made, unlike in
    // restore_into.
    if (copied) (void)file_ops::copy_mode_and_user_xattrs(from.fd.get(), out->get());
    // Flushed before the rename, so that after a crash the final name does not lead to content
    // that was never written.
    if (copied && sync == CopySync::Synced && ::fsync(out->get()) != 0)
        copied = fail(file_ops::os_error_text(errno));
    // Starts the write-back now, so the caller's later sync of the batch mostly waits for the journal.
    if (copied && sync == CopySync::Unsynced)
        (void)::sync_file_range(out->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (copied) {
        // Some file systems report a failed write only on close, so its result decides whether the
        // rename may happen.
        if (const int error = out->close(); error != 0) copied = fail(file_ops::os_error_text(error));
    }
    if (copied && ::renameat(dir, temporary.c_str(), dir, to.name.c_str()) != 0)
        copied = fail(file_ops::os_error_text(errno));
    if (!copied) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return copied;
    }
    // Makes the rename itself durable. The copy is already in place, so an error here is not
    // reported.
    if (sync == CopySync::Synced) (void)::fsync(dir);
    return {};
}

// Keeps the content under a second name, by hard link where possible. A link shares the inode, so
// a write in place through one name shows under the other; hence only a regular file with a single
// name is linked. The result is not flushed; sync_copies can do that later.
Result<void> keep_opened_file(const file_access::OpenedFile& from, const file_access::Place& to) {
    if (from.st.st_nlink == 1 && S_ISREG(from.st.st_mode)) {
        const int dir = to.folder.fd.get();
        // Our own descriptor's link: the inode opened and checked, whatever its name now points to. A link
        // is made whole or not at all, so it goes straight to the name.
        const std::string self = fmt::format("/proc/self/fd/{}", from.fd.get());
        // AT_SYMLINK_FOLLOW makes linkat follow the /proc entry to the open inode instead of
        // linking the entry itself. An existing target name makes the link fail, and the copy
        // below then replaces it.
        if (::linkat(AT_FDCWD, self.c_str(), dir, to.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            // A name linked since the open would share the kept state too: then a copy after all.
            struct stat now {};
            // Two links are the original name and the new one. Any other count means the names
            // changed in between, so the link is taken back.
            if (::fstat(from.fd.get(), &now) == 0 && now.st_nlink == 2) return {};
            ::unlinkat(dir, to.name.c_str(), 0);
        }
        // Another file system, no hard links there, or links refused (protected_hardlinks): a copy.
    }
    return copy_opened_file_atomically(from, to, CopySync::Unsynced);
}

// Writes the backup to a temporary file beside the image and renames it over the image. Up to that
// rename a failure leaves the current image untouched.
Result<void> restore_into(const file_access::OpenedFile& backup, const file_access::Place& image) {
    const int dir = image.folder.fd.get();
    auto name = temporary_image_sibling(image.name);
    if (!name) return fail(name.error());
    const std::string temporary = name->filename().native();
    auto out = file_access::create_in(image, temporary);
    if (!out) return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", out.error().text));
    // For failures while the temporary name exists: removes it and passes the message on.
    const auto discard = [&](std::string message) -> Result<void> {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(std::move(message));
    };
    auto copied = copy_bytes(backup.fd.get(), out->get(), static_cast<std::uint64_t>(backup.st.st_size));
    if (copied) {
        // The image keeps who may read it; a missing image takes the backup's mode.
        auto current = file_access::open_in(image, {.named = false});
        // Any failure to open the current image, not just its absence, makes the backup the source
        // of the attributes.
        const auto& from = current ? *current : backup;
        copied = file_ops::copy_mode_and_user_xattrs(from.fd.get(), from.st.st_mode, out->get());
    }
    if (copied && ::fsync(out->get()) != 0) copied = fail(file_ops::os_error_text(errno));
    if (copied) {
        if (const int error = out->close(); error != 0) copied = fail(file_ops::os_error_text(error));
    }
    if (!copied) return discard(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", copied.error()));
    if (::renameat(dir, temporary.c_str(), dir, image.name.c_str()) != 0)
        return discard(fmt::format("Original konnte nicht wiederhergestellt werden: {}",
                                   file_ops::os_error_text(errno)));
    (void)::fsync(dir);
    return {};
}

// First half of a restore: an unnamed file in the image's folder with the backup's content and the
// kept attributes. It vanishes when its descriptor closes, so the error paths have nothing to
// remove.
Result<Fd> prepare_restore(const file_access::OpenedFile& backup, int folder,
                           const Result<file_attributes::Kept>& kept) {
    Fd out(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!out) {
        // An empty Fd returned as success says that this folder cannot hold unnamed files. Callers
        // must test for it before linking and restore another way.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Fd();
        return fail(
            fmt::format("Sicherung konnte nicht vorbereitet werden: {}", file_ops::os_error_text(errno)));
    }
    auto copied = copy_bytes(backup.fd.get(), out.get(), static_cast<std::uint64_t>(backup.st.st_size));
    if (copied) copied = kept ? file_attributes::apply(*kept, out.get()) : fail(kept.error());
    if (!copied) return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", copied.error()));
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return out;
}

// Gives the prepared file its name. linkat cannot replace an existing file, so the link goes to a
// temporary name first and a rename puts it over the image.
std::expected<void, LinkError> link_in_place(const Fd& prepared, const file_access::Place& image) {
    const int dir = image.folder.fd.get();
    auto name = temporary_image_sibling(image.name);
    if (!name) return std::unexpected(LinkError{false, name.error()});
    const std::string temporary = name->filename().native();
    // Our own descriptor's link: linkat by AT_EMPTY_PATH would need a capability.
    const std::string self = fmt::format("/proc/self/fd/{}", prepared.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(LinkError{false, file_ops::os_error_text(errno)});
    if (::renameat(dir, temporary.c_str(), dir, image.name.c_str()) != 0) {
        // Saved first, because unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        // true says the file was ready and only the replacement failed; put_in_place picks its
        // message by this.
        return std::unexpected(LinkError{true, file_ops::os_error_text(error)});
    }
    return {};
}

Result<void> put_in_place(const Fd& prepared, const file_access::Place& image) {
    auto linked = link_in_place(prepared, image);
    if (linked) return {};
    if (linked.error().at_rename)
        return fail(fmt::format("Original konnte nicht wiederhergestellt werden: {}", linked.error().text));
    return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", linked.error().text));
}

// Runs one fsync per descriptor on up to 8 threads. The answer has one slot per descriptor in the
// same order, empty where the flush succeeded.
std::vector<std::optional<std::string>> sync_together(const std::vector<int>& fds) {
    constexpr std::size_t kThreads = 8;
    std::vector<std::optional<std::string>> errors(fds.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each index goes to one worker, so the slots are written without a lock.
        for (std::size_t i; (i = next++) < fds.size();)
            if (::fsync(fds[i]) != 0) errors[i] = file_ops::os_error_text(errno);
    };
    run_on_workers(std::min(kThreads, fds.size()), work);
    return errors;
}

bool syncfs_flushes(int fd) {
    // FUSE and network file systems pass a syncfs on without the flush to the daemon or server that their
    // fsync asks for; only local disk file systems are trusted to make it stand for one fsync per file.
    constexpr unsigned long kExt = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kF2fs = 0xF2F52010,
                            kOverlay = 0x794C7630, kTmpfs = 0x01021994;
    struct statfs fs {};
    // If the type cannot be found out, the answer is no and the caller falls back to one fsync per
    // file.
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == kExt || type == kXfs || type == kBtrfs || type == kF2fs || type == kOverlay ||
           type == kTmpfs;
}

bool all_on_device(const std::vector<int>& fds, dev_t device) {
    // Asking the first descriptor is enough, as the loop below requires the others to be on the
    // same device.
    if (!fds.empty() && !syncfs_flushes(fds.front())) return false;
    for (int fd : fds) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != device) return false;
    }
    return true;
}

// A single syncfs covers only the file system of the descriptor it is given, so a group spread
// over devices is flushed file by file.
std::vector<std::optional<std::string>> sync_group(const std::vector<int>& fds, dev_t device) {
    if (fds.empty() || !all_on_device(fds, device)) return sync_together(fds);
    return sync_by_syncfs(fds);
}

// Flushes through the first descriptor alone; the caller must know that all of them share its file
// system, as sync_group checks.
std::vector<std::optional<std::string>> sync_by_syncfs(const std::vector<int>& fds) {
    if (fds.empty()) return {};
    // syncfs answers the write-back errors of the whole file system since the descriptor was opened, so a
    // failure counts against every file of the group.
    std::optional<std::string> error;
    if (::syncfs(fds.front()) != 0) error = file_ops::os_error_text(errno);
    return std::vector<std::optional<std::string>>(fds.size(), error);
}

Result<void> sync_copies(const std::vector<fs::path>& files) {
    // Written first, synced after: the file system can flush the whole batch in few journal commits instead
    // of one per file.
    std::set<fs::path> folders;
    for (const fs::path& file : files) {
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // The first failure ends the call, with later files and all folders left unsynced.
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(file_ops::os_error_text(errno));
        // Collected in a set, so a folder holding many of the files is synced once.
        folders.insert(file.parent_path());
    }
    for (const fs::path& folder : folders)
        file_ops::sync_directory(folder);
    return {};
}

Result<void> sync_copies(const std::vector<file_access::Place>& places) {
    // Folders are told apart by device and inode, because several places may hold different
    // descriptors of the same folder.
    std::set<std::pair<dev_t, ino_t>> folders;
    for (const auto& place : places) {
        auto file = file_access::open_in(place);
        if (!file) return fail(file.error().text);
        if (::fsync(file->fd.get()) != 0) return fail(file_ops::os_error_text(errno));
    }
    // A separate pass after all files: the content is on disk before the entries naming it are
    // flushed.
    for (const auto& place : places)
        if (folders.insert({place.folder.st.st_dev, place.folder.st.st_ino}).second)
            (void)::fsync(place.folder.fd.get());
    return {};
}

} // namespace kestrova::metadata
