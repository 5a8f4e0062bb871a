#pragma once

// Pieces for writers that build a large JSON answer in one pass, without a document tree in between.

#include <string>
#include <string_view>

namespace kestrova::json {

// Appends s as a quoted JSON string. Bytes pass through unchanged apart from the escapes, so text that is
// not valid UTF-8 reaches the reader as it came.
void escape_into(std::string& out, std::string_view s);

} // namespace kestrova::json
