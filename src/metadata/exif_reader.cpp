/*
 * Turns the EXIF tags of an image into a CaptureData record. A read tries the own TIFF reader
 * first, on a path or an open descriptor, and goes to exiv2 only when that reader does not know
 * the container. Either way the tags arrive as tiff::Fields and pass through
 * exif_metadata_from_fields, which decides what counts as a usable value. The batch call spreads
 * its items over worker threads that share an atomic index and a map guarded by a mutex.
 * Exceptions thrown while a file is parsed end in an empty record, so one broken image does not
 * stop a batch.
 */
#include "metadata/exif_reader.hpp"

#include "core/processors.hpp"
#include "core/text.hpp"
#include "core/thread_priority.hpp"
#include "library/access.hpp"

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

namespace kestrova::metadata {
namespace {

using tiff::Dir;

constexpr std::uint16_t kMake = 0x010F, kModel = 0x0110, kDateTime = 0x0132;
constexpr std::uint16_t kExposureTime = 0x829A, kFNumber = 0x829D, kSensitivity = 0x8827;
constexpr std::uint16_t kStandardOutputSensitivity = 0x8831, kRecommendedExposureIndex = 0x8832,
                        kIsoSpeed = 0x8833;
constexpr std::uint16_t kDateTimeOriginal = 0x9003, kDateTimeDigitized = 0x9004, kFocalLength = 0x920A;
constexpr std::uint16_t kFocalLength35 = 0xA405, kLensMake = 0xA433, kLensModel = 0xA434;
constexpr std::uint16_t kGpsLatitudeRef = 1, kGpsLatitude = 2, kGpsLongitudeRef = 3, kGpsLongitude = 4;

// Takes the first rational of the tag. A zero denominator, a zero value and a non-finite value all
// count as absent, so no caller gets 0 as an exposure time or aperture; 1/250 gives 0.004.
std::optional<double> rational_value(const tiff::Fields& fields, Dir dir, std::uint16_t tag) {
    auto r = fields.rational(dir, tag, 0);
    if (!r || r->denominator == 0) return std::nullopt;
    const double value = static_cast<double>(r->numerator) / static_cast<double>(r->denominator);
    if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Zero counts as absent here too, which lets the ISO loop in exif_metadata_from_fields move on to
// its next tag.
std::optional<std::uint32_t> integer_value(const tiff::Fields& fields, Dir dir, std::uint16_t tag) {
    auto v = fields.first_unsigned(dir, tag);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> capture_time(const tiff::Fields& fields) {
    // In order of preference: the moment of exposure, then of digitisation, then the general date
    // of the image directory.
    constexpr std::pair<Dir, std::uint16_t> kSources[] = {
        {Dir::Exif, kDateTimeOriginal}, {Dir::Exif, kDateTimeDigitized}, {Dir::Image, kDateTime}};
    for (auto [dir, tag] : kSources) {
        auto strings = fields.ascii(dir, tag);
        if (!strings || strings->empty()) continue;
        // A string that is present but does not parse, such as "0000:00:00 00:00:00", does not end
        // the search; the next source gets its turn.
        if (auto t = parse_exif_datetime(strings->front())) return t;
    }
    return std::nullopt;
}

} // namespace

void init_exiv2_once() {
    static std::once_flag once;
    // Threads arriving during the first call wait until the setup is complete, so none of them can
    // use exiv2 half configured.
    std::call_once(once, [] {
        // The XMP toolkit is not thread-safe on its own: it gets a lock for every parse and serialisation, as
        // readers run on several threads.
        static std::mutex xmp_mutex;
        // exiv2 keeps both the function and the pointer to the mutex and uses them on later
        // parses, so the mutex has to be static and outlive this lambda.
        Exiv2::XmpParser::initialize(
            [](void* data, bool lock) {
                auto* m = static_cast<std::mutex*>(data);
                if (lock)
                    m->lock();
                else
                    m->unlock();
            },
            &xmp_mutex);
        Exiv2::XmpProperties::registerNs(std::string(kOwnXmpNamespace), "Kestrova");
        Exiv2::enableBMFF(true);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// Checks fixed positions in the first 19 characters and ignores what follows. No time zone is
// applied: the digits are counted as if they were UTC.
std::optional<std::uint64_t> parse_exif_datetime(std::string_view t) {
    if (t.size() < 19) return std::nullopt;
    constexpr std::string_view kShape = "dddd:dd:dd dd:dd:dd";
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = t[i] >= '0' && t[i] <= '9';
        if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return std::nullopt;
    }
    // Needs no checks of its own, as the shape loop has already proved that these positions hold
    // digits.
    const auto num = [&](std::size_t at, std::size_t len) {
        std::int64_t v = 0;
        for (std::size_t i = at; i < at + len; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    std::int64_t y = num(0, 4);
    const std::int64_t m = num(5, 2), d = num(8, 2), hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
    if (y < 1900 || m == 0 || d == 0) return std::nullopt;
    // Days from the civil date (years starting in March); out-of-range fields enter as they are.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day within the March-based year, so a leap day falls at its very end. For 2024:03:01, era is
    // 5, yoe 24 and doy 0; doe is 8760 + 6 - 0 + 0 = 8766, and days is 730485 + 8766 - 719468 =
    // 19783.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    const std::int64_t seconds = days * 86400 + hh * 3600 + mm * 60 + ss;
    // Must come before the cast: a date before 1970 is negative here and would turn into a huge
    // unsigned number.
    if (seconds <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

std::optional<std::string> clean_ascii_value(std::string_view raw) {
    const std::string text = text::lossy_utf8(raw);
    std::string_view rest = text;
    // NUL and white space go at both ends, in any mix.
    for (std::size_t before = std::string_view::npos; before != rest.size();) {
        // One pass is not enough, because removing a NUL can expose a blank and the reverse. "A"
        // followed by blank, NUL, blank, NUL loses one or two characters per pass and is down to
        // "A" after the third; the fourth changes nothing and ends the loop.
        before = rest.size();
        rest = text::trim(rest);
        while (!rest.empty() && rest.front() == '\0')
            rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '\0')
            rest.remove_suffix(1);
    }
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        // The remainder gets shorter only if it starts with white space, so comparing the sizes
        // both detects a run and skips it whole.
        const std::string_view after_blank = text::trim_start(rest);
        if (after_blank.size() != rest.size()) {
            out.push_back(' '); // an inner run of white space
            rest = after_blank;
            continue;
        }
        const auto lead = static_cast<unsigned char>(rest.front());
        // The lead byte gives the length of the UTF-8 sequence. Copying whole characters keeps the
        // next trim_start on a character boundary, where it can recognise multi-byte white space.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.append(rest.substr(0, length));
        // substr cuts an overlong count by itself but remove_prefix does not, hence the min.
        rest.remove_prefix(std::min(length, rest.size()));
    }
    // A field padded with nothing but blanks or NULs is reported as absent, not as an empty
    // string.
    if (out.empty()) return std::nullopt;
    return out;
}

// Only the first string of the tag counts, even if the field holds several.
std::optional<std::string> ascii_field(const tiff::Fields& fields, Dir dir, std::uint16_t tag) {
    auto strings = fields.ascii(dir, tag);
    if (!strings || strings->empty()) return std::nullopt;
    return clean_ascii_value(strings->front());
}

// Combines degrees, minutes and seconds and takes the sign from the reference letter alone. 52/1,
// 30/1, 36/1 with 'S' gives 52 + 0.5 + 0.01, returned as -52.51.
std::optional<double> gps_coordinate(const tiff::Fields& fields, std::uint16_t value_tag,
                                     std::uint16_t ref_tag, char positive, char negative, double bound) {
    const tiff::Field* field = fields.find(Dir::Gps, value_tag);
    if (!field || field->type != tiff::kRational || field->count < 3) return std::nullopt;
    double parts[3];
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto r = fields.rational(Dir::Gps, value_tag, i);
        if (!r || r->denominator == 0) return std::nullopt;
        parts[i] = static_cast<double>(r->numerator) / static_cast<double>(r->denominator);
    }
    const double value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    // Compared before the sign is applied, so the one bound covers both hemispheres.
    if (value > bound || !std::isfinite(value)) return std::nullopt;
    auto ref = fields.ascii(Dir::Gps, ref_tag);
    // Without a reference letter the hemisphere is unknown, so the position is dropped rather than
    // given a sign by default.
    if (!ref || ref->empty() || ref->front().empty()) return std::nullopt;
    char letter = ref->front().front();
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter == positive) return value;
    if (letter == negative) return -value;
    return std::nullopt;
}

CaptureData exif_metadata_from_fields(const tiff::Fields& fields) {
    CaptureData m;
    m.taken_at = capture_time(fields);
    m.latitude = gps_coordinate(fields, kGpsLatitude, kGpsLatitudeRef, 'N', 'S', 90.0);
    m.longitude = gps_coordinate(fields, kGpsLongitude, kGpsLongitudeRef, 'E', 'W', 180.0);
    m.camera_make = ascii_field(fields, Dir::Image, kMake);
    m.camera_model = ascii_field(fields, Dir::Image, kModel);
    m.lens_make = ascii_field(fields, Dir::Exif, kLensMake);
    m.lens_model = ascii_field(fields, Dir::Exif, kLensModel);
    m.focal_length_mm = rational_value(fields, Dir::Exif, kFocalLength);
    m.focal_length_35mm = integer_value(fields, Dir::Exif, kFocalLength35);
    m.exposure_time_seconds = rational_value(fields, Dir::Exif, kExposureTime);
    m.f_number = rational_value(fields, Dir::Exif, kFNumber);
    // The first tag with a non-zero value wins, so the order of this list is the order of
    // preference.
    for (std::uint16_t tag :
         {kSensitivity, kIsoSpeed, kRecommendedExposureIndex, kStandardOutputSensitivity}) {
        m.iso = integer_value(fields, Dir::Exif, tag);
        if (m.iso) break;
    }
    return m;
}

// A rule that reads a further tag needs it listed here as well, since the exiv2 path copies out
// only listed tags. The static is initialised once and then only read, so worker threads can share
// the reference.
const tiff::Wanted& exif_wanted_tags() {
    static const tiff::Wanted wanted{
        .image = {kMake, kModel, kDateTime},
        .exif = {kDateTimeOriginal, kDateTimeDigitized, kLensMake, kLensModel, kFocalLength, kFocalLength35,
                 kExposureTime, kFNumber, kSensitivity, kIsoSpeed, kRecommendedExposureIndex,
                 kStandardOutputSensitivity},
        .gps = {kGpsLatitudeRef, kGpsLatitude, kGpsLongitudeRef, kGpsLongitude},
    };
    return wanted;
}

std::optional<tiff::Fields> read_fields_with_exiv2(const std::filesystem::path& file) {
    return read_fields_with_exiv2(file, exif_wanted_tags());
}

std::optional<tiff::Fields> read_fields_with_exiv2(const std::filesystem::path& file,
                                                   const tiff::Wanted& wanted) {
    init_exiv2_once();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        if (exif.empty()) return std::nullopt;
        // Values are copied out little-endian whatever the file's order, into the own reader's form.
        tiff::Fields fields(false);
        // Copies the wanted tags of one directory; `group` is exiv2's name for it. A tag that is
        // missing or larger than 64 KiB is skipped without giving up the others.
        const auto take = [&](Dir dir, const char* group, const std::vector<std::uint16_t>& tags) {
            for (std::uint16_t tag : tags) {
                auto it = exif.findKey(Exiv2::ExifKey(tag, group));
                if (it == exif.end()) continue;
                const Exiv2::Value& value = it->value();
                const long size = value.size();
                if (size < 0 || size > 64 * 1024) continue;
                // exiv2 numbers the TIFF types as TIFF itself does, so type checks such as the one
                // in gps_coordinate hold for these fields too.
                tiff::Field field{.type = static_cast<std::uint16_t>(it->typeId()),
                                  .count = static_cast<std::uint32_t>(it->count()),
                                  .data = std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
                if (size > 0) value.copy(field.data.data(), Exiv2::littleEndian);
                fields.put(dir, tag, std::move(field));
            }
        };
        take(Dir::Image, "Image", wanted.image);
        take(Dir::Exif, "Photo", wanted.exif);
        take(Dir::Gps, "GPSInfo", wanted.gps);
        return fields;
    } catch (...) {
        // exiv2 reports unreadable and unsupported files by throwing; to the caller that is the
        // same as a file without EXIF.
        return std::nullopt;
    }
}

CaptureData read_exif_image_metadata(const std::filesystem::path& file) {
    try {
        tiff::FileReading reading = tiff::read_file(file, exif_wanted_tags());
        // A container the own reader knows but finds no fields in is not tried again with exiv2.
        if (reading.container == tiff::Container::Unknown) reading.fields = read_fields_with_exiv2(file);
        if (!reading.fields) return {};
        return exif_metadata_from_fields(*reading.fields);
    } catch (...) {
        return {};
    }
}

CaptureData read_exif_image_metadata(const file_access::OpenedFile& file) {
    try {
        tiff::FileReading reading = tiff::read_opened(file.fd.get(), exif_wanted_tags());
        // exiv2 opens a name: the descriptor's own /proc entry reopens the file already opened, no lookup
        // in the library happens again.
        if (reading.container == tiff::Container::Unknown)
            reading.fields = read_fields_with_exiv2(fmt::format("/proc/self/fd/{}", file.fd.get()));
        if (!reading.fields) return {};
        return exif_metadata_from_fields(*reading.fields);
    } catch (...) {
        return {};
    }
}

CaptureData read_exif_beneath_held_root(const std::filesystem::path& file) {
    const auto held = access::shared_manager().held_root_for(file);
    // No open root covers the path, so it is opened by name.
    if (!held) return read_exif_image_metadata(file);
    const auto rest = file_access::remainder(held->path(), file);
    if (!rest || rest->empty()) return {};
    auto opened = file_access::open_beneath(*held, *rest);
    // A failed open beneath the root ends in the empty record. Falling back to the path would
    // bypass the lookup beneath the root.
    if (!opened) return {};
    return read_exif_image_metadata(*opened);
}

// Half the processors, held between 2 and 4: 2 gives 2, 6 gives 3 and 16 gives 4.
unsigned exif_batch_workers(unsigned processors) {
    if (processors == 0) return 2;
    return std::clamp(processors / 2, 2u, 4u);
}

ExifBatchResult read_exif_metadata_batch(const std::vector<ExifBatchItem>& items,
                                         const std::shared_ptr<std::atomic<bool>>& cancel) {
    ExifBatchResult results;
    if (items.empty()) return results;
    results.reserve(items.size());
    std::mutex results_mutex;
    std::atomic<std::size_t> next{0};
    // A null flag means the batch cannot be cancelled. The flag is looked at between files, so a
    // read already begun is finished and stored.
    const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
    const auto work = [&] {
        for (;;) {
            if (cancelled()) return;
            // Hands each index to exactly one worker. The counter may run past the end by one per
            // worker, which the next check catches.
            const std::size_t index = next.fetch_add(1);
            if (index >= items.size()) return;
            CaptureData reading = read_exif_beneath_held_root(items[index].second);
            // Taken only after the read, so the slow file access runs in parallel and just the
            // insertion is serialised.
            std::lock_guard lock(results_mutex);
            // If a key occurs twice, the reading that finishes last stays, which need not be the
            // later item.
            results.insert_or_assign(items[index].first, std::move(reading));
        }
    };
    {
        // The workers use the locals above by reference, so this vector sits in an inner block
        // that joins them before the results are returned.
        std::vector<std::jthread> workers;
        const unsigned count = exif_batch_workers(available_processors());
        for (unsigned i = 0; i < count; ++i) {
            try {
                workers.emplace_back([&work] {
                    thread_priority::lower_for_background(); // indexing must not take the page's frames
                    work();
                });
            } catch (const std::system_error&) {
                break; // fewer workers; the ones running drain the list
            }
        }
        // Not a single thread could be started: the calling thread does the whole list itself, at
        // its own priority.
        if (workers.empty()) work();
    } // joined here
    return results;
}

} // namespace kestrova::metadata
