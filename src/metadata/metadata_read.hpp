#pragma once

// The content metadata of one image as the imaging layer reads it: keywords, description, alt text,
// recognised text, persons, rating, the file's desktop tags, format and size, and the file's XMP and IPTC
// properties as raw entries for the technical view (at most 512, values cut at 4096 UTF-16 units).

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/record_file.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::metadata {

using kestrova::AccessibilityAltText;

struct NativeMetadataViewerEntry {
    std::string path;
    std::string namespace_; // JSON "namespace"
    std::string prefix;
    std::string name;
    std::string value;
    bool operator==(const NativeMetadataViewerEntry&) const = default;
};

struct NativeImageMetadata {
    std::vector<std::string> keywords;
    std::optional<std::string> caption;
    std::optional<AccessibilityAltText> altText;
    std::optional<std::string> ocrText;
    std::vector<std::string> persons;
    std::optional<std::uint8_t> rating;
    std::vector<std::string> iptcKeywords;
    std::vector<std::string> finderTags;
    std::string formatIdentifier;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
    std::vector<NativeMetadataViewerEntry> rawEntries;
    bool rawEntriesTruncated = false;
};

inline constexpr std::size_t kMaxRawEntries = 512;

// How much of an image a read fills: everything, or only the content fields a write merges with and its
// read-back confirms (keywords, IPTC keywords, persons, caption, alt text, recognised text, rating). The
// desktop tags, format, size and raw entries cost a property walk and an attribute read per file that no
// write uses.
enum class ReadDepth { Full, Content };

// {"xDefault", then "de" and "en" only when present}.
Json to_json(const AccessibilityAltText& alt);
Json to_json(const NativeMetadataViewerEntry& entry);
// The nine keys always, "caption", "altText", "ocrText" and "rating" only with a value.
Json to_json(const NativeImageMetadata& metadata);

// The path checked by require_image_file (image_access.hpp: "Bilddatei nicht gefunden: {quoted path}"),
// else the imaging layer's reading or its message. `root` is the library root the file was resolved under, if
// any.
Result<NativeImageMetadata> read_native_metadata(const std::filesystem::path& file,
                                                 const std::filesystem::path& root = {},
                                                 ReadDepth depth = ReadDepth::Full);

} // namespace kestrova::metadata
