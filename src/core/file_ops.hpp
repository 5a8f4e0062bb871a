#pragma once

// File helpers under every writer: whole-file replacement through a temporary sibling, exclusive moves, and
// carrying an image file's permission bits and user extended attributes over to its replacement.
// Error texts are the operating system's ("No such file or directory (os error 2)"); callers put them into
// their own messages.

#include "core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::file_ops {

// The operating system's text for an errno value, with its number: "Permission denied (os error 13)".
std::string os_error_text(int error);

// ".{file name}.{uuid}.tmp" beside the target; `fallback_name` stands in for a last component that is missing
// or not valid UTF-8.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view fallback_name);

// Whether `name` is a temporary sibling one of our writers makes: ".{name}.{uuid}.tmp" (documents),
// ".{name}.kestrova-{UUID}" (writes into originals) or ".kestrova-{word}-{uuid}[.{ext}]" (copies beside
// them).
bool is_own_temporary(std::string_view name);

// A writer killed between creating its temporary sibling and the rename leaves it behind. Removes the entry
// `name` of the folder `dir_fd` when it is such a sibling, a regular file (a link is never followed) and
// last changed more than `age` ago; answers whether it was removed.
bool remove_if_stale_temporary(int dir_fd, const char* name,
                               std::chrono::seconds age = std::chrono::hours(1));

// The same for every entry of `folder` (not below it); answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::chrono::seconds age = std::chrono::hours(1));

// Creates or truncates the file (mode 0666 reduced by the umask), writes every byte and flushes it to stable
// storage before closing.
Result<void> write_file_synced(const std::filesystem::path& file, std::string_view bytes);

// Flushes a folder's entries (a rename inside it) to stable storage. File systems that cannot sync a
// directory are not an error.
void sync_directory(const std::filesystem::path& folder);

enum class AtomicWriteStep { CreateParent, WriteTemporary, Replace };

struct AtomicWriteError {
    AtomicWriteStep step;
    std::string os_text;
    std::filesystem::path temporary; // empty before the temporary file was named
};

struct AtomicWriteOptions {
    std::string_view fallback_name = "file";
    // Leave a failed temporary file beside the target (the documents' writer does, so a failed save can be
    // looked at); otherwise it is removed.
    bool keep_temporary_on_failure = false;
    // Off only where the caller syncs the folder itself before it relies on the new name.
    bool sync_folder = true;
};

// Replaces `target` whole: missing parents are created, the bytes go to a temporary sibling that is synced
// before the rename onto the target, then the folder is synced. Without the syncs a power loss can leave an
// empty file under the final name. A link at the target is replaced, not followed.
std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options = {});

// Copies content and permission bits of `from` into a new file `to` (which must not exist), synced before it
// is closed.
Result<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise), without a window in which another
// writer's file could be replaced: renameat2(RENAME_NOREPLACE), or link + unlink where a file system refuses
// that flag.
Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for two names in one folder's descriptor.
Result<void> move_no_replace_in(int dir_fd, const char* from, const char* to);

// Copies the permission bits and the "user." extended attributes of `from` onto `to`. File systems without
// extended attributes are not an error.
Result<void> copy_mode_and_user_xattrs(const std::filesystem::path& from, const std::filesystem::path& to);

// The same between two open descriptors, for writers that hold the original and their replacement open.
Result<void> copy_mode_and_user_xattrs(int from_fd, int to_fd);
// The same with `from_mode`, the mode an fstat of `from_fd` has just answered: no second fstat of it.
Result<void> copy_mode_and_user_xattrs(int from_fd, mode_t from_mode, int to_fd);

// Renames `replacement` onto `target`, first giving it the target's permission bits and user extended
// attributes when the target exists, so a metadata write or a restore does not change who may read the file.
Result<void> replace_keeping_attributes(const std::filesystem::path& replacement,
                                        const std::filesystem::path& target);

// Reads at most `limit` bytes from the start of the file.
Result<std::string> read_head(const std::filesystem::path& file, std::uint64_t limit);

// Reads a whole file of at most `max_bytes`; nothing when it does not exist. A longer file is an error
// ("File too large (os error 27)").
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& file,
                                                       std::uint64_t max_bytes);

} // namespace kestrova::file_ops
