/*
 * Appends text to a growing buffer as a quoted JSON string, escaping quotes, backslashes and
 * control characters below 0x20.
 */
#include "core/json_writer.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kestrova::json {

void escape_into(std::string& out, std::string_view s) {
    out.push_back('"');
    // Runs of plain characters are copied whole: a scan's answer is megabytes of names and paths.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // `plain` marks the first byte not yet copied: in a"b the quote at 1 flushes a and moves
        // `plain` to 2, and the append after the loop writes b.
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
}

} // namespace kestrova::json
