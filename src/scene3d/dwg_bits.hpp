#pragma once

// The DWG bit stream: bit-coded numbers read most significant bit first, handle references and the
// format's CRC-16. Reads past the end throw Malformed, which the reader catches at each object's edge.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova::dwg_reader {

struct Malformed {};

struct HandleRef {
    std::uint8_t code = 0;
    std::uint64_t value = 0;
};

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data, std::uint64_t start_bit = 0)
        : BitReader(data, start_bit, static_cast<std::uint64_t>(data.size()) * 8) {}
    // Reads stop at `limit_bit`, which must lie within the data.
    BitReader(std::span<const std::uint8_t> data, std::uint64_t start_bit, std::uint64_t limit_bit)
        : data_(data), bit_(start_bit), limit_(limit_bit) {
        if (limit_ > static_cast<std::uint64_t>(data.size()) * 8 || bit_ > limit_) throw Malformed{};
    }

    std::uint64_t limit_bits() const { return limit_; }
    std::uint64_t remaining_bits() const { return limit_ - bit_; }

    bool bit();
    std::uint8_t bb();
    std::uint8_t rc();
    std::uint16_t rs();
    std::uint32_t rl();
    double rd();
    std::uint16_t bs();
    std::uint32_t bl();
    double bd();
    double dd(double fallback);
    std::string tv();
    // UTF-16 text, as UTF-8.
    std::string tu();
    // The object type of 2010 and later files.
    std::uint16_t ot();
    // A byte count in three bits, then that many bytes.
    std::uint64_t bll();
    HandleRef handle();
    // A handle reference resolved against the referring object's own handle.
    std::uint64_t reference(std::uint64_t own);
    void skip_bytes(std::uint64_t count);

private:
    std::uint64_t bits(unsigned count);
    // The eight bits at the position; the caller has checked that they lie within the limit.
    std::uint8_t next_byte();

    std::span<const std::uint8_t> data_;
    std::uint64_t bit_;
    std::uint64_t limit_;
};

std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t seed);
// The two-sum checksum of 2004-style pages.
std::uint32_t page_checksum(std::uint32_t seed, std::span<const std::uint8_t> data);
// The format's LZ77 variant; appends to `out` and fails (false) on malformed data or when the output would
// pass `limit` bytes.
bool decompress(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::size_t limit);
// The pseudo-random mask of the 2004-style file header, applied in place (it is its own inverse).
void unmask_file_header(std::span<std::uint8_t> bytes);
// Byte-aligned variable-length numbers; `at` moves past them. None when the data ends first.
std::optional<std::uint64_t> read_modular_short(std::span<const std::uint8_t> data, std::size_t& at);
std::optional<std::int64_t> read_modular_char(std::span<const std::uint8_t> data, std::size_t& at,
                                              bool is_signed);

} // namespace kestrova::dwg_reader
