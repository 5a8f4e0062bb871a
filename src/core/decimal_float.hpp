#pragma once

// The one decimal number reader of the model readers: text straight to a 32-bit float, rounded once.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrova {

// Grammar: an optional "+" or "-", then digits with an optional fraction or a fraction alone, then an
// optional exponent; or the words "inf", "infinity" and "nan" in any case. Nothing else (no hex, no
// "nan(...)", no blanks). Answers nothing when the text does not match. An overflow such as 1e39 answers an
// infinity; an underflow rounds to zero or a subnormal. Callers decide what to do with values that are not
// finite.
std::optional<float> parse_decimal_float(std::string_view text);

// The number at the front of `text`, up to the first blank (space, tab, line feed, carriage return, form
// feed), read as parse_decimal_float reads it; `used` gets its length. Line formats read and split in one
// pass.
std::optional<float> parse_decimal_float_token(std::string_view text, std::size_t& used);

} // namespace kestrova
