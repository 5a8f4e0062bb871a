#pragma once

// The native map command. Linux has no system map that can share a process with GTK 3 and WebKitGTK 4.1, so
// every request the command can decode answers "map_unavailable"; only an undecodable one is an argument
// error. Decoding still follows the request format, so the page sees the same split as elsewhere.

#include "core/json.hpp"
#include "core/result.hpp"

#include <string>

namespace kestrova::apple_map {

// Nothing when `request` decodes as one of the nine actions, else the decoding problem.
Result<void> decode(const Json& request);

// The command: the decoding problem as the argument error's reason, otherwise "map_unavailable".
struct Answer {
    bool argument_error = false;
    std::string text;
};
Answer apple_map(const Json& request);

// The window's native map: there is none to remove.
void forget(const std::string& window);

} // namespace kestrova::apple_map
