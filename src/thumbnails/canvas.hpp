#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::thumbnails {

// 24-bit colour; written 0xRRGGBB in code so it reads like the design tables.
struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};

constexpr Colour hex(uint32_t rrggbb) {
    return Colour{static_cast<uint8_t>(rrggbb >> 16), static_cast<uint8_t>(rrggbb >> 8),
                  static_cast<uint8_t>(rrggbb)};
}

// Row-major RGB, top row first, no padding: the layout the thumbnail JPEG writer takes.
struct RgbCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    RgbCanvas() = default;
    explicit RgbCanvas(uint32_t side) : RgbCanvas(side, side) {}
    RgbCanvas(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t{w} * h * 3, 0) {}

    Colour at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t{y} * width + x) * 3;
        return Colour{pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

// Per-channel change from the top row to the bottom row of a gradient.
struct ColourDelta {
    int r = 0, g = 0, b = 0;
};

enum class GradientMode { Truncate, Round };

// Half-open ranges; the far edges are clipped to the canvas, the near edges are taken as given.
void fill_rect(RgbCanvas& canvas, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Colour colour);
void fill_disc(RgbCanvas& canvas, uint32_t cx, uint32_t cy, uint32_t r, Colour colour);
void fill_vertical_gradient(RgbCanvas& canvas, Colour start, ColourDelta delta, GradientMode mode);
void draw_line(RgbCanvas& canvas, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t thickness,
               Colour colour);

// The clamp every card uses for its side.
constexpr uint32_t card_side(uint32_t requested, uint32_t low = 128, uint32_t high = 768) {
    return requested < low ? low : (requested > high ? high : requested);
}

} // namespace kestrova::thumbnails
