/*
 * Follows JSON through the program in both directions: records declared by macro become Json
 * values, the writer turns those into compact or indented text, and the reader parses text
 * strictly and reports errors as values. The field getters then take typed values out of a parsed
 * document, with messages that name the found and the expected type. Key order runs through all of
 * this: members stay in the order in which they were inserted or read. Many checks compare whole
 * strings, so a change in wording or spacing shows up here.
 */
#include "core/json.hpp"
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::json {
namespace {

// The members are deliberately not in alphabetical order, so output with sorted keys would fail
// the tests.
struct DeclaredRecord {
    std::uint64_t zeta = 0;
    std::string alpha;
    std::vector<std::string> list;
    bool flag = false;
};
// Makes the type usable with to_json, and also as a member of another declared record, as
// OuterRecord shows.
KESTROVA_JSON_RECORD(DeclaredRecord, zeta, alpha, list, flag)

struct OuterRecord {
    std::optional<std::string> name;
    std::vector<DeclaredRecord> inner;
    std::optional<DeclaredRecord> first;
    std::optional<std::uint64_t> count;
};
KESTROVA_JSON_RECORD(OuterRecord, name, inner, first, count)

TEST(JsonRecord, DeclaredShapeKeepsTheListedOrderAndEveryMember) {
    // Members at their default values are written too; none is left out for being empty, zero or
    // false.
    EXPECT_EQ(compact(to_json(DeclaredRecord{})), R"({"zeta":0,"alpha":"","list":[],"flag":false})");
    EXPECT_EQ(compact(to_json(DeclaredRecord{.zeta = 7, .alpha = "ä", .list = {"x", "y"}, .flag = true})),
              R"({"zeta":7,"alpha":"ä","list":["x","y"],"flag":true})");
}

// Absent optionals stay as null keys (never dropped, never a default value); declared records nest.
TEST(JsonRecord, OptionalsAreNullAndDeclaredRecordsNest) {
    EXPECT_EQ(compact(to_json(OuterRecord{})), R"({"name":null,"inner":[],"first":null,"count":null})");
    // An empty string and a count of 0 are present values and must come out as "" and 0, not as
    // the null of an absent optional.
    const OuterRecord full{.name = "",
                           .inner = {DeclaredRecord{.zeta = 1, .alpha = "a", .list = {}, .flag = true}},
                           .first = DeclaredRecord{},
                           .count = 0};
    EXPECT_EQ(compact(to_json(full)), R"({"name":"","inner":[{"zeta":1,"alpha":"a","list":[],"flag":true}],)"
                                      R"("first":{"zeta":0,"alpha":"","list":[],"flag":false},"count":0})");
}

TEST(JsonWriter, PrettyIsTwoSpaceInRecordOrderWithoutTrailingNewline) {
    Json record = Json::object();
    record["version"] = 1;
    record["activeProfileId"] = "default";
    record["profiles"] = Json::array({Json{{"id", "default"}, {"name", "Standard"}}});
    record["empty"] = Json::object();
    record["none"] = Json::array();
    record["text"] = "Ä \"q\" \\ \n\t\x01/";
    record["ratio"] = 0.5;
    // A whole floating point number keeps its ".0", so the text still shows that it is not an
    // integer.
    record["whole"] = 2.0;
    record["nothing"] = nullptr;
    record["aaa"] = false; // inserted last, stays last
    EXPECT_EQ(pretty(record), "{\n"
                              "  \"version\": 1,\n"
                              "  \"activeProfileId\": \"default\",\n"
                              "  \"profiles\": [\n"
                              "    {\n"
                              "      \"id\": \"default\",\n"
                              "      \"name\": \"Standard\"\n"
                              "    }\n"
                              "  ],\n"
                              "  \"empty\": {},\n"
                              "  \"none\": [],\n"
                              "  \"text\": \"Ä \\\"q\\\" \\\\ \\n\\t\\u0001/\",\n"
                              "  \"ratio\": 0.5,\n"
                              "  \"whole\": 2.0,\n"
                              "  \"nothing\": null,\n"
                              "  \"aaa\": false\n"
                              "}");
    EXPECT_EQ(compact(record["profiles"]), R"([{"id":"default","name":"Standard"}])");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because "b" would otherwise be read as another digit of the hex escape.
    // The invalid byte comes out as U+FFFD, the bytes EF BF BD.
    Json value = std::string("a\xFF"
                             "b");
    EXPECT_EQ(compact(value), "\"a\xEF\xBF\xBD"
                              "b\"");
}

TEST(JsonWriter, EscapeIntoWritesWhatTheDocumentWriterWrites) {
    // Escapes at the start, the end, side by side and between plain runs; every control byte.
    std::vector<std::string> cases = {"",           "plain name.jpg",  "\"quoted\"",    "a\\b\\",
                                      "\n\r\t\b\f", "ümlaut 日本.jpg", "\x7f del kept", "x\"\\\n\x01y"};
    std::string controls;
    // Puts every byte from 0x01 to 0x1F before a plain letter, so that each escape is followed by
    // an unescaped run. NUL has its own case below.
    for (char c = 1; c < 0x20; ++c)
        controls += {c, 'a'};
    cases.push_back(controls);
    // Length 11 includes the literal's terminator, so a NUL occurs both in the middle and at the
    // very end.
    cases.push_back(std::string("nul\0inside", 11));
    for (const std::string& s : cases) {
        // The prefix shows that escape_into appends to the buffer and does not clear it. It also
        // writes the surrounding quotes itself.
        std::string out = "prefix:";
        escape_into(out, s);
        EXPECT_EQ(out, "prefix:" + compact(Json(s))) << s;
    }
    // Bytes that are not UTF-8 pass through unchanged.
    std::string raw;
    // Here the two writers differ: compact would replace the byte 0xFF, so they agree only on
    // valid UTF-8. The quote after the bad byte must still be escaped.
    escape_into(raw, "a\xFF\"");
    EXPECT_EQ(raw, "\"a\xFF\\\"\"");
}

TEST(JsonReader, ParsesStrictlyAndKeepsKeyOrder) {
    auto v = parse(R"( {"b": 1, "a": [true, null, 1.5, -3, "x"]} )");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(compact(*v), R"({"b":1,"a":[true,null,1.5,-3,"x"]})");
}

TEST(JsonReader, RefusesMalformedInput) {
    struct Case {
        std::string text;
        std::string contains;
    };
    // Covers empty input, a second document after the first, a trailing comma, an unclosed array,
    // a comment and a lone surrogate. The row with a line break in it shows that the position
    // counts lines.
    const std::vector<Case> cases = {
        {"", "line 1 column 1"},      {"{} {}", "line 1 column"},          {"{\"a\": 1,}", "line 1 column"},
        {"[1, 2", "line 1 column"},   {"{\"a\":\n tru}", "line 2 column"}, {"// x\n1", "line 1 column"},
        {"\"\\ud800\"", "surrogate"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_NE(v.error().find(c.contains), std::string::npos) << c.text << " -> " << v.error();
        // The JSON library's own exception tag must not leak into the message.
        EXPECT_EQ(v.error().find("json.exception"), std::string::npos) << v.error();
    }
}

TEST(JsonReader, DuplicateKeysNameTheKeyAtAnyDepthUnlessAllowed) {
    // In the second text the repeated key sits in an object inside an array, with another key
    // between the two uses.
    for (const std::string text : {R"({"de": "a", "de": "b"})", R"({"x": [{"de": 1, "en": 2, "de": 3}]})"}) {
        auto v = parse(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error(), "duplicate field `de`");
    }
    // The same key in sibling objects is no duplicate.
    EXPECT_TRUE(parse(R"([{"de": 1}, {"de": 2}, {"a": {"de": 3}, "de": 4}])"));
    // With the check switched off, the last value wins and the key appears once.
    auto lenient = parse(R"({"de": "a", "de": "b"})", {.refuse_duplicate_keys = false});
    ASSERT_TRUE(lenient);
    EXPECT_EQ(compact(*lenient), R"({"de":"b"})");

    // Big objects (record files hold one key per image) take another lookup path; it must agree.
    std::string big = "{";
    // Writes k0 to k39 and ends in a comma with the object still open, so each case below can
    // append one last member and the closing brace.
    for (int i = 0; i < 40; ++i)
        big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    auto repeated = parse(big + "\"k3\": {\"nested\": 1}}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), "duplicate field `k3`");
    // The repeated member has an object as its value, so replacing the earlier number must also
    // work for nested content.
    auto last_wins = parse(big + "\"k3\": {\"nested\": 1}}", {.refuse_duplicate_keys = false});
    ASSERT_TRUE(last_wins);
    // The size stays at 40 because the repeat replaces k3 and adds no second entry.
    EXPECT_EQ(last_wins->size(), 40u);
    EXPECT_EQ(compact((*last_wins)["k3"]), R"({"nested":1})");
    EXPECT_EQ(last_wins->begin().key(), "k0");
    // A new key at the same place must be accepted, or the duplicate check for big objects would
    // be too strict.
    auto fine = parse(big + "\"k40\": 40}");
    ASSERT_TRUE(fine);
    EXPECT_EQ(std::prev(fine->end()).key(), "k40");
    EXPECT_EQ((*fine)["k39"], 39);
}

TEST(JsonReader, InvalidUtf8InStringsIsReplaced) {
    // 0xC3 starts a two-byte sequence, but the closing quote follows it. It is therefore invalid
    // on its own, and both bytes get their own U+FFFD.
    auto v = parse("{\"name\": \"Bild\xFF\xC3\"}");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["name"], "Bild\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonReader, NestingDepthIsBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit is inclusive: exactly kMaxDepth levels parse, and one more is refused.
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded");
    // 100000 open brackets must end in an ordinary error and not exhaust the stack.
    EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonFields, MissingWrongTypeAndOutOfRange) {
    // The value of "big" is 2^64 - 1, the largest unsigned 64-bit number, which no signed 64-bit
    // integer can hold.
    const auto doc = *parse(R"({"usage": "web", "rating": 300, "neg": -1, "frac": 1.5, "ok": 5, "flag": "yes",
                                "nothing": null, "big": 18446744073709551615, "list": [1], "map": {}})");
    struct Case {
        Result<std::uint64_t> got;
        std::string message;
    };
    // The upper bound passed in selects the type name in the message: 255 gives u8 and 0xFFFFFFFF
    // gives u32. An integer outside the range is an invalid value, while 1.5, text, null and
    // containers are an invalid type.
    const std::vector<Case> cases = {
        {get_unsigned(doc, "missing", 255), "missing field `missing`"},
        {get_unsigned(doc, "rating", 255), "invalid value: integer `300`, expected u8"},
        {get_unsigned(doc, "neg", 255), "invalid value: integer `-1`, expected u8"},
        {get_unsigned(doc, "frac", 255), "invalid type: floating point `1.5`, expected u8"},
        {get_unsigned(doc, "usage", 0xFFFFFFFFu), "invalid type: string \"web\", expected u32"},
        {get_unsigned(doc, "nothing", 255), "invalid type: null, expected u8"},
        {get_unsigned(doc, "list", 255), "invalid type: sequence, expected u8"},
        {get_unsigned(doc, "map", 255), "invalid type: map, expected u8"},
        {get_unsigned(doc, "flag", 255), "invalid type: string \"yes\", expected u8"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.message;
        EXPECT_EQ(c.got.error(), c.message);
    }
    EXPECT_EQ(*get_unsigned(doc, "ok", 255), 5u);
    // Values built in code are signed integers; "-0" parses as one.
    const Json built = {{"rating", 4}, {"neg", -2}, {"zero", *parse("-0")}};
    EXPECT_EQ(*get_unsigned(built, "rating", 255), 4u);
    EXPECT_EQ(*get_unsigned(built, "zero", 255), 0u);
    EXPECT_EQ(get_unsigned(built, "neg", 255).error(), "invalid value: integer `-2`, expected u8");
    // The bound is inclusive, so 256 is the first value refused for u8.
    EXPECT_EQ(get_unsigned(Json{{"r", 256}}, "r", 255).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(get_string(Json{{"s", 1.0}}, "s").error(),
              "invalid type: floating point `1.0`, expected a string");
    EXPECT_EQ(get_bool(Json{{"s", "it's"}}, "s").error(),
              "invalid type: string \"it's\", expected a boolean");
    // The full unsigned range must pass unchanged, without a detour through a signed or floating
    // point number.
    EXPECT_EQ(*get_unsigned(doc, "big", std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // Converted to a signed type, this number would wrap to -1 and seem to be in range. It has to
    // be refused, and the message shows it unwrapped.
    EXPECT_EQ(get_integer(doc, "big", INT64_MIN, INT64_MAX).error(),
              "invalid value: integer `18446744073709551615`, expected i64");
    // Signed ranges are named in the same way: -128 to 127 is i8, and the 64-bit limits above are
    // i64.
    EXPECT_EQ(*get_integer(doc, "neg", -128, 127), -1);
    EXPECT_EQ(get_integer(doc, "rating", -128, 127).error(), "invalid value: integer `300`, expected i8");

    EXPECT_EQ(get_string(doc, "usage").value(), "web");
    EXPECT_EQ(get_string(doc, "ok").error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(get_bool(doc, "flag").error(), "invalid type: string \"yes\", expected a boolean");
    // An integer is accepted where a number is wanted and comes back as a double; text is not
    // converted.
    EXPECT_EQ(get_number(doc, "ok").value(), 5.0);
    EXPECT_EQ(get_number(doc, "usage").error(), "invalid type: string \"web\", expected f64");
    // Null and absent both mean no value, but a present value of the wrong type is still an error
    // and is not treated as absent.
    EXPECT_EQ(get_optional_string(doc, "nothing").value(), std::nullopt);
    EXPECT_EQ(get_optional_string(doc, "absent").value(), std::nullopt);
    EXPECT_EQ(get_optional_string(doc, "ok").error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(optional_field(doc, "nothing"), nullptr);
    EXPECT_NE(optional_field(doc, "ok"), nullptr);
    // If the document itself is not an object, the message is about that and not about a missing
    // field.
    EXPECT_EQ(get_string(Json::array(), "usage").error(), "invalid type: sequence, expected a map");

    const auto tags = *parse(R"({"ok": ["a", "b"], "mixed": ["a", 1], "none": null})");
    EXPECT_EQ(get_string_list(tags, "ok").value(), (std::vector<std::string>{"a", "b"}));
    // One wrong element fails the whole list, and the message describes that element.
    EXPECT_EQ(get_string_list(tags, "mixed").error(), "invalid type: integer `1`, expected a string");
    // Neither null nor a missing key counts as an empty list, and the two get different messages.
    EXPECT_EQ(get_string_list(tags, "none").error(), "invalid type: null, expected a sequence");
    EXPECT_EQ(get_string_list(tags, "tags").error(), "missing field `tags`");
}

TEST(JsonFields, RecordsAcceptThePositionalFormWithinItsLength) {
    // The order matters: an element of the array form gets the name at the same index.
    static constexpr std::array<std::string_view, 3> kFields = {"tags", "description", "text"};
    // Two elements fill "tags" and "description". The third name is left out of the object instead
    // of being set to null.
    auto from_array = record_object(*parse(R"([["a"], "d"])"), "CacheEntry", kFields, 1);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(compact(*from_array), R"({"tags":["a"],"description":"d"})");
    // An object passes through with its own keys, and the absent "tags" and "description" are not
    // reported at this stage.
    auto object = record_object(*parse(R"({"text": "t"})"), "CacheEntry", kFields, 1);
    EXPECT_EQ(compact(*object), R"({"text":"t"})");

    // Both ends of the length are checked: an empty array is too short, and four elements are more
    // than the three names.
    EXPECT_EQ(record_object(Json::array(), "CacheEntry", kFields, 1).error(),
              "invalid length 0, expected struct CacheEntry with 3 elements");
    EXPECT_EQ(record_object(*parse("[1,2,3,4]"), "CacheEntry", kFields, 1).error(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(record_object(Json("x"), "CacheEntry", kFields, 1).error(),
              "invalid type: string \"x\", expected struct CacheEntry");
    EXPECT_EQ(require_object(Json(3), "MetadataEntry").error(),
              "invalid type: integer `3`, expected struct MetadataEntry");
}

} // namespace
} // namespace kestrova::json
