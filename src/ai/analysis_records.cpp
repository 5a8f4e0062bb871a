/*
 * Converts analysis options, results and drafts between their structs and JSON, and turns results
 * into drafts and back. The readers take the fields one after another and return the first error,
 * so a caller gets either a complete value or none. The writers leave out unset optional values. A
 * draft also carries flags saying which fields a commit may apply: draft_from_result sets them
 * from the request and the outcome, and draft_fields reads them back or derives them when they are
 * missing.
 */
#include "ai/analysis_records.hpp"

#include <chrono>

namespace kestrova {
namespace {

// Success with an empty optional means there is no marketing; content that is there but malformed
// is an error and is not treated as missing.
Result<std::optional<MarketingContent>> optional_marketing(const Json& object) {
    const Json* value = json::optional_field(object, "marketing");
    if (!value) return std::optional<MarketingContent>{};
    auto content = marketing_content_from_json(*value);
    if (!content) return fail(content.error());
    return std::optional<MarketingContent>{std::move(*content)};
}

// An optional text read under its key or, when that is absent, its other spelling.
Result<std::optional<std::string>> text_either(const Json& object, std::string_view key,
                                               std::string_view alias) {
    // The first spelling wins whenever its key exists, even if the value is null; the alias is not
    // consulted then.
    if (object.contains(key)) return json::get_optional_string(object, key);
    return json::get_optional_string(object, alias);
}

// An unset text leaves the key out instead of writing null. Code that tests for the key, as
// merge_analysis_cache does, relies on that difference.
void put_optional(Json& out, std::string_view key, const std::optional<std::string>& text) {
    if (text) out[std::string(key)] = *text;
}

} // namespace

Json to_json(const AnalysisOptions& o) {
    Json out{{"tags", o.tags}, {"description", o.description}, {"ocr", o.ocr}};
    if (o.marketing) out["marketing"] = to_json(*o.marketing);
    return out;
}

// Writes the error as "description_error", while a draft writes "descriptionError"; the two forms
// are not interchangeable.
Json to_json(const AnalysisResult& r) {
    Json out{{"tags", r.tags}};
    put_optional(out, "description", r.description);
    put_optional(out, "description_error", r.description_error);
    put_optional(out, "text", r.text);
    if (r.marketing) out["marketing"] = to_json(*r.marketing);
    return out;
}

// The flags are written only when set, so a draft read without them is written back without them.
Json to_json(const AnalysisDraft& d) {
    Json out{{"tags", d.tags}};
    put_optional(out, "description", d.description);
    put_optional(out, "descriptionError", d.descriptionError);
    put_optional(out, "text", d.text);
    if (d.marketing) out["marketing"] = to_json(*d.marketing);
    if (d.fields) out["fields"] = to_json(*d.fields);
    out["createdAt"] = d.createdAt;
    return out;
}

Result<AnalysisOptions> analysis_options_from_json(const Json& value) {
    auto object = json::require_object(value, "AnalysisOptions");
    if (!object) return fail(object.error());
    AnalysisOptions o;
    // Each pair joins a key with the address of its member, and the loop stores the flag through
    // that pointer. A new flag needs an entry here and in to_json.
    for (auto [key, slot] :
         {std::pair{"tags", &o.tags}, std::pair{"description", &o.description}, std::pair{"ocr", &o.ocr}}) {
        auto flag = json::get_bool(**object, key);
        if (!flag) return fail(flag.error());
        *slot = *flag;
    }
    if (const Json* m = json::optional_field(**object, "marketing")) {
        auto marketing = marketing_analysis_options_from_json(*m);
        if (!marketing) return fail(marketing.error());
        o.marketing = std::move(*marketing);
    }
    return o;
}

Result<AnalysisResult> analysis_result_from_json(const Json& value) {
    auto object = json::require_object(value, "AnalysisResult");
    if (!object) return fail(object.error());
    const Json& o = **object;
    AnalysisResult r;
    auto tags = json::get_string_list(o, "tags");
    if (!tags) return fail(tags.error());
    r.tags = std::move(*tags);
    // The error text is accepted only under its underscore key here; the second spelling exists
    // for drafts alone.
    for (auto [key, slot] :
         {std::pair{"description", &r.description}, std::pair{"description_error", &r.description_error},
          std::pair{"text", &r.text}}) {
        auto text = json::get_optional_string(o, key);
        if (!text) return fail(text.error());
        *slot = std::move(*text);
    }
    auto marketing = optional_marketing(o);
    if (!marketing) return fail(marketing.error());
    r.marketing = std::move(*marketing);
    return r;
}

Result<AnalysisDraftFields> analysis_draft_fields_from_json(const Json& value) {
    auto object = json::require_object(value, "AnalysisDraftFields");
    if (!object) return fail(object.error());
    AnalysisDraftFields f;
    for (auto [key, slot] : {std::pair{"tags", &f.tags}, std::pair{"description", &f.description},
                             std::pair{"text", &f.text}, std::pair{"marketing", &f.marketing}}) {
        auto flag = json::get_bool(**object, key);
        if (!flag) return fail(flag.error());
        *slot = *flag;
    }
    return f;
}

Result<AnalysisDraft> analysis_draft_from_json(const Json& value) {
    auto object = json::require_object(value, "AnalysisDraft");
    if (!object) return fail(object.error());
    const Json& o = **object;
    AnalysisDraft d;
    auto tags = json::get_string_list(o, "tags");
    if (!tags) return fail(tags.error());
    d.tags = std::move(*tags);
    auto description = json::get_optional_string(o, "description");
    if (!description) return fail(description.error());
    d.description = std::move(*description);
    // Accepts both spellings of the key, though to_json writes only the first.
    auto error = text_either(o, "descriptionError", "description_error");
    if (!error) return fail(error.error());
    d.descriptionError = std::move(*error);
    auto text = json::get_optional_string(o, "text");
    if (!text) return fail(text.error());
    d.text = std::move(*text);
    auto marketing = optional_marketing(o);
    if (!marketing) return fail(marketing.error());
    d.marketing = std::move(*marketing);
    // Without "fields" the member stays unset, and draft_fields then derives the flags from the
    // content.
    if (const Json* f = json::optional_field(o, "fields")) {
        auto fields = analysis_draft_fields_from_json(*f);
        if (!fields) return fail(fields.error());
        d.fields = *fields;
    }
    // "createdAt" takes precedence and "created_at" is read only in its absence. The limit allows
    // the full range of the 64-bit member.
    auto created = json::get_unsigned(o, o.contains("createdAt") ? "createdAt" : "created_at", UINT64_MAX);
    if (!created) {
        // With neither key present, the error names the main spelling; otherwise the message would
        // refer to the fallback key, which was merely tried last.
        if (!o.contains("createdAt") && !o.contains("created_at")) return fail("missing field `createdAt`");
        return fail(created.error());
    }
    d.createdAt = *created;
    return d;
}

// A flag needs both the request and an outcome. If tags were requested but none came back, the
// tags flag is false and a batch commit keeps the stored tags. A text that was not requested is
// still copied into the draft, but its flag stays false.
AnalysisDraft draft_from_result(const AnalysisResult& r, const AnalysisOptions& options, std::uint64_t now) {
    return AnalysisDraft{
        .tags = r.tags,
        .description = r.description,
        .descriptionError = r.description_error,
        .text = r.text,
        .marketing = r.marketing,
        .fields = AnalysisDraftFields{.tags = options.tags && !r.tags.empty(),
                                      .description = options.description && r.description.has_value(),
                                      .text = options.ocr && r.text.has_value(),
                                      .marketing = options.marketing.has_value() && r.marketing.has_value()},
        .createdAt = now};
}

// Drops the flags and the creation time, so a caller that commits the result must also take the
// flags from draft_fields.
AnalysisResult result_from_draft(const AnalysisDraft& d) {
    return AnalysisResult{.tags = d.tags,
                          .description = d.description,
                          .description_error = d.descriptionError,
                          .text = d.text,
                          .marketing = d.marketing};
}

// Stored flags take precedence. Without them, presence decides: a draft with one tag and no
// description gives tags true and description false, so the stored description survives a batch
// commit.
AnalysisDraftFields draft_fields(const AnalysisDraft& d) {
    if (d.fields) return *d.fields;
    return AnalysisDraftFields{.tags = !d.tags.empty(),
                               .description = d.description.has_value(),
                               .text = d.text.has_value(),
                               .marketing = d.marketing.has_value()};
}

std::uint64_t seconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number; it becomes 0 instead.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace kestrova
