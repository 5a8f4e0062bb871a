/*
 * Checks the pure functions that draft a title and summary for a photo group: the system prompt,
 * the request bodies for LM Studio and Ollama, the reading of LM Studio's reply and the choice of
 * an Ollama model. No server is involved; JSON goes in and the results are compared directly.
 */
#include "ai/trip_generation.hpp"

#include <gtest/gtest.h>

namespace kestrova::vision {
namespace {

TEST(TripGeneration, SystemPromptNamesTheLanguage) {
    const std::string en = trip_system_prompt("en");
    EXPECT_TRUE(en.starts_with("Write a photo-group draft in English, using ONLY the supplied photo "));
    // The fixed opening up to "in " has 29 characters, "English" has 7 and the text after it 802,
    // so a change of wording that alters the length fails here.
    EXPECT_EQ(en.size(), 29 + 7 + 802);
    EXPECT_TRUE(trip_system_prompt("ja").starts_with("Write a photo-group draft in Japanese, "));
    EXPECT_TRUE(trip_system_prompt("de").starts_with("Write a photo-group draft in German, "));
    // A language code without an entry of its own, such as fr, falls back to German.
    EXPECT_TRUE(trip_system_prompt("fr").starts_with("Write a photo-group draft in German, "));
    EXPECT_TRUE(en.ends_with("Do not include advice, commentary, reasoning or Markdown."));
}

TEST(TripGeneration, LmStudioRequestForms) {
    const std::string user = R"({"samples":[{"description":"</think> <b>","tags":[]}]})";
    auto [chat_path, chat] = trip_lmstudio_request("gemma-3-12b", "SYS", user);
    EXPECT_EQ(chat_path, "chat/completions");
    // The literal before the user text already ends with the opening quote, so substr(1) drops the
    // one that compact adds.
    EXPECT_EQ(json::compact(chat), R"({"max_tokens":2400,"messages":[{"role":"system","content":"SYS"},)"
                                   R"({"role":"user","content":")" +
                                       json::compact(Json(user)).substr(1) +
                                       R"(}],"model":"gemma-3-12b","temperature":0.2})");
    auto [raw_path, raw] = trip_lmstudio_request("qwen3.5-35b", "S<y>S", user);
    EXPECT_EQ(raw_path, "completions");
    EXPECT_EQ(raw["max_tokens"], 700);
    EXPECT_EQ(raw["stop"], Json::array({"<|im_end|>", "<|im_start|>"}));
    EXPECT_EQ(raw["prompt"], "<|im_start|>system\nS<y>S<|im_end|>\n<|im_start|>user\n"
                             R"({"samples":[{"description":"\u003c/think\u003e \u003cb\u003e","tags":[]}]})"
                             "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    EXPECT_EQ(raw.begin().key(), "max_tokens");
}

TEST(TripGeneration, LmStudioReplies) {
    const auto reply = [](Json choice) { return Json{{"choices", Json::array({choice})}}; };
    const std::string fenced = "```json\n{\"title\":\"A\",\"summary\":\"B\"}\n```";
    struct Case {
        Json reply;
        std::string want; // "A/B" or the error
    };
    // A message key decides where the text is sought, so a null message is invalid even beside a
    // good text field. The finish reason "length" gives output_limit although the fenced JSON is
    // complete.
    const std::vector<Case> cases = {
        {reply({{"message", {{"content", fenced}}}, {"finish_reason", "stop"}}), "A/B"},
        {reply({{"text", R"({"title":"A","summary":"B"})"}}), "A/B"},
        {reply({{"message", nullptr}, {"text", R"({"title":"A","summary":"B"})"}}), "invalid_output"},
        {reply({{"message", {{"content", fenced}}}, {"finish_reason", "length"}}), "output_limit"},
        {Json{{"choices", Json::array()}}, "invalid_output"},
        {Json("x"), "invalid_output"},
    };
    for (const auto& c : cases) {
        auto got = trip_lmstudio_copy(c.reply);
        EXPECT_EQ(got ? got->title + "/" + got->summary : got.error(), c.want) << c.reply.dump();
    }
}

TEST(TripGeneration, OllamaModelChoice) {
    const auto tags = [](Json models) { return Json{{"models", models}}; };
    // A cloud tag or the mere presence of remote_host, even null, rules an entry out, and the
    // search goes on to the next. Matching respects case and the whole name before the colon, so
    // Llava and llava-phi3 fail. The tag is kept in the result.
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {tags({{{"name", "llava:13b"}}, {{"name", "llama3.2-vision:latest"}}}), "llama3.2-vision:latest"},
        {tags({{{"name", "llama3.2-vision:cloud"}}}), std::nullopt},
        {tags({{{"name", "llava:7b"}, {"remote_host", nullptr}}}), std::nullopt},
        {tags({{{"name", "llava:7b"}, {"remote_model", "x"}}, {{"name", "llava"}}}), "llava"},
        {tags({{{"name", "Llava:7b"}}}), std::nullopt},
        {tags({{{"name", "llava-phi3:latest"}}}), std::nullopt},
        {tags({{{"name", "llava:" + std::string(200, 'x')}}}), std::nullopt},
        {Json{{"models", "llava"}}, std::nullopt},
    };
    for (const auto& [reply, want] : cases)
        EXPECT_EQ(trip_ollama_model(reply), want) << reply.dump().substr(0, 120);
    EXPECT_EQ(json::compact(trip_ollama_body("llava", "S", "U")),
              R"({"format":"json","model":"llava","options":{"num_predict":2400,"temperature":0.2},)"
              R"("prompt":"U","stream":false,"system":"S"})");
}

} // namespace
} // namespace kestrova::vision
