#pragma once

// The metadata inspector's report about one image: file facts, capture data, the content metadata and two
// raw lists for the technical view (XMP/IPTC properties and EXIF fields, each at most 512 entries).

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/access.hpp"
#include "metadata/exif_reader.hpp"
#include "metadata/metadata_read.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::metadata {

struct ExifMetadataViewerEntry {
    std::string ifd; // "In(0)" primary image, "In(1)" thumbnail
    std::string tag;
    std::string value;
};

struct ImageMetadataInspection {
    std::string fileName;
    std::string fileExtension;
    CaptureData exif;
    NativeImageMetadata native;
    std::vector<ExifMetadataViewerEntry> exifEntries;
    bool entriesTruncated = false;
};

KESTROVA_JSON_RECORD(ExifMetadataViewerEntry, ifd, tag, value)
Json to_json(const ImageMetadataInspection& report);

// The EXIF fields of a file's bytes, primary image first, then the thumbnail; values cut at 4096 characters.
std::vector<ExifMetadataViewerEntry> exif_viewer_entries(std::string_view bytes, bool& truncated);

Result<ImageMetadataInspection> inspect_image_metadata(const std::filesystem::path& file,
                                                       const std::filesystem::path& root = {});

// The authorised root and the file below it, which must be an analysable image or a camera RAW file
// (`refusal` is the message for any other kind).
struct InspectionSource {
    std::filesystem::path root;
    std::filesystem::path file;
};
Result<InspectionSource>
resolve_metadata_inspection_source(const access::SecurityScopedAccessManager& manager,
                                   std::string_view base_path, std::string_view image_path,
                                   const char* refusal = "Der Metadaten-Viewer akzeptiert nur Bilddateien.");

} // namespace kestrova::metadata
