#include "core/json.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

namespace kestrova::json {
namespace {

// Thrown from the parser callback to stop parsing; never leaves this file.
struct Refused {
    std::string message;
};

// nlohmann's parse errors start with "[json.exception.parse_error.101] parse error at line 1, column 5: ...";
// the reader's message says what went wrong first and where last, as other readers of ours do.
std::string parse_error_message(const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
        what.erase(0, close + 2);
    static constexpr std::string_view kPrefix = "parse error at line ";
    if (what.starts_with(kPrefix)) {
        const auto comma = what.find(", column ");
        const auto colon = what.find(": ");
        if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
            const auto line = what.substr(kPrefix.size(), comma - kPrefix.size());
            const auto column = what.substr(comma + 9, colon - comma - 9);
            return fmt::format("{} at line {} column {}", what.substr(colon + 2), line, column);
        }
    }
    return what;
}

std::string expected_unsigned(std::uint64_t max) {
    switch (max) {
    case std::numeric_limits<std::uint8_t>::max(): return "u8";
    case std::numeric_limits<std::uint16_t>::max(): return "u16";
    case std::numeric_limits<std::uint32_t>::max(): return "u32";
    case std::numeric_limits<std::uint64_t>::max(): return "u64";
    default: return fmt::format("an integer between 0 and {}", max);
    }
}

std::string expected_integer(std::int64_t min, std::int64_t max) {
    if (min == std::numeric_limits<std::int8_t>::min() && max == std::numeric_limits<std::int8_t>::max()) return "i8";
    if (min == std::numeric_limits<std::int16_t>::min() && max == std::numeric_limits<std::int16_t>::max()) return "i16";
    if (min == std::numeric_limits<std::int32_t>::min() && max == std::numeric_limits<std::int32_t>::max()) return "i32";
    if (min == std::numeric_limits<std::int64_t>::min() && max == std::numeric_limits<std::int64_t>::max()) return "i64";
    return fmt::format("an integer between {} and {}", min, max);
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

} // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
    const auto valid = text::lossy_utf8(text);
    // One entry per open container: the keys seen so far for an object, nothing for an array.
    std::vector<std::optional<std::unordered_set<std::string>>> open;
    const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            if (open.size() >= kMaxDepth) throw Refused{"recursion limit exceeded"};
            if (event == Json::parse_event_t::object_start)
                open.emplace_back(std::unordered_set<std::string>{});
            else
                open.emplace_back(std::nullopt);
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (options.refuse_duplicate_keys && !open.empty() && open.back()) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!open.back()->insert(key).second) throw Refused{fmt::format("duplicate field `{}`", key)};
            }
            break;
        case Json::parse_event_t::value:
            break;
        }
        return true;
    };
    try {
        return Json::parse(valid, callback, true, false);
    } catch (const Refused& refused) {
        return fail(refused.message);
    } catch (const nlohmann::json::parse_error& e) {
        return fail(parse_error_message(e));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", text::debug_quoted(value.get_ref<const std::string&>()));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "unit";
    }
    return "unit";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> as_string(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<double> as_number(const Json& value) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return n;
    }
    // A negative integer is of the right type but out of range.
    if (value.is_number_integer())
        return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
    return fail(invalid_type(value, expected));
}

Result<std::int64_t> as_integer(const Json& value, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (max < 0 || n > static_cast<std::uint64_t>(max))
            return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < min || n > max) return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return n;
    }
    return fail(invalid_type(value, expected));
}

const Json* optional_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<const Json*> field(const Json& object, std::string_view key) {
    if (!object.is_object()) return fail(invalid_type(object, "a map"));
    const auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::string> get_string(const Json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_string(**value);
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return fail(invalid_type(object, "a map"));
    const Json* value = optional_field(object, key);
    if (!value) return std::optional<std::string>{};
    auto text = as_string(*value);
    if (!text) return fail(text.error());
    return std::optional<std::string>{std::move(*text)};
}

Result<bool> get_bool(const Json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_bool(**value);
}

Result<double> get_number(const Json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_number(**value);
}

Result<std::uint64_t> get_unsigned(const Json& object, std::string_view key, std::uint64_t max) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_unsigned(**value, max, expected_unsigned(max));
}

Result<std::int64_t> get_integer(const Json& object, std::string_view key, std::int64_t min, std::int64_t max) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_integer(**value, min, max, expected_integer(min, max));
}

Result<Json> record_object(const Json& value, std::string_view record, std::span<const std::string_view> fields,
                           std::size_t required) {
    if (value.is_object()) return value;
    if (!value.is_array()) return fail(invalid_type(value, fmt::format("struct {}", record)));
    if (value.size() < required)
        return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(), record,
                                fields.size(), fields.size() == 1 ? "" : "s"));
    if (value.size() > fields.size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(fields[i])] = value[i];
    return object;
}

Result<const Json*> require_object(const Json& value, std::string_view record) {
    if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", record)));
    return &value;
}

} // namespace kestrova::json
