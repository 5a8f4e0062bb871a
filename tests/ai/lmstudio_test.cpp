/*
 * Checks how the LM Studio client builds its requests, turns replies into answers or typed
 * failures, lists models and judges whether the chosen model is usable. A local HTTP double plays
 * the server: a test scripts a reply, calls the client, then compares the result and the requests
 * the double recorded. Configuration, chosen model and cached verdict outlive a single call, so
 * the fixture resets them around each of its tests. Where a verdict may come from the cache, the
 * number of chat requests tells.
 */
#include "ai/lmstudio.hpp"
#include "llm_double.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrova::vision {
namespace {

using namespace std::chrono_literals;
using test::LlmDouble;
using test::ScriptedReply;

// Points the shared client at a fresh double for one test and restores the default configuration
// afterwards. The double is a member, so it exists before SetUp reads its origin and is destroyed
// after TearDown.
class LmStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_lmstudio_state_for_test();
        ASSERT_TRUE(configure_lmstudio_client({.base_url = server.origin() + "/v1",
                                               .total_timeout = 2s,
                                               .list_timeout = 2s,
                                               .probe_timeout = 2s}));
    }
    void TearDown() override {
        server.release();
        (void)configure_lmstudio_client(default_lmstudio_config());
        reset_lmstudio_state_for_test();
    }
    Json chat_body(const std::string& model = "plain-model") {
        return Json{{"model", model},
                    {"messages", Json::array({Json{{"role", "user"}, {"content", "Hallo"}}})},
                    {"temperature", 0.3},
                    {"max_tokens", 500}};
    }
    LlmDouble server;
};

TEST(LmStudioClient, OnlyPlainHttpToLiteralLoopbackIsBuilt) {
    for (const char* url :
         {"http://localhost:1234/v1", "http://192.168.1.20:1234/v1", "https://127.0.0.1:1234/v1",
          "http://127.0.0.1.example.org:1234", "http://user@127.0.0.1:1234/v1", "http://[::1]:1234",
          "http://127.0.0.2:1234", "http://127.0.0.1"}) {
        EXPECT_FALSE(LmStudioClient::make({.base_url = url})) << url;
        EXPECT_FALSE(configure_lmstudio_client({.base_url = url})) << url;
    }
    EXPECT_TRUE(LmStudioClient::make({.base_url = "http://127.0.0.1:1234/v1"}));
}

// Matching ignores case and looks inside the name, so a prefix such as "my-" does not hide the
// family. The dot is optional (qwen3.8, QWEN38), but a hyphen after the 3 makes it another model:
// qwen3-8b does not match.
TEST(LmStudioModels, ReasoningModelTest) {
    for (const char* id : {"Qwen3.5-9B", "my-QWEN38-mlx", "qwen3.8-27b-mlx", "x-qwen35"})
        EXPECT_TRUE(is_recent_qwen_reasoning_model(id)) << id;
    for (const char* id : {"qwen3-8b", "qwen2.5-vl", "llava", "qwen3-5"})
        EXPECT_FALSE(is_recent_qwen_reasoning_model(id)) << id;
}

// lmstudio_chat adds the thinking switches itself, going by the model named in the body. The
// default model has to be a reasoning model for the first request to show this.
TEST_F(LmStudioTest, ReasoningModelBodiesDisableThinkingOthersGoUnchanged) {
    ASSERT_TRUE(lmstudio_chat(chat_body(std::string(kDefaultLmStudioModel))));
    ASSERT_TRUE(lmstudio_chat(chat_body("plain-model")));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto reasoning = Json::parse(requests[0].body);
    EXPECT_EQ(reasoning["chat_template_kwargs"], (Json{{"enable_thinking", false}}));
    EXPECT_EQ(reasoning["enable_thinking"], false);
    EXPECT_EQ(Json::parse(requests[1].body), chat_body("plain-model"));
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
}

// Shows which evidence decides the failure. An error key in a JSON body comes first, even with
// status 200 or the value null, and its raw JSON enters the message, so "x" keeps its quotes.
// Without that key, a status such as 500 or 302 is named together with the body. A body that is
// not JSON is a decoding failure even at 404.
TEST_F(LmStudioTest, RequestErrorsFollowTheServersAnswer) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        Failure kind;
        std::string message; // exact, or a part when `part`
        bool part = false;
    };
    // The redirect points at another port, so getting the 302 back with its own body shows that it
    // was not followed. The reset case has an empty part, which find locates in any text, so only
    // its kind is checked.
    const std::vector<Case> cases = {
        {"error text", {.body = R"({"error":"x"})"}, Failure::Server, R"(Pallad/LM Studio error: "x")"},
        {"error null",
         {.body = R"({"error":null,"choices":[]})"},
         Failure::Server,
         "Pallad/LM Studio error: null"},
        {"error object",
         {.status = 400, .body = R"({"error":{"message":"bad"}})"},
         Failure::Server,
         R"(Pallad/LM Studio error: {"message":"bad"})"},
        {"server error",
         {.status = 500, .body = R"({"detail":"boom"})"},
         Failure::Server,
         R"(Pallad/LM Studio HTTP 500 Internal Server Error: {"detail":"boom"})"},
        {"html page",
         {.status = 404, .body = "<html>Not Found</html>", .content_type = "text/html"},
         Failure::Decoding,
         "error decoding response body",
         true},
        {"redirect not followed",
         {.status = 302, .body = "{}", .location = "http://127.0.0.1:1/"},
         Failure::Server,
         "Pallad/LM Studio HTTP 302 Found: {}"},
        {"head stall", {.hold_head = true}, Failure::Timeout, "timed out", true},
        {"reset", {.body = "{}", .reset = true}, Failure::Transport, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.requests().size();
        server.script("/v1/chat/completions", c.reply);
        auto r = lmstudio_request("chat/completions", chat_body());
        server.release();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
        if (c.part)
            EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.message);
        // One request more than before the call: the failure is reported without a retry.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

// Whitespace counts as blank for the content and for the reasoning, so a reasoning of two spaces
// gives reasoning=false. A missing finish reason prints as None, a present one as Some with a
// quoted, escaped string. A missing or negative token count prints as 0: -3 becomes 0, while 95
// stays.
TEST_F(LmStudioTest, BlankAnswersNameWhatCameInstead) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"choices":[{"finish_reason":"length","message":{"content":"  \n","reasoning_content":"thinking"}}],
            "usage":{"completion_tokens_details":{"reasoning_tokens":95}}})",
         R"(Pallad/LM Studio model returned an empty final answer (finish_reason=Some("length"), reasoning=true, reasoning_tokens=95))"},
        {R"({"id":"x"})", "Pallad/LM Studio model returned an empty final answer (finish_reason=None, "
                          "reasoning=false, reasoning_tokens=0)"},
        {R"({"choices":[{"finish_reason":"st\"op","message":{"content":null,"reasoning":"  "}}],
            "usage":{"completion_tokens_details":{"reasoning_tokens":-3}}})",
         R"(Pallad/LM Studio model returned an empty final answer (finish_reason=Some("st\"op"), reasoning=false, reasoning_tokens=0))"},
    };
    for (const auto& c : cases) {
        server.script("/v1/chat/completions", {.body = c.body});
        auto r = lmstudio_chat(chat_body());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Failure::EmptyAnswer);
        EXPECT_EQ(r.error().message, c.message);
    }
    server.set_chat_answer(" OK \n", std::nullopt, "stop");
    auto ok = lmstudio_chat(chat_body());
    ASSERT_TRUE(ok) << ok.error().message;
    // An answer that is not blank comes back untrimmed, paired with its finish reason.
    EXPECT_EQ(ok->first, " OK \n");
    EXPECT_EQ(ok->second, "stop");
}

// Ids are trimmed, entries whose id is blank, missing or not a string are dropped, and duplicates
// stay: six entries leave "a" twice.
TEST_F(LmStudioTest, ModelList) {
    server.script("/v1/models",
                  {.body = R"({"data":[{"id":" "},{"id":" a "},{"id":""},{"x":1},{"id":5},{"id":"a"}]})"});
    EXPECT_EQ(lmstudio_model_ids(), (std::vector<std::string>{"a", "a"}));
    server.script("/v1/models", {.body = R"({"object":"list"})"});
    EXPECT_EQ(lmstudio_model_ids(), std::vector<std::string>{});

    server.script("/v1/models", {.status = 404, .body = "<html></html>", .content_type = "text/html"});
    auto html = lmstudio_model_ids();
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().starts_with("Pallad/LM Studio liefert keine gültige Modellliste: "))
        << html.error();
    server.script("/v1/models", {.status = 503, .body = R"({"error":"loading"})"});
    EXPECT_EQ(lmstudio_model_ids().error(),
              R"(Pallad/LM Studio Modellliste: HTTP 503 Service Unavailable: {"error":"loading"})");
    // Five MiB of spaces before {} would still parse as an object without data, which is an empty
    // list as above. The failure therefore comes from the size limit, and the message must contain
    // that limit.
    server.script("/v1/models", {.body = std::string(5u << 20, ' ') + "{}"});
    auto large = lmstudio_model_ids();
    ASSERT_FALSE(large);
    EXPECT_NE(large.error().find("liefert keine gültige Modellliste: "), std::string::npos);
    EXPECT_NE(large.error().find(std::to_string(kListBodyLimit)), std::string::npos) << large.error();
}

TEST(LmStudioUnreachable, ListAndProbeFailWithoutAServer) {
    int port;
    {
        // Lives just long enough to supply a port; after the block nothing of this test listens
        // there.
        LlmDouble gone;
        port = gone.port();
    }
    ASSERT_TRUE(configure_lmstudio_client({.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1"}));
    auto ids = lmstudio_model_ids();
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().starts_with("Pallad/LM Studio ist nicht erreichbar: ")) << ids.error();
    EXPECT_FALSE(check_lmstudio_available_async());
    EXPECT_EQ(check_lmstudio_model_compatible_async().error(), "Pallad/LM Studio ist nicht erreichbar.");
    (void)configure_lmstudio_client(default_lmstudio_config());
}

TEST_F(LmStudioTest, ModelNotOfferedListsTheFirstFive) {
    set_lmstudio_model("wanted");
    server.set_models({"m1", "m2", "m3", "m4", "m5", "m6", "m7"});
    EXPECT_EQ(
        check_lmstudio_model_compatible_async().error(),
        "Das konfigurierte Modell „wanted“ wird von Pallad/LM Studio nicht angeboten. Lade es dort oder "
        "übernimm in Kestrova den exakten Modellnamen. Verfügbar: m1, m2, m3, m4, m5.");
    server.set_models({});
    EXPECT_NE(check_lmstudio_model_compatible_async().error().find("Verfügbar: keine Modelle."),
              std::string::npos);
    // Names are compared with case, so Wanted does not satisfy wanted.
    server.set_models({"Wanted"});
    EXPECT_NE(check_lmstudio_model_compatible_async().error().find("Verfügbar: Wanted."), std::string::npos);
    EXPECT_EQ(server.count("/v1/chat/completions"), 0u);
}

// A plain model passes once it is listed; a reasoning model must also answer a chat probe. The
// running total of chat requests follows the steps: 1 after the timeout, 2 after the 500, 3 after
// the blank answer and still 3 on the next check, 4 after the model is set again. Reordering the
// steps changes these totals.
TEST_F(LmStudioTest, CompatibilityProbesOnlyReasoningModelsAndCachesOnlyAnswers) {
    set_lmstudio_model("plain-model");
    server.set_models({"plain-model", "qwen3.8-27b-mlx"});
    EXPECT_TRUE(check_lmstudio_model_compatible_async());
    EXPECT_TRUE(check_lmstudio_model_compatible_async());
    EXPECT_EQ(server.count("/v1/chat/completions"), 0u);

    set_lmstudio_model("qwen3.8-27b-mlx");
    const std::string reasoning_only =
        "Das Pallad-/LM-Studio-Modell „qwen3.8-27b-mlx“ liefert nur internes Reasoning, aber keine "
        "Nutzantwort. "
        "Deaktiviere Thinking im Modell-Template oder verwende ein anderes Vision-Modell.";
    // A probe that times out or meets a server error is no verdict: the next check asks again.
    server.script("/v1/chat/completions", {.hold_head = true});
    EXPECT_EQ(check_lmstudio_model_compatible_async().error(), reasoning_only);
    server.release();
    server.script("/v1/chat/completions", {.status = 500, .body = R"({"error":"Model is loading"})"});
    EXPECT_EQ(check_lmstudio_model_compatible_async().error(), reasoning_only);
    EXPECT_EQ(server.count("/v1/chat/completions"), 2u);
    // A blank 2xx answer is a verdict and stays until the next set.
    server.set_chat_answer("", "thinking...", "length");
    EXPECT_EQ(check_lmstudio_model_compatible_async().error(), reasoning_only);
    server.set_chat_answer("OK");
    EXPECT_EQ(check_lmstudio_model_compatible_async().error(), reasoning_only);
    EXPECT_EQ(server.count("/v1/chat/completions"), 3u);
    Json probe;
    for (const auto& r : server.requests())
        if (r.target == "/v1/chat/completions") probe = Json::parse(r.body);
    EXPECT_EQ(probe["messages"][0]["content"], "Antworte ausschließlich mit dem Wort OK.");
    EXPECT_EQ(probe["max_tokens"], 96);
    EXPECT_EQ(probe["enable_thinking"], false);

    // The name is trimmed before it is stored. Setting it drops the old verdict although the name
    // is the same, so the first check probes again and the second reuses the good answer.
    set_lmstudio_model("  qwen3.8-27b-mlx  ");
    EXPECT_EQ(get_lmstudio_model(), "qwen3.8-27b-mlx");
    EXPECT_TRUE(check_lmstudio_model_compatible_async());
    EXPECT_TRUE(check_lmstudio_model_compatible_async());
    EXPECT_EQ(server.count("/v1/chat/completions"), 4u);
}

TEST_F(LmStudioTest, BlankNamesChangeNothing) {
    set_lmstudio_model("chosen");
    set_lmstudio_model(" \t ");
    set_lmstudio_model("");
    EXPECT_EQ(get_lmstudio_model(), "chosen");
}

} // namespace
} // namespace kestrova::vision
