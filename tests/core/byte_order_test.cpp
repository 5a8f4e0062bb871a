/*
 * Checks that the byte loaders assemble 16, 32 and 64 bit values in both byte orders, once at
 * compile time and once at run time. Both passes read the same bytes: 81 02 gives 0x0281 in
 * little-endian order and 0x8102 in big-endian order.
 */
#include "core/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestrova {
namespace {

// Bytes with the top bit set show a sign-extending or truncating read.
constexpr std::array<std::uint8_t, 9> kBytes{0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87, 0xF8, 0xFF};

// The compile-time path answers the same as the runtime one below.
static_assert(load_le16(kBytes.data()) == 0x0281);
static_assert(load_be16(kBytes.data()) == 0x8102);
static_assert(load_le32(kBytes.data()) == 0x04830281u);
static_assert(load_be32(kBytes.data()) == 0x81028304u);
static_assert(load_le64(kBytes.data()) == 0xF887068504830281ull);
static_assert(load_be64(kBytes.data()) == 0x81028304850687F8ull);

TEST(ByteOrder, ReadsEachWidthInBothOrdersAtUnalignedOffsets) {
    struct Case {
        std::size_t at;
        std::uint16_t le16, be16;
        std::uint32_t le32, be32;
        std::uint64_t le64, be64;
    };
    const Case cases[] = {
        {0, 0x0281, 0x8102, 0x04830281u, 0x81028304u, 0xF887068504830281ull, 0x81028304850687F8ull},
        {1, 0x8302, 0x0283, 0x85048302u, 0x02830485u, 0xFFF8870685048302ull, 0x028304850687F8FFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        // Offsets 0 and 1 guarantee at least one odd address, which is unaligned for every width.
        // Offset 1 is also the last one possible, because an eight-byte read from there ends on
        // the ninth and final byte.
        const std::uint8_t* p = kBytes.data() + c.at;
        EXPECT_EQ(load_le16(p), c.le16);
        EXPECT_EQ(load_be16(p), c.be16);
        EXPECT_EQ(load_le32(p), c.le32);
        EXPECT_EQ(load_be32(p), c.be32);
        EXPECT_EQ(load_le64(p), c.le64);
        EXPECT_EQ(load_be64(p), c.be64);
    }
    // With every bit set, a byte lost while assembling would show as zeros.
    const std::array<std::uint8_t, 8> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(load_le16(ones.data()), 0xFFFFu);
    EXPECT_EQ(load_be32(ones.data()), 0xFFFFFFFFu);
    EXPECT_EQ(load_le64(ones.data()), ~std::uint64_t{0});
}

} // namespace
} // namespace kestrova
