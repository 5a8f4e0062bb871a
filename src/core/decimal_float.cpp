#include "core/decimal_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace kestrova {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits with an optional fraction (or a fraction alone), then an optional exponent; nothing more.
bool matches_decimal(std::string_view s) {
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

} // namespace

std::optional<float> parse_decimal_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    if (text::ascii_iequals(text, "inf") || text::ascii_iequals(text, "infinity"))
        return sign * std::numeric_limits<float>::infinity();
    if (text::ascii_iequals(text, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
    if (!matches_decimal(text)) return std::nullopt;

    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched out of range; the magnitude tells overflow from underflow.
        const double wide = std::strtod(std::string(text).c_str(), nullptr);
        value = std::fabs(wide) >= 1.0 ? std::numeric_limits<float>::infinity() : static_cast<float>(wide);
    } else if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

} // namespace kestrova
