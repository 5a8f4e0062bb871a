/*
 * Checks that pictures stored inside Cinema 4D and Blender files are found, size-checked and
 * turned into thumbnails. The C4D extraction is tested straight on bytes in memory, while the
 * thumbnail functions read files that the fixture writes to a temporary folder. Faulty input goes
 * through tables that pair hand-made bytes with the German message expected for them, so a
 * reworded message fails here just as a changed check does.
 */
#include "scene3d/blend_preview.hpp"
#include "scene3d/c4d_preview.hpp"

#include "fixtures/images.hpp"
#include "fixtures/preview_builders.hpp"
#include "fixtures/stl_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// High byte first, as JPEG stores lengths and sizes: 600 is 0x0258 and gives the bytes 02 58. Only
// the low 16 bits of the value survive.
std::string be16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// A minimal JPEG marker stream: SOI, an optional frame header of the given size, a scan, EOI.
std::string jpeg_markers(std::optional<std::pair<unsigned, unsigned>> frame) {
    std::string out = "\xFF\xD8";
    // A segment length counts its own two bytes, so 4 covers the length field and "ab".
    out += "\xFF\xE0" + be16(4) + "ab";
    // The pair holds width then height, but a frame header stores the height first. Its length 11
    // is 2 for itself, 1 for the precision, 4 for the sizes and 4 for the single component. The
    // explicit count of 4 keeps the trailing zero byte, which a plain literal would lose.
    if (frame)
        out += std::string("\xFF\xC0") + be16(11) + "\x08" + be16(frame->second) + be16(frame->first) +
               std::string("\x01\x01\x11\x00", 4);
    // The scan data holds a stuffed FF 00 and a restart marker FF D3. Neither ends the picture, so
    // a search that stops at the first FF would cut it short. The count of 7 is needed because of
    // the embedded zero.
    out += "\xFF\xDA" + be16(2) + std::string("\x12\xFF\x00\x34\xFF\xD3\x56", 7) + "\xFF\xD9";
    return out;
}

// Gives either the picture's bytes or the error text in one string, so a single comparison covers
// both outcomes and a failed test shows the message. The range is half-open: the second value is
// one past the last byte.
std::string extract(const std::string& bytes) {
    auto range =
        c4d_preview::extract_preview({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!range) return range.error();
    return bytes.substr(range->first, range->second - range->first);
}

TEST(C4dPreview, ExtractFindsTheJpegOnlyInTheFirstWindowAndChecksItsFrame) {
    const std::string jpeg = jpeg_markers(std::pair{600u, 300u});
    // Two neighbouring values pin the edge of the search window: 65,533 must still give the
    // picture and 65,534 must not.
    EXPECT_EQ(extract(test::c4d_file(jpeg, 65'533)), jpeg);
    EXPECT_EQ(extract(test::c4d_file(jpeg, 65'534)),
              "Cinema-4D-Datei enthält keine gespeicherte Dokumentvorschau.");
    EXPECT_EQ(extract(test::c4d_file(jpeg, 10, 200)), jpeg) << "bytes after the end marker are not taken";

    // Each row breaks one thing. 8193 by 10 is only 81,930 pixels, so it is refused for its width
    // and not its area. Cutting two bytes removes just the end marker. A segment length of 1
    // cannot even hold the length field, and 400 reaches far beyond the eight bytes after it.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"QC4", "Datei besitzt keinen gültigen Cinema-4D-Header."},
        {test::c4d_file(jpeg_markers(std::nullopt), 8), "Cinema-4D-JPEG enthält keine Bildabmessungen."},
        {test::c4d_file(jpeg_markers(std::pair{8193u, 10u}), 8),
         "Cinema-4D-Vorschau überschreitet das sichere Bildlimit."},
        {test::c4d_file(jpeg_markers(std::pair{8192u, 4097u}), 8),
         "Cinema-4D-Vorschau überschreitet das sichere Bildlimit."},
        {test::c4d_file(jpeg.substr(0, jpeg.size() - 2), 8),
         "Cinema-4D-JPEG besitzt keinen Abschlussmarker."},
        {test::c4d_file(std::string("\xFF\xD8\xFF\xE0") + be16(1) + "xxxxxxxx", 8),
         "Cinema-4D-JPEG besitzt eine ungültige Segmentlänge."},
        {test::c4d_file(std::string("\xFF\xD8\xFF\xE0") + be16(400) + "xxxxxxxx", 8),
         "Cinema-4D-JPEG-Segment reicht über den sicheren Dateivorlauf hinaus."},
        {test::c4d_file(std::string("\xFF\xD8\x00\x00\x00", 5), 8),
         "Cinema-4D-Datei enthält keine gespeicherte Dokumentvorschau."},
        {test::c4d_file(std::string("\xFF\xD8\xFF\xFF\xFF", 5), 8),
         "Cinema-4D-JPEG ist hinter einem Marker abgeschnitten."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract(c.bytes), c.expected);
    // The largest accepted frame, one row fewer than the refused 8192 by 4097. Comparing sizes is
    // enough: the stream has 34 bytes and every message above is longer.
    EXPECT_EQ(extract(test::c4d_file(jpeg_markers(std::pair{8192u, 4096u}), 8)).size(),
              jpeg_markers(std::pair{8192u, 4096u}).size());
}

class StoredPreviews : public ::testing::Test {
protected:
    // Returns the path so that the call can stand directly inside a thumbnail call. GoogleTest
    // makes a new fixture object for each test, so names need to differ only within one test.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        test::write_file(p, bytes);
        return p;
    }
    test::TempDir dir;
};

TEST_F(StoredPreviews, C4dThumbnailKeepsTheAspectAndChecksNameAndSize) {
    // The upper-case extension must be accepted too. 600 by 300 fitted into 256 gives 256 by 128,
    // with three bytes per pixel.
    auto image = c4d_preview::render_c4d_thumbnail(
        write("scene.C4D", test::c4d_file(test::gradient_jpeg(600, 300), 300)), 256);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 256u);
    EXPECT_EQ(image->height, 128u);
    EXPECT_EQ(image->pixels.size(), 256u * 128u * 3u);

    // The rows follow the order of the checks: a wrong extension, then a good header in 4 + 43 =
    // 47 bytes, then 48 bytes that pass the size check but have no header.
    const struct {
        std::string name, bytes, expected;
    } cases[] = {
        {"scene.obj", std::string(100, 'x'), "Der Cinema-4D-Previewpfad unterstützt nur C4D."},
        {"small.c4d", "QC4D" + std::string(43, '\0'),
         "Cinema-4D-Dateigröße liegt außerhalb des sicheren Bereichs."},
        {"plain.c4d", std::string(48, 'x'), "Datei besitzt keinen gültigen Cinema-4D-Header."},
    };
    for (const auto& c : cases) {
        auto failed = c4d_preview::render_c4d_thumbnail(write(c.name, c.bytes), 256);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error(), c.expected);
    }
}

// Doubling keeps the values distinct within a byte up to coordinate 127, enough for the 128 by 128
// pictures whose pixels are compared. At a width of 160 they wrap, but there only the size is
// checked.
const test::RgbaFn kPattern = [](int x, int y) -> std::array<std::uint8_t, 4> {
    if (x == 0 && y == 0) return {200, 10, 10, 0}; // fully transparent corner
    return {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), 90, 255};
};

// Puts filler blocks ahead of the preview block, so the reader has to step over them. With n
// fillers the preview is block n + 1.
std::string blend_with_preview(const test::BlendLayout& layout, int w, int h, int blocks_before = 1) {
    std::vector<std::string> blocks;
    for (int i = 0; i < blocks_before; ++i)
        blocks.push_back(test::blend_block(layout, "DATA", std::string(40, 'd')));
    blocks.push_back(test::blend_block(layout, "TEST", test::blend_test_data(layout, w, h, kPattern)));
    return test::blend_file(layout, blocks);
}

TEST_F(StoredPreviews, BlendPicturesAreTheSameThroughEveryHeaderAndStream) {
    const std::string plain = blend_with_preview({}, 128, 128);
    const auto reference = blend_preview::render_blend_thumbnail(write("plain.blend", plain), 128);
    ASSERT_TRUE(reference) << reference.error();
    ASSERT_EQ(reference->width, 128u);
    ASSERT_EQ(reference->height, 128u);
    // The top-left output pixel is the transparent one (stored rows go bottom-up), the next is opaque.
    EXPECT_EQ(std::vector<std::uint8_t>(reference->pixels.begin(), reference->pixels.begin() + 6),
              (std::vector<std::uint8_t>{28, 35, 48, 2, 0, 90}));

    // The same picture in other wrappings: compressed, with another pointer size and byte order,
    // with the long header, and as the 64th block, the last position still searched.
    const struct {
        std::string name, bytes;
    } same[] = {
        {"gzip.blend", test::gzip_bytes(plain)},
        {"zstd.blend", test::zstd_bytes(plain)},
        {"big.blend", blend_with_preview({.pointer = '_', .order = 'V'}, 128, 128)},
        {"long.blend", blend_with_preview({.long_header = 17}, 128, 128)},
        {"late.blend", blend_with_preview({}, 128, 128, 63)},
    };
    for (const auto& c : same) {
        auto image = blend_preview::render_blend_thumbnail(write(c.name, c.bytes), 128);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        EXPECT_EQ(image->pixels, reference->pixels) << c.name;
    }

    // Unlike the C4D path, a 160 by 90 preview is stretched to the full square.
    auto stretched =
        blend_preview::render_blend_thumbnail(write("wide.blend", blend_with_preview({}, 160, 90)), 256);
    ASSERT_TRUE(stretched) << stretched.error();
    EXPECT_EQ(stretched->width, 256u);
    EXPECT_EQ(stretched->height, 256u);
}

TEST_F(StoredPreviews, BlendRefusesWhatItCannotTrust) {
    const test::BlendLayout le{};
    const std::string none = "BLEND-Datei enthält keine eingebettete Dateivorschau.";
    const std::string far_block = test::blend_block(le, "DATA", std::string(8 * 1024 * 1024, 'x'));
    // "late" puts the preview in block 65, one past the last accepted position. "far" has it in
    // the second block, but behind 8 MiB of data, so distance alone rules it out. "magic" differs
    // from the real signature in one letter.
    const struct {
        std::string name, bytes, expected;
    } cases[] = {
        {"late", blend_with_preview(le, 4, 4, 64), none},
        {"far",
         test::blend_file(
             le, {far_block, test::blend_block(le, "TEST", test::blend_test_data(le, 2, 2, kPattern))}),
         none},
        {"end", test::blend_file(le, {}), none},
        {"nn16", blend_with_preview({.long_header = 16}, 2, 2),
         "BLEND-Dateikopf verwendet eine unbekannte Länge."},
        {"v02", blend_with_preview({.long_header = 17, .long_tail = "-02v"}, 2, 2),
         "BLEND-5-Dateikopf wird noch nicht unterstützt."},
        {"ptr", blend_with_preview({.pointer = '+'}, 2, 2), "BLEND-Zeigerformat ist unbekannt."},
        {"order", blend_with_preview({.order = 'x'}, 2, 2), "BLEND-Byte-Reihenfolge ist unbekannt."},
        {"magic", "BLENDED-v300" + std::string(40, '\0'), "Datei besitzt keinen gültigen BLENDER-Kopf."},
        {"length",
         test::blend_file(le, {test::blend_block(le, "TEST", test::blend_test_data(le, 2, 2, kPattern), 20)}),
         "Eingebettete BLEND-Vorschau hat eine ungültige Länge."},
        {"huge", test::blend_file(le, {test::blend_block(le, "TEST", "", 7)}),
         "Eingebettete BLEND-Vorschau ist zu groß."},
        {"zero",
         test::blend_file(le, {test::blend_block(le, "TEST", test::blend_test_data(le, 0, 2, kPattern))}),
         "Eingebettete BLEND-Vorschau hat ungültige Maße."},
    };
    for (const auto& c : cases) {
        auto image = blend_preview::render_blend_thumbnail(write(c.name + ".blend", c.bytes), 128);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), c.expected) << c.name;
    }
    // Only the fixed start of the message is compared here and below, because the text after the
    // colon gives the underlying cause.
    auto cut = blend_preview::render_blend_thumbnail(write("cut.blend", "BLENDER-v3"), 128);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("BLEND-Kopf ist abgeschnitten: ")) << cut.error();
    // The first four bytes are the Zstandard magic number, so the file is taken for a compressed
    // one and fails while unpacking.
    auto bad_zstd =
        blend_preview::render_blend_thumbnail(write("bad.blend", "\x28\xB5\x2F\xFD\xFF\xFF"), 128);
    ASSERT_FALSE(bad_zstd);
    EXPECT_TRUE(bad_zstd.error().starts_with("Zstandard-BLEND nicht dekomprimierbar: ")) << bad_zstd.error();
}

} // namespace
} // namespace kestrova
