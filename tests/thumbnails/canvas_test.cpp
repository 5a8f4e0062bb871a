/*
 * Drives the canvas primitives and the bitmap font on canvases small enough to check pixel by
 * pixel. Drawing uses one ink colour, and ink_map turns the result into rows of '#' and '.', which
 * tests compare with a picture or count through inked. text_map does the same for text, so font
 * tests can compare two renderings. Cases start from a new canvas, since leftover ink would change
 * the result.
 */
#include "thumbnails/canvas.hpp"

#include <gtest/gtest.h>

#include "thumbnails/bitmap_font.hpp"

namespace kestrova::thumbnails {
namespace {

constexpr Colour kInk = hex(0xFF8000);

// Inked pixels as a set of (x, y) rows for compact comparisons.
std::vector<std::string> ink_map(const RgbCanvas& c) {
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < c.height; ++y) {
        std::string row;
        for (uint32_t x = 0; x < c.width; ++x)
            row.push_back(c.at(x, y) == kInk ? '#' : '.');
        rows.push_back(row);
    }
    return rows;
}

size_t inked(const RgbCanvas& c) {
    size_t n = 0;
    for (const auto& row : ink_map(c))
        n += std::count(row.begin(), row.end(), '#');
    return n;
}

TEST(Canvas, NewCanvasIsBlackAndHexIsRrggbb) {
    const RgbCanvas c(4, 2);
    EXPECT_EQ(c.pixels.size(), 24u);
    EXPECT_TRUE(std::all_of(c.pixels.begin(), c.pixels.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(hex(0x123456), (Colour{0x12, 0x34, 0x56}));
}

TEST(Canvas, FillRectClipsOnlyTheFarEdges) {
    struct Case {
        uint32_t x0, y0, x1, y1;
        size_t expected;
    };
    const Case cases[] = {
        {0, 0, 10, 10, 100}, // whole canvas
        {8, 0, 50, 1, 2},    // x1 beyond the width fills to the edge
        {10, 0, 20, 10, 0},  // x0 at the width draws nothing
        {3, 3, 3, 9, 0},     // empty range
        {5, 2, 4, 8, 0},     // reversed range
        {0, 9, 10, 400, 10}, // y1 beyond the height
    };
    for (const Case& k : cases) {
        // One argument gives a square, here 10 by 10. Far bounds are exclusive: from x0 = 8 only
        // columns 8 and 9 remain.
        RgbCanvas c(10);
        fill_rect(c, k.x0, k.y0, k.x1, k.y1, kInk);
        EXPECT_EQ(inked(c), k.expected) << k.x0 << "," << k.y0 << " " << k.x1 << "," << k.y1;
    }
}

TEST(Canvas, DiscNearTheCornerDrawsTheInsideQuarter) {
    RgbCanvas c(10);
    // Three quarters of this disc would have negative coordinates. They must be dropped, not
    // wrapped round to the far side.
    fill_disc(c, 0, 0, 3, kInk);
    // x^2 + y^2 <= 9 over x, y >= 0: rows of 4, 3, 3, 1 pixels.
    const std::vector<std::string> expected = {"####......", "###.......", "###.......", "#.........",
                                               "..........", "..........", "..........", "..........",
                                               "..........", ".........."};
    EXPECT_EQ(ink_map(c), expected);
}

TEST(Canvas, GradientModesDifferOnlyInConversion) {
    // Three rows: t = 0, 0.5, 1. Start 10, delta 5 gives 12.5 in the middle row.
    RgbCanvas trunc(1, 3), round(1, 3);
    // In the middle row green is 10 - 10 = 0 and blue 10 + 150 = 160. The last row reaches -10 and
    // 310 before clamping. Only red has a fraction, so only red tells the modes apart.
    fill_vertical_gradient(trunc, hex(0x0A0A0A), {5, -20, 300}, GradientMode::Truncate);
    fill_vertical_gradient(round, hex(0x0A0A0A), {5, -20, 300}, GradientMode::Round);
    EXPECT_EQ(trunc.at(0, 0), hex(0x0A0A0A));
    EXPECT_EQ(trunc.at(0, 1), (Colour{12, 0, 160}));
    EXPECT_EQ(round.at(0, 1), (Colour{13, 0, 160}));
    EXPECT_EQ(round.at(0, 2), (Colour{15, 0, 255})); // clamped at both ends
    RgbCanvas single(2, 1);
    // With a single row, height - 1 is zero and gives no span to divide by; the start colour must
    // survive.
    fill_vertical_gradient(single, hex(0x203040), {50, 50, 50}, GradientMode::Round);
    EXPECT_EQ(single.at(1, 0), hex(0x203040));
}

TEST(Canvas, LineStampsItsBrushAtEveryPoint) {
    const std::vector<std::string> plus = {".....", "..#..", ".###.", "..#..", "....."};
    // Thicknesses 0, 1 and 3 share the radius 1 plus, so even zero leaves a mark. Equal end points
    // still stamp once.
    for (uint32_t thickness : {0u, 1u, 3u}) {
        RgbCanvas c(5);
        draw_line(c, 2, 2, 2, 2, thickness, kInk);
        EXPECT_EQ(ink_map(c), plus) << thickness;
    }
    RgbCanvas thick(7);
    draw_line(thick, 3, 3, 3, 3, 4, kInk); // radius 2
    // Radius 2 covers rows of 1, 3, 5, 3 and 1 pixels.
    EXPECT_EQ(inked(thick), 13u);

    RgbCanvas diagonal(6);
    draw_line(diagonal, 5, 0, 0, 5, 1, kInk);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(diagonal.at(5 - i, i), kInk) << i;
    RgbCanvas edge(6);
    draw_line(edge, 0, 0, 5, 0, 1, kInk); // brush rows above the canvas are clipped
    // Row 0 holds the line and row 1 the lower arm of each stamp, six pixels each.
    EXPECT_EQ(inked(edge), 6u + 6u);
}

// The defaults leave a blank row above and below a 7-row glyph at scale 1.
std::vector<std::string> text_map(std::string_view text, uint32_t width = 40, uint32_t height = 9,
                                  uint32_t scale = 1, uint32_t y = 1) {
    RgbCanvas c(width, height);
    windows_text_preview::draw_text(c, text, 0, y, scale, kInk);
    return ink_map(c);
}

TEST(BitmapFont, GlyphTableHoldsTheFixedRows) {
    using windows_text_preview::FONT_5X7;
    // The table is stored row by row, 64 glyphs to a row, starting at the space: row 2 of 'A'
    // (0x41) is at 2 * 64 + 33 = 161.
    const auto rows = [](char ch) {
        std::array<uint8_t, 7> out{};
        for (size_t r = 0; r < 7; ++r)
            out[r] = FONT_5X7[r * 64 + static_cast<size_t>(ch - 0x20)];
        return out;
    };
    using R = std::array<uint8_t, 7>;
    EXPECT_EQ(rows('?'), (R{0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}));
    EXPECT_EQ(rows('A'), (R{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}));
    EXPECT_EQ(rows('0'), (R{0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}));
    EXPECT_EQ(rows('W'), (R{0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}));
    EXPECT_EQ(rows('_'), (R{0, 0, 0, 0, 0, 0, 0x1F}));
    EXPECT_EQ(rows(' '), (R{}));
    for (char ch : std::string("$%&@^"))
        EXPECT_EQ(rows(ch), rows('?')) << ch;
    // Glyphs are five columns wide, so the top three bits of each entry must stay clear.
    for (char ch = 0x20; ch < 0x60; ++ch)
        for (size_t r = 0; r < 7; ++r)
            EXPECT_EQ(FONT_5X7[r * 64 + static_cast<size_t>(ch - 0x20)] & 0xE0, 0) << ch;
}

TEST(BitmapFont, LowerCaseFoldsAndUnknownCharactersDrawAQuestionMark) {
    EXPECT_EQ(text_map("abc"), text_map("ABC"));
    const auto question = text_map("?");
    // The two bytes \xC3\xA9 form one character and draw one mark, and the lone \xFF still draws
    // one. Tab and newline are drawn too, not obeyed.
    for (std::string_view unknown : {"\xC3\xA9", "{", "~", "\t", "\n", "|", "`", "$", "\xFF"})
        EXPECT_EQ(text_map(unknown), question) << unknown;
    // Each unknown character advances the pen by one cell of six columns.
    EXPECT_EQ(text_map("\xC3\xA9"
                       "A"),
              text_map("?A"));
}

TEST(BitmapFont, TextClipsAtTheRightAndBottomEdges) {
    // Scale 2 on 20 columns: glyph 0 in columns 0-9, glyph 1 from 12 clipped at 19, glyph 2 never.
    const auto two = text_map("HHH", 20, 14, 2, 0);
    // Wide enough for both glyphs, so its first 20 columns show what clipping must leave
    // unchanged. Two 12-column cells end at 24.
    const auto wide = text_map("HH", 40, 14, 2, 0);
    for (size_t y = 0; y < two.size(); ++y) {
        EXPECT_EQ(two[y], wide[y].substr(0, 20)) << y;
        EXPECT_EQ(wide[y].substr(24), std::string(16, '.')) << y;
    }
    EXPECT_EQ(two[0].substr(0, 10), "##......##");
    EXPECT_EQ(two[0].substr(12), "##......");
    // Only the rows that start inside the canvas: "_" has its ink in the last row.
    EXPECT_EQ(inked([] {
                  RgbCanvas c(10, 6);
                  windows_text_preview::draw_text(c, "_", 0, 0, 1, kInk);
                  return c;
              }()),
              0u);
    const auto low = text_map("H", 6, 4, 1, 1);
    EXPECT_EQ(low, (std::vector<std::string>{"......", "#...#.", "#...#.", "#...#."}));
}

} // namespace
} // namespace kestrova::thumbnails
