/*
 * Decodes the low-level encodings of DWG data: values packed at arbitrary bit positions, modular
 * integers, checksums, a masked header and compressed sections. The BitReader methods share one
 * cursor, bit_, so fields must be read in their stored order, and a variable-length value decides
 * where the next one starts. Running out of bits or meeting an invalid code throws Malformed,
 * possibly after part of a value was consumed. The free functions work on whole bytes and report
 * bad input through their return value instead.
 */
#include "scene3d/dwg_bits.hpp"

#include "core/byte_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kestrova::dwg_reader {

// Most significant bit first, at most 64 bits for a complete result. With the cursor at bit 6 of a
// byte, a count of 4 takes its last two bits, then the top two of the next byte.
std::uint64_t BitReader::bits(unsigned count) {
    if (count > remaining_bits()) throw Malformed{};
    // A byte's worth at a time: most reads are whole bytes at an odd bit position.
    std::uint64_t v = 0;
    for (unsigned got = 0; got < count;) {
        const unsigned offset = static_cast<unsigned>(bit_ & 7), available = 8 - offset;
        const unsigned take = std::min(available, count - got);
        const unsigned byte = data_[static_cast<std::size_t>(bit_ >> 3)];
        v = v << take | ((byte >> (available - take)) & ((1u << take) - 1));
        got += take;
        bit_ += take;
    }
    return v;
}

bool BitReader::bit() {
    return bits(1) != 0;
}

std::uint8_t BitReader::bb() {
    return static_cast<std::uint8_t>(bits(2));
}

// Does no bounds check of its own: the caller must have made sure that 8 bits remain. At offset 3
// the low five bits of one byte are joined with the top three of the next.
std::uint8_t BitReader::next_byte() {
    const std::size_t at = static_cast<std::size_t>(bit_ >> 3);
    const unsigned offset = static_cast<unsigned>(bit_ & 7);
    bit_ += 8;
    if (offset == 0) return data_[at];
    // Within the limit, so the following byte exists.
    return static_cast<std::uint8_t>(data_[at] << offset | data_[at + 1] >> (8 - offset));
}

std::uint8_t BitReader::rc() {
    if (remaining_bits() < 8) throw Malformed{};
    return next_byte();
}

std::uint16_t BitReader::rs() {
    // The low byte is read in its own statement because the operands of | have no fixed evaluation
    // order; rl() does the same with its halves.
    const std::uint16_t low = rc();
    return static_cast<std::uint16_t>(low | rc() << 8);
}

std::uint32_t BitReader::rl() {
    const std::uint32_t low = rs();
    return low | static_cast<std::uint32_t>(rs()) << 16;
}

double BitReader::rd() {
    // One check covers all eight next_byte() calls.
    if (remaining_bits() < 64) throw Malformed{};
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(next_byte()) << (8 * i);
    return std::bit_cast<double>(v);
}

// Two bits choose the form, so the common values 0 and 256 take no further data.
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
        // Unlike in bs(), code 3 has no meaning here and marks the data as damaged.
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

// Stores a double as a patch on `fallback`. Code 1 replaces the four low bytes and code 2 the six
// low bytes, with bytes 4 and 5 coming first in the stream. The top two bytes, which hold sign and
// exponent, stay those of the fallback. Indexing b this way counts on a little-endian host.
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
    // Tested before reserving, so a damaged length fails without an allocation.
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

// Reads UTF-16 units and returns UTF-8; the length counts units, not characters.
std::string BitReader::tu() {
    const std::uint16_t length = bs();
    if (static_cast<std::uint64_t>(length) * 16 > remaining_bits()) throw Malformed{};
    std::string s;
    s.reserve(length);
    for (std::uint16_t i = 0; i < length; ++i) {
        std::uint32_t c = rs();
        // A high surrogate in the last position must not read past the string, so it falls through
        // to the replacement character.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            const std::uint32_t low = rs();
            ++i;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
            c = (low >= 0xDC00 && low < 0xE000) ? 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | c >> 6));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | c >> 12));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | c >> 18));
            s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::uint16_t BitReader::ot() {
    switch (bb()) {
    case 0:
        return rc();
    case 1:
        // The byte is an offset from 0x1F0: 0x02 yields 0x1F2.
        return static_cast<std::uint16_t>(rc() + 0x1F0);
    default:
        return rs();
    }
}

std::uint64_t BitReader::bll() {
    // Three bits allow at most 7 bytes, so the shift below stays under 64.
    const unsigned count = static_cast<unsigned>(bits(3));
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i)
        v |= static_cast<std::uint64_t>(rc()) << (8 * i);
    return v;
}

// Four bits of code, four bits of byte count, then the value with its highest byte first: 12 34
// reads as 0x1234. More than 8 bytes would not fit the value.
HandleRef BitReader::handle() {
    HandleRef h;
    h.code = static_cast<std::uint8_t>(bits(4));
    const unsigned counter = static_cast<unsigned>(bits(4));
    if (counter > 8) throw Malformed{};
    for (unsigned i = 0; i < counter; ++i)
        h.value = h.value << 8 | rc();
    return h;
}

// Resolves a handle against `own`, the handle that relative codes count from. Codes 6 and 8 mean
// the neighbours, A and C add or subtract the stored value, and the remaining codes are taken as
// absolute.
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
    // Dividing the remainder rather than multiplying the count keeps a huge count from
    // overflowing.
    if (count > remaining_bits() / 8) throw Malformed{};
    bit_ += count * 8;
}

// Table-driven CRC with the reflected polynomial 0xA001. There is no final inversion, so the
// result can serve as the seed for a following block, and empty data returns the seed.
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

// Two running sums as in Adler-32, with the start values taken from the seed. From seed 0 the
// bytes 1, 2 give sums 3 and 4, hence 0x00040003.
std::uint32_t page_checksum(std::uint32_t seed, std::span<const std::uint8_t> data) {
    std::uint32_t sum1 = seed & 0xFFFF, sum2 = seed >> 16;
    std::size_t i = 0;
    while (i < data.size()) {
        // 5552 bytes is the longest run for which sum2 cannot overflow 32 bits before it is
        // reduced.
        const std::size_t chunk = std::min<std::size_t>(0x15B0, data.size() - i);
        for (std::size_t k = 0; k < chunk; ++k, ++i) {
            sum1 += data[i];
            sum2 += sum1;
        }
        sum1 %= 0xFFF1;
        sum2 %= 0xFFF1;
    }
    return sum2 << 16 | (sum1 & 0xFFFF);
}

namespace {

class Decompressor {
public:
    // `base_` marks where this run's output begins, so bytes already in `out` count neither
    // towards the limit nor as a source for copies.
    Decompressor(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t limit)
        : in_(in), out_(out), base_(out.size()), limit_(limit) {}

    // Alternates back-references with literal runs until opcode 0x11. An opcode gives length and
    // distance of a copy, and its spare two bits give 0 to 3 literals to follow.
    void run() {
        unsigned op = next();
        // The stream may open with literals, as there is nothing to copy from yet.
        if ((op & 0xF0) == 0) {
            literals(literal_length(op));
            op = next();
        }
        while (op != 0x11) {
            std::size_t length = 0, offset = 0, literal = 0;
            if (op < 0x10) throw Malformed{};
            if (op == 0x10) {
                length = long_length() + 9;
                offset = two_byte_offset(literal) + 0x3FFF;
            } else if (op <= 0x1F) {
                length = (op & 0x0F) + 2;
                offset = two_byte_offset(literal) + 0x3FFF;
            } else if (op == 0x20) {
                length = long_length() + 0x21;
                offset = two_byte_offset(literal);
            } else if (op <= 0x3F) {
                length = op - 0x1E;
                offset = two_byte_offset(literal);
            } else {
                // One-byte-offset form: 56 03 copies 4 bytes from distance 14, then takes 2
                // literals.
                length = ((op & 0xF0) >> 4) - 1;
                const unsigned op2 = next();
                offset = op2 << 2 | (op & 0x0C) >> 2;
                literal = op & 0x03;
            }
            copy(offset + 1, length);
            // No literals in the spare bits: the next byte is either a longer literal run, if its
            // high nibble is zero, or already the next copy opcode.
            if (literal == 0) {
                op = next();
                if ((op & 0xF0) != 0) continue;
                literal = literal_length(op);
            }
            literals(literal);
            op = next();
        }
    }

private:
    unsigned next() {
        if (at_ >= in_.size()) throw Malformed{};
        return in_[at_++];
    }
    std::size_t literal_length(unsigned first) {
        if (first != 0) return first + 3;
        // Continues where the short form stops: 0x0F gives 18, and a zero followed by 1 gives 19.
        // Each further zero byte adds 255.
        std::size_t total = 0x0F;
        unsigned b;
        while ((b = next()) == 0)
            total += 0xFF;
        return total + b + 3;
    }
    std::size_t long_length() {
        std::size_t total = 0;
        unsigned b = next();
        if (b == 0) {
            total = 0xFF;
            while ((b = next()) == 0)
                total += 0xFF;
        }
        return total + b;
    }
    std::size_t two_byte_offset(std::size_t& literal) {
        // 0D 01 gives 1 literal and offset 3 + 64 = 67, which run() turns into distance 68.
        const unsigned b1 = next(), b2 = next();
        literal = b1 & 0x03;
        return b1 >> 2 | b2 << 6;
    }
    void literals(std::size_t count) {
        // Neither subtraction can wrap, because at_ never passes the input size and the output
        // never passes the limit.
        if (count > in_.size() - at_ || count > limit_ - (out_.size() - base_)) throw Malformed{};
        out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(at_),
                    in_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
        at_ += count;
    }
    void copy(std::size_t distance, std::size_t length) {
        const std::size_t produced = out_.size() - base_;
        if (distance > produced || length > limit_ - produced) throw Malformed{};
        const std::size_t from = out_.size() - distance;
        // Byte by byte and by index: source and target may overlap, so distance 1 repeats the last
        // byte, and push_back may move the storage.
        for (std::size_t i = 0; i < length; ++i)
            out_.push_back(out_[from + i]);
    }

    std::span<const std::uint8_t> in_;
    std::vector<std::uint8_t>& out_;
    std::size_t base_;
    std::size_t limit_;
    std::size_t at_ = 0;
};

} // namespace

// Appends to `out` at most `limit` bytes. On malformed input `out` is cut back to its former
// length; input behind the end opcode is ignored.
bool decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t limit) {
    const std::size_t before = out.size();
    try {
        Decompressor(in, out, limit).run();
        return true;
    } catch (const Malformed&) {
        out.resize(before);
        return false;
    }
}

// XORs with a generated key stream, so a second call restores the input. The generator restarts at
// seed 1, which means the span must begin at the first masked byte; that one is XORed with 0x29.
void unmask_file_header(std::span<std::uint8_t> bytes) {
    std::uint32_t seed = 1;
    for (auto& b : bytes) {
        seed = seed * 0x343FD + 0x269EC3;
        b ^= static_cast<std::uint8_t>(seed >> 16);
    }
}

// Little-endian words of 15 bits each, lowest first, where the top bit announces another: 0x8005,
// 0x0001 gives 5 + 32768 = 32773. After four words without an end it fails, and `at` may have
// advanced by then.
std::optional<std::uint64_t> read_modular_short(std::span<const std::uint8_t> data, std::size_t& at) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 60; shift += 15) {
        if (at > data.size() || data.size() - at < 2) return std::nullopt;
        const unsigned word = load_le16(data.data() + at);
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
        // The last byte of a signed value gives up bit 0x40 for the sign: 82 41 is -(2 + 128) =
        // -130, but 8322 when read unsigned.
        v |= static_cast<std::uint64_t>(b & 0x3F) << shift;
        return (b & 0x40) ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

} // namespace kestrova::dwg_reader
