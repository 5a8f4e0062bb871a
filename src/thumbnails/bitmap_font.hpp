#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "thumbnails/canvas.hpp"

namespace kestrova::windows_text_preview {

// 7 blocks of 64 bytes: block r is row r (top to bottom) of the glyphs for 0x20..0x5F.
// Bit 4 is the leftmost column.
extern const std::array<uint8_t, 448> FONT_5X7;

// Index of the question-mark glyph, used for every character outside the table.
inline constexpr uint32_t kQuestionGlyph = '?' - 0x20;

// Draws UTF-8 text from its top-left corner, one font cell = scale pixels, upper case only,
// and stops once the pen reaches the right edge. No wrapping.
void draw_text(thumbnails::RgbCanvas& canvas, std::string_view text, uint32_t x, uint32_t y, uint32_t scale,
               thumbnails::Colour colour);

} // namespace kestrova::windows_text_preview
