#pragma once

// Writing content metadata into the library's originals: the preflight that says per file whether it may be
// written and proves its state by a revision, and the safe write that backs each file up, writes and verifies
// it, puts the backup back after a failure and lists every changed file in the run's manifest.

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/record_file.hpp"
#include "metadata/file_revision.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::metadata {

struct ImageError {
    std::string imagePath;
    std::string errorMessage;
};

// A copy made beside an original: the map key as sent, and the copy relative to the root.
struct MetadataExportItem {
    std::string imagePath;
    std::string outputPath;
    bool operator==(const MetadataExportItem&) const = default;
};

struct SafeMetadataWriteResult {
    std::vector<ImageError> errors;
    std::uint64_t successCount = 0;
    std::vector<MetadataExportItem> outputs;
    std::optional<std::string> backupRun;
};

struct WritableMetadataSnapshot {
    std::vector<std::string> keywords;
    std::optional<std::string> description;
    std::optional<AccessibilityAltText> altText;
    std::optional<std::string> text;
    std::uint8_t rating = 0;
};

struct MetadataPreflightItem {
    std::string imagePath;
    FileRevision revision;
    std::uint64_t existingKeywordCount = 0;
    std::uint64_t newKeywordCount = 0;
    bool descriptionConflict = false;
    bool altTextConflict = false;
    bool ocrConflict = false;
    bool ratingConflict = false;
};

struct MetadataPreflightResult {
    std::vector<MetadataPreflightItem> items;
    std::uint64_t unsupportedCount = 0;
    std::uint64_t conflictCount = 0;
    std::vector<ImageError> errors;
};

KESTROVA_JSON_RECORD(ImageError, imagePath, errorMessage)
KESTROVA_JSON_RECORD(MetadataExportItem, imagePath, outputPath)
Json to_json(const SafeMetadataWriteResult& result);
KESTROVA_JSON_RECORD(MetadataPreflightItem, imagePath, revision, existingKeywordCount, newKeywordCount,
                     descriptionConflict, altTextConflict, ocrConflict, ratingConflict)
KESTROVA_JSON_RECORD(MetadataPreflightResult, items, unsupportedCount, conflictCount, errors)

// The entries of the page's map, in its order; one entry that does not decode fails the whole map.
using MetadataRequest = std::vector<std::pair<std::string, MetadataEntry>>;
Result<MetadataRequest> metadata_request_from_json(const Json& map);

// Lower-case extension jpg, jpeg, png or webp.
bool supports_metadata_write(const std::filesystem::path& file);
// Content Credentials markers in the file's metadata (compressed picture data is not searched: its bytes
// hold the markers by chance); a file whose structure cannot be walked is searched whole.
Result<bool> contains_c2pa_provenance(const std::filesystem::path& file,
                                      const std::filesystem::path& root = {});
// The same for a file's bytes already read.
bool carries_c2pa_provenance(std::string_view bytes);
Result<WritableMetadataSnapshot> read_writable_metadata_snapshot(const std::filesystem::path& file,
                                                                 const std::filesystem::path& root = {});

// `root` is the authorised library root; keys are resolved below it.
MetadataPreflightResult preflight_metadata_write(const std::filesystem::path& root,
                                                 const MetadataRequest& request);

using ExpectedRevisions = std::vector<std::pair<std::string, FileRevision>>;
Result<ExpectedRevisions> expected_revisions_from_json(const Json& map);

// Test seam for crash tests: called after each step of a file's write ("backup", "manifest", "temporary",
// "rename", "verified"); the default does nothing.
using WriteStepHook = void (*)(std::string_view step);
void set_write_step_hook_for_test(WriteStepHook hook);
// Called by the writers at each of those steps.
void report_write_step(std::string_view step);

SafeMetadataWriteResult write_metadata_expert(const std::filesystem::path& root,
                                              const MetadataRequest& request,
                                              const ExpectedRevisions& expected);

} // namespace kestrova::metadata
