/*
 * Turns the imaging layer's reading of an image into JSON and offers the one call that loads a
 * file's bytes and has them parsed. Optional fields become keys only when they hold a value, so a
 * missing key means that nothing was found.
 */
#include "metadata/metadata_read.hpp"

#include "metadata/image_access.hpp"
#include "metadata/native_metadata.hpp"

namespace kestrova::metadata {

Json to_json(const AccessibilityAltText& alt) {
    Json out = Json::object();
    out["xDefault"] = alt.xDefault;
    // Presence decides, not content: a language with an empty string is still written as a key,
    // which keeps it apart from a language that is absent.
    if (alt.de) out["de"] = *alt.de;
    if (alt.en) out["en"] = *alt.en;
    return out;
}

Json to_json(const NativeMetadataViewerEntry& e) {
    return Json{{"path", e.path},
                {"namespace", e.namespace_},
                {"prefix", e.prefix},
                {"name", e.name},
                {"value", e.value}};
}

Json to_json(const NativeImageMetadata& m) {
    Json out = Json::object();
    out["keywords"] = m.keywords;
    out["iptcKeywords"] = m.iptcKeywords;
    out["persons"] = m.persons;
    out["finderTags"] = m.finderTags;
    out["formatIdentifier"] = m.formatIdentifier;
    out["pixelWidth"] = m.pixelWidth;
    out["pixelHeight"] = m.pixelHeight;
    Json entries = Json::array();
    for (const auto& e : m.rawEntries)
        entries.push_back(to_json(e));
    out["rawEntries"] = std::move(entries);
    out["rawEntriesTruncated"] = m.rawEntriesTruncated;
    if (m.caption) out["caption"] = *m.caption;
    if (m.altText) out["altText"] = to_json(*m.altText);
    if (m.ocrText) out["ocrText"] = *m.ocrText;
    if (m.rating) out["rating"] = *m.rating;
    return out;
}

Result<NativeImageMetadata> read_native_metadata(const std::filesystem::path& file,
                                                 const std::filesystem::path& root, ReadDepth depth) {
    // A JPEG's head alone: the keyword and snapshot reads before each write need no picture data.
    auto bytes = read_metadata_bytes(root, file, native_metadata::kMaxImageBytes);
    if (!bytes) return fail(bytes.error());
    // `depth` limits only what is taken from the bytes; the read before it is the same for both
    // depths.
    return native_metadata::read_image_metadata(*bytes, file, depth);
}

} // namespace kestrova::metadata
