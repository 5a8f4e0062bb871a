/*
 * Reads trip-summary records from JSON, writes the input back out as the model's message, checks
 * whether a start is allowed and reads the model's answer. Reading and checking are separate
 * steps: input_from_json settles only shape and types, while valid_start applies the limits on
 * counts, days, places and samples. On the way back parse_copy does both, since it strips a code
 * fence, parses strictly and then tests the trimmed texts. The functions share only constant field
 * tables, whose order and length also set which keys are required.
 */
#include "texts/trip_formats.hpp"

#include "core/text.hpp"
#include "maps/map_names.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <span>

namespace kestrova::trip_summary {
namespace {

constexpr std::array<std::string_view, 5> kInputFields = {"language", "total", "available", "samples",
                                                          "context"};
constexpr std::array<std::string_view, 2> kSampleFields = {"description", "tags"};
constexpr std::array<std::string_view, 4> kContextFields = {"startDay", "endDay", "undated", "placeNames"};
constexpr std::array<std::string_view, 2> kCopyFields = {"title", "summary"};

// Two names read as "`title` or `summary`"; longer lists read as "one of `language`, `total`" and
// so on.
std::string expected_fields(std::span<const std::string_view> fields) {
    if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0], fields[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += fmt::format("{}`{}`", i ? ", " : "", fields[i]);
    return out;
}

// The object form of a record whose undeclared keys are refused.
Result<Json> strict_record(const Json& value, std::string_view name, std::span<const std::string_view> fields,
                           std::size_t required) {
    // Errors from record_object come before the check for unknown keys. After that, the first
    // undeclared key ends the reading, and the message lists the accepted names.
    auto object = json::record_object(value, name, fields, required);
    if (!object) return fail(object.error());
    for (const auto& [key, _] : object->items()) {
        bool known = false;
        for (auto field : fields)
            known = known || field == key;
        if (!known) return fail(fmt::format("unknown field `{}`, expected {}", key, expected_fields(fields)));
    }
    return object;
}

Result<Sample> sample_from_json(const Json& value) {
    auto o = strict_record(value, "Sample", kSampleFields, kSampleFields.size());
    if (!o) return fail(o.error());
    auto description = json::get_string(*o, "description");
    if (!description) return fail(description.error());
    auto tags = json::get_string_list(*o, "tags");
    if (!tags) return fail(tags.error());
    return Sample{std::move(*description), std::move(*tags)};
}

Result<std::optional<std::string>> optional_day(const Json& o, std::string_view key) {
    return json::get_optional_string(o, key);
}

Result<Context> context_from_json(const Json& value) {
    auto o = strict_record(value, "Context", kContextFields, kContextFields.size());
    if (!o) return fail(o.error());
    Context c;
    auto start = optional_day(*o, "startDay");
    if (!start) return fail(start.error());
    auto end = optional_day(*o, "endDay");
    if (!end) return fail(end.error());
    auto undated = json::get_unsigned(*o, "undated", UINT64_MAX);
    if (!undated) return fail(undated.error());
    auto places = json::get_string_list(*o, "placeNames");
    if (!places) return fail(places.error());
    return Context{std::move(*start), std::move(*end), *undated, std::move(*places)};
}

bool blank(std::string_view s) {
    return text::trim(s).empty();
}

// The days come as a pair or not at all. Without them every item must be undated, so a total of 5
// needs 5 undated. With them at least one item must be dated: 4 undated of 5 passes, 5 of 5 does
// not.
bool valid_context(const Context& c, std::uint64_t total) {
    if (c.undated > total) return false;
    if (!c.startDay) {
        if (c.endDay || c.undated != total) return false;
    } else {
        // Both keys must pass valid_day_key before the plain text comparison orders them. Start
        // and end may be the same day.
        if (!c.endDay || !map_names::valid_day_key(*c.startDay) || !map_names::valid_day_key(*c.endDay) ||
            *c.startDay > *c.endDay || c.undated >= total)
            return false;
    }
    if (c.placeNames.size() > 8) return false;
    // Place names are counted in Unicode scalars, but sample texts in UTF-16 units, so a character
    // beyond U+FFFF counts once here and twice there.
    for (const auto& place : c.placeNames)
        if (blank(place) || text::count_scalars(place) > 120) return false;
    return true;
}

bool valid_sample(const Sample& s) {
    if (text::count_utf16_units(s.description) > 500 || s.tags.size() > 6) return false;
    for (const auto& tag : s.tags)
        if (blank(tag) || text::count_utf16_units(tag) > 60) return false;
    // A description or a tag is enough, so a sample with a blank description still passes when it
    // has tags.
    return !blank(s.description) || !s.tags.empty();
}

// An empty string passes too, so callers settle the length first. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12 that start at 0, 9, 14,
    // 19 and 24. The length check above makes these fixed positions valid.
    for (std::size_t at : {8u, 13u, 18u, 23u})
        if (s[at] != '-') return false;
    return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) &&
           is_hex(s.substr(19, 4)) && is_hex(s.substr(24, 12));
}

// Tab and line feed are allowed, while carriage return, DEL and U+0080 to U+009F are not. The text
// is decoded first because bytes 0x80 to 0x9F also occur inside ordinary UTF-8 characters.
bool control_character(std::string_view s) {
    for (char32_t c : text::decode_utf8(s))
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return true;
    return false;
}

Result<Copy> invalid_output() {
    return fail("invalid_output");
}

} // namespace

Result<Input> input_from_json(const Json& value) {
    // The required count stops one short, which leaves out context as the last name in
    // kInputFields. An optional field must therefore stay at the end of that table.
    auto o = strict_record(value, "Input", kInputFields, kInputFields.size() - 1);
    if (!o) return fail(o.error());
    Input in;
    auto language = json::get_string(*o, "language");
    if (!language) return fail(language.error());
    in.language = std::move(*language);
    auto total = json::get_unsigned(*o, "total", UINT64_MAX);
    if (!total) return fail(total.error());
    in.total = *total;
    auto available = json::get_unsigned(*o, "available", UINT64_MAX);
    if (!available) return fail(available.error());
    in.available = *available;
    auto samples = json::field(*o, "samples");
    if (!samples) return fail(samples.error());
    if (!(*samples)->is_array()) return fail(json::invalid_type(**samples, "a sequence"));
    for (const auto& item : **samples) {
        auto sample = sample_from_json(item);
        if (!sample) return fail(sample.error());
        in.samples.push_back(std::move(*sample));
    }
    if (const Json* context = json::optional_field(*o, "context")) {
        auto c = context_from_json(*context);
        if (!c) return fail(c.error());
        in.context = std::move(*c);
    }
    return in;
}

Result<Copy> copy_from_json(const Json& value) {
    auto o = strict_record(value, "Copy", kCopyFields, kCopyFields.size());
    if (!o) return fail(o.error());
    auto title = json::get_string(*o, "title");
    if (!title) return fail(title.error());
    auto summary = json::get_string(*o, "summary");
    if (!summary) return fail(summary.error());
    return Copy{std::move(*title), std::move(*summary)};
}

std::string input_text(const Input& in) {
    Json out{{"language", in.language}, {"total", in.total}, {"available", in.available}};
    Json samples = Json::array();
    for (const auto& s : in.samples)
        samples.push_back(Json{{"description", s.description}, {"tags", s.tags}});
    out["samples"] = std::move(samples);
    if (in.context) {
        const Context& c = *in.context;
        // A missing day is written as null rather than dropped, so the object keeps the four keys
        // that context_from_json counts as required.
        out["context"] = Json{{"startDay", c.startDay ? Json(*c.startDay) : Json(nullptr)},
                              {"endDay", c.endDay ? Json(*c.endDay) : Json(nullptr)},
                              {"undated", c.undated},
                              {"placeNames", c.placeNames}};
    }
    return json::compact(out);
}

// The length tells the first two forms apart: 32 for bare digits, and 38 for 36 characters plus
// two braces. Hex digits may be in either case, but the "urn:uuid:" prefix must be lower case.
bool valid_run_id(std::string_view id) {
    if (id.size() == 32) return is_hex(id);
    if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated_uuid(id.substr(1, 36));
    if (id.starts_with("urn:uuid:")) return hyphenated_uuid(id.substr(9));
    return hyphenated_uuid(id);
}

bool valid_start(const Input& in, std::string_view model, std::string_view run_id) {
    if (in.language != "de" && in.language != "en" && in.language != "ja") return false;
    if (in.samples.empty() || in.samples.size() > 24) return false;
    // The counts must nest: 24 samples of 30 available from a total of 100 pass, while 10 samples
    // with 8 available do not. As samples is not empty here, available and total are at least 1.
    if (in.samples.size() > in.available || in.available > in.total || in.total > 1'000'000) return false;
    if (in.context && !valid_context(*in.context, in.total)) return false;
    for (const auto& s : in.samples)
        if (!valid_sample(s)) return false;
    // This limit is in bytes, so a name with umlauts reaches it with fewer characters.
    if (blank(model) || model.size() > 200) return false;
    return valid_run_id(run_id);
}

Result<Copy> parse_copy(std::string_view answer) {
    // The byte limit comes first, so an oversized answer is refused before it is trimmed or
    // parsed.
    if (answer.size() > 12'000) return invalid_output();
    std::string_view t = text::trim(answer);
    constexpr std::string_view kFence = "```";
    bool fenced = false;
    // The longer prefix must be tested first, because it also starts with the bare fence.
    // Otherwise the word "json" would stay in front of the object and parsing would fail.
    if (t.size() >= 7 && t.starts_with("```json")) {
        t.remove_prefix(7);
        fenced = true;
    } else if (t.starts_with(kFence)) {
        t.remove_prefix(3);
        fenced = true;
    }
    if (fenced) {
        t = text::trim(t);
        // An opened fence must also be closed. An answer of only "```" is empty by now and is
        // refused here.
        if (t.size() < 3 || !t.ends_with(kFence)) return invalid_output();
        t.remove_suffix(3);
        t = text::trim(t);
    }
    auto value = json::parse(t);
    if (!value) return invalid_output();
    auto copy = copy_from_json(*value);
    if (!copy) return invalid_output();
    // Trimming before the limits means that outer white space does not count towards them and a
    // title of only spaces is refused as empty.
    Copy out{std::string(text::trim(copy->title)), std::string(text::trim(copy->summary))};
    if (out.title.empty() || out.summary.empty() || text::count_utf16_units(out.title) > 120 ||
        text::count_utf16_units(out.summary) > 1200)
        return invalid_output();
    if (control_character(out.title) || control_character(out.summary)) return invalid_output();
    return out;
}

} // namespace kestrova::trip_summary
