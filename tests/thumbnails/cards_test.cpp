#include "thumbnails/cards.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "thumbnails/model_thumbs.hpp"

namespace kestrova::thumbnails {
namespace {

struct Probe {
    uint32_t x, y;
    uint32_t colour;
};

void expect_probes(const RgbCanvas& c, std::initializer_list<Probe> probes, const std::string& what) {
    for (const Probe& p : probes)
        EXPECT_EQ(c.at(p.x, p.y), hex(p.colour)) << what << " at (" << p.x << ", " << p.y << ")";
}

TEST(Cards, SquareCardsClampTheirSide) {
    const std::function<RgbCanvas(uint32_t)> cards[] = {
        [](uint32_t s) { return paint_document_card("a.pdf", s); },
        [](uint32_t s) { return paint_document_card("a.html", s); },
        [](uint32_t s) { return paint_creative_card("a.psd", s); },
        [](uint32_t s) { return paint_archive_card(s); },
        [](uint32_t s) { return paint_font_card("a.ttf", s); },
        [](uint32_t s) { return paint_editor_card("a.rs", s); },
    };
    for (size_t i = 0; i < std::size(cards); ++i)
        for (const auto& [requested, side] :
             {std::pair{0u, 128u}, {64u, 128u}, {300u, 300u}, {2000u, 768u}}) {
            const RgbCanvas c = cards[i](requested);
            EXPECT_EQ(c.width, side) << i << " at " << requested;
            EXPECT_EQ(c.height, side) << i << " at " << requested;
        }
}

TEST(Cards, DocumentSheetGeometryAtSide512) {
    const RgbCanvas c = paint_document_card("Report.PDF", 512);
    ASSERT_EQ(c.width, 512u);
    expect_probes(c,
                  {
                      {84, 200, 0xEEEBE4},  // left of the sheet
                      {85, 200, 0xFFFFFC},  // sheet spans 85..427
                      {426, 426, 0xFFFFFC}, //
                      {427, 200, 0xBDB8AF}, // shadow, offset by 12
                      {438, 438, 0xBDB8AF}, //
                      {439, 439, 0xEEEBE4}, //
                      {85, 85, 0xC2362D},   // red header for an upper-case PDF
                      {426, 140, 0xC2362D}, // header is S/9 = 56 rows tall
                      {200, 141, 0xFFFFFC}, //
                      {127, 213, 0xB8BCC1}, // first text line at row 213, from column 127
                      {126, 213, 0xFFFFFC}, //
                      {300, 259, 0xB8BCC1}, // lines at 259, 306, 352
                      {300, 306, 0xB8BCC1}, //
                      {300, 352, 0xB8BCC1}, //
                      {300, 213 + 6, 0xB8BCC1},
                      {300, 213 + 7, 0xFFFFFC}, // max(2, 512/70) = 7 rows
                      {298, 399, 0xB8BCC1},     // the short last line ends at column 299
                      {299, 399, 0xFFFFFC},
                  },
                  "document");
}

TEST(Cards, DocumentHeaderColourFollowsTheExtension) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"a.pdf", 0xC2362D}, {"a.docx", 0x2D68B1}, {"a.pages", 0x2D68B1}, {"a.numbers", 0x2A8958},
        {"a.csv", 0x2A8958}, {"a.KEY", 0xD36334},  {"a.epub", 0x744FA0},  {"a.md", 0x5C6574},
        {"a.txt", 0x5C6574}, {"README", 0x5C6574}, {"a.\xFF", 0x5C6574},
    };
    for (const auto& [name, colour] : cases)
        EXPECT_EQ(paint_document_card(name, 512).at(100, 100), hex(colour)) << name;
}

TEST(Cards, WebPagesGetTheBrowserWindow) {
    for (const char* name : {"index.html", "page.HTM"}) {
        const RgbCanvas c = paint_document_card(name, 512);
        expect_probes(c,
                      {
                          {56, 73, 0x20263C},   // window from column 56, row 73: title bar
                          {455, 123, 0x20263C}, // title bar 51 rows tall
                          {55, 0, 0xDEF2F2},    // gradient from its top row
                          {55, 511, 0xF7E4EF},
                          {300, 426, 0xFFFDFA}, // window bottom row 426
                          {455, 300, 0xFFFDFA}, // last window column 455
                      },
                      name);
        EXPECT_NE(c.at(456, 300), hex(0xFFFDFA)) << name;
        EXPECT_NE(c.at(300, 427), hex(0xFFFDFA)) << name;
    }
    // The sheet's header never appears on a web card.
    EXPECT_NE(paint_document_card("index.html", 512).at(100, 100), hex(0x5C6574));
}

TEST(Cards, CreativeCardsByFamilyIgnoringCase) {
    EXPECT_EQ(paint_creative_card("a.PSD", 512).pixels, paint_creative_card("b.psd", 512).pixels);
    const std::pair<const char*, uint32_t> accents[] = {
        {"a.psd", 0x31A8FF},  {"a.ai", 0xFF9A00},  {"a.indd", 0xFF3366},
        {"a.idml", 0xDE5CB4}, {"a.xcf", 0xAD9F71}, {"a", 0xAEB8C7},
    };
    for (const auto& [name, accent] : accents) {
        const RgbCanvas c = paint_creative_card(name, 512);
        // Swatch corner: S - m - S/5 = 512 - 28 - 102 = 382.
        EXPECT_EQ(c.at(383, 383), hex(accent)) << name;
        EXPECT_EQ(c.at(420, 420), hex(0xFAF8F4)) << name;
        // Accent band starts at AL = 85 + 28 = 113, row Q + 2k + m = 73 + 42 + 28 = 143.
        EXPECT_EQ(c.at(113, 143), hex(accent)) << name;
    }
}

TEST(Cards, ArchiveZipperAtSide512) {
    const RgbCanvas c = paint_archive_card(512);
    // Tape 240..276 over the front box; teeth 9 rows tall reaching 12 columns out, alternating.
    const uint32_t first = 73 + 3 * 21;
    expect_probes(c,
                  {
                      {240, 200, 0x705B46},
                      {275, 200, 0x705B46},
                      {228, first, 0xE2B54F}, // left tooth from XL - 12
                      {239, first + 8, 0xE2B54F},
                      {276, first + 9, 0xE2B54F}, // right tooth one tooth lower
                      {287, first + 17, 0xE2B54F},
                  },
                  "archive");
    EXPECT_NE(c.at(227, first), hex(0xE2B54F));
    EXPECT_NE(c.at(288, first + 9), hex(0xE2B54F));
    EXPECT_NE(c.at(228, first + 9), hex(0xE2B54F)); // the left side rests while the right tooth shows
}

TEST(Cards, VideoCardSizeAndFilmStrip) {
    const struct {
        uint32_t requested, width, height;
    } sizes[] = {{64, 192, 128}, {128, 192, 128}, {512, 512, 288}, {1000, 768, 432}};
    for (const auto& s : sizes) {
        const RgbCanvas c = paint_video_card(s.requested);
        EXPECT_EQ(c.width, s.width) << s.requested;
        EXPECT_EQ(c.height, s.height) << s.requested;
    }
    const RgbCanvas c = paint_video_card(512); // u = 18, pitch 27, band 36 rows, t = 18: holes rows 9..27
    expect_probes(c,
                  {
                      {8, 10, 0x111619},
                      {9, 10, 0x768489},
                      {26, 26, 0x768489},
                      {27, 10, 0x111619},
                      {36, 10, 0x768489}, // second hole at 9 + 27
                      {9, 288 - 10, 0x768489},
                      {9, 8, 0x111619},
                      {100, 36, 0x458E84}, // accent line under the top band
                      {100, 38, 0x458E84},
                      {100, 39, 0x1F262A},
                      {256 - 34, 144, 0xF4F6F4}, // triangle's widest column
                      {300, 60, 0x1F262A},
                  },
                  "video");
    // The last hole is the last one whose right end is below 512: hole 18 spans 495..512, not drawn.
    EXPECT_EQ(c.at(9 + 17 * 27, 10), hex(0x768489));
    EXPECT_EQ(c.at(9 + 18 * 27, 10), hex(0x111619));
}

TEST(Cards, FontLabelIsTheUpperCaseExtension) {
    // Label at (X + S/9, S - X - S/7) = (120, 375) with scale 5; WOFF2 is five glyphs, 150 pixels.
    const RgbCanvas woff2 = paint_font_card("Sample.woff2", 512);
    const RgbCanvas ttf = paint_font_card("Sample.TTF", 512);
    const auto ink_columns = [](const RgbCanvas& c) {
        uint32_t last = 0;
        for (uint32_t y = 375; y < 375 + 35; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                if (c.at(x, y) == hex(0x674C86)) last = std::max(last, x);
        return last;
    };
    EXPECT_GE(ink_columns(woff2), 120u + 4 * 30);
    EXPECT_LT(ink_columns(ttf), 120u + 3 * 30);
    EXPECT_EQ(ttf.at(64, 64), hex(0x674C86)); // band from X = 64
    EXPECT_EQ(paint_font_card("Sample", 512).pixels, paint_font_card("x.font", 512).pixels);
}

TEST(Cards, EditorWindowAtSide512) {
    const RgbCanvas c = paint_editor_card("main.go", 512);
    // Window 51..461 x 64..456, title bar 46 rows, gutter 64 wide.
    expect_probes(c,
                  {
                      {51, 64, 0x0D121D},
                      {300, 109, 0x0D121D},
                      {300, 400, 0x1C2230},
                      {51, 200, 0x161B27},
                      {115, 200, 0x1C2230},
                      {66, 87, 0xF45E5E}, // first button at S/10 + S/33, row S/8 + S/22
                      {81, 87, 0xEFBE49},
                  },
                  "editor");
    // First bar: top 64 + 46 + 28 = 138, left 64 + 51 + 21 = 136, accent of go.
    EXPECT_EQ(c.at(136, 138), hex(0x41BED3));
    EXPECT_EQ(c.at(200, 138 + 39), hex(0xC1CBE0)); // second bar, 512/13 = 39 lower
    EXPECT_EQ(paint_editor_card("Makefile", 512).at(136, 138), hex(0x67B6E2));
    EXPECT_EQ(paint_editor_card("x.swift", 512).at(136, 138), hex(0xF26939));
    EXPECT_EQ(paint_editor_card("x.KT", 512).at(136, 138), hex(0xDA5E48));
}

TEST(Cards, RawPlaceholderAtSide512AndItsSizes) {
    const RgbCanvas c = paint_raw_placeholder(512);
    expect_probes(c,
                  {
                      {0, 0, 0x222B44},
                      {0, 511, 0x376F6F},
                      {56, 73, 0xF6F1E6},   // card 56..456 x 73..427
                      {63, 80, 0x5BA5B1},   // picture 63..449 x 80..420
                      {385, 144, 0xF7CC6F}, // sun centre
                      {385 + 22, 144, 0xF7CC6F},
                      {191, 166, 0x30535B}, // rear apex row 165
                      {371, 342, 0xDA5C4F}, // badge
                      {414, 385, 0x3F384C}, // lens
                      {414 + 15, 385, 0xFFF4E0},
                  },
                  "raw");
    EXPECT_EQ(c.at(385 + 23, 144), hex(0x5BA5B1));
    for (const auto& [requested, side] : {std::pair{64u, 128u}, {512u, 512u}, {1024u, 768u}})
        EXPECT_EQ(paint_raw_placeholder(requested).width, side) << requested;
}

TEST(Cards, ModelPlaceholderDesigns) {
    struct Case {
        const char* name;
        uint32_t top, wall;
    };
    // Walls at p(18) = 92 on a 512 side; the model design has none there.
    const Case plans[] = {{"a.dwg", 0x141D2B, 0x48D3CD},
                          {"a.DXF", 0x141D2B, 0x48D3CD},
                          {"house.pln", 0x141D2B, 0x5BCDAE},
                          {"a.pla", 0x141D2B, 0x5BCDAE}};
    for (const Case& k : plans) {
        const RgbCanvas c = paint_model_placeholder(k.name, 512);
        EXPECT_EQ(c.at(5, 5), hex(k.top)) << k.name;
        EXPECT_EQ(c.at(92, 300), hex(k.wall)) << k.name;
    }
    const RgbCanvas model = paint_model_placeholder("box.usdz", 512);
    EXPECT_EQ(model.at(5, 1), hex(0x0F1625));
    EXPECT_EQ(model.at(91, 425), hex(0xEF5C73));  // origin dot at (p(19), p(82)), radius 9
    EXPECT_EQ(model.at(97, 370), hex(0x5ED389));  // Y axis up to p(71)
    EXPECT_EQ(model.at(204, 124), hex(0x8B6AE1)); // back face's left edge at p(40)
    EXPECT_EQ(paint_model_placeholder("x.gsm", 512).pixels, model.pixels);
    EXPECT_EQ(paint_model_placeholder("x.glb", 64).width, 128u);
    EXPECT_EQ(paint_model_placeholder("x.glb", 4096).width, 768u);
}

} // namespace
} // namespace kestrova::thumbnails
