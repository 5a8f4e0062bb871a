#pragma once

// Backup runs: the copies one command call made of the originals it changed, under
// "<root>/.kestrova-metadata-backups/<run id>/<relative path>", and the run's "manifest.json".

#include "core/json.hpp"
#include "core/result.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::metadata {

inline constexpr std::string_view kBackupFolder = ".kestrova-metadata-backups";

struct MetadataBackupItem {
    std::string imagePath;  // the original, relative to the root
    std::string backupPath; // the copy, relative to the root
    bool operator==(const MetadataBackupItem&) const = default;
};

struct MetadataBackupManifest {
    std::uint64_t createdAt = 0;
    std::vector<MetadataBackupItem> items;
};

KESTROVA_JSON_RECORD(MetadataBackupItem, imagePath, backupPath)
KESTROVA_JSON_RECORD(MetadataBackupManifest, createdAt, items)
// Both keys of the manifest and of every item required (object or positional array form).
Result<MetadataBackupManifest> backup_manifest_from_json(const Json& value);

struct BackupPath {
    std::filesystem::path backup;
    std::string relative; // the original's relative path text
};

// The backup copy's path for an original below the root; creates the missing folders of its parent beneath
// the held root.
Result<BackupPath> backup_path_for(const std::filesystem::path& root, std::string_view run_id,
                                   const std::filesystem::path& original);
// The same path, no folder made: for a caller that makes them itself beneath a folder it holds.
Result<BackupPath> backup_location_for(const std::filesystem::path& root, std::string_view run_id,
                                       const std::filesystem::path& original);

// Rewrites the run's manifest whole with all items so far and a fresh createdAt.
Result<void> save_backup_manifest(const std::filesystem::path& root, std::string_view run_id,
                                  const std::vector<MetadataBackupItem>& items);

// A manifest larger than this is refused before it is read.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull * 1024 * 1024;

struct ManifestReadError {
    bool unreadable = false; // true: the file could not be read; false: its content is invalid
    std::string message;     // the reader's text, without a prefix
};

// Reads "<run folder>/manifest.json" beneath the held library root, strictly: one JSON value, no duplicate
// keys, every required key present.
std::expected<MetadataBackupManifest, ManifestReadError>
read_backup_manifest(const std::filesystem::path& root, std::string_view run_id);

// Whether the text is a UUID in a standard form: hyphenated, 32 hex digits, in braces or after "urn:uuid:".
bool is_uuid_text(std::string_view text);

} // namespace kestrova::metadata
