#pragma once

// File revisions that prove an image unchanged between a preflight and a write, and the restore of an image
// from its backup in one step.

#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>

namespace kestrova::metadata {

struct FileRevision {
    std::uint64_t sizeBytes = 0;
    // Milliseconds since the epoch; 0 when unavailable or before 1970, the largest value when it does not
    // fit.
    std::uint64_t modifiedMs = 0;
    bool operator==(const FileRevision&) const = default;
};

KESTROVA_JSON_RECORD(FileRevision, sizeBytes, modifiedMs)
// From {"sizeBytes", "modifiedMs"} (other keys ignored) or [sizeBytes, modifiedMs].
Result<FileRevision> file_revision_from_json(const Json& value);

// Failure: "Dateistand konnte nicht gelesen werden: {e}".
Result<FileRevision> file_revision(const std::filesystem::path& file);
// The same for the file at a place opened beneath a root; a link in its place is not followed.
Result<FileRevision> file_revision(const file_access::Place& place);
FileRevision revision_of(const struct stat& st);

// ".kestrova-metadata-{uuid}.{ext}" beside the target (extension case kept); creates nothing.
Result<std::filesystem::path> temporary_image_sibling(const std::filesystem::path& target);

// Replaces the image file by a copy of the backup; the backup stays. The image keeps its permission bits and
// user extended attributes; a failure leaves the image and no temporary file behind.
Result<void> restore_file_atomically(const std::filesystem::path& backup, const std::filesystem::path& image);

} // namespace kestrova::metadata
