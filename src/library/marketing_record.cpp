/*
 * Converts marketing records between their C++ structs and JSON. Writing cannot fail; reading
 * checks field by field and returns the first error, so the caller gets either a complete record
 * or none. A content record contains its revisions, which go through the revision's own converters
 * in both directions. The field tables describe the accepted layout to `json::record_object`, and
 * the readers then fetch each value by name.
 */
#include "library/marketing_record.hpp"

#include <array>
#include <string_view>

namespace kestrova {
namespace {

// Writes an empty optional as null, so the key stays in the output. It serves the fields that are
// always written, in contrast to those that are left out when empty.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Keeps apart a field without a value, which is a success with an empty optional, and one of the
// wrong type or range, which is an error.
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key) {
    const Json* value = json::optional_field(object, key);
    if (!value) return std::optional<std::uint64_t>{};
    auto n = json::as_unsigned(*value, UINT64_MAX, "u64");
    if (!n) return fail(n.error());
    return std::optional<std::uint64_t>{*n};
}

constexpr std::array<std::string_view, 5> kRevisionFields = {"editedAt", "previousDe", "previousEn", "newDe",
                                                             "newEn"};
// The order matters: the last four names are the ones that may be missing at the end of the
// positional form, so a new required field belongs before "editedAt".
constexpr std::array<std::string_view, 13> kContentFields = {
    "template", "usage",       "tone",     "terminology", "context",    "de",       "en",
    "status",   "generatedAt", "editedAt", "originalDe",  "originalEn", "revisions"};
constexpr std::array<std::string_view, 7> kOptionsFields = {"template", "usage",  "tone",   "terminology",
                                                            "context",  "german", "english"};

} // namespace

Json to_json(const MarketingRevision& r) {
    return Json{{"editedAt", r.editedAt},
                {"previousDe", optional_text(r.previousDe)},
                {"previousEn", optional_text(r.previousEn)},
                {"newDe", optional_text(r.newDe)},
                {"newEn", optional_text(r.newEn)}};
}

// `de` and `en` appear as null when empty, while the edit fields and the revisions are left out.
// The reader accepts both forms.
Json to_json(const MarketingContent& c) {
    Json out{{"template", c.template_},      {"usage", c.usage},     {"tone", c.tone},
             {"terminology", c.terminology}, {"context", c.context}, {"de", optional_text(c.de)},
             {"en", optional_text(c.en)},    {"status", c.status},   {"generatedAt", c.generatedAt}};
    if (c.editedAt) out["editedAt"] = *c.editedAt;
    if (c.originalDe) out["originalDe"] = *c.originalDe;
    if (c.originalEn) out["originalEn"] = *c.originalEn;
    // An empty list is not written; the reader leaves `revisions` empty when the key is absent, so
    // nothing is lost.
    if (!c.revisions.empty()) {
        Json list = Json::array();
        for (const auto& r : c.revisions)
            list.push_back(to_json(r));
        out["revisions"] = std::move(list);
    }
    return out;
}

Json to_json(const MarketingAnalysisOptions& o) {
    return Json{{"template", o.template_},      {"usage", o.usage},     {"tone", o.tone},
                {"terminology", o.terminology}, {"context", o.context}, {"german", o.german},
                {"english", o.english}};
}

// All five fields are required in the positional form, since the minimum passed equals the size of
// the table.
Result<MarketingRevision> marketing_revision_from_json(const Json& value) {
    auto object = json::record_object(value, "MarketingRevision", kRevisionFields, kRevisionFields.size());
    if (!object) return fail(object.error());
    MarketingRevision r;
    auto edited = json::get_unsigned(*object, "editedAt", UINT64_MAX);
    if (!edited) return fail(edited.error());
    r.editedAt = *edited;
    // Pairs each key with the member it fills. The pairs must share one type to form the list, so
    // only members of the same type can be added to such a loop.
    for (auto [key, slot] : {std::pair{"previousDe", &r.previousDe}, std::pair{"previousEn", &r.previousEn},
                             std::pair{"newDe", &r.newDe}, std::pair{"newEn", &r.newEn}}) {
        auto text = json::get_optional_string(*object, key);
        if (!text) return fail(text.error());
        *slot = std::move(*text);
    }
    return r;
}

// Fills a local record and returns it only at the end, so an error halfway leaves no partly filled
// record behind. With 13 field names, the positional form needs at least 9 values, up to and
// including "generatedAt".
Result<MarketingContent> marketing_content_from_json(const Json& value) {
    // The positional form may leave off the last four fields.
    auto object = json::record_object(value, "MarketingContent", kContentFields, kContentFields.size() - 4);
    if (!object) return fail(object.error());
    const Json& o = *object;
    MarketingContent c;
    // Required fields are checked in declaration order, so the first missing one is named.
    for (auto [key, slot] :
         {std::pair{"template", &c.template_}, std::pair{"usage", &c.usage}, std::pair{"tone", &c.tone},
          std::pair{"terminology", &c.terminology}, std::pair{"context", &c.context}}) {
        auto text = json::get_string(o, key);
        if (!text) return fail(text.error());
        *slot = std::move(*text);
    }
    // From here on the fields are read one by one, because optional texts, plain texts and numbers
    // alternate and a loop over pairs would break the order of the checks.
    auto de = json::get_optional_string(o, "de");
    if (!de) return fail(de.error());
    c.de = std::move(*de);
    auto en = json::get_optional_string(o, "en");
    if (!en) return fail(en.error());
    c.en = std::move(*en);
    auto status = json::get_string(o, "status");
    if (!status) return fail(status.error());
    c.status = std::move(*status);
    auto generated = json::get_unsigned(o, "generatedAt", UINT64_MAX);
    if (!generated) return fail(generated.error());
    c.generatedAt = *generated;
    auto edited = optional_u64(o, "editedAt");
    if (!edited) return fail(edited.error());
    c.editedAt = *edited;
    auto original_de = json::get_optional_string(o, "originalDe");
    if (!original_de) return fail(original_de.error());
    c.originalDe = std::move(*original_de);
    auto original_en = json::get_optional_string(o, "originalEn");
    if (!original_en) return fail(original_en.error());
    c.originalEn = std::move(*original_en);
    // An absent key means no revisions, but a null or any other value that is not an array is
    // refused.
    if (auto it = o.find("revisions"); it != o.end()) {
        if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
        for (const auto& item : *it) {
            // One bad revision fails the whole record; it is not skipped. The order of the list is
            // kept.
            auto r = marketing_revision_from_json(item);
            if (!r) return fail(r.error());
            c.revisions.push_back(std::move(*r));
        }
    }
    return c;
}

// Has no optional fields: all seven must be there, including both switches, for which no default
// is assumed.
Result<MarketingAnalysisOptions> marketing_analysis_options_from_json(const Json& value) {
    auto object =
        json::record_object(value, "MarketingAnalysisOptions", kOptionsFields, kOptionsFields.size());
    if (!object) return fail(object.error());
    MarketingAnalysisOptions m;
    for (auto [key, slot] :
         {std::pair{"template", &m.template_}, std::pair{"usage", &m.usage}, std::pair{"tone", &m.tone},
          std::pair{"terminology", &m.terminology}, std::pair{"context", &m.context}}) {
        auto text = json::get_string(*object, key);
        if (!text) return fail(text.error());
        *slot = std::move(*text);
    }
    // Read outside the loop because the slots there are strings. Both values are checked before
    // either is stored.
    auto german = json::get_bool(*object, "german");
    if (!german) return fail(german.error());
    auto english = json::get_bool(*object, "english");
    if (!english) return fail(english.error());
    m.german = *german;
    m.english = *english;
    return m;
}

} // namespace kestrova
