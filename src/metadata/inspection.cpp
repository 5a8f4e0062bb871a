/*
 * Gathers what is known about one image into a single report and flattens that report into JSON.
 * The inspection opens the file once; its bytes feed both the imaging layer's reading and the list
 * of EXIF fields, and the capture data comes from the same open file. A refused path, a failed
 * open or a failed native read ends the inspection with a message, whereas EXIF that cannot be
 * parsed only leaves its list empty. Both raw lists share one truncation flag. Turning a base path
 * and an image path into a checked root and file is a separate step that reads no metadata.
 */
#include "metadata/inspection.hpp"

#include "core/file_access.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "metadata/container_writers.hpp"
#include "metadata/image_access.hpp"
#include "metadata/native_metadata.hpp"
#include "platform/native_lock.hpp"

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace kestrova::metadata {
namespace {

constexpr std::size_t kMaxExifScalars = 4096;

// An absent value becomes an explicit null, so the report has the same keys for each image;
// to_json for NativeImageMetadata leaves such keys out instead.
template <class T> Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

} // namespace

Json to_json(const ImageMetadataInspection& r) {
    const auto& n = r.native;
    const auto& x = r.exif;
    Json raw = Json::array();
    for (const auto& e : n.rawEntries)
        raw.push_back(to_json(e));
    Json exif = Json::array();
    for (const auto& e : r.exifEntries)
        exif.push_back(to_json(e));
    return Json{{"fileName", r.fileName},
                {"fileExtension", r.fileExtension},
                {"formatIdentifier", n.formatIdentifier},
                {"pixelWidth", n.pixelWidth},
                {"pixelHeight", n.pixelHeight},
                {"cameraMake", or_null(x.camera_make)},
                {"cameraModel", or_null(x.camera_model)},
                {"lensMake", or_null(x.lens_make)},
                {"lensModel", or_null(x.lens_model)},
                {"focalLengthMm", or_null(x.focal_length_mm)},
                {"focalLength35mm", or_null(x.focal_length_35mm)},
                {"exposureTimeSeconds", or_null(x.exposure_time_seconds)},
                {"fNumber", or_null(x.f_number)},
                {"iso", or_null(x.iso)},
                {"xmpKeywords", n.keywords},
                {"iptcKeywords", n.iptcKeywords},
                {"caption", or_null(n.caption)},
                {"altText", n.altText ? to_json(*n.altText) : Json(nullptr)},
                {"ocrText", or_null(n.ocrText)},
                {"persons", n.persons},
                {"rating", or_null(n.rating)},
                {"finderTags", n.finderTags},
                {"imageIoEntries", std::move(raw)},
                {"exifEntries", std::move(exif)},
                {"entriesTruncated", r.entriesTruncated}};
}

// `truncated` is set to true here but not reset, so the caller must initialise it. The image is
// parsed from memory, and `bytes` must stay valid for the whole call.
std::vector<ExifMetadataViewerEntry> exif_viewer_entries(std::string_view bytes, bool& truncated) {
    std::vector<ExifMetadataViewerEntry> primary, thumbnail;
    try {
        init_exiv2_once();
        auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                               static_cast<long>(bytes.size()));
        if (!image.get()) return {};
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        for (const auto& d : exif) {
            // Maker notes stay one opaque field: their vendor directories are not the file's EXIF.
            if (Exiv2::ExifTags::isMakerGroup(d.groupName())) continue;
            // The limit covers both lists together and is tested after maker notes are skipped, so
            // those do not use it up. Exactly 512 fields pass without the flag; it takes a 513th
            // to set it and stop.
            if (primary.size() + thumbnail.size() >= kMaxRawEntries) {
                truncated = true;
                break;
            }
            // Printing gets the whole EXIF set because the text of some tags depends on other
            // tags. The result may hold any bytes, so it is made valid UTF-8 before it is counted,
            // cut and put into JSON.
            std::string value = text::lossy_utf8(d.print(&exif));
            // The ellipsis counts towards the limit: a value of 5000 scalars keeps 4095 and gains
            // one, 4096 in all, while a value of exactly 4096 stays whole.
            if (text::count_scalars(value) > kMaxExifScalars) {
                value = std::string(text::truncate_scalars(value, kMaxExifScalars - 1)) + "…";
                truncated = true;
            }
            const bool is_thumbnail = d.groupName() == "Thumbnail";
            (is_thumbnail ? thumbnail : primary)
                .push_back({is_thumbnail ? "In(1)" : "In(0)", d.tagName(), std::move(value)});
        }
    } catch (const std::exception&) {
        // Fields collected before the exception are dropped too, so the list comes from a complete
        // pass or is empty.
        return {};
    }
    // Two lists are needed because fields are sorted by group as they arrive; each list keeps the
    // order in which exiv2 gave its fields.
    primary.insert(primary.end(), std::make_move_iterator(thumbnail.begin()),
                   std::make_move_iterator(thumbnail.end()));
    return primary;
}

Result<ImageMetadataInspection> inspect_image_metadata(const std::filesystem::path& file,
                                                       const std::filesystem::path& root) {
    if (auto found = require_image_file(root, file); !found) return fail(found.error());
    // Opened once: the content metadata, the capture data and the raw entries all come from this file.
    auto opened = open_for_reading(root, file);
    if (!opened) return fail("Exiv2 konnte die Bilddatei nicht öffnen.");
    auto bytes = read_metadata_bytes(*opened, native_metadata::kMaxImageBytes);
    if (!bytes) return fail("Exiv2 konnte die Bilddatei nicht öffnen.");
    auto native = native_metadata::read_image_metadata(*bytes, file);
    if (!native) return fail(native.error());
    ImageMetadataInspection report;
    report.native = std::move(*native);
    report.exif = read_exif_image_metadata(*opened);
    // exiv2 is not re-entrant for one image; the imaging lock keeps this read apart from writes.
    using native_framework_lock::Family;
    (void)native_framework_lock::with(Family::Metadata, [&]() -> Result<void> {
        // The list and the flag go straight into the report by reference, and a parse failure
        // shows as an empty list. The lambda therefore has no error of its own to hand back.
        report.exifEntries = exif_viewer_entries(*bytes, report.entriesTruncated);
        return {};
    });
    const std::string name = file.filename().string();
    // The report is JSON text, so a file name that is not valid UTF-8 is given as an empty string
    // and does not fail the inspection.
    report.fileName = text::is_valid_utf8(name) ? name : "";
    report.fileExtension = lowercase_extension(file).value_or("");
    // The flag may already be set by the EXIF list, so the native list's flag is added to it and
    // must not overwrite it.
    report.entriesTruncated = report.entriesTruncated || report.native.rawEntriesTruncated;
    return report;
}

Result<InspectionSource>
resolve_metadata_inspection_source(const access::SecurityScopedAccessManager& manager,
                                   std::string_view base_path, std::string_view image_path,
                                   const char* refusal) {
    auto root = path_checks::require_authorized_library_root(manager, base_path);
    if (!root) return fail(root.error());
    auto file = path_checks::resolve_gallery_file_under_root(*root, image_path);
    if (!file) return fail(file.error());
    // Asked last, so `refusal` speaks only for a file of the wrong kind; a refused root or path
    // keeps its own message.
    if (!is_analyzable_image_file(*file) && !is_raw_image_file(*file)) return fail(refusal);
    return InspectionSource{std::move(*root), std::move(*file)};
}

} // namespace kestrova::metadata
