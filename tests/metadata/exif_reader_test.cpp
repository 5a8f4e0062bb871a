/*
 * Builds small Exif blocks in memory, wraps them in image files in a temporary folder and checks
 * the capture data read back from them. rule_cases() pairs each block with the record it must
 * give, and the rule test runs the pairs through the own reader and through the fields exiv2
 * delivers, so a rule changed on one side alone fails. expect_same() is the comparison shared by
 * the single-file tests. The remaining tests cover the formats around a block, inputs that yield
 * nothing, and the batch call with its cancel flag.
 */
#include "metadata/exif_reader.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrova::metadata {
namespace {

using test::ExifBuilder;
using test::ExifDir;

// The name becomes part of a file name, so it has to be unique and fit for a path. build runs once
// per byte order on a fresh builder and must describe the same block each time.
struct RuleCase {
    std::string name;
    std::function<void(ExifBuilder&)> build;
    CaptureData expected;
};

std::vector<RuleCase> rule_cases() {
    std::vector<RuleCase> cases;
    // expect starts from a default record and sets only what the rule yields. The untouched fields
    // are compared as well, so a case also fails when the reader fills something it should have
    // dropped.
    const auto add = [&](std::string name, std::function<void(ExifBuilder&)> build,
                         std::function<void(CaptureData&)> expect) {
        CaptureData m;
        expect(m);
        cases.push_back({std::move(name), std::move(build), m});
    };
    // Midnight of that day is 1614816000 in UTC, and 05:06:07 adds 18367 seconds.
    add(
        "original_time_read_as_utc", [](auto& b) { b.date_time_original("2021:03:04 05:06:07"); },
        [](auto& m) { m.taken_at = 1614834367; });
    // A date that comes to second 0 counts as no date, and the search goes on to tag 0x9004
    // instead of ending there.
    add(
        "epoch_refused_next_tag_used",
        [](auto& b) {
            b.date_time_original("1970:01:01 00:00:00").ascii(ExifDir::Exif, 0x9004, "2000:01:01 00:00:00");
        },
        [](auto& m) { m.taken_at = 946684800; });
    // The search reaches 0x0132 in the image directory last. The +02 after the seconds shifts
    // nothing: 981173106 is 04:05:06 UTC, not 02:05:06.
    add(
        "year_zero_falls_back_to_date_time",
        [](auto& b) {
            b.date_time_original("0000:00:00 00:00:00")
                .ascii(ExifDir::Image, 0x0132, "2001:02:03 04:05:06+02");
        },
        [](auto& m) { m.taken_at = 981173106; });
    // The second text lacks its seconds, 16 characters instead of 19. It is refused rather than
    // completed with :00, so no date remains.
    add(
        "blank_and_short_dates_refused",
        [](auto& b) {
            b.date_time_original("    :  :     :  :  ").ascii(ExifDir::Exif, 0x9004, "2021:03:04 05:06");
        },
        [](auto&) {});
    add(
        "out_of_range_fields_enter_as_they_are", [](auto& b) { b.date_time_original("2021:13:01 00:00:00"); },
        [](auto& m) { m.taken_at = 1640995200; }); // month 13 is January of the next year
    // The comparison is exact, without a tolerance, so the expected latitude is written as the
    // same divisions and sums instead of a rounded decimal.
    add(
        "south_in_lower_case_is_negative",
        [](auto& b) {
            b.ascii(ExifDir::Gps, 1, "s").rationals(ExifDir::Gps, 2, {{48, 1}, {8, 1}, {2, 1}});
            b.ascii(ExifDir::Gps, 3, "E").rationals(ExifDir::Gps, 4, {{11, 1}, {30, 1}, {0, 1}});
        },
        [](auto& m) {
            m.latitude = -(48.0 + 8.0 / 60.0 + 2.0 / 3600.0);
            m.longitude = 11.5;
        });
    // 90 degrees is the last valid latitude and stays, while 180 degrees and one second is just
    // past the longitude bound. Each coordinate is judged by itself: losing the longitude does not
    // remove the latitude.
    add(
        "exact_bound_kept_beyond_dropped",
        [](auto& b) {
            b.ascii(ExifDir::Gps, 1, "N").rationals(ExifDir::Gps, 2, {{90, 1}, {0, 1}, {0, 1}});
            b.ascii(ExifDir::Gps, 3, "W").rationals(ExifDir::Gps, 4, {{180, 1}, {0, 1}, {1, 1}});
        },
        [](auto& m) { m.latitude = 90.0; });
    // A coordinate needs three usable rationals. The latitude has only degrees and minutes, and
    // the longitude has 0/0 as its minutes; neither gap is read as zero.
    add(
        "two_rationals_or_zero_denominator_dropped",
        [](auto& b) {
            b.ascii(ExifDir::Gps, 1, "N").rationals(ExifDir::Gps, 2, {{48, 1}, {8, 1}});
            b.ascii(ExifDir::Gps, 3, "E").rationals(ExifDir::Gps, 4, {{11, 1}, {0, 0}, {0, 1}});
        },
        [](auto&) {});
    add(
        "unknown_reference_letter_dropped",
        [](auto& b) {
            b.ascii(ExifDir::Gps, 1, "X").rationals(ExifDir::Gps, 2, {{48, 1}, {0, 1}, {0, 1}});
        },
        [](auto&) {});
    // Outer blanks and trailing NULs go, and an inner run of blanks and tabs becomes one space. A
    // text of blanks alone leaves lens_make unset, and the byte 0xFF, which is never valid in
    // UTF-8, turns into the three bytes of U+FFFD.
    add(
        "texts_trimmed_and_folded",
        [](auto& b) {
            b.raw(ExifDir::Image, 0x010F, 2, 10, {' ', ' ', 'C', 'a', 'n', 'o', 'n', 0, 0, 0});
            b.ascii(ExifDir::Image, 0x0110, "EOS   \tR5\n");
            b.ascii(ExifDir::Exif, 0xA433, "   ");
            b.ascii(ExifDir::Exif, 0xA434, "RF 24-70mm\xff");
        },
        [](auto& m) {
            m.camera_make = "Canon";
            m.camera_model = "EOS R5";
            m.lens_model = "RF 24-70mm\xEF\xBF\xBD";
        });
    // 0/1 is not positive and 50/0 is not finite, so both fields stay unset, while 1/250 gives
    // 0.004.
    add(
        "rationals_need_positive_finite_values",
        [](auto& b) {
            b.rationals(ExifDir::Exif, 0x920A, {{0, 1}});
            b.rationals(ExifDir::Exif, 0x829D, {{50, 0}});
            b.rationals(ExifDir::Exif, 0x829A, {{1, 250}});
        },
        [](auto& m) { m.exposure_time_seconds = 0.004; });
    add(
        "iso_from_recommended_index", [](auto& b) { b.shorts(ExifDir::Exif, 0x8832, {400}); },
        [](auto& m) { m.iso = 400; });
    // An ISO of 0 does not end the search. The value that follows is stored as a long, so both
    // integer widths have to be accepted.
    add(
        "iso_zero_passes_to_next",
        [](auto& b) {
            b.shorts(ExifDir::Exif, 0x8827, {0});
            b.longs(ExifDir::Exif, 0x8833, {200});
            b.shorts(ExifDir::Exif, 0xA405, {35});
        },
        [](auto& m) {
            m.iso = 200;
            m.focal_length_35mm = 35;
        });
    // A rational 100/1 is not taken as ISO 100 although its value would fit; the type decides, and
    // the short 800 in the next tag wins.
    add(
        "iso_of_other_type_passes_to_next",
        [](auto& b) {
            b.rationals(ExifDir::Exif, 0x8827, {{100, 1}});
            b.shorts(ExifDir::Exif, 0x8831, {800});
            b.rationals(ExifDir::Exif, 0x920A, {{50, 1}});
            b.rationals(ExifDir::Exif, 0x829D, {{28, 10}});
        },
        [](auto& m) {
            m.iso = 800;
            m.focal_length_mm = 50.0;
            m.f_number = 2.8;
        });
    return cases;
}

// Field by field with non-fatal checks, so one run reports each differing field by name. A field
// added to CaptureData needs a line here, or a wrong value in it goes unnoticed by the callers.
void expect_same(const CaptureData& got, const CaptureData& want, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(got.taken_at, want.taken_at);
    EXPECT_EQ(got.latitude, want.latitude);
    EXPECT_EQ(got.longitude, want.longitude);
    EXPECT_EQ(got.camera_make, want.camera_make);
    EXPECT_EQ(got.camera_model, want.camera_model);
    EXPECT_EQ(got.lens_make, want.lens_make);
    EXPECT_EQ(got.lens_model, want.lens_model);
    EXPECT_EQ(got.focal_length_mm, want.focal_length_mm);
    EXPECT_EQ(got.focal_length_35mm, want.focal_length_35mm);
    EXPECT_EQ(got.exposure_time_seconds, want.exposure_time_seconds);
    EXPECT_EQ(got.f_number, want.f_number);
    EXPECT_EQ(got.iso, want.iso);
}

// Every rule, in both byte orders, read by the own reader from a JPEG and by exiv2 from the same file.
TEST(ExifReader, FieldRulesAgreeWithExiv2) {
    test::TempDir dir;
    for (const auto& c : rule_cases()) {
        for (bool big_endian : {false, true}) {
            ExifBuilder b(big_endian);
            c.build(b);
            const auto file = dir / (c.name + (big_endian ? "_mm" : "_ii") + ".jpg");
            test::write_bytes(file, test::jpeg_with_exif(b.tiff()));
            expect_same(read_exif_image_metadata(file), c.expected, file.filename().string());
            auto fields = read_fields_with_exiv2(file);
            // Fatal because the next line dereferences the result; it ends the whole test, not
            // just this case.
            ASSERT_TRUE(fields) << file;
            expect_same(exif_metadata_from_fields(*fields), c.expected, "exiv2 " + file.filename().string());
        }
    }
}

TEST(ExifReader, ContainersCarryTheSameBlock) {
    test::TempDir dir;
    ExifBuilder b;
    b.date_time_original("2021:03:04 05:06:07").ascii(ExifDir::Image, 0x010F, "NIKON CORPORATION");
    b.ascii(ExifDir::Gps, 1, "N").rationals(ExifDir::Gps, 2, {{52, 1}, {30, 1}, {0, 1}});
    const auto block = b.tiff();
    CaptureData want;
    want.taken_at = 1614834367;
    want.camera_make = "NIKON CORPORATION";
    want.latitude = 52.5;

    std::vector<uint8_t> orf = block; // the same directories behind an ORF signature, which only exiv2 reads
    // Only two header bytes are overwritten in place. The length stays the same, so the offsets
    // inside the block still point to the right data.
    orf[2] = 'R';
    orf[3] = 'O';
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"a.jpg", test::jpeg_with_exif(block)},
        {"a.png", test::png_with_exif(block)},
        {"a.webp", test::webp_with_exif(block)},
        {"a.dng", block},
        {"a.orf", orf}};
    for (const auto& [name, bytes] : files) {
        test::write_bytes(dir / name, bytes);
        expect_same(read_exif_image_metadata(dir / name), want, name);
    }
}

TEST(ExifReader, FilesWithoutReadableExifGiveEmptyRecord) {
    test::TempDir dir;
    ExifBuilder b;
    b.date_time_original("2021:03:04 05:06:07");
    auto truncated = test::jpeg_with_exif(b.tiff());
    // The JPEG start, the segment header, the Exif signature and the TIFF header take 20 bytes.
    // The ten left cannot hold even one directory entry of twelve.
    truncated.resize(30);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"plain.jpg", test::jpeg_with_exif({})},
        {"plain.png", test::png_with_exif({})},
        {"plain.webp", test::webp_with_exif({})},
        {"cut.jpg", truncated},
        {"empty.jpg", {}},
        {"text.cr3", {'h', 'e', 'l', 'l', 'o'}}};
    for (const auto& [name, bytes] : files) {
        test::write_bytes(dir / name, bytes);
        expect_same(read_exif_image_metadata(dir / name), {}, name);
    }
    // A missing file and a folder are no errors to the caller either; both give the default
    // record.
    expect_same(read_exif_image_metadata(dir / "missing.jpg"), {}, "missing");
    expect_same(read_exif_image_metadata(dir.path()), {}, "a folder");
}

TEST(ExifReader, BatchWorkersAndCancel) {
    // The pairs fit half the processors, rounded down and held between 2 and 4: 7 gives 3, 64
    // gives 4. Zero is included because std::thread::hardware_concurrency() may return it when the
    // number is unknown.
    const std::vector<std::pair<unsigned, unsigned>> workers = {{0, 2}, {1, 2}, {5, 2}, {6, 3},
                                                                {7, 3}, {8, 4}, {64, 4}};
    for (auto [cpus, want] : workers)
        EXPECT_EQ(exif_batch_workers(cpus), want) << cpus;

    test::TempDir dir;
    std::vector<ExifBatchItem> items;
    for (int i = 0; i < 20; ++i) {
        ExifBuilder b;
        // Each file gets its own ISO, so a result stored under another item's key shows up below.
        b.shorts(ExifDir::Exif, 0x8827, {static_cast<uint16_t>(100 + i)});
        const auto file = dir / ("img" + std::to_string(i) + ".jpg");
        test::write_bytes(file, test::jpeg_with_exif(b.tiff()));
        items.emplace_back("k" + std::to_string(i), file);
    }
    // An unreadable file keeps its key and gets an empty record, so the result has as many entries
    // as the batch.
    items.emplace_back("gone", dir / "gone.jpg");

    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto all = read_exif_metadata_batch(items, flag);
    ASSERT_EQ(all.size(), items.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(all.at("k" + std::to_string(i)).iso, 100u + i);
    EXPECT_EQ(all.at("gone"), CaptureData{});

    EXPECT_TRUE(read_exif_metadata_batch({}, flag).empty());
    // A flag set before the call gives an empty map, not a map of empty records, so a caller can
    // tell cancelled items from files without Exif.
    flag->store(true);
    EXPECT_TRUE(read_exif_metadata_batch(items, flag).empty());
}

} // namespace
} // namespace kestrova::metadata
