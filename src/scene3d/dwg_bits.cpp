#include "scene3d/dwg_bits.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace kestrova::dwg_reader {

std::uint64_t BitReader::bits(unsigned count) {
    if (count > remaining_bits()) throw Malformed{};
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++bit_)
        v = v << 1 | ((data_[static_cast<std::size_t>(bit_ >> 3)] >> (7 - (bit_ & 7))) & 1);
    return v;
}

bool BitReader::bit() {
    return bits(1) != 0;
}

std::uint8_t BitReader::bb() {
    return static_cast<std::uint8_t>(bits(2));
}

std::uint8_t BitReader::rc() {
    return static_cast<std::uint8_t>(bits(8));
}

std::uint16_t BitReader::rs() {
    const std::uint16_t low = rc();
    return static_cast<std::uint16_t>(low | rc() << 8);
}

std::uint32_t BitReader::rl() {
    const std::uint32_t low = rs();
    return low | static_cast<std::uint32_t>(rs()) << 16;
}

double BitReader::rd() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(rc()) << (8 * i);
    return std::bit_cast<double>(v);
}

std::uint16_t BitReader::bs() {
    switch (bb()) {
    case 0:
        return rs();
    case 1:
        return rc();
    case 2:
        return 0;
    default:
        return 256;
    }
}

std::uint32_t BitReader::bl() {
    switch (bb()) {
    case 0:
        return rl();
    case 1:
        return rc();
    case 2:
        return 0;
    default:
        throw Malformed{};
    }
}

double BitReader::bd() {
    switch (bb()) {
    case 0:
        return rd();
    case 1:
        return 1.0;
    case 2:
        return 0.0;
    default:
        throw Malformed{};
    }
}

double BitReader::dd(double fallback) {
    const unsigned code = bb();
    if (code == 0) return fallback;
    if (code == 3) return rd();
    std::array<std::uint8_t, 8> b;
    std::memcpy(b.data(), &fallback, 8);
    if (code == 2) {
        b[4] = rc();
        b[5] = rc();
    }
    for (int i = 0; i < 4; ++i)
        b[i] = rc();
    double v;
    std::memcpy(&v, b.data(), 8);
    return v;
}

std::string BitReader::tv() {
    const std::uint16_t length = bs();
    if (static_cast<std::uint64_t>(length) * 8 > remaining_bits()) throw Malformed{};
    std::string s;
    s.reserve(length);
    for (std::uint16_t i = 0; i < length; ++i)
        s.push_back(static_cast<char>(rc()));
    // Stored names may carry their terminating zero.
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

HandleRef BitReader::handle() {
    HandleRef h;
    h.code = static_cast<std::uint8_t>(bits(4));
    const unsigned counter = static_cast<unsigned>(bits(4));
    if (counter > 8) throw Malformed{};
    for (unsigned i = 0; i < counter; ++i)
        h.value = h.value << 8 | rc();
    return h;
}

std::uint64_t BitReader::reference(std::uint64_t own) {
    const HandleRef h = handle();
    switch (h.code) {
    case 6:
        return own + 1;
    case 8:
        return own - 1;
    case 0xA:
        return own + h.value;
    case 0xC:
        return own - h.value;
    default:
        return h.value;
    }
}

void BitReader::skip_bytes(std::uint64_t count) {
    if (count > remaining_bits() / 8) throw Malformed{};
    bit_ += count * 8;
}

std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t seed) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    std::uint16_t crc = seed;
    for (const std::uint8_t b : data)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFF]);
    return crc;
}

std::uint32_t read_le32(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::optional<std::uint64_t> read_modular_short(std::span<const std::uint8_t> data, std::size_t& at) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 60; shift += 15) {
        if (data.size() - at < 2 || at > data.size()) return std::nullopt;
        const unsigned word = data[at] | data[at + 1] << 8;
        at += 2;
        v |= static_cast<std::uint64_t>(word & 0x7FFF) << shift;
        if ((word & 0x8000) == 0) return v;
    }
    return std::nullopt;
}

std::optional<std::int64_t> read_modular_char(std::span<const std::uint8_t> data, std::size_t& at,
                                              bool is_signed) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 63; shift += 7) {
        if (at >= data.size()) return std::nullopt;
        const std::uint8_t b = data[at++];
        if (b & 0x80) {
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            continue;
        }
        if (!is_signed) return static_cast<std::int64_t>(v | static_cast<std::uint64_t>(b) << shift);
        v |= static_cast<std::uint64_t>(b & 0x3F) << shift;
        return (b & 0x40) ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

} // namespace kestrova::dwg_reader
