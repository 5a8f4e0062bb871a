#pragma once

// Fixed-width integer loads from unaligned bytes in a given order, for the file readers. A memcpy into
// a register plus a byteswap when the host order differs compiles to one load (and one bswap) in the
// hot accessor loops.

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrova {

namespace byte_order_detail {

template <class T, std::endian Order> constexpr T load(const std::uint8_t* p) {
    if
        consteval {
            T v = 0;
            for (std::size_t i = 0; i < sizeof(T); ++i) {
                const std::size_t at = Order == std::endian::little ? sizeof(T) - 1 - i : i;
                v = static_cast<T>(v << 8 | T{p[at]});
            }
            return v;
        }
    else {
        T v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native != Order) v = std::byteswap(v);
        return v;
    }
}

} // namespace byte_order_detail

constexpr std::uint16_t load_le16(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint16_t, std::endian::little>(p);
}
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint32_t, std::endian::little>(p);
}
constexpr std::uint64_t load_le64(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint64_t, std::endian::little>(p);
}
constexpr std::uint16_t load_be16(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint16_t, std::endian::big>(p);
}
constexpr std::uint32_t load_be32(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint32_t, std::endian::big>(p);
}
constexpr std::uint64_t load_be64(const std::uint8_t* p) {
    return byte_order_detail::load<std::uint64_t, std::endian::big>(p);
}

} // namespace kestrova
