#pragma once

// Random ids, base64 and content hashes.

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kestrova::ids {

// A random UUID version 4 in its lower-case hyphenated text form.
std::string new_uuid_v4();

// Standard base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, correct padding, no white space; anything else is refused.
Result<std::string> base64_decode(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

} // namespace kestrova::ids
