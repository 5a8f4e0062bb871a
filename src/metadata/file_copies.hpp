#pragma once

// Copies between originals, backups and copies beside them, always from a descriptor opened beneath the held
// library root, so a name swapped for a link after the checks cannot redirect what is read.

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/file_attributes.hpp"
#include "core/result.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::metadata {

Result<std::shared_ptr<const file_access::Root>> hold_root(const std::filesystem::path& root);
// A file below the held root (an absolute path inside it), opened without following a link in its last place.
Result<file_access::OpenedFile> open_below(const file_access::Root& root, const std::filesystem::path& file);

enum class CopySync { Synced, Unsynced };

// Replaces the file at `image` (a place beneath a held root) by a copy of the opened backup, keeping the
// replaced file's mode and user extended attributes; temporary, sync and rename all go through the place's
// folder. A failure leaves the image as it was and no temporary behind.
Result<void> restore_into(const file_access::OpenedFile& backup, const file_access::Place& image);

// restore_into in two steps, so a batch can write all its copies, sync them together and only then replace:
// the copy goes into an unnamed file of the image's folder (O_TMPFILE, `folder` its descriptor) with the
// image's mode and user attributes as read while it was open (a failed read fails the copy) and its
// write-back started. It has no name until put_in_place, so a kill before leaves nothing behind. An empty
// descriptor where the file system has no unnamed files: the caller uses restore_into.
Result<Fd> prepare_restore(const file_access::OpenedFile& backup, int folder,
                           const Result<file_attributes::Kept>& kept);
// Links an unnamed file, synced by the caller, under the image's name (as a temporary sibling, then renamed
// over it); the error says whether the rename failed and the system's text. No folder sync.
struct LinkError {
    bool at_rename = false;
    std::string text;
};
std::expected<void, LinkError> link_in_place(const Fd& prepared, const file_access::Place& image);
// Puts the prepared copy, synced by the caller, under the image's name (linked as a temporary sibling, then
// renamed over it). The folder sync is left to the caller.
Result<void> put_in_place(const Fd& prepared, const file_access::Place& image);

// The copy complete under its final name or not there at all: a temporary sibling, synced, renamed onto
// the place's name (replacing), folder synced, all through the place's folder. Unsynced leaves both syncs
// to the caller, who makes many copies and then syncs them together with sync_copies before relying on any
// of them.
Result<void> copy_opened_file_atomically(const file_access::OpenedFile& from, const file_access::Place& to,
                                         CopySync sync = CopySync::Synced);

// The state of a file kept under the place's name, complete or not at all, for a caller that then replaces
// the file by rename (never writing into it): a second link to the opened file itself where it has only the
// one name, so the replace frees nothing and no bytes are copied; else (another name could change it, or the
// file system links no files there) a copy as copy_opened_file_atomically makes it, Unsynced. Either way the
// caller syncs the names before relying on them.
Result<void> keep_opened_file(const file_access::OpenedFile& from, const file_access::Place& to);

// Syncs the descriptors from a few threads at once, answering per descriptor a failed sync's error: syncs
// in flight together share the journal commits and the disk's cache flushes, which syncs made one after the
// other each wait for (several times faster for a batch of a hundred).
std::vector<std::optional<std::string>> sync_together(const std::vector<int>& fds);

// The same answer by one syncfs where all_on_device holds for the library's file system `device`: all of
// that file system's data and names reach the disk, these files and their folders' entries with them,
// in one journal commit instead of one per file. Descriptors elsewhere are synced each by itself.
std::vector<std::optional<std::string>> sync_group(const std::vector<int>& fds, dev_t device);
// sync_group's one syncfs, for a caller that knows all_on_device holds without asking each descriptor (its
// files were made in folders it holds on that file system).
std::vector<std::optional<std::string>> sync_by_syncfs(const std::vector<int>& fds);
// True when every descriptor lives on the file system `device` and that file system's syncfs flushes as its
// fsync would (a local disk file system, not FUSE or a network share).
bool all_on_device(const std::vector<int>& fds, dev_t device);
// Whether a syncfs through `fd` makes its file system's data durable as an fsync of each file would.
bool syncfs_flushes(int fd);

// Syncs each file, then each distinct folder holding one: the batch is durable under its names afterwards.
Result<void> sync_copies(const std::vector<std::filesystem::path>& files);
// The same for copies made at places beneath a held root.
Result<void> sync_copies(const std::vector<file_access::Place>& places);

} // namespace kestrova::metadata
