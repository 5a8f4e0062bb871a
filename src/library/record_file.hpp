#pragma once

// The per-folder image record file ".doverizoriv-cache.json": one JSON object from record key (the file's
// relative path text below the folder) to `CacheEntry`, for every file below that folder.
//
// Readers call `load_cache`, which answers an empty map for anything it cannot use. Writers must not: a
// writer that loaded an empty map from a damaged file and saved would erase every other record of the
// folder. So every writer holds `CACHE_FILE_GATE`, loads with `load_cache_for_update` (missing counts as
// empty, unreadable or unparsable fails and the file stays as it is), changes, and calls `save_cache`.

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/capture_data.hpp"
#include "library/marketing_record.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova {

inline constexpr std::string_view kCacheFileName = ".doverizoriv-cache.json";

// The capture data as the EXIF index last read it (an indexed image without a capture time stores 0).
struct CacheEntry : CaptureData {
    std::vector<std::string> tags;
    std::optional<std::string> description;
    std::optional<std::string> text;
    std::optional<MarketingContent> marketing; // a bad one makes the file unreadable
    std::optional<Json> analysisDraft;         // stored whole; read also from "analysis_draft"
    std::optional<std::uint8_t> rating;
    bool geo_indexed = false;
    std::optional<std::uint64_t> exif_indexed_modified_at;

    bool operator==(const CacheEntry&) const = default;
};

using CacheMap = std::unordered_map<std::string, CacheEntry>;

Json to_json(const CacheEntry& entry);
// An object, or the positional array form (3 to 20 elements in key order).
Result<CacheEntry> cache_entry_from_json(const Json& value);

struct AccessibilityAltText {
    std::string xDefault;
    std::optional<std::string> de;
    std::optional<std::string> en;
    // Byte-wise, an absent alternative equal only to an absent one.
    bool operator==(const AccessibilityAltText&) const = default;
};

// What the page sends for writing into an image file; only ever read.
struct MetadataEntry {
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> description;
    std::optional<AccessibilityAltText> altText;
    std::optional<std::string> text;
    std::optional<std::uint8_t> rating;
    std::optional<std::vector<std::string>> persons;
};

Result<MetadataEntry> metadata_entry_from_json(const Json& value);

// The record file of a folder.
std::filesystem::path cache_file_path(const std::filesystem::path& folder);

// For readers: never fails; a missing, unreadable or unparsable file gives an empty map and a log line.
CacheMap load_cache(const std::filesystem::path& folder);

// For writers (under the gate): a missing file is empty; one that cannot be read or parsed fails.
Result<CacheMap> load_cache_for_update(const std::filesystem::path& folder);

// Replaces the folder's record file with the whole map (keys normalised; a bad key fails, nothing written).
Result<void> save_cache(const std::filesystem::path& folder, const CacheMap& records);

// Orders the load-change-save cycles of every record writer in the process.
extern std::mutex CACHE_FILE_GATE;

// Parsing of a document's text in the current or the earlier (key to tag list) layout, keys not yet
// normalised.
Result<std::vector<std::pair<std::string, CacheEntry>>> parse_cache_document(std::string_view text);
Result<std::vector<std::pair<std::string, CacheEntry>>> parse_old_cache_document(std::string_view text);

} // namespace kestrova
