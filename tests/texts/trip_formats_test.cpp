/*
 * Tests the data around a trip summary in the order it is used: the page's input is read from
 * JSON, checked by valid_start together with model name and run id, written out again as text, and
 * the model's answer is parsed into a title and a summary. Reading checks only shape and types;
 * limits and dates belong to valid_start. The progress answer that the page polls is pinned as
 * exact text, key order included.
 */
#include "texts/trip_formats.hpp"

#include "texts/trip_summary.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrova::trip_summary {
namespace {

constexpr std::string_view kRunId = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f";

// Meets all start rules, so that a case can break a single one. The two samples fit within the 3
// available and the 10 in total, 2024-02-29 is a real leap day, and the second sample gets by
// without a description because it has a tag.
Input valid_input() {
    return Input{.language = "de",
                 .total = 10,
                 .available = 3,
                 .samples = {Sample{"Strand am Morgen", {"Meer"}}, Sample{"", {"Düne"}}},
                 .context = Context{
                     .startDay = "2024-02-28", .endDay = "2024-02-29", .undated = 2, .placeNames = {"Sylt"}}};
}

TEST(TripInput, StartRules) {
    using Change = std::function<void(Input&, std::string&, std::string&)>;
    // Tells the ways of counting length apart. A place of 118 letters and two emoji is 120
    // characters but 122 units, and passes. A description of 499 letters and one emoji is 500
    // characters but 501 units, and is refused, though 500 plain letters pass.
    const std::string emoji = "\U0001F30A"; // two UTF-16 units
    const std::vector<std::pair<std::string, std::pair<Change, bool>>> cases = {
        {"valid", {[](Input&, std::string&, std::string&) {}, true}},
        {"25 samples",
         {[](Input& in, std::string&, std::string&) {
              in.samples.assign(25, Sample{"x", {}});
              // Raised along with the samples; otherwise the case would fail for having more
              // samples than are available, not for exceeding 24.
              in.available = in.total = 30;
          },
          false}},
        {"24 samples",
         {[](Input& in, std::string&, std::string&) {
              in.samples.assign(24, Sample{"x", {}});
              in.available = in.total = 30;
          },
          true}},
        {"no sample", {[](Input& in, std::string&, std::string&) { in.samples.clear(); }, false}},
        {"available below samples", {[](Input& in, std::string&, std::string&) { in.available = 1; }, false}},
        {"total above the limit",
         {[](Input& in, std::string&, std::string&) {
              in.total = 1'000'001;
              // The context goes too, so that only the total is left to be refused.
              in.context.reset();
          },
          false}},
        {"DE", {[](Input& in, std::string&, std::string&) { in.language = "DE"; }, false}},
        {"ja", {[](Input& in, std::string&, std::string&) { in.language = "ja"; }, true}},
        {"2023-02-29",
         {[](Input& in, std::string&, std::string&) { in.context->endDay = "2023-02-29"; }, false}},
        {"one day",
         {[](Input& in, std::string&, std::string&) { in.context->startDay = in.context->endDay; }, true}},
        {"days reversed",
         {[](Input& in, std::string&, std::string&) { in.context->startDay = "2024-03-01"; }, false}},
        {"no days, some dated",
         {[](Input& in, std::string&, std::string&) { in.context->startDay = in.context->endDay = {}; },
          false}},
        {"no days, all undated",
         {[](Input& in, std::string&, std::string&) {
              in.context->startDay = in.context->endDay = {};
              // Equal to the total of 10, so no picture has a date and the days may be missing.
              // With the original 2 undated, eight pictures are dated and missing days are
              // refused, as in the case above.
              in.context->undated = 10;
          },
          true}},
        {"end without start",
         {[](Input& in, std::string&, std::string&) {
              in.context->startDay = {};
              // Undated again matches the total, so what is left to refuse is the single end day:
              // the days come as a pair or not at all.
              in.context->undated = 10;
          },
          false}},
        {"all undated but days given",
         {[](Input& in, std::string&, std::string&) { in.context->undated = 10; }, false}},
        {"9 places",
         {[](Input& in, std::string&, std::string&) { in.context->placeNames.assign(9, "Ort"); }, false}},
        {"blank place",
         {[](Input& in, std::string&, std::string&) { in.context->placeNames = {" \t"}; }, false}},
        {"place of 120 characters with emoji",
         {[&](Input& in, std::string&, std::string&) {
              in.context->placeNames = {std::string(118, 'a') + emoji + emoji};
          },
          true}},
        {"500 characters with one emoji",
         {[&](Input& in, std::string&, std::string&) {
              in.samples[0].description = std::string(499, 'a') + emoji;
          },
          false}},
        {"500 characters",
         {[](Input& in, std::string&, std::string&) { in.samples[0].description = std::string(500, 'a'); },
          true}},
        {"no description, no tags",
         {[](Input& in, std::string&, std::string&) { in.samples[1].tags.clear(); }, false}},
        {"blank tag", {[](Input& in, std::string&, std::string&) { in.samples[0].tags = {"  "}; }, false}},
        {"7 tags", {[](Input& in, std::string&, std::string&) { in.samples[0].tags.assign(7, "t"); }, false}},
        {"model of 201 bytes",
         {[](Input&, std::string& m, std::string&) { m = std::string(201, 'm'); }, false}},
        {"model of 200 bytes with spaces",
         {[](Input&, std::string& m, std::string&) { m = " " + std::string(198, 'm') + " "; }, true}},
        {"blank model", {[](Input&, std::string& m, std::string&) { m = " "; }, false}},
        {"run id in capitals",
         {[](Input&, std::string&, std::string& id) { id = "6F1C2A4E-9B3D-4C5E-8F70-1A2B3C4D5E6F"; }, true}},
        {"run id without hyphens",
         {[](Input&, std::string&, std::string& id) { id = "6f1c2a4e9b3d4c5e8f701a2b3c4d5e6f"; }, true}},
        {"run id in braces",
         {[](Input&, std::string&, std::string& id) { id = "{" + std::string(kRunId) + "}"; }, true}},
        {"run id as URN",
         {[](Input&, std::string&, std::string& id) { id = "urn:uuid:" + std::string(kRunId); }, true}},
        {"run id cut",
         {[](Input&, std::string&, std::string& id) { id = std::string(kRunId).substr(1); }, false}},
        {"run id not hex",
         {[](Input&, std::string&, std::string& id) { id = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6g"; }, false}},
    };
    for (const auto& [name, c] : cases) {
        // Built anew for each case, since the change works on these three objects in place.
        Input in = valid_input();
        std::string model = "qwen2.5-vl";
        std::string run_id(kRunId);
        c.first(in, model, run_id);
        EXPECT_EQ(valid_start(in, model, run_id), c.second) << name;
    }
}

TEST(TripInput, ReadingAndWriting) {
    Json page = Json::parse(R"({"language":"de","total":10,"available":3,
        "samples":[{"description":"Strand am Morgen","tags":["Meer"]},{"description":"","tags":["Düne"]}],
        "context":{"startDay":"2024-02-28","endDay":"2024-02-29","undated":2,"placeNames":["Sylt"]}})");
    auto read = input_from_json(page);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, valid_input());
    // Compared as text, so the order of the keys has to match as well as the values.
    EXPECT_EQ(input_text(*read), json::compact(page));
    read->context.reset();
    EXPECT_EQ(input_text(*read).find("context"), std::string::npos);
    // A context that exists writes its missing days as null, while a missing context, just above,
    // leaves out its key entirely.
    read->context = Context{.undated = 10};
    EXPECT_NE(
        input_text(*read).find(R"("context":{"startDay":null,"endDay":null,"undated":10,"placeNames":[]})"),
        std::string::npos);

    // A negative count is a wrong value, a fractional one a wrong type. Unknown fields are refused
    // rather than skipped. In a context the days may be absent, but the list of places may not, so
    // that is the field reported.
    const std::vector<std::pair<std::string_view, std::string_view>> refused = {
        {R"({"language":"de","total":1,"available":1,"samples":[{"description":"","tags":[],"x":1}]})",
         "unknown field `x`, expected `description` or `tags`"},
        {R"({"language":"de","total":-1,"available":1,"samples":[]})", "invalid value"},
        {R"({"language":"de","total":1.5,"available":1,"samples":[]})", "invalid type"},
        {R"({"language":"de","total":1,"samples":[]})", "missing field `available`"},
        {R"({"language":"de","total":1,"available":1,"samples":[],"context":{"undated":0}})",
         "missing field `placeNames`"},
        {R"("x")", "invalid type: string \"x\", expected struct Input"},
    };
    for (const auto& [text, error] : refused) {
        auto r = input_from_json(Json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with(error)) << text << ": " << r.error();
    }
    // The positional form (the context may be left off).
    auto positional = input_from_json(Json::parse(R"(["en",2,1,[["", ["Berg"]]]])"));
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->samples[0].tags, std::vector<std::string>{"Berg"});
}

// The page polls this answer: every key present, in this order, absent values as null.
TEST(TripProgress, AnswerKeepsItsKeysInOrder) {
    EXPECT_EQ(json::compact(to_json(Progress{})), R"({"isRunning":false,"result":null,"error":null})");
    // Result and error are set together on purpose: the writer passes on both and does not choose
    // between them.
    const Progress done{.isRunning = false,
                        .result =
                            Output{.title = "Am Meer", .summary = "S", .provider = "ollama", .model = "m"},
                        .error = "x"};
    EXPECT_EQ(
        json::compact(to_json(done)),
        R"({"isRunning":false,"result":{"title":"Am Meer","summary":"S","provider":"ollama","model":"m"},)"
        R"("error":"x"})");
}

TEST(TripCopy, ModelAnswers) {
    const Copy ab{"A", "B"};
    // The parser is strict about what surrounds the object. A fence must be closed, and its label
    // is either missing or \"json\" in small letters; words after the object, extra keys and
    // repeated keys are refused, the last even when both values agree. Within the texts, outer
    // spaces are trimmed and a line feed may stay in the summary, but a carriage return or the
    // control character U+0085 is refused. A title may have 120 letters, not 121.
    const std::vector<std::pair<std::string, std::optional<Copy>>> cases = {
        {R"({"title":"A","summary":"B"})", ab},
        {"```json\n{\"title\":\"A\",\"summary\":\"B\"}\n```", ab},
        {"\n```\n{\"title\":\"A\",\"summary\":\"B\"}\n```\n", ab},
        {"```json\n{\"title\":\"A\",\"summary\":\"B\"}", std::nullopt},
        {"```JSON\n{\"title\":\"A\",\"summary\":\"B\"}\n```", std::nullopt},
        {R"({"title":"A","summary":"B","mood":"C"})", std::nullopt},
        {R"({"title":"A","summary":"B"} danke)", std::nullopt},
        {R"({"title":"A","title":"A","summary":"B"})", std::nullopt},
        {R"(["A","B"])", ab},
        {R"({"title":"  A  ","summary":"Zeile 1\nZeile 2"})", Copy{"A", "Zeile 1\nZeile 2"}},
        {R"({"title":"A","summary":"Zeile 1\r\nZeile 2"})", std::nullopt},
        {R"({"title":"A","summary":"x\u0085y"})", std::nullopt},
        {R"({"title":" ","summary":"B"})", std::nullopt},
        {R"({"title":")" + std::string(121, 't') + R"(","summary":"B"})", std::nullopt},
        {R"({"title":")" + std::string(120, 't') + R"(","summary":"B"})", Copy{std::string(120, 't'), "B"}},
    };
    for (const auto& [answer, want] : cases) {
        auto got = parse_copy(answer);
        if (!want) {
            ASSERT_FALSE(got) << answer;
            // The same short code is expected for all refusals, so a caller cannot learn from it
            // which rule was broken.
            EXPECT_EQ(got.error(), "invalid_output");
            continue;
        }
        ASSERT_TRUE(got) << answer;
        EXPECT_EQ(*got, *want) << answer;
    }
    // Size is checked on the untrimmed answer: 12,000 bytes are read, 12,001 are not.
    const std::string body = R"({"title":"A","summary":"B"})";
    // The object is 27 bytes long, so 11,973 spaces fill it up to the limit. They would be trimmed
    // away before reading, which shows that the one extra space below is refused for size alone.
    std::string exact = body + std::string(12'000 - body.size(), ' ');
    EXPECT_TRUE(parse_copy(exact));
    EXPECT_FALSE(parse_copy(exact + " "));
}

} // namespace
} // namespace kestrova::trip_summary
