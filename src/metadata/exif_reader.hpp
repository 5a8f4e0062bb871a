#pragma once

// Capture data of an image from its EXIF block: time, GPS position, camera, lens and exposure values. The
// own TIFF reader serves JPEG, PNG, WebP and TIFF-based RAW files; exiv2 reads the other containers (CR3,
// HEIF, ...). Both feed the same field rules, so a file reads the same whichever reader found its block.

#include "core/file_access.hpp"
#include "library/capture_data.hpp"
#include "metadata/tiff_reader.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::metadata {

// Never fails: an unreadable file or block gives the record with every field absent.
CaptureData read_exif_image_metadata(const std::filesystem::path& file);
// The same from a file opened beneath its root.
CaptureData read_exif_image_metadata(const file_access::OpenedFile& file);
// The same opened beneath the open library root that holds `file`; a file in no open root is read by name.
CaptureData read_exif_beneath_held_root(const std::filesystem::path& file);

// Reads the files (each beneath the open library root holding it) on 2 to 4 worker threads, one file at a
// time from a shared counter. Items not reached before the cancel flag was seen set are missing from the
// answer.
ExifBatchResult read_exif_metadata_batch(const std::vector<ExifBatchItem>& items,
                                         const std::shared_ptr<std::atomic<bool>>& cancel);

// The number of worker threads for a batch, given the processor count (0: unknown).
unsigned exif_batch_workers(unsigned processors);

// The field rules, on the fields of one block.
CaptureData exif_metadata_from_fields(const tiff::Fields& fields);
std::optional<std::string> ascii_field(const tiff::Fields& fields, tiff::Dir dir, std::uint16_t tag);
std::optional<double> gps_coordinate(const tiff::Fields& fields, std::uint16_t value_tag,
                                     std::uint16_t ref_tag, char positive, char negative, double bound);
// Trims NUL and Unicode white space at both ends and folds inner white-space runs to one blank.
std::optional<std::string> clean_ascii_value(std::string_view raw);
// An EXIF date-time ("YYYY:MM:DD HH:MM:SS...") as seconds since the epoch, taken only when above 0.
std::optional<std::uint64_t> parse_exif_datetime(std::string_view text);

// The tags the rules look at.
const tiff::Wanted& exif_wanted_tags();

// The fuller reader alone (tests compare both readers on the same files), for the capture-data tags or the
// given ones.
std::optional<tiff::Fields> read_fields_with_exiv2(const std::filesystem::path& file);
std::optional<tiff::Fields> read_fields_with_exiv2(const std::filesystem::path& file,
                                                   const tiff::Wanted& wanted);

// The program's own XMP namespace (prefix "Kestrova", property "OCRText").
inline constexpr std::string_view kOwnXmpNamespace = "https://kestrova.invalid/ns/metadata/1.0/";

// Sets exiv2 up once per process (XMP toolkit with its lock, the own namespace, BMFF containers, no log
// output); every exiv2 user calls it.
void init_exiv2_once();

} // namespace kestrova::metadata
