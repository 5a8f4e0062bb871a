/*
 * Turns a command's JSON arguments into C++ values by key. Each accessor goes through `value`,
 * which yields null for a missing key. The optional ones then test the JSON type and give nullopt;
 * the plain ones convert at once and rely on the table's check.
 */
#include "shell/bridge/command.hpp"

#include <fmt/format.h>

namespace kestrova::shell {
namespace {

// Static, so `value` can return a reference that outlives the call.
const Json& null_json() {
    static const Json n(nullptr);
    return n;
}

// The unsigned test comes first because numbers from 2^63 up do not fit the signed branch. A whole
// number written as 3.0 takes the last branch and gives 3. Negative input must have been ruled out
// before.
std::uint64_t to_uint(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return static_cast<std::uint64_t>(v.get<double>());
}

std::vector<std::string> to_strings(const Json& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& item : v)
        out.push_back(item.get<std::string>());
    return out;
}

} // namespace

const Json& Call::value(std::string_view key) const {
    if (!args_.is_object()) return null_json();
    auto it = args_.find(key);
    return it == args_.end() ? null_json() : *it;
}

std::string Call::str(std::string_view key) const {
    return value(key).get<std::string>();
}
// Absent, null and non-string values all give nullopt; an empty string is still a value.
std::optional<std::string> Call::opt_str(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

double Call::num(std::string_view key) const {
    return value(key).get<double>();
}
std::optional<double> Call::opt_num(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

bool Call::boolean(std::string_view key) const {
    return value(key).get<bool>();
}
std::optional<bool> Call::opt_boolean(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::uint64_t Call::uint(std::string_view key) const {
    return to_uint(value(key));
}
// A 0 comes back as a value, so callers can tell it from an absent key.
std::optional<std::uint64_t> Call::opt_uint(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_number()) return std::nullopt;
    return to_uint(v);
}

std::vector<std::string> Call::strings(std::string_view key) const {
    return to_strings(value(key));
}
std::optional<std::vector<std::string>> Call::opt_strings(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_array()) return std::nullopt;
    return to_strings(v);
}

std::string Call::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

} // namespace kestrova::shell
