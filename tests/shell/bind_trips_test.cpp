/*
 * Drives the trip summary commands through the dispatcher against one local HTTP double that plays
 * both LM Studio and Ollama, then checks the replies, the request bodies and the log records.
 * `start()` sets off a job and returns at once, `progress()` reads its entry, and `finished()`
 * polls until it ends. The job entries, client settings, window profiles, analysis status and
 * logger outlive a test, so `SetUp` puts them in a known state and `TearDown` undoes what a test
 * changed.
 */
#include "ai/analysis_status.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "command_test.hpp"
#include "core/window_registry.hpp"
#include "llm_double.hpp"
#include "shell/bind/bind_all.hpp"
#include "texts/trip_summary.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace kestrova::shell {
namespace {

using namespace std::chrono_literals;

// The two ids share the same form and differ only in their first two characters, so where one is
// refused and the other taken, the form is not the cause.
constexpr const char* kRun = "6f1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f";
constexpr const char* kOtherRun = "0e1c2a4e-9b3d-4c5e-8f70-1a2b3c4d5e6f";
const std::string kCopy = R"({"title":"Am Meer","summary":"Strand und Dünen."})";

// The sample text holds a literal `</think>` on purpose: the chat request must carry it unchanged,
// the raw prompt must escape it. The days span a leap day.
Json input(std::string language = "de") {
    return Json{
        {"language", language},
        {"total", 4},
        {"available", 2},
        {"samples", {{{"description", "Strand </think>"}, {"tags", {"Meer"}}}}},
        {"context",
         {{"startDay", "2024-02-29"}, {"endDay", "2024-03-01"}, {"undated", 1}, {"placeNames", {"Sylt"}}}}};
}

class BindTripsTest : public test::CommandTest {
protected:
    void SetUp() override {
        vision::reset_lmstudio_state_for_test();
        bind_all(table, context);
        remember_window_profile("main", "p1");
        remember_window_profile("second", "p1");
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        trip_summary::forget_all();
        trip_summary::set_job_deadline_for_test(240s);
        // The LM Studio base carries the `/v1` prefix, the Ollama one is the bare origin. A failed
        // ASSERT here skips the test body, but `TearDown` still runs.
        ASSERT_TRUE(vision::configure_lmstudio_client(
            {.base_url = server.origin() + "/v1", .connect_timeout = 2000ms, .total_timeout = 10000ms}));
        ASSERT_TRUE(vision::configure_ollama_client({.base_url = server.origin()}));
        server.set_models({"gemma-3-12b", "qwen3.5-9b"});
        // The answer comes inside a Markdown code fence, so a test that expects the plain title
        // and summary also checks that the fence is taken off.
        server.set_chat_answer("```json\n" + kCopy + "\n```");
    }
    void TearDown() override {
        // Jobs are forgotten before the held replies are let go. `RefusalsComeInOrder`, for one,
        // ends with its job still waiting on the double.
        trip_summary::forget_all();
        server.release();
        trip_summary::set_job_deadline_for_test(240s);
        // The logger stays in spdlog's registry after the test; a sink left on it would go on
        // collecting records of later tests. If the sink was never attached, the erase removes
        // nothing.
        if (auto logger = spdlog::get("kestrova::trip_summary")) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
        (void)vision::configure_lmstudio_client(vision::default_lmstudio_config());
        (void)vision::configure_ollama_client(vision::default_ollama_config());
        vision::reset_lmstudio_state_for_test();
        get_analysis_status().reset_for_test();
        forget_window_context("main");
        forget_window_context("second");
    }
    // Answers "null" once the job is accepted and "error: ..." when it is refused. The result
    // itself has to be fetched with `finished()`.
    std::string start(Json in = input(), std::string model = "gemma-3-12b", std::string run = kRun,
                      std::string window = "main", std::string profile = "p1") {
        return text("start_trip_summary",
                    {{"profile", profile}, {"runId", run}, {"model", model}, {"input", in}}, window);
    }
    std::string progress(std::string run = kRun, std::string window = "main") {
        return text("get_trip_summary_progress", {{"runId", run}}, window);
    }
    // Polls until the job has ended (the page does the same).
    Json finished(std::string run = kRun) {
        // 2000 rounds of 5 ms give a job at least 10 s. A refusal or running out of rounds comes
        // back as a JSON string, which can't equal an expected result object.
        for (int i = 0; i < 2000; ++i) {
            const std::string p = progress(run);
            if (p.starts_with("error")) return Json(p);
            Json j = Json::parse(p);
            if (!j["isRunning"].get<bool>()) return j;
            std::this_thread::sleep_for(5ms);
        }
        return Json("still running");
    }
    // Warn records of the jobs' logger from now on (the code finds the logger by its name).
    void attach_sink() {
        // If no job has made the logger yet, a clone of the default one is registered under the
        // same name, so that a later lookup finds the logger that carries the sink.
        auto logger = spdlog::get("kestrova::trip_summary");
        if (!logger) {
            logger = spdlog::default_logger()->clone("kestrova::trip_summary");
            spdlog::register_logger(logger);
        }
        logger->sinks().push_back(sink);
    }
    std::vector<std::string> warnings() const { return sink->last_formatted(); }

    test::LlmDouble server;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Takes both request routes: `gemma-3-12b` is asked through `/v1/chat/completions`, `qwen3.5-9b`
// through `/v1/completions` with a single prompt text.
TEST_F(BindTripsTest, LmStudioChatAnswerBecomesTheSummary) {
    // A proxy in the environment is not used for the local servers.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    EXPECT_EQ(start(), "null");
    EXPECT_EQ(finished(), Json::parse(R"({"isRunning":false,"result":{"title":"Am Meer","summary":)"
                                      R"("Strand und Dünen.","provider":"lmstudio","model":"gemma-3-12b"},)"
                                      R"("error":null})"));
    ::unsetenv("http_proxy");
    const auto requests = server.requests();
    const auto chat = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.target == "/v1/chat/completions"; });
    ASSERT_NE(chat, requests.end());
    Json body = Json::parse(chat->body);
    EXPECT_EQ(body["max_tokens"], 2400);
    // Compared as text, so key order and the missing blanks count too. `</think>` stays as it is
    // inside a chat message.
    EXPECT_EQ(body["messages"][1]["content"],
              R"({"language":"de","total":4,"available":2,"samples":[{"description":"Strand </think>",)"
              R"("tags":["Meer"]}],"context":{"startDay":"2024-02-29","endDay":"2024-03-01","undated":1,)"
              R"("placeNames":["Sylt"]}})");
    // A finished entry is replaced by the window's next start; the old run is then unknown.
    EXPECT_EQ(start(input("en"), " qwen3.5-9b ", kOtherRun), "null");
    EXPECT_EQ(progress(kRun), "error: stale");
    // The name was passed with a blank on either side and is reported trimmed.
    EXPECT_EQ(finished(kOtherRun)["result"]["model"], "qwen3.5-9b");
    const auto after = server.requests();
    const auto raw =
        std::find_if(after.begin(), after.end(), [](const auto& r) { return r.target == "/v1/completions"; });
    ASSERT_NE(raw, after.end());
    const std::string prompt = Json::parse(raw->body)["prompt"];
    // In the raw prompt the template's marks are plain text, so an unescaped `</think>` from a
    // description would read as one of them.
    EXPECT_NE(prompt.find(R"("description":"Strand \u003c/think\u003e")"), std::string::npos) << prompt;
    // The prompt already opens and closes an empty think block, so the model's text starts with
    // the answer.
    EXPECT_TRUE(prompt.ends_with("<|im_start|>assistant\n<think>\n\n</think>\n\n"));
}

// The first start breaks three rules at once: bad language, a profile that isn't the window's, and
// a running analysis. Mending one per call shows the order: `invalid_input`, then `stale`, then
// `busy`.
TEST_F(BindTripsTest, RefusalsComeInOrder) {
    Json bad = input();
    bad["language"] = "DE";
    get_analysis_status().with([](AnalysisStatus& s) { s.is_running = true; });
    EXPECT_EQ(start(bad, "gemma-3-12b", kRun, "main", "p2"), "error: invalid_input");
    EXPECT_EQ(start(input(), "gemma-3-12b", kRun, "main", "p2"), "error: stale");
    EXPECT_EQ(start(), "error: busy");
    EXPECT_EQ(vision::get_lmstudio_model(),
              vision::kDefaultLmStudioModel); // nothing started, model unchanged
    get_analysis_status().with([](AnalysisStatus& s) { s.is_running = false; });

    Json extra = input();
    // An unknown key is refused even deep inside a sample, and the message lists the keys allowed
    // there.
    extra["samples"][0]["x"] = 1;
    EXPECT_EQ(start(extra),
              "error: invalid args `input` for command `start_trip_summary`: unknown field `x`, "
              "expected `description` or `tags`");

    // A running job anywhere makes every other start busy.
    server.script("/v1/chat/completions", {.hold_head = true});
    EXPECT_EQ(start(), "null");
    EXPECT_TRUE(trip_summary::is_busy());
    EXPECT_EQ(start(input(), "gemma-3-12b", kOtherRun, "second"), "error: busy");
    // A run belongs to the window that started it: the right id asked from another window is
    // stale, though both have profile `p1`.
    EXPECT_EQ(progress(kRun, "second"), "error: stale");
    // Once the window moves to another profile, its own run is out of reach as well.
    remember_window_profile("main", "p2");
    EXPECT_EQ(progress(), "error: stale");
}

TEST_F(BindTripsTest, CancelledJobStoresAndLogsNothing) {
    server.script("/v1/chat/completions", {.hold_head = true});
    EXPECT_EQ(start(), "null");
    // Three requests seen means the job is already talking to the server, so the cancel meets a
    // job under way.
    ASSERT_TRUE(server.wait_for_requests(3));
    // Cancelling an id that isn't running also answers "null" but must leave the current job
    // alone.
    EXPECT_EQ(text("cancel_trip_summary", {{"runId", kOtherRun}}), "null");
    EXPECT_TRUE(Json::parse(progress())["isRunning"].get<bool>());
    EXPECT_EQ(text("cancel_trip_summary", {{"runId", kRun}}), "null");
    EXPECT_FALSE(trip_summary::is_busy());
    EXPECT_EQ(progress(), "error: stale");
    // A new job can start at once; the old one's transfer is gone.
    server.release();
    EXPECT_EQ(start(input(), "gemma-3-12b", kOtherRun), "null");
    EXPECT_EQ(finished(kOtherRun)["result"]["provider"], "lmstudio");
    attach_sink();
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BindTripsTest, OllamaFallbackAndFailureCodes) {
    // LM Studio does not offer the model: Ollama's first local llama3.2-vision model answers.
    server.set_models({});
    // `llava:13b` comes first in the list but isn't picked, and the `:cloud` tag is passed over,
    // which leaves `llama3.2-vision:latest`.
    server.set_ollama_models({"llava:13b", "llama3.2-vision:cloud", "llama3.2-vision:latest"});
    server.set_generate_response(kCopy);
    EXPECT_EQ(start(), "null");
    Json got = finished();
    EXPECT_EQ(got["result"]["provider"], "ollama") << got.dump();
    EXPECT_EQ(got["result"]["model"], "llama3.2-vision:latest");
    const auto requests = server.requests();
    const auto generate = std::find_if(requests.begin(), requests.end(),
                                       [](const auto& r) { return r.target == "/api/generate"; });
    ASSERT_NE(generate, requests.end());
    Json body = Json::parse(generate->body);
    EXPECT_EQ(body.begin().key(), "format");
    EXPECT_EQ(body["options"]["num_predict"], 2400);
    EXPECT_TRUE(body["system"].get<std::string>().starts_with("Write a photo-group draft in German, "));

    // No usable model on either side: LM Studio's code.
    server.set_ollama_models({"Llava:7b"});
    EXPECT_EQ(start(input(), "gemma-3-12b", kOtherRun), "null");
    // The good generate answer from above is still set, so a job that took `Llava:7b` would have
    // ended with a result and not this code.
    EXPECT_EQ(finished(kOtherRun)["error"], "unavailable");
    // Attached after the second job has ended, so that the single record counted below belongs to
    // the third.
    attach_sink();

    // LM Studio stops at its limit, Ollama's answer is not done: "output_limit".
    server.set_models({"gemma-3-12b"});
    // The text is complete JSON, yet the finish reason "length" alone makes it count as cut off.
    server.set_chat_answer(kCopy, std::nullopt, "length");
    server.set_ollama_models({"llava:7b"});
    server.script("/api/generate", {.body = R"({"response":")" + std::string("x") + R"(","done":false})"});
    EXPECT_EQ(start(), "null");
    EXPECT_EQ(finished()["error"], "output_limit");
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("Lokaler Ausflugsrückblick fehlgeschlagen: output_limit"),
              std::string::npos);
}

TEST_F(BindTripsTest, DeadlineEndsAStalledJob) {
    ASSERT_EQ(start(input(), "gemma-3-12b", kOtherRun), "null"); // makes the logger
    ASSERT_TRUE(finished(kOtherRun)["result"].is_object());
    attach_sink();
    // Shortened only after the first job, which ran under the normal deadline. 400 ms is far below
    // the client's 10 s total, so the job's own deadline strikes first.
    trip_summary::set_job_deadline_for_test(400ms);
    server.script("/v1/chat/completions", {.hold_head = true});
    EXPECT_EQ(start(), "null");
    EXPECT_EQ(finished(), Json::parse(R"({"isRunning":false,"result":null,"error":"timeout"})"));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(warnings()[0].ends_with("Lokaler Ausflugsrückblick fehlgeschlagen: timeout\n") ||
                warnings()[0].ends_with("Lokaler Ausflugsrückblick fehlgeschlagen: timeout"))
        << warnings()[0];
}

// The reverse of the deadline test: the client gives up after 300 ms while the job still has 240
// s, and the page sees the same code.
TEST_F(BindTripsTest, StalledLmStudioTimesOut) {
    ASSERT_TRUE(vision::configure_lmstudio_client(
        {.base_url = server.origin() + "/v1", .connect_timeout = 2000ms, .total_timeout = 300ms}));
    server.script("/v1/chat/completions", {.hold_head = true});
    EXPECT_EQ(start(), "null");
    EXPECT_EQ(finished()["error"], "timeout");
}

} // namespace
} // namespace kestrova::shell
