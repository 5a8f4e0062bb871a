#pragma once

// The one decimal number reader of the model readers: text straight to a 32-bit float, rounded once.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova {

namespace decimal_float_detail {

// Powers of ten that a float holds exactly (5^10 < 2^24), and that a double holds exactly (5^22 < 2^53).
inline constexpr float kExactPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
inline constexpr double kExactDoublePowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// mantissa * 10^exponent rounded once to a float, for a mantissa that is exact in a double and |exponent| <=
// 22; false when it cannot be told cheaply. A float mantissa and power give the result in one float
// operation; else the double operation rounds once, and rounding that double to a float is right unless the
// double lies exactly halfway between two floats (the true value may then be on either side of it).
inline bool exact_quotient(std::uint64_t mantissa, long exponent, float& out) {
    if (mantissa <= (std::uint64_t{1} << 24) && exponent >= -10 && exponent <= 10) {
        const auto m = static_cast<float>(mantissa);
        out = exponent < 0 ? m / kExactPowers[-exponent] : m * kExactPowers[exponent];
        return true;
    }
    if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    const auto m = static_cast<double>(mantissa);
    const double wide = exponent < 0 ? m / kExactDoublePowers[-exponent] : m * kExactDoublePowers[exponent];
    // The 29 bits a float drops from a double's 52; every value here is a normal float.
    if ((std::bit_cast<std::uint64_t>(wide) & 0x1FFF'FFFF) == 0x1000'0000) return false;
    out = static_cast<float>(wide);
    return true;
}

// The shape of nearly every model coordinate, read where the line formats call it: an optional sign, digits
// with an optional point, at most 19 digits in all, no exponent. Moves `p` past it and answers true only when
// its value is certain; everything else is left to the general reader, which gives the same values.
inline bool quick_decimal(const char*& p, const char* end, float& out) {
    const char* q = p;
    const bool negative = q != end && *q == '-';
    if (q != end && (*q == '-' || *q == '+')) ++q;
    std::uint64_t mantissa = 0;
    long digits = 0, fraction = 0;
    for (; q != end && static_cast<unsigned>(*q - '0') < 10; ++q, ++digits)
        mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    if (q != end && *q == '.') {
        const char* first = ++q;
        for (; q != end && static_cast<unsigned>(*q - '0') < 10; ++q)
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        fraction = q - first;
        digits += fraction;
    }
    float value = 0;
    if (digits == 0 || digits > 19 || !exact_quotient(mantissa, -fraction, value)) return false;
    out = negative ? -value : value;
    p = q;
    return true;
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::optional<float> parse_general(std::string_view text);
std::optional<float> parse_general_token(std::string_view text, std::size_t& used);

} // namespace decimal_float_detail

// Grammar: an optional "+" or "-", then digits with an optional fraction or a fraction alone, then an
// optional exponent; or the words "inf", "infinity" and "nan" in any case. Nothing else (no hex, no
// "nan(...)", no blanks). Answers nothing when the text does not match. An overflow such as 1e39 answers an
// infinity; an underflow rounds to zero or a subnormal. Callers decide what to do with values that are not
// finite.
inline std::optional<float> parse_decimal_float(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (float value = 0; decimal_float_detail::quick_decimal(p, end, value) && p == end) return value;
    return decimal_float_detail::parse_general(text);
}

// The number at the front of `text`, up to the first blank (space, tab, line feed, carriage return, form
// feed), read as parse_decimal_float reads it: whether it matched, its value in `out` and its length in
// `used`. Line formats read and split in one pass; a loop reading millions of numbers keeps the value in a
// register (an optional goes through memory, and each read waited on that).
inline bool parse_decimal_float_token(std::string_view text, std::size_t& used, float& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (decimal_float_detail::quick_decimal(p, end, out) &&
        (p == end || decimal_float_detail::is_blank(*p))) {
        used = static_cast<std::size_t>(p - text.data());
        return true;
    }
    const auto value = decimal_float_detail::parse_general_token(text, used);
    if (value) out = *value;
    return value.has_value();
}

// The same as an optional.
inline std::optional<float> parse_decimal_float_token(std::string_view text, std::size_t& used) {
    if (float value = 0; parse_decimal_float_token(text, used, value)) return value;
    return std::nullopt;
}

} // namespace kestrova
