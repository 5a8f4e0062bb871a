/*
 * Feeds built DWG and GSM files, whole or damaged, to the readers that pull stored pictures,
 * source text and line geometry out of them. A DWG picture is reached in steps: the header gives
 * the table's address, the table gives an entry, and the entry's bytes are decoded and fitted to
 * the requested side; GSM goes from its section table to one section. Each step has its own German
 * error text, so the exact text shows which check stopped the input. Most tests write into a
 * temporary folder owned by the fixture, and many fold result and error into one string to compare
 * them in tables.
 */
#include "scene3d/bmp_decode.hpp"
#include "scene3d/dwg_geometry.hpp"
#include "scene3d/dwg_preview.hpp"
#include "scene3d/gsm_preview.hpp"

#include "core/file_access.hpp"
#include "fixtures/dwg_builder.hpp"
#include "fixtures/images.hpp"
#include "fixtures/preview_builders.hpp"
#include "fixtures/stl_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The span only views the string's storage, so the string must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Pixels are packed three bytes each, row after row without padding: (48, 80) in a picture 128
// wide starts at (80 x 128 + 48) x 3 = 30,864. Nothing is bounds-checked, so callers assert the
// size first or stay well inside it.
std::array<std::uint8_t, 3> pixel_at(const model_preview::RgbImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 3;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

// googletest builds a new fixture for each test, so files never carry over between tests. Within
// one test, writing the same name again replaces the file.
class CadPreviews : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        test::write_file(p, bytes);
        return p;
    }
    // Folds the outcome into one string, "ok" or the error text, so that accepted and refused
    // files fit the same comparison.
    std::string route_error(const std::string& bytes) {
        auto image = dwg_preview::render_dwg_stored_preview(write("d.dwg", bytes), 256);
        return image ? "ok" : image.error();
    }
    test::TempDir dir;
};

// The address is four little-endian bytes at offset 13: six of version and seven of filler come
// first, and 80 01 00 00 reads as 0x180 = 384. Six plus five bytes end before that field, and an
// address of zero means that no preview is stored.
TEST(DwgPreview, HeaderNamesAKnownVersionAndAnAddress) {
    const struct {
        std::string header, expected;
    } cases[] = {
        {"AC10", "DWG-Dateikopf ist abgeschnitten."},
        {"AC1009" + std::string(122, '\1'), "Datei besitzt keinen unterstützten DWG-Dateikopf."},
        {"AC1032" + std::string(5, '\0'), "DWG-Vorschauadresse fehlt."},
        {"AC1032" + std::string(122, '\0'), "DWG-Datei enthält keine gespeicherte Vorschau."},
        {"AC1032" + std::string(7, '\0') + std::string("\x80\x01\x00\x00", 4), "384"},
    };
    for (const auto& c : cases) {
        auto address = dwg_preview::preview_address(bytes_of(c.header));
        EXPECT_EQ(address ? std::to_string(*address) : address.error(), c.expected);
    }
}

TEST(DwgPreview, TheFirstPngWinsButEveryPictureEntryMustFit) {
    // Returns the file from byte 128 on, where the preview table starts. The optional count
    // replaces the real number of entries, so a table can claim more than it holds.
    const auto table = [](const std::vector<test::DwgEntry>& entries,
                          std::optional<std::uint8_t> count = {}) {
        return test::dwg_file(entries, "AC1032", std::nullopt, count).substr(128);
    };
    // Starts are offsets in the whole file, not in the table, and the file size is passed
    // separately. Bounds can therefore be tested against sizes that no real file here has.
    const auto select = [](const std::string& t, std::uint64_t file_size = 10'000) {
        auto entry = dwg_preview::select_entry(bytes_of(t), file_size);
        if (!entry) return entry.error();
        return std::string(entry->kind == dwg_preview::PreviewKind::Png ? "png@" : "bmp@") +
               std::to_string(entry->start);
    };
    // The PNG wins although a bitmap stands before it. Its start is 128 + 21 bytes of table head +
    // 4 entries x 9 bytes + 2 bytes of "b1" = 187.
    EXPECT_EQ(select(table({{.type = 2, .bytes = "b1"},
                            {.type = 6, .bytes = "p1"},
                            {.type = 6, .bytes = "p2"},
                            {.type = 2, .bytes = "b2"}})),
              "png@187");
    // Type 3 is passed over, and without a PNG the first bitmap is taken: 128 + 21 + 3 x 9 + 2
    // bytes of "xx" = 178.
    EXPECT_EQ(
        select(table({{.type = 3, .bytes = "xx"}, {.type = 2, .bytes = "b1"}, {.type = 2, .bytes = "b2"}})),
        "bmp@178");
    const std::string outside = "DWG-Vorschau liegt außerhalb des sicheren Bereichs.";
    // The PNG alone would do, but the later bitmap ends at 9,999 + 2 = 10,001, one byte past the
    // file, and that refuses the whole table.
    EXPECT_EQ(
        select(table({{.type = 6, .bytes = "p1"}, {.type = 2, .bytes = "b", .start = 9'999, .size = 2}})),
        outside);
    // A start near 4 GiB would wrap round into the file in 32 bits.
    EXPECT_EQ(select(table({{.type = 6, .bytes = "", .start = 0xFFFFFFF0u, .size = 0x20}})), outside);
    // One byte more than 4 MiB. The 2 GiB file size leaves ample room for it, so the entry's size
    // alone is what gets it refused.
    EXPECT_EQ(select(table({{.type = 6, .bytes = "", .size = 4'194'305}}), 1ull << 31), outside);
    EXPECT_EQ(select(table({{.type = 6, .bytes = "", .size = 0}})), outside);
    EXPECT_EQ(select(table({{.type = 6, .bytes = "p"}}, 9)),
              "DWG-Vorschautabelle überschreitet das sichere Limit.");
    EXPECT_EQ(select(table({}, 0)), "DWG-Datei enthält keine BMP- oder PNG-Vorschau.");
    // The count promises two entries, but after the first only one byte of picture data is left,
    // too little for another nine-byte entry.
    EXPECT_EQ(select(table({{.type = 6, .bytes = "p"}}, 2)), "DWG-Vorschaueintrag ist abgeschnitten.");
    // Table head of 21 bytes: with 20 it is too short, while 21 zero bytes are long enough but
    // fail on the identifying bytes.
    EXPECT_EQ(select(table({}).substr(0, 20)), "DWG-Vorschautabelle ist abgeschnitten.");
    EXPECT_EQ(select(std::string(21, '\0')), "DWG-Vorschau besitzt keine gültige Kennung.");
}

const auto kRed = [](int x, int y) -> std::uint32_t { return (x * 40) << 16 | (y * 60) << 8 | 0x30; };

TEST_F(CadPreviews, DwgBitmapsOfEveryDepthDecodeToTheirColours) {
    // 24-bit bottom-up, fitted from 300 x 200 to 600 x 400 at side 600.
    auto wide = dwg_preview::render_dwg_stored_preview(
        write("wide.dwg", test::dwg_file({{.type = 2,
                                           .bytes = test::bmp_info({.width = 300, .height = 200},
                                                                   [](int, int y) -> std::uint32_t {
                                                                       // Two differently coloured halves expose a flipped
                                                                       // row order. At twice the size, output row 10 comes
                                                                       // from the upper half and row 390 from the lower.
                                                                       return y < 100 ? 0xFF0000 : 0x0000FF;
                                                                   })}})),
        600);
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(wide->width, 600u);
    EXPECT_EQ(wide->height, 400u);
    EXPECT_EQ(pixel_at(*wide, 300, 10), (std::array<std::uint8_t, 3>{255, 0, 0})) << "rows are bottom-up";
    EXPECT_EQ(pixel_at(*wide, 300, 390), (std::array<std::uint8_t, 3>{0, 0, 255}));

    // Not a true grey: entry i is {i, 255 - i, 7}, so each index has its own colour and swapped
    // channels show. Index 110, for example, must come out as {110, 145, 7}.
    const std::vector<std::array<std::uint8_t, 3>> grey = [] {
        std::vector<std::array<std::uint8_t, 3>> p(256);
        for (int i = 0; i < 256; ++i)
            p[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i),
                                              static_cast<std::uint8_t>(255 - i), 7};
        return p;
    }();
    const struct {
        std::string name;
        test::BmpPicture picture;
        // Gives the raw stored value of a pixel, either a palette index or packed bit fields. At
        // (1, 2) the 8-bit case stores 1 x 10 + 2 x 50 = 110 and the 4-bit case 1 + 2 x 4 = 9. In
        // the 16-bit case red and blue have all five bits set, and 31 must widen to 255.
        std::function<std::uint32_t(int, int)> value;
        std::array<std::uint8_t, 3> at_1_2; // pixel (1, 2) of a 4 x 3 picture, fitted to 128 x 96
    } cases[] = {
        {"8-bit, 256 colours from an empty count",
         {.width = 4, .height = 3, .bits = 8, .palette = grey, .used = 0},
         [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(x * 10 + y * 50); },
         {110, 145, 7}},
        {"1-bit",
         {.width = 4, .height = 3, .bits = 1, .palette = {{0, 0, 0}, {250, 200, 100}}},
         [](int x, int) -> std::uint32_t { return x == 1 ? 1u : 0u; },
         {250, 200, 100}},
        {"4-bit top-down",
         {.width = 4, .height = -3, .bits = 4, .palette = {grey.begin(), grey.begin() + 16}},
         [](int x, int y) -> std::uint32_t { return static_cast<std::uint32_t>(x + y * 4); },
         {9, 246, 7}},
        {"16-bit 5-5-5",
         {.width = 4, .height = 3, .bits = 16},
         [](int, int) -> std::uint32_t { return 0x1F << 10 | 0x1F; },
         {255, 0, 255}},
        {"32-bit fields behind a 40-byte header",
         {.width = 4,
          .height = 3,
          .bits = 32,
          .masks = std::array<std::uint32_t, 4>{0xFF, 0xFF00, 0xFF0000, 0}},
         [](int, int) -> std::uint32_t { return 0x00336699; },
         {0x99, 0x66, 0x33}},
        {"32-bit fields with alpha, transparent turns black",
         {.width = 4,
          .height = 3,
          .bits = 32,
          .masks = std::array<std::uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0xFF000000},
          .header = 108},
         [](int, int) -> std::uint32_t { return 0x00FFFFFF; },
         {0, 0, 0}},
    };
    // The 32-bit cases check that the masks decide the order: 0x00336699 with red in the lowest
    // byte reads as 99, 66, 33. In the last case the colour is white but its alpha is 0, which
    // leaves black.
    for (const auto& c : cases) {
        auto image = dwg_preview::render_dwg_stored_preview(
            write("p.dwg", test::dwg_file({{.type = 2, .bytes = test::bmp_info(c.picture, c.value)}})), 128);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        ASSERT_EQ(image->width, 128u) << c.name;
        // 4 x 3 fits 128 at factor 32, giving 128 x 96. These are assertions because pixel_at
        // would read out of range in a smaller picture.
        ASSERT_EQ(image->height, 96u) << c.name;
        // Nearest-pixel centre of source pixel (1, 2) in the 32x enlargement.
        EXPECT_EQ(pixel_at(*image, 48, 80), c.at_1_2) << c.name;
    }
}

TEST_F(CadPreviews, DwgPictureHeadersAreCheckedBeforeDecoding) {
    const auto bmp = [](int w, int h) { return test::bmp_info({.width = w, .height = h}, kRed); };
    // An empty colour count at 8 bits means the full 256 entries, although only one colour is
    // given here.
    std::string eight = test::bmp_info(
        {.width = 2, .height = 2, .bits = 8, .palette = {{1, 2, 3}}, .used = 0}, [](int, int) { return 0u; });
    // A negative height marks rows stored top-down; its absolute value is what counts as the
    // height.
    EXPECT_EQ(route_error(test::dwg_file({{.type = 2, .bytes = bmp(400, -300)}})), "ok");
    // 40 + 256 x 4 = 1,064 bytes before the pixels: a bitmap shorter than that has none.
    EXPECT_EQ(route_error(test::dwg_file({{.type = 2, .bytes = eight.substr(0, 1064)}})),
              "DWG-BMP enthält keine Bilddaten.");
    // The cases follow the header inwards. Three bytes do not even hold the four-byte header size,
    // 30 bytes fall short of the 40 it announces, 12 is a header size that is not accepted, and
    // 300 colours exceed what 8 bits can index. The last one has a valid header but only 100 - 40
    // = 60 bytes of pixels, one row of twenty; its error carries the decoder's own reason after
    // the prefix.
    const struct {
        std::string bytes, expected;
    } cases[] = {
        {bmp(4097, 1), "DWG-BMP überschreitet das sichere Bildlimit."},
        {bmp(1, 4097), "DWG-BMP überschreitet das sichere Bildlimit."},
        {bmp(2, 2).substr(0, 3), "DWG-BMP-Kopf ist abgeschnitten."},
        {bmp(2, 2).substr(0, 30), "DWG-BMP-Kopf ist abgeschnitten."},
        {std::string("\x0C\0\0\0", 4) + bmp(2, 2).substr(4), "DWG-BMP besitzt einen unbekannten Bildkopf."},
        {test::bmp_info({.width = 2, .height = 2, .bits = 8, .used = 300}, [](int, int) { return 0u; }),
         "DWG-BMP besitzt eine ungültige Farbpalette."},
        {bmp(20, 20).substr(0, 100),
         "DWG-Vorschau kann nicht dekodiert werden: Bilddaten sind abgeschnitten"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route_error(test::dwg_file({{.type = 2, .bytes = c.bytes}})), c.expected);

    // The entry's type alone is not enough: bytes filed as PNG must also begin with the PNG
    // signature.
    EXPECT_EQ(route_error(test::dwg_file({{.type = 6, .bytes = "GIF89a" + std::string(20, '\0')}})),
              "DWG-PNG-Vorschau besitzt keine PNG-Signatur.");
    // Fully transparent pixels with a colour of 9, 9, 9 must turn black, so the hidden colour may
    // not show through.
    const std::string png = test::rgba_png(30, 20, [](int, int) {
        return std::array<std::uint8_t, 4>{9, 9, 9, 0};
    });
    auto black = dwg_preview::render_dwg_stored_preview(
        write("png.dwg", test::dwg_file({{.type = 6, .bytes = png}})), 128);
    ASSERT_TRUE(black) << black.error();
    EXPECT_EQ(pixel_at(*black, 5, 5), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(BmpDecode, AnAlphaMaskNamedByTheHeaderMustBePresent) {
    // A 56-byte header's bit fields cut after the blue mask: the alpha mask lies past the bytes given.
    auto info = test::bmp_info({.width = 1,
                                .height = 1,
                                .bits = 16,
                                .masks = std::array<std::uint32_t, 4>{0xF800, 0x07E0, 0x1F, 0x1},
                                .header = 56},
                               [](int, int) { return 0u; });
    // The 40-byte base header and three four-byte masks fill exactly 52 bytes; the alpha mask
    // would take bytes 52 to 55. The decoder has to report this instead of reading on or treating
    // the mask as absent.
    const std::vector<std::uint8_t> cut(info.begin(), info.begin() + 52);
    auto decoded = bmp_decode::decode(cut, 52);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "Farbmasken sind abgeschnitten");
}

TEST_F(CadPreviews, DwgRouteBoundsTheFileAndTheTableAddress) {
    // The address is aimed into the header so that the table's 21-byte head ends exactly at the
    // end of the file. The bounds check passes and the next check, for the identifying bytes,
    // refuses it. With 108 the head would end at 129, one byte outside.
    std::string exact = test::dwg_file({}, "AC1032", 107);
    exact.resize(128);
    EXPECT_EQ(route_error(exact), "DWG-Vorschau besitzt keine gültige Kennung.") << "107 + 21 fits 128 bytes";
    std::string beyond = test::dwg_file({}, "AC1032", 108);
    beyond.resize(128);
    EXPECT_EQ(route_error(beyond), "DWG-Vorschauadresse liegt außerhalb der Datei.");
    // 128 bytes were enough above, 127 are not. The size is checked before the header, since these
    // zero bytes have no valid version either.
    EXPECT_EQ(route_error(std::string(127, '\0')), "DWG-Dateigröße liegt außerhalb des sicheren Bereichs.");
    EXPECT_EQ(route_error(test::dwg_file({}, "AC1009")), "Datei besitzt keinen unterstützten DWG-Dateikopf.");
    // The content is a DWG, but the name's extension decides whether this route takes the file at
    // all.
    auto named = dwg_preview::render_dwg_stored_preview(write("d.dxf", test::dwg_file({})), 128);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "Der DWG-Previewpfad unterstützt nur DWG.");
}

// Body of a picture section: the MIME type, a NUL that ends it, then the picture's bytes.
std::string ffig(const std::string& mime, const std::string& picture) {
    return mime + std::string(1, '\0') + picture;
}

TEST_F(CadPreviews, GsmSectionTableChoosesByPreferenceAndBoundsTheSection) {
    const auto source = [&](const std::string& bytes) {
        auto text = gsm_preview::read_source_text(write("part.gsm", bytes));
        return text ? *text : text.error();
    };
    // CSD3 is preferred to CSD2 although it comes later in the table, and of two sections with the
    // same id the first is used.
    EXPECT_EQ(source(test::gsm_file({{.id = "CSD2", .body = "two"},
                                     {.id = "CSD3", .body = "three"},
                                     {.id = "CSD3", .body = "again"}})),
              "three");
    const std::string padding(200, ' ');
    // A count of 4,096 is within the limit but its table would not fit the file, while 0 and 4,097
    // fail on the count itself. Only the chosen section's own header is compared with its table
    // id: the mismatched CSD2 is ignored because CSD3 is preferred, but a mismatched CSD1 that is
    // the sole candidate is refused. A size of 15 is less than the 16-byte section header.
    const struct {
        std::string bytes, expected;
    } cases[] = {
        {test::gsm_file({{.id = "CSD3", .body = padding}}, "GSYM"),
         "Datei besitzt keinen unterstützten GSM-Kopf."},
        {test::gsm_file({{.id = "CSD3", .body = padding}}, "MYSG", 0),
         "GSM-Abschnittszahl liegt außerhalb des sicheren Bereichs."},
        {test::gsm_file({{.id = "CSD3", .body = padding}}, "MYSG", 4097),
         "GSM-Abschnittszahl liegt außerhalb des sicheren Bereichs."},
        {test::gsm_file({{.id = "CSD3", .body = padding}}, "MYSG", 4096),
         "GSM-Abschnittstabelle reicht über das Dateiende hinaus."},
        {test::gsm_file({{.id = "CSD3", .body = padding, .table_id = "CSD3"},
                         {.id = "XXXX", .body = "", .table_id = "CSD2"}}),
         "ok"},
        {test::gsm_file({{.id = "CSD1", .body = padding, .size = 15}}),
         "GSM-Abschnitt liegt außerhalb der sicheren Grenzen."},
        {test::gsm_file({{.id = "CSD1", .body = padding, .size = 100'000}}),
         "GSM-Abschnitt liegt außerhalb der sicheren Grenzen."},
        {test::gsm_file({{.id = "CSXX", .body = padding, .table_id = "CSD1"}}),
         "GSM-Abschnitt besitzt keinen passenden Kopf."},
        {test::gsm_file({{.id = "FFIG", .body = padding}}),
         "GSM-Objekt enthält keinen unterstützten GDL-Quelltextabschnitt."},
        {std::string(127, '\0'), "GSM-Dateigröße liegt außerhalb des sicheren Bereichs."},
    };
    for (const auto& c : cases) {
        const std::string got = source(c.bytes);
        // The 200 spaces coming back unchanged mean success, shown as "ok"; anything else is the
        // error text.
        EXPECT_EQ(got == padding ? "ok" : got, c.expected);
    }
}

TEST_F(CadPreviews, GsmSourceIsCutAndLosesItsByteOrderMark) {
    const std::string long_text(100'000, 'x');
    auto cut =
        gsm_preview::read_source_text(write("a.gsm", test::gsm_file({{.id = "SRCM", .body = long_text}})));
    ASSERT_TRUE(cut) << cut.error();
    // Text beyond 64 KiB is cut off, not refused.
    EXPECT_EQ(cut->size(), 65'536u);
    // The explicit length carries the bytes behind the NUL into the section. The text must lose
    // the three-byte mark at its front and stop at that NUL.
    auto marked = gsm_preview::read_source_text(write(
        "b.gsm", test::gsm_file({{.id = "CSLV", .body = std::string("\xEF\xBB\xBFPRISM 1\0after", 15)}})));
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, "PRISM 1");
    // The drawing runs inside the route, with the text it read.
    auto drawn =
        gsm_preview::with_source_text(write("c.gsm", test::gsm_file({{.id = "CSD1", .body = "BLOCK"}})),
                                      [](std::string text) -> Result<std::size_t> { return text.size(); });
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_EQ(*drawn, 5u);
}

TEST_F(CadPreviews, GsmPreviewPictureFormatsAndLimits) {
    const std::string png = test::rgba_png(40, 20, [](int x, int) {
        return x == 0 ? std::array<std::uint8_t, 4>{0, 0, 0, 0}
                      : std::array<std::uint8_t, 4>{10, 200, 30, 255};
    });
    // The type is matched without regard to case. The 40 x 20 picture is scaled by 3.2 to 128 x
    // 64, and its transparent first column shows the light background, where a DWG preview would
    // show black.
    auto image = gsm_preview::render_gsm_thumbnail(
        write("p.gsm", test::gsm_file({{.id = "FFIG", .body = ffig("IMAGE/PNG", png)}})), 128);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 128u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(pixel_at(*image, 0, 30), (std::array<std::uint8_t, 3>{246, 244, 239})) << "transparent";
    EXPECT_EQ(pixel_at(*image, 100, 30), (std::array<std::uint8_t, 3>{10, 200, 30}));

    // decode_preview takes the whole section, so the 16-byte header, an id and twelve more bytes,
    // has to be put in front of the body.
    const auto decode = [](const std::string& body) {
        const std::string section = "FFIG" + std::string(12, '\0') + body;
        auto decoded = gsm_preview::decode_preview(bytes_of(section), 128);
        return decoded ? "ok" : decoded.error();
    };
    EXPECT_EQ(decode(ffig("image/jpeg", test::gradient_jpeg(30, 30))), "ok");
    // The declared type must agree with the bytes: the JPEG accepted one line above is refused
    // when it is labelled PNG.
    EXPECT_EQ(decode(ffig("image/png", test::gradient_jpeg(30, 30))),
              "GSM-Preview verwendet kein unterstütztes PNG-, GIF- oder JPEG-Bild.");
    // The NUL comes only after 64 characters, which is too late for the type to count as bounded.
    EXPECT_EQ(decode(std::string(64, 'a') + std::string(1, '\0') + png),
              "GSM-Preview enthält keinen begrenzten MIME-Typ.");
    EXPECT_EQ(decode(ffig("image/\xFF", png)), "GSM-Preview-MIME-Typ ist ungültig.");
    const std::string too_wide = test::rgba_png(9000, 1, [](int, int) {
        return std::array<std::uint8_t, 4>{1, 2, 3, 4};
    });
    // Only the prefix is compared, because what follows is the decoder's own reason for refusing a
    // picture 9,000 pixels wide.
    EXPECT_TRUE(decode(ffig("image/png", too_wide)).starts_with("GSM-Preview kann nicht dekodiert werden: "));
    auto missing =
        gsm_preview::render_gsm_thumbnail(write("n.gsm", test::gsm_file({{.id = "CSD3", .body = "x"}})), 128);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "GSM-Objekt enthält keine gespeicherte Preview Picture.");
    // A plain read-only open of a FIFO waits for a writer, so a reader that opened it that way
    // before looking at its type would hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.gsm").c_str(), 0600), 0);
    auto folder = gsm_preview::render_gsm_thumbnail(dir / "pipe.gsm", 128);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "GSM-Quelle ist keine reguläre Datei.");
    auto named = gsm_preview::render_gsm_thumbnail(write("n.gsl", "x"), 128);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "Der GSM-Previewpfad unterstützt nur GSM-Dateien.");
}

// A reader handed the caller's descriptor reads that file: neither the name replaced afterwards nor the
// descriptor's own position changes what it reads.
TEST_F(CadPreviews, ReadersHandedADescriptorReadItNotTheName) {
    // Green starts at 100 and grows with x, which gives the summary below a value taken from the
    // picture itself besides its size.
    const auto teal = [](int x, int) {
        return std::array<std::uint8_t, 4>{20, static_cast<std::uint8_t>(100 + x), 120, 255};
    };
    const auto picture = [](const Result<model_preview::RgbImage>& image) {
        if (!image) return image.error();
        return std::to_string(image->width) + "x" + std::to_string(image->height) + " " +
               std::to_string(pixel_at(*image, 0, 0)[1]);
    };
    using Read = std::function<std::string(const scene3d::ModelSource&)>;
    // Each reader is reduced to a function from a source to a string. The same function can then
    // run by name, by descriptor, and by name again after the swap.
    const struct {
        const char* name;
        std::string bytes;
        Read read;
    } cases[] = {
        {"plan.dwg", test::dwg_file({{.type = 6, .bytes = test::rgba_png(30, 20, teal)}}),
         [&](const scene3d::ModelSource& s) {
             return picture(dwg_preview::render_dwg_stored_preview(s, 64));
         }},
        {"grid.dwg", test::write_dwg(test::grid_dwg(3), "AC1018").bytes,
         [](const scene3d::ModelSource& s) {
             auto lines = dwg_geometry::load_dwg_lines(s);
             return lines ? std::to_string(lines->segments.size()) + " segments" : lines.error();
         }},
        {"chair.gsm",
         test::gsm_file({{.id = "FFIG", .body = ffig("image/png", test::rgba_png(20, 40, teal))}}),
         [&](const scene3d::ModelSource& s) { return picture(gsm_preview::render_gsm_thumbnail(s, 64)); }},
        {"door.gsm", test::gsm_file({{.id = "CSD3", .body = "BLOCK 1, 1, 1"}}),
         [](const scene3d::ModelSource& s) {
             auto text = gsm_preview::read_source_text(s);
             return text ? *text : text.error();
         }},
    };
    for (const auto& c : cases) {
        const fs::path path = write(c.name, c.bytes);
        const std::string by_name = c.read(path);
        // A decoding failure must not become the reference, or the descriptor read could match it
        // by failing in the same way.
        ASSERT_FALSE(by_name.find("kann nicht") != std::string::npos) << c.name << ": " << by_name;
        auto opened = file_access::open_checked(path);
        ASSERT_TRUE(opened) << opened.error().text;
        // With the position at the end, a reader that relied on it would get no bytes; readers
        // have to choose their own offsets.
        ASSERT_GT(::lseek(opened->fd.get(), 0, SEEK_END), 0);
        // The rename puts another file under the name, while the open descriptor still refers to
        // the first one. Reading by descriptor must give the old result and reading by name a
        // different one.
        fs::rename(write("other", std::string(4096, 'x')), path);
        EXPECT_EQ(c.read({path, opened->fd.get()}), by_name) << c.name;
        EXPECT_NE(c.read(path), by_name) << c.name << ": the name now holds other bytes";
    }
    // The descriptor's type is checked again: a folder is no GSM source.
    Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The name has the right extension, so it is the descriptor's type that leads to the refusal.
    auto refused = gsm_preview::render_gsm_thumbnail({dir / "folder.gsm", folder.get()}, 64);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "GSM-Quelle ist keine reguläre Datei.");
}

} // namespace
} // namespace kestrova
