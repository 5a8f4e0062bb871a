#include "core/decimal_float.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace kestrova {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Powers of ten that a float holds exactly (5^10 < 2^24).
constexpr float kExactPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// One pass over digits with an optional fraction (or a fraction alone) and an optional exponent: whether the
// text matches, and the integer mantissa and decimal exponent while the mantissa stays small enough to be
// exact.
struct Scan {
    bool matches = false;
    bool exact = true; // mantissa * 10^exponent is the value
    std::uint64_t mantissa = 0;
    long exponent = 0;
    long magnitude = 0; // decimal position of the first significant digit, for out-of-range values
};

Scan scan_decimal(std::string_view s) {
    Scan r;
    size_t i = 0, digits = 0;
    int significant = 0;
    long integer_significant = 0, fraction_zeros = 0;
    auto take = [&](char c, bool fraction) {
        if (r.mantissa == 0 && c == '0') {
            if (fraction) --r.exponent, ++fraction_zeros;
            return;
        }
        if (significant >= 19) {
            r.exact = false;
        } else {
            r.mantissa = r.mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            ++significant;
            if (fraction) --r.exponent;
        }
        if (!fraction) ++integer_significant;
    };
    while (i < s.size() && is_digit(s[i]))
        take(s[i++], false), ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            take(s[i++], true), ++digits;
    }
    if (digits == 0) return r;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        const size_t start = i;
        while (i < s.size() && is_digit(s[i])) {
            if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start) return r;
        if (negative) exponent = -exponent;
    }
    r.matches = i == s.size();
    r.exponent += exponent;
    r.magnitude = (integer_significant > 0 ? integer_significant : -fraction_zeros) + exponent;
    return r;
}

// Powers of ten that a double holds exactly (5^22 < 2^53).
constexpr double kExactDoublePowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// mantissa * 10^exponent rounded once to a float, for a mantissa that is exact in a double and |exponent| <=
// 22; false when it cannot be told cheaply. A float mantissa and power give the result in one float
// operation; else the double operation rounds once, and rounding that double to a float is right unless the
// double lies exactly halfway between two floats (the true value may then be on either side of it).
bool exact_quotient(std::uint64_t mantissa, long exponent, float& out) {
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

// The common shape of model coordinates, digits with an optional point and no exponent, at most 19
// significant digits and 22 after the point. Answers where the shape ends (the first other byte, or `end`),
// or nullptr when the text does not have it up to there or its value needs the general path.
const char* short_decimal(const char* p, const char* end, float& out) {
    std::uint64_t mantissa = 0;
    int significant = 0, fraction = -1, digits = 0;
    for (; p != end; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d < 10) {
            ++digits;
            if (fraction >= 0 && ++fraction > 22) return nullptr;
            if (mantissa == 0 && d == 0) continue;
            if (++significant > 19) return nullptr;
            mantissa = mantissa * 10 + d;
        } else if (*p == '.' && fraction < 0) {
            fraction = 0;
        } else {
            break;
        }
    }
    if (digits == 0 || !exact_quotient(mantissa, -std::max(fraction, 0), out)) return nullptr;
    return p;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

} // namespace

std::optional<float> parse_decimal_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const char* const end = text.data() + text.size();
    if (float quick = 0; short_decimal(text.data(), end, quick) == end) return negative ? -quick : quick;
    const float sign = negative ? -1.0f : 1.0f;
    if (!text.empty() && !is_digit(text[0]) && text[0] != '.') {
        if (text::ascii_iequals(text, "inf") || text::ascii_iequals(text, "infinity"))
            return sign * std::numeric_limits<float>::infinity();
        if (text::ascii_iequals(text, "nan"))
            return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
        return std::nullopt;
    }
    const Scan scan = scan_decimal(text);
    if (!scan.matches) return std::nullopt;

    // Most model coordinates have few digits: a mantissa and a power of ten that are both exact give the
    // correctly rounded value in one IEEE operation.
    if (float value = 0; scan.exact && exact_quotient(scan.mantissa, scan.exponent, value))
        return negative ? -value : value;
    if (scan.mantissa == 0 && scan.exact) return negative ? -0.0f : 0.0f;

    float value = 0;
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched out of range; the magnitude tells overflow from underflow,
        // and an underflow rounds through the wider type (both locale-free, unlike strtod).
        double wide = 0;
        const bool in_double =
            std::from_chars(text.data(), text.data() + text.size(), wide).ec == std::errc();
        value = scan.magnitude > 0 ? std::numeric_limits<float>::infinity()
                                   : (in_double ? static_cast<float>(wide) : 0.0f);
    } else if (ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<float> parse_decimal_float_token(std::string_view text, std::size_t& used) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const bool signed_ = p != end && (*p == '+' || *p == '-');
    float quick = 0;
    if (const char* stop = short_decimal(p + signed_, end, quick);
        stop != nullptr && (stop == end || is_blank(*stop))) {
        used = static_cast<std::size_t>(stop - p);
        return signed_ && *p == '-' ? -quick : quick;
    }
    const char* stop = p;
    while (stop != end && !is_blank(*stop))
        ++stop;
    used = static_cast<std::size_t>(stop - p);
    return parse_decimal_float(std::string_view(p, used));
}

} // namespace kestrova
