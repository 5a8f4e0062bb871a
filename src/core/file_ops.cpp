/*
 * Replaces files whole by writing a uniquely named temporary beside the target, syncing it and
 * renaming it over the target. Around that path sit synced copies, moves that refuse an existing
 * name, size-bounded reads, the transfer of mode and "user." attributes, and the removal of old
 * temporaries. Naming ties two ends together: what temporary_sibling builds, is_own_temporary must
 * recognise, or leftovers would stay for good. No state is held between calls, but the order of
 * steps matters: content is synced before its rename, and attributes are put on a replacement
 * before it takes the target's name.
 */
#include "core/file_ops.hpp"

#include "core/fd.hpp"
#include "core/file_attributes.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace kestrova::file_ops {
namespace {

// Must run straight after the call that failed, since a later system call may overwrite errno.
std::string last_error() {
    return os_error_text(errno);
}

// Retries only when a signal interrupts the read. The answer may be shorter than asked for, and 0
// means the end of the file, so callers loop.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_error());
    }
}

// A write may take only part of the bytes: if 1000 are given and 600 taken, done becomes 600 and
// the next round offers the remaining 400. Empty input succeeds without a call.
Result<void> write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Feeds the rest of the file to sink(chunk) -> Result<void> in blocks, stopping at the first failure.
template <class Sink> Result<void> read_chunks(int fd, Sink&& sink) {
    // One buffer serves the whole file, so a sink must use or copy its chunk before it returns.
    // With full reads, 150000 bytes arrive as 65536, 65536 and 18928, and the read that answers 0
    // then ends the loop.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        if (auto taken = sink(std::string_view(buffer.data(), *n)); !taken) return taken;
    }
}

// Lists the "user." attribute names of a file, NUL-separated by the kernel.
Result<std::vector<std::string>> user_xattr_names(const std::filesystem::path& file) {
    // The list can grow between the call that asks its length and the call that fetches it. ERANGE
    // therefore starts over with a fresh length, up to four times, before it is reported.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::listxattr(file.c_str(), nullptr, 0);
        if (size < 0) {
            if (file_attributes::unsupported(errno)) return std::vector<std::string>{};
            return fail(last_error());
        }
        std::string names(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::listxattr(file.c_str(), names.data(), names.size());
        if (got < 0) {
            if (errno == ERANGE) continue; // grew in between
            return fail(last_error());
        }
        std::vector<std::string> out;
        // The names lie end to end, each closed by a NUL, so the step is the name's length plus
        // one.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
            const std::string name(names.c_str() + i);
            i += name.size() + 1;
            if (name.starts_with("user.")) out.push_back(name);
        }
        return out;
    }
    return fail(os_error_text(ERANGE));
}

} // namespace

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error);
}

// Staying in the target's folder keeps the later rename within one directory, and the UUID keeps
// parallel writers apart. "/data/notes.json" gives "/data/.notes.json.{uuid}.tmp"; a target whose
// last part is empty, "." , ".." or not valid UTF-8 uses the fallback name instead.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view fallback_name) {
    const auto name = target.filename().native();
    const bool usable = !name.empty() && name != "." && name != ".." && text::is_valid_utf8(name);
    const auto file_name =
        fmt::format(".{}.{}.tmp", usable ? std::string_view(name) : fallback_name, ids::new_uuid_v4());
    return target.parent_path() / file_name;
}

namespace {

// Checks only the 8-4-4-4-12 layout with hex digits of either case; version and variant digits are
// not looked at.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Decides by name alone which files the clean-up may delete, so a loosened pattern puts other
// files at risk. The three shapes are tried in turn, and a name that fails one can still match the
// next.
bool is_own_temporary(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return false;
    // ".{name}.{uuid}.tmp"
    if (name.ends_with(".tmp") && name.size() > 1 + 1 + 36 + 4) {
        // Counted from the end, because the name in front may itself hold dots. The length test
        // above leaves room for at least one character: ".a.{uuid}.tmp" has 43, one more than the
        // 42 of the fixed parts.
        const auto uuid = name.substr(name.size() - 4 - 36, 36);
        if (is_uuid(uuid) && name[name.size() - 4 - 36 - 1] == '.') return true;
    }
    // ".{name}.kestrova-{UUID}"
    constexpr std::string_view kSibling = ".kestrova-";
    if (name.size() > 1 + kSibling.size() + 36 &&
        name.substr(name.size() - 36 - kSibling.size(), kSibling.size()) == kSibling &&
        is_uuid(name.substr(name.size() - 36)))
        return true;
    // ".kestrova-{word}-{uuid}[.{ext}]"
    constexpr std::string_view kCopy = ".kestrova-";
    if (name.starts_with(kCopy)) {
        auto rest = name.substr(kCopy.size());
        const auto dash = rest.find('-');
        // The word must be there and, by the loop below, be all lowercase letters; the first dash
        // ends it, so it cannot contain one.
        if (dash == 0 || dash == std::string_view::npos) return false;
        for (const char c : rest.substr(0, dash))
            if (!std::islower(static_cast<unsigned char>(c))) return false;
        rest = rest.substr(dash + 1);
        if (rest.size() < 36 || !is_uuid(rest.substr(0, 36))) return false;
        rest = rest.substr(36);
        // Accepts nothing after the UUID or a single non-empty extension:
        // ".kestrova-copy-{uuid}.png" passes, while the same name ending in ".tar.gz" or in a bare
        // dot does not.
        return rest.empty() ||
               (rest[0] == '.' && rest.size() > 1 && rest.find('.', 1) == std::string_view::npos);
    }
    return false;
}

// Works relative to the open folder, so renaming that folder does not redirect the removal. It
// answers true only when the file was really unlinked; a failed unlink is false, like a name that
// does not match.
bool remove_if_stale_temporary(int dir_fd, const char* name, std::chrono::seconds age) {
    if (!is_own_temporary(name)) return false;
    struct stat st;
    // Links are not followed, so a link with a matching name is seen as a link and kept, as are
    // folders and other special files.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A file exactly at the limit stays, and so does one whose time lies in the future, where the
    // difference is negative.
    if (std::chrono::system_clock::now() - changed <= age) return false;
    return ::unlinkat(dir_fd, name, 0) == 0;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    // Names are collected first and removed after the listing has ended, so the folder is not
    // changed while readdir walks it.
    std::vector<std::string> candidates;
    {
        // A copy for the stream: fd stays open for the removals after it is closed.
        const DirStream dir(Fd(::dup(fd.get())));
        if (!dir) return 0;
        while (const dirent* entry = ::readdir(dir.get()))
            if (is_own_temporary(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
    std::size_t removed = 0;
    for (const auto& name : candidates)
        removed += remove_if_stale_temporary(fd.get(), name.c_str(), age) ? 1 : 0;
    return removed;
}

// Writes straight to the given name and truncates what is there, so a failure can leave a partial
// file. write_atomically therefore points it at a temporary and handles the removal itself.
Result<void> write_file_synced(const std::filesystem::path& file, std::string_view bytes) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(last_error());
    if (auto written = write_all(fd.get(), bytes); !written) return written;
    // fsync before rename: without it a power loss can leave an empty file under the final name.
    if (::fsync(fd.get()) != 0) return fail(last_error());
    // Some file systems report a write error only at close, so its result counts too.
    if (const int error = fd.close(); error != 0) return fail(os_error_text(error));
    return {};
}

// Makes a finished rename last through a power loss, as far as the file system allows. An empty
// path, the parent of a bare file name, means the current folder.
void sync_directory(const std::filesystem::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return;
    (void)::fsync(fd.get()); // some file systems refuse fsync on a directory; the rename itself stands
}

// The target keeps its old content until the rename, and a link in its place is replaced rather
// than followed. The new file has the mode of a fresh one, 0666 less the umask;
// replace_keeping_attributes is the way to carry the old mode over.
std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
    const auto parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        // create_directories reports an existing non-folder only by its answer; check what is there.
        if (ec || !std::filesystem::is_directory(parent, ec)) {
            const int error = ec ? ec.value() : ENOTDIR;
            return std::unexpected(AtomicWriteError{AtomicWriteStep::CreateParent, os_error_text(error), {}});
        }
    }
    const auto temporary = temporary_sibling(target, options.fallback_name);
    // The error names the temporary whether or not it was unlinked, so a caller that asked to keep
    // it can find it. The error text is built before this runs, so the unlink cannot disturb it.
    const auto drop = [&](AtomicWriteStep step, std::string text) {
        if (!options.keep_temporary_on_failure) ::unlink(temporary.c_str());
        return std::unexpected(AtomicWriteError{step, std::move(text), temporary});
    };
    if (auto written = write_file_synced(temporary, bytes); !written)
        return drop(AtomicWriteStep::WriteTemporary, written.error());
    if (::rename(temporary.c_str(), target.c_str()) != 0) return drop(AtomicWriteStep::Replace, last_error());
    if (options.sync_folder) sync_directory(parent);
    return {};
}

Result<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return fail(last_error());
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return fail(last_error());
    // Opening a folder read-only succeeds, so it has to be turned away here, before the target is
    // created.
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    // O_EXCL refuses an existing target, even a dangling link, so a copy never overwrites
    // anything.
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (target.get() < 0) return fail(last_error());
    if (auto copied =
            read_chunks(source.get(), [&](std::string_view chunk) { return write_all(target.get(), chunk); });
        !copied)
        return copied;
    // The umask narrowed the mode given to open; the copy carries the source's bits.
    if (::fchmod(target.get(), st.st_mode & 07777) != 0) return fail(last_error());
    if (::fsync(target.get()) != 0) return fail(last_error());
    if (const int error = target.close(); error != 0) return fail(os_error_text(error));
    return {};
}

Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return move_no_replace_in(AT_FDCWD, from.c_str(), to.c_str());
}

// Both names are taken relative to dir_fd. The first attempt is a single step that fails if the
// new name exists; the fallback takes two, so for a moment the file has both names.
Result<void> move_no_replace_in(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return {};
    // EINVAL/ENOSYS/ENOTSUP: the file system does not know the flag; a hard link also fails on an existing
    // name.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP)
        return fail(last_error());
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return fail(last_error());
    if (::unlinkat(dir_fd, from, 0) != 0) {
        // Undoes the link, so a failed move leaves the file under its old name only. The text is
        // saved first because the second unlinkat may change errno.
        const auto text = last_error();
        ::unlinkat(dir_fd, to, 0);
        return fail(text);
    }
    return {};
}

Result<void> copy_mode_and_user_xattrs(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return fail(last_error());
    // The mode is set before any attribute, so the early success below, for a target without
    // attribute support, still leaves the right permissions.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(last_error());
    auto names = user_xattr_names(from);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
        const ssize_t size = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) continue; // removed in between
            return fail(last_error());
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got =
            size == 0 ? 0 : ::getxattr(from.c_str(), name.c_str(), value.data(), value.size());
        // An attribute can vanish between the length call and this one; it is then skipped, as if
        // it had never been listed.
        if (got < 0) {
            if (errno == ENODATA) continue;
            return fail(last_error());
        }
        value.resize(static_cast<std::size_t>(got));
        if (::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
            if (file_attributes::unsupported(errno)) return {};
            return fail(last_error());
        }
    }
    return {};
}

Result<void> copy_mode_and_user_xattrs(int from_fd, int to_fd) {
    struct stat st {};
    if (::fstat(from_fd, &st) != 0) return fail(last_error());
    return copy_mode_and_user_xattrs(from_fd, st.st_mode, to_fd);
}

// For a caller that already has the mode from an earlier fstat. An error can mean that the mode
// went over but the attributes did not.
Result<void> copy_mode_and_user_xattrs(int from_fd, mode_t from_mode, int to_fd) {
    auto kept = file_attributes::read(from_fd, from_mode);
    if (!kept) {
        // The mode still goes over when the attributes cannot be read: a caller that goes on past the error
        // must not keep a copy readable by more users than its original.
        if (::fchmod(to_fd, from_mode & 07777) != 0) return fail(last_error());
        return fail(kept.error());
    }
    return file_attributes::apply(*kept, to_fd);
}

// The replacement gets the attributes while it still has its own name, so readers never see the
// target with the wrong mode. With no target yet, it keeps the mode it has.
Result<void> replace_keeping_attributes(const std::filesystem::path& replacement,
                                        const std::filesystem::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (auto copied = copy_mode_and_user_xattrs(target, replacement); !copied) return copied;
    } else if (errno != ENOENT) {
        return fail(last_error());
    }
    if (::rename(replacement.c_str(), target.c_str()) != 0) return fail(last_error());
    sync_directory(target.parent_path());
    return {};
}

Result<std::string> read_head(const std::filesystem::path& file, std::uint64_t limit) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_error());
    std::string out;
    constexpr std::size_t kChunk = 64 * 1024;
    while (out.size() < limit) {
        const std::size_t old = out.size();
        // Grows by one block or by what is left: a limit of 100000 asks for 65536 bytes, then
        // 34464. After a short read the string is cut back, and the next round goes on from there.
        out.resize(old + static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - old)));
        auto n = read_some(fd.get(), out.data() + old, out.size() - old);
        if (!n) return fail(n.error());
        out.resize(old + *n);
        if (*n == 0) break;
    }
    return out;
}

// A missing file gives an empty optional, while an empty file gives an empty string, so callers
// can tell them apart.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& file,
                                                       std::uint64_t max_bytes) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(last_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    std::string out;
    auto read = read_chunks(fd.get(), [&](std::string_view chunk) -> Result<void> {
        // Counts the bytes really read instead of relying on the size from fstat, so a file that
        // grows meanwhile is still stopped. Exactly max_bytes is allowed; one more fails, and
        // nothing read so far is returned.
        if (out.size() + chunk.size() > max_bytes) return fail(os_error_text(EFBIG));
        out.append(chunk);
        return {};
    });
    if (!read) return fail(read.error());
    return std::optional<std::string>{std::move(out)};
}

} // namespace kestrova::file_ops
