#pragma once

#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Key order as written: records list their keys in the order the documents define. Objects keep their keys
// in a vector, so looking keys up in a big object (a record file) is linear: iterate it once instead.
using Json = nlohmann::ordered_json;

namespace json {

// Nesting deeper than this is refused ("recursion limit exceeded"): documents of ours never come near it.
inline constexpr std::size_t kMaxDepth = 128;

struct ParseOptions {
    bool refuse_duplicate_keys = true; // "duplicate field `de`"
    // Values of any kind, containers included; more is "too many values". Bounds what a hostile text can
    // make the parser allocate (an empty array costs far more in memory than its two characters).
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
};

// Parses text strictly (one value, nothing after it). Invalid UTF-8 inside strings is replaced by U+FFFD.
Result<Json> parse(std::string_view text, ParseOptions options = {});

// Two-space pretty output without a trailing newline (the documents' on-disk form).
std::string pretty(const Json& value);
// Compact output (command answers).
std::string compact(const Json& value);

// Strict field readers for records. Messages follow the reader's wording:
//   "missing field `usage`", "invalid type: string \"x\", expected u8", "invalid value: integer `300`,
//   expected u8".
Result<const Json*> field(const Json& object, std::string_view key); // required, may be null
Result<std::string> get_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<double> get_number(const Json& object, std::string_view key);
Result<std::uint64_t> get_unsigned(const Json& object, std::string_view key, std::uint64_t max);
Result<std::int64_t> get_integer(const Json& object, std::string_view key, std::int64_t min,
                                 std::int64_t max);
Result<std::vector<std::string>> get_string_list(const Json& object, std::string_view key);

// The field if present and not null, else nullptr (optional fields where null means absent).
const Json* optional_field(const Json& object, std::string_view key);

// Value readers (for list items and arguments); `expected` names the wanted type ("u8", "u32", "a string").
Result<std::string> as_string(const Json& value);
Result<bool> as_bool(const Json& value);
Result<double> as_number(const Json& value);
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected);
Result<std::int64_t> as_integer(const Json& value, std::int64_t min, std::int64_t max,
                                std::string_view expected);
Result<std::vector<std::string>> as_string_list(const Json& value); // an array of strings

// A record as an object: an object is answered as it is; where a document admits the positional form, an
// array of the record's values in field order is turned into the object of the first N names (at least
// `required` and at most fields.size() elements; later fields stay absent). Other values are refused with
// "invalid type: ..., expected struct {record}".
Result<Json> record_object(const Json& value, std::string_view record,
                           std::span<const std::string_view> fields, std::size_t required);
// Object form only (records that do not admit the positional form).
Result<const Json*> require_object(const Json& value, std::string_view record);

// The reader's description of a value in type errors: `string "x"`, `integer `3``, `map`, `sequence`, `null`,
// `boolean `true``, `floating point `1.5``.
std::string describe(const Json& value);

// "invalid type: {describe}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

} // namespace json
} // namespace kestrova

// An absent optional member is written as null, a present one as its value: the answers name every key of a
// record, null included. Writing only; documents are read through the strict reader above.
template <class T> struct nlohmann::adl_serializer<std::optional<T>> {
    template <class BasicJson> static void to_json(BasicJson& j, const std::optional<T>& value) {
        if (value)
            j = *value;
        else
            j = nullptr;
    }
};

// Declares a record's JSON shape once, beside the record: every member, keyed by its own name, in the order
// listed, optional members as null when absent. For records that omit nothing and name their keys as their
// members; the others keep a written to_json. Gives the `Json to_json(const Type&)` the callers use and the
// serializer form, so a declared record can be a member (or list element) of another; place it in the
// record's namespace.
#define KESTROVA_JSON_RECORD(Type, ...)                                                                      \
    inline ::kestrova::Json to_json(const Type& nlohmann_json_t) {                                           \
        ::kestrova::Json nlohmann_json_j = ::kestrova::Json::object();                                       \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))                             \
        return nlohmann_json_j;                                                                              \
    }                                                                                                        \
    inline void to_json(::kestrova::Json& nlohmann_json_j, const Type& nlohmann_json_t) {                    \
        nlohmann_json_j = to_json(nlohmann_json_t);                                                          \
    }
