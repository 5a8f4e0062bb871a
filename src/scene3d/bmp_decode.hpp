#pragma once

// A Windows bitmap decoder for the pictures CAD files embed: 1, 4, 8, 16, 24 and 32 bits per pixel,
// uncompressed or with bit-field masks. libvips' BMP loader is not one of the trusted ones, so the bytes
// never reach it.

#include "core/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova::bmp_decode {

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // rows top to bottom
};

// `info` starts at the info header (no "BM" file header); the pixels start at `pixel_offset` into it.
// Dimensions are the caller's to bound; the error texts are the decoder's own.
Result<Rgba> decode(std::span<const std::uint8_t> info, std::uint64_t pixel_offset);

} // namespace kestrova::bmp_decode
