#pragma once

// Exact JPEG output of every thumbnail: baseline JFIF, quality 80 on the IJG scale, Y/Cb/Cr all sampled 1x1,
// standard Huffman tables, pixel aspect 1:1.

#include "core/result.hpp"

#include <cstdint>
#include <span>

namespace kestrova::thumbnails {

inline constexpr int kJpegQuality = 80;

// Encodes rgb (width x height x 3 bytes, top row first) to the open descriptor through an 8 KiB buffer.
// The error is the encoder's text; both sides must lie in 1..65535 and the buffer must match them.
Result<void> encode_jpeg(int fd, std::span<const std::uint8_t> rgb, std::uint32_t width,
                         std::uint32_t height);

} // namespace kestrova::thumbnails
