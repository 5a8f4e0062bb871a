/*
 * Parses text into an ordered document, writes documents back as text, and reads typed values out
 * of them. parse hands the parser's events to a Builder, which grows the tree in place and stops
 * at the first broken limit or refused key. The get_ functions look a member up first and then
 * pass it to the matching as_ function, so a missing member and a wrong type give different
 * messages. Failures of parsing and reading come back as Result texts. Lookups answer pointers
 * into the caller's document, which must outlive them.
 */
#include "core/json.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kestrova::json {
namespace {

// nlohmann's parse errors start with "[json.exception.parse_error.101] parse error at line 1, column 5: ...";
// the reader's message says what went wrong first and where last, as other readers of ours do.
std::string parse_error_message(std::string what) {
    if (const auto close = what.find("] ");
        what.starts_with("[json.exception.") && close != std::string::npos)
        what.erase(0, close + 2);
    static constexpr std::string_view kPrefix = "parse error at line ";
    if (what.starts_with(kPrefix)) {
        const auto comma = what.find(", column ");
        const auto colon = what.find(": ");
        if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
            const auto line = what.substr(kPrefix.size(), comma - kPrefix.size());
            // 9 is the length of ", column ".
            const auto column = what.substr(comma + 9, colon - comma - 9);
            return fmt::format("{} at line {} column {}", what.substr(colon + 2), line, column);
        }
    }
    // A message without a position, such as the one for a number too large for a double, keeps its
    // wording.
    return what;
}

// Builds the document from parser events. Keys are checked against the object's own keys as they arrive, so
// insertion can append without ordered_json's linear search (which makes big record files quadratic).
class Builder final : public nlohmann::json_sax<Json> {
public:
    explicit Builder(ParseOptions options) : options_(options) {}

    // Handed out only after a successful parse; after a failure it may hold a half-built tree.
    Json root;
    // Set before a handler returns false, which makes the parser stop; parse then reports it.
    std::string error;

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
    bool string(string_t& value) override { return add(Json(std::move(value))); }
    bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }

    // The size argument is ignored because a JSON text does not announce how many elements follow.
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Only notes where the next value belongs; place uses the note when that value arrives.
    // `duplicate_at` is set afresh for each key, so a repeated key cannot affect the member after
    // it.
    bool key(string_t& key) override {
        Frame& frame = frames_.back();
        frame.duplicate_at = find_key(frame, key);
        if (frame.duplicate_at && options_.refuse_duplicate_keys) {
            error = fmt::format("duplicate field `{}`", key);
            return false;
        }
        // Moved only after the lookup and the error message, which both still need the text.
        frame.key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = parse_error_message(e.what());
        return false;
    }

private:
    // One open container. `value` points into the tree under `root` and stays valid because only
    // the innermost container grows: the vector holding an outer container is not appended to
    // until the inner one has closed.
    struct Frame {
        Json* value;
        std::string key;
        std::optional<std::size_t> duplicate_at;
        std::unordered_map<std::string, std::size_t> index; // built once an object grows past a few keys
    };
    // Objects with fewer members are scanned; the first key that arrives when 16 are present
    // builds the index.
    static constexpr std::size_t kLinearKeys = 16;
    // ordered_json's object is a vector of pairs underneath; its own operator[] takes keys only.
    using Storage = std::vector<std::pair<const std::string, Json>>;
    // An upcast to the base class, not a copy, so appended members land in the object itself.
    static Storage& storage(Json& object) { return static_cast<Storage&>(object.get_ref<Json::object_t&>()); }

    static std::optional<std::size_t> find_key(Frame& frame, const std::string& key) {
        auto& items = storage(*frame.value);
        if (frame.index.empty() && items.size() < kLinearKeys) {
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i].first == key) return i;
            return std::nullopt;
        }
        // The index holds positions, not pointers, since appending may move the members. Nothing
        // is removed while an object is being built, so the positions stay right.
        if (frame.index.empty())
            for (std::size_t i = 0; i < items.size(); ++i)
                frame.index.emplace(items[i].first, i);
        const auto it = frame.index.find(key);
        if (it == frame.index.end()) return std::nullopt;
        return it->second;
    }

    // Places a finished value into its container and answers where it lives now.
    Json* place(Json&& value) {
        // Counts containers and replaced duplicates as well as scalars, but not keys. With a limit
        // of 3, [1,2] just fits and [1,2,3] fails at its last element.
        if (++values_ > options_.max_values) {
            error = "too many values";
            return nullptr;
        }
        // With no container open, this is the document's top value.
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            auto& items = frame.value->get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        auto& items = storage(*frame.value);
        if (frame.duplicate_at) { // only when duplicates are allowed: the later value wins, as elsewhere
            Json& slot = items[*frame.duplicate_at].second;
            slot = std::move(value);
            return &slot;
        }
        // Must come before the append, which moves the key away and changes the size: items.size()
        // is still the position the new member will take.
        if (!frame.index.empty()) frame.index.emplace(frame.key, items.size());
        // The key was checked against this object's keys; append without the map's own search.
        items.emplace_back(std::move(frame.key), std::move(value));
        return &items.back().second;
    }

    bool add(Json&& value) { return place(std::move(value)) != nullptr; }

    bool open(Json&& container) {
        // Limits containers open at once, so scalars may still be added at the deepest level.
        if (frames_.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        // Placed before its frame is pushed, because place adds to the innermost frame and the new
        // frame needs the container's final address. The pointer is used at once, before another
        // append could move it.
        Json* placed = place(std::move(container));
        if (placed == nullptr) return false;
        frames_.push_back(Frame{placed, {}, std::nullopt, {}});
        return true;
    }

    // The container was filled where it lives, so closing it only makes its parent the innermost
    // frame again.
    bool close() {
        frames_.pop_back();
        return true;
    }

    ParseOptions options_;
    std::vector<Frame> frames_;
    // Total for the whole document; closing a container does not lower it.
    std::size_t values_ = 0;
};

// A limit equal to a type's maximum is named by the type: 255 gives "u8", 100 gives "an integer
// between 0 and 100".
std::string expected_unsigned(std::uint64_t max) {
    switch (max) {
    case std::numeric_limits<std::uint8_t>::max():
        return "u8";
    case std::numeric_limits<std::uint16_t>::max():
        return "u16";
    case std::numeric_limits<std::uint32_t>::max():
        return "u32";
    case std::numeric_limits<std::uint64_t>::max():
        return "u64";
    default:
        return fmt::format("an integer between 0 and {}", max);
    }
}

// Both ends must match a type: -128 to 127 gives "i8", but 0 to 127 is spelled out as a range.
std::string expected_integer(std::int64_t min, std::int64_t max) {
    if (min == std::numeric_limits<std::int8_t>::min() && max == std::numeric_limits<std::int8_t>::max())
        return "i8";
    if (min == std::numeric_limits<std::int16_t>::min() && max == std::numeric_limits<std::int16_t>::max())
        return "i16";
    if (min == std::numeric_limits<std::int32_t>::min() && max == std::numeric_limits<std::int32_t>::max())
        return "i32";
    if (min == std::numeric_limits<std::int64_t>::min() && max == std::numeric_limits<std::int64_t>::max())
        return "i64";
    return fmt::format("an integer between {} and {}", min, max);
}

// Keeps a float recognisable as one: "2" becomes "2.0", while text with a point or an exponent
// stays as it is. NaN and the infinities leave early, or they would get ".0" too.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

} // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
    // Declared outside the branch because `text` views it until parsing ends.
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::lossy_utf8(text);
        text = repaired;
    }
    Builder builder(options);
    try {
        // The `true` refuses anything but white space after the value, the `false` refuses
        // comments.
        if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true, false)) {
            if (builder.error.empty()) builder.error = "invalid JSON";
            return fail(builder.error);
        }
    } catch (const std::exception& e) {
        // Exceptions thrown while the tree is built, such as a failed allocation, become an
        // ordinary error here.
        return fail(parse_error_message(e.what()));
    }
    // A member is not moved implicitly on return; without the move the whole tree would be copied.
    return std::move(builder.root);
}

// Strings that are not valid UTF-8 are written with replacement characters, where the default
// handler would throw. Other non-ASCII text is written unescaped.
std::string pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An indent of -1 puts everything on one line.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Scalars are shown with their value, containers only by kind, so a message does not grow with the
// document.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
        return fmt::format("string {}", text::debug_str(value.get_ref<const std::string&>()));
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::object:
        return "map";
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        return "unit";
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

// Integers are accepted too: 3 reads as 3.0, and those beyond 2^53 may be rounded.
Result<double> as_number(const Json& value) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<double>();
}

// With a max of 255, 300 and -1 are an "invalid value", while 1.0 is an "invalid type": floats are
// not converted, even whole ones.
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return n;
    }
    // Values built in code are signed even when not negative ("-0" parses that way too).
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into the largest 64-bit number and
        // pass when `max` is that number.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return static_cast<std::uint64_t>(n);
    }
    return fail(invalid_type(value, expected));
}

Result<std::int64_t> as_integer(const Json& value, std::int64_t min, std::int64_t max,
                                std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // A negative `max` would become a huge number in the cast and let too much through, so it
        // is tested first. What passes fits a signed 64-bit integer.
        if (max < 0 || n > static_cast<std::uint64_t>(max))
            return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < min || n > max)
            return fail(fmt::format("invalid value: {}, expected {}", describe(value), expected));
        return n;
    }
    return fail(invalid_type(value, expected));
}

// One element that is not a string fails the whole list; the message describes that element but
// not its position.
Result<std::vector<std::string>> as_string_list(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return fail(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Null stands for three cases: not an object, no such member, or a member that is null. A caller
// that must tell the first apart checks for it beforehand, as get_optional_string does.
const Json* optional_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Unlike optional_field, a null member counts as present, so the conversion that follows reports
// it as a wrong type.
Result<const Json*> field(const Json& object, std::string_view key) {
    if (!object.is_object()) return fail(invalid_type(object, "a map"));
    const auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::string> get_string(const Json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    // The first star unwraps the Result, the second follows the pointer into the document.
    return as_string(**value);
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
    // Without this check a value that is not an object would read as an absent field.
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
    // `max` serves as limit and as name: 300 against 255 gives "invalid value: integer `300`,
    // expected u8".
    return as_unsigned(**value, max, expected_unsigned(max));
}

Result<std::int64_t> get_integer(const Json& object, std::string_view key, std::int64_t min,
                                 std::int64_t max) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_integer(**value, min, max, expected_integer(min, max));
}

Result<std::vector<std::string>> get_string_list(const Json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(value.error());
    return as_string_list(**value);
}

// Accepts a record as an object or as an array of its values in field order. With fields a, b, c
// and 2 required, [1,2] becomes {"a":1,"b":2}; c stays absent, so fields that may be left out must
// come last. An object is copied as it is, without checking its members.
Result<Json> record_object(const Json& value, std::string_view record,
                           std::span<const std::string_view> fields, std::size_t required) {
    if (value.is_object()) return value;
    if (!value.is_array()) return fail(invalid_type(value, fmt::format("struct {}", record)));
    if (value.size() < required)
        return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(),
                                record, fields.size(), fields.size() == 1 ? "" : "s"));
    // Also keeps `fields[i]` below in range.
    if (value.size() > fields.size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i)
        object[std::string(fields[i])] = value[i];
    return object;
}

// Takes no array form, unlike record_object, and answers a pointer to the caller's own value
// instead of a copy.
Result<const Json*> require_object(const Json& value, std::string_view record) {
    if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", record)));
    return &value;
}

} // namespace kestrova::json
