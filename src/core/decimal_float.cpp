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

using decimal_float_detail::exact_quotient;
using decimal_float_detail::is_blank;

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

} // namespace

std::optional<float> decimal_float_detail::parse_general(std::string_view text) {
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

std::optional<float> decimal_float_detail::parse_general_token(std::string_view text, std::size_t& used) {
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
    return parse_general(std::string_view(p, used));
}

} // namespace kestrova
