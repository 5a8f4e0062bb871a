/*
 * Draws rectangles, discs, vertical gradients and thick lines into a canvas of three bytes per
 * pixel, stored row by row without padding. Gradients are built from one-row rectangles and lines
 * from overlapping discs, so the clipping in fill_rect and fill_disc covers them too. It relies on
 * the pixel buffer holding width times height times three bytes.
 */
#include "thumbnails/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrova::thumbnails {

void fill_rect(RgbCanvas& canvas, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Colour colour) {
    // The far edges are exclusive. A rectangle that starts beyond the canvas has x0 >= x1 or y0 >=
    // y1 after clamping and is dropped.
    x1 = std::min(x1, canvas.width);
    y1 = std::min(y1, canvas.height);
    if (x0 >= x1 || y0 >= y1) return;
    for (uint32_t y = y0; y < y1; ++y) {
        uint8_t* p = canvas.pixels.data() + (size_t{y} * canvas.width + x0) * 3;
        for (uint32_t x = x0; x < x1; ++x, p += 3) {
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
        }
    }
}

void fill_disc(RgbCanvas& canvas, uint32_t cx, uint32_t cy, uint32_t r, Colour colour) {
    // Signed values let a disc reach past the left or top edge: with cx 2 and r 5 the start is -3,
    // clamped to 0, where uint32_t would wrap around.
    const int64_t c_x = cx, c_y = cy, rad = r;
    const int64_t y_begin = std::max<int64_t>(0, c_y - rad);
    const int64_t y_end = std::min<int64_t>(canvas.height, c_y + rad + 1);
    const int64_t x_begin = std::max<int64_t>(0, c_x - rad);
    const int64_t x_end = std::min<int64_t>(canvas.width, c_x + rad + 1);
    for (int64_t y = y_begin; y < y_end; ++y) {
        for (int64_t x = x_begin; x < x_end; ++x) {
            if ((x - c_x) * (x - c_x) + (y - c_y) * (y - c_y) > rad * rad) continue;
            uint8_t* p = canvas.pixels.data() + (static_cast<size_t>(y) * canvas.width + x) * 3;
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
        }
    }
}

namespace {

uint8_t gradient_channel(uint8_t start, int delta, float t, GradientMode mode) {
    const float value = static_cast<float>(start) + t * static_cast<float>(delta);
    // For start 200, delta 21 and t 0.5 the value is 210.5, which gives 211 when rounded and 210
    // when truncated. Clamping must precede the cast, as converting an out-of-range float is
    // undefined.
    const float converted = mode == GradientMode::Round ? std::round(value) : std::trunc(value);
    return static_cast<uint8_t>(std::clamp(converted, 0.0f, 255.0f));
}

} // namespace

void fill_vertical_gradient(RgbCanvas& canvas, Colour start, ColourDelta delta, GradientMode mode) {
    for (uint32_t y = 0; y < canvas.height; ++y) {
        // A one-row canvas would divide zero by zero; it simply gets the start colour.
        const float t =
            canvas.height > 1 ? static_cast<float>(y) / static_cast<float>(canvas.height - 1) : 0.0f;
        const Colour row{gradient_channel(start.r, delta.r, t, mode),
                         gradient_channel(start.g, delta.g, t, mode),
                         gradient_channel(start.b, delta.b, t, mode)};
        fill_rect(canvas, 0, y, canvas.width, y + 1, row);
    }
}

void draw_line(RgbCanvas& canvas, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t thickness,
               Colour colour) {
    // A thickness from 0 to 3 gives radius 1, so even the thinnest line is drawn with visible
    // discs.
    const uint32_t radius = std::max<uint32_t>(thickness, 2) / 2;
    int64_t x = x0, y = y0;
    const int64_t ex = x1, ey = y1;
    const int64_t dx = std::llabs(ex - x), dy = std::llabs(ey - y);
    const int64_t sx = x < ex ? 1 : -1, sy = y < ey ? 1 : -1;
    // This is Bresenham's line method. From (0,0) to (3,1) err starts at 2 and the discs land on
    // (0,0), (1,0), (2,1) and (3,1).
    int64_t err = dx - dy;
    for (;;) {
        fill_disc(canvas, static_cast<uint32_t>(x), static_cast<uint32_t>(y), radius, colour);
        if (x == ex && y == ey) return;
        // Doubled once before either step, so both tests see the same error and a diagonal move
        // can happen in one pass.
        const int64_t e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

} // namespace kestrova::thumbnails
