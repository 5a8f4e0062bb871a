/*
 * Checks the JSON form of analysis options, drafts and results, and the conversions between drafts
 * and results. The readers return a value or an error text, so the tests compare compact output
 * for accepted input and the message for refused input. The last test works on the structs
 * directly, without JSON.
 */
#include "ai/analysis_records.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

Json parse(const char* text) {
    return Json::parse(text);
}

TEST(AnalysisRecords, RoundTripsKeepTheWrittenForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Draft readings (also the other spellings) and their written form.
    const std::vector<Case> drafts = {
        {R"({"tags":[],"created_at":5})", R"({"tags":[],"createdAt":5})"},
        {R"({"tags":["a"],"description_error":"kein Modell","createdAt":7,"extra":1})",
         R"({"tags":["a"],"descriptionError":"kein Modell","createdAt":7})"},
        {R"({"tags":["a"],"description":null,"text":"T","fields":{"tags":true,"description":false,"text":true,"marketing":false},"createdAt":1})",
         R"({"tags":["a"],"text":"T","fields":{"tags":true,"description":false,"text":true,"marketing":false},"createdAt":1})"},
    };
    // Drafts accept created_at and description_error but are written with camelCase keys; the
    // unknown key and the null description disappear on the way.
    for (const auto& c : drafts) {
        auto d = analysis_draft_from_json(parse(c.in));
        ASSERT_TRUE(d) << c.in << ": " << d.error();
        // Comparing the compact text instead of parsed values also pins the key order and the
        // absence of unset keys.
        EXPECT_EQ(json::compact(to_json(*d)), c.out);
    }
    // Results treat the error key differently from drafts: description_error is read and written
    // in that spelling, while descriptionError is ignored like an unknown key. An empty tag list
    // is still written.
    const std::vector<Case> results = {
        {R"({"tags":["x"]})", R"({"tags":["x"]})"},
        {R"({"tags":[]})", R"({"tags":[]})"},
        {R"({"tags":["x"],"descriptionError":"ignored","description_error":"e"})",
         R"({"tags":["x"],"description_error":"e"})"},
        {R"({"tags":["x"],"descriptionError":"ignored"})", R"({"tags":["x"]})"},
    };
    for (const auto& c : results) {
        auto r = analysis_result_from_json(parse(c.in));
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(json::compact(to_json(*r)), c.out);
    }
    auto options = analysis_options_from_json(parse(R"({"tags":true,"description":false,"ocr":false})"));
    ASSERT_TRUE(options);
    // A missing marketing key is accepted, and writing leaves it out again.
    EXPECT_FALSE(options->marketing);
    EXPECT_EQ(json::compact(to_json(*options)), R"({"tags":true,"description":false,"ocr":false})");
}

// A missing key is named in an exact message. For input that is not an object, just the record's
// name is searched for, so the rest of that wording may change.
TEST(AnalysisRecords, ReadingErrorsNameTheFieldOrRecord) {
    EXPECT_EQ(analysis_options_from_json(parse(R"({"tags":true,"description":true})")).error(),
              "missing field `ocr`");
    EXPECT_EQ(
        analysis_draft_fields_from_json(parse(R"({"tags":true,"description":true,"text":true})")).error(),
        "missing field `marketing`");
    EXPECT_EQ(analysis_draft_from_json(parse(R"({"tags":[]})")).error(), "missing field `createdAt`");
    EXPECT_EQ(analysis_result_from_json(parse(R"({"text":"x"})")).error(), "missing field `tags`");
    EXPECT_NE(analysis_result_from_json(parse(R"("x")")).error().find("struct AnalysisResult"),
              std::string::npos);
    EXPECT_NE(analysis_draft_from_json(parse("[1]")).error().find("struct AnalysisDraft"), std::string::npos);
    EXPECT_NE(analysis_options_from_json(parse("3")).error().find("struct AnalysisOptions"),
              std::string::npos);
    EXPECT_NE(analysis_draft_fields_from_json(parse("null")).error().find("struct AnalysisDraftFields"),
              std::string::npos);
}

TEST(AnalysisRecords, DraftFieldsFollowOptionsAndContents) {
    const AnalysisResult r{.tags = {"Hund"}, .description = "", .text = std::nullopt};
    auto d = draft_from_result(r, AnalysisOptions{.tags = true, .description = false, .ocr = true}, 42);
    EXPECT_EQ(d.createdAt, 42u);
    // A flag needs both the option and the content: text was requested through ocr but is absent,
    // and the description is present but was not requested, so both are false.
    EXPECT_EQ(*d.fields,
              (AnalysisDraftFields{.tags = true, .description = false, .text = false, .marketing = false}));
    // The description is copied even though its flag is false.
    EXPECT_EQ(d.description, "");
    // Defaults (no options): an empty description counts as present, an empty tag list does not.
    auto e = draft_from_result(AnalysisResult{.description = ""}, AnalysisOptions{}, 1);
    EXPECT_EQ(*e.fields,
              (AnalysisDraftFields{.tags = false, .description = true, .text = false, .marketing = false}));
    // A stored draft without fields: derived from what it holds.
    AnalysisDraft old{.tags = {"a"}, .text = "T", .createdAt = 3};
    EXPECT_EQ(draft_fields(old),
              (AnalysisDraftFields{.tags = true, .description = false, .text = true, .marketing = false}));
    // The way back restores the original result, including the empty description that was never
    // requested; the time and the flags have no place in it.
    EXPECT_EQ(result_from_draft(d), (AnalysisResult{.tags = {"Hund"}, .description = ""}));
}

} // namespace
} // namespace kestrova
