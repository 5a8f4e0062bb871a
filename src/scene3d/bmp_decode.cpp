/*
 * Turns an in-memory bitmap that begins at its info header into RGBA rows. decode() checks header,
 * palette, masks and pixel area against the buffer size before it allocates the output, so the
 * pixel loop has only the palette index left to test. Pixels of up to 8 bits go through the
 * palette, 24-bit ones are copied with red and blue swapped, and 16- and 32-bit ones are split by
 * four Channel objects whose masks are defaults or come from the data.
 */
#include "scene3d/bmp_decode.hpp"

#include "core/byte_order.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>

namespace kestrova::bmp_decode {

namespace {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitfields = 3;

// One channel of a bit-field pixel scaled to 8 bits; an empty mask reads as `absent`.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    // Largest value the shifted mask can hold, 31 for a five-bit channel. It is zero only for an
    // empty mask, which operator() answers before it divides.
    std::uint32_t max = 0;
    std::uint8_t absent = 0;

    explicit Channel(std::uint32_t m, std::uint8_t fallback = 0) : mask(m), absent(fallback) {
        if (mask == 0) return;
        shift = std::countr_zero(mask);
        max = mask >> shift;
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (mask == 0) return absent;
        // Adding half the divisor rounds to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. The
        // product is 64-bit because a wide mask times 255 overflows 32 bits.
        return static_cast<std::uint8_t>((std::uint64_t{(pixel & mask) >> shift} * 255 + max / 2) / max);
    }
};

} // namespace

Result<Rgba> decode(std::span<const std::uint8_t> d, std::uint64_t pixel_offset) {
    if (d.size() < 40) return fail("Bildkopf ist abgeschnitten");
    const std::uint32_t header = load_le32(d.data());
    const std::uint32_t width = load_le32(d.data() + 4);
    const auto raw_height = static_cast<std::int32_t>(load_le32(d.data() + 8));
    const bool top_down = raw_height < 0;
    // Widened first, since the lowest 32-bit value has no positive counterpart in 32 bits.
    const auto height = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(raw_height)));
    const std::uint32_t bits = load_le16(d.data() + 14);
    const std::uint32_t compression = load_le32(d.data() + 16);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail(fmt::format("{} Bit je Pixel werden nicht unterstützt", bits));
    if (compression != kRgb && !(compression == kBitfields && (bits == 16 || bits == 32)))
        return fail(fmt::format("Kompression {} wird nicht unterstützt", compression));

    const std::uint32_t used = load_le32(d.data() + 32);
    // A stored count of zero means the full table, 16 entries at 4 bits.
    const std::uint32_t palette = used != 0 ? used : (bits <= 8 ? 1u << bits : 0u);
    if (bits <= 8 && (palette == 0 || header + std::uint64_t{palette} * 4 > d.size()))
        return fail("Farbpalette ist abgeschnitten");

    // Defaults for uncompressed 16-bit pixels, five bits per channel. The empty alpha mask makes
    // them opaque.
    Channel red(0x7C00), green(0x3E0), blue(0x1F), alpha(0, 255);
    if (bits == 32) red = Channel(0xFF0000), green = Channel(0xFF00), blue = Channel(0xFF);
    if (compression == kBitfields) {
        if (d.size() < (header >= 56 ? 56u : 52u)) return fail("Farbmasken sind abgeschnitten");
        red = Channel(load_le32(d.data() + 40)), green = Channel(load_le32(d.data() + 44)),
        blue = Channel(load_le32(d.data() + 48));
        if (header >= 56) alpha = Channel(load_le32(d.data() + 52), 255);
    }

    // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits and take 12 bytes.
    const std::uint64_t stride = (std::uint64_t{width} * bits + 31) / 32 * 4;
    if (pixel_offset > d.size() || stride * height > d.size() - pixel_offset)
        return fail("Bilddaten sind abgeschnitten");

    Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first.
        const std::uint32_t stored = top_down ? y : height - 1 - y;
        const std::uint8_t* row = d.data() + pixel_offset + stride * stored;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
            if (bits <= 8) {
                const std::uint32_t bit = x * bits;
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 1 gives bit 4, shift
                // 0 and so the low nibble.
                const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index past the palette is drawn black rather than read from beyond it.
                if (index < palette) {
                    const std::uint8_t* entry = d.data() + header + std::size_t{index} * 4;
                    dst[0] = entry[2], dst[1] = entry[1], dst[2] = entry[0];
                }
                dst[3] = 255;
            } else if (bits == 24) {
                const std::uint8_t* p = row + std::size_t{x} * 3;
                dst[0] = p[2], dst[1] = p[1], dst[2] = p[0], dst[3] = 255;
            } else {
                const std::uint8_t* p = row + std::size_t{x} * (bits / 8);
                const std::uint32_t v = bits == 16 ? load_le16(p) : load_le32(p);
                dst[0] = red(v), dst[1] = green(v), dst[2] = blue(v), dst[3] = alpha(v);
            }
        }
    }
    return out;
}

} // namespace kestrova::bmp_decode
