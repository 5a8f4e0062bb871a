#pragma once

// A protocol double of the two local AI servers, on 127.0.0.1 and a random port: the LM Studio-compatible
// routes (GET /v1/models, POST /v1/chat/completions, POST /v1/completions) and Ollama's (GET /api/tags,
// POST /api/generate). Replies come from defaults (the configured model lists and answers) or from a script
// queued per path; every request is recorded with its head and body.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kestrova::test {

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::optional<std::string> location; // a Location header (redirects)
    bool hold_head = false;              // no reply head until release() (or the double stops)
    bool stall_body = false;             // head and half the body, then nothing until release()
    bool reset = false;                  // head announced, then the connection closes without the body
};

struct RecordedRequest {
    std::string method;
    std::string target; // path with query, as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

class LlmDouble {
public:
    LlmDouble();
    ~LlmDouble();
    LlmDouble(const LlmDouble&) = delete;
    LlmDouble& operator=(const LlmDouble&) = delete;

    int port() const { return port_; }
    std::string origin() const; // "http://127.0.0.1:PORT"

    // Defaults.
    void set_models(std::vector<std::string> ids);          // /v1/models data ids
    void set_ollama_models(std::vector<std::string> names); // /api/tags names
    void set_chat_answer(std::string content, std::optional<std::string> reasoning = std::nullopt,
                         std::string finish_reason = "stop");
    void set_generate_response(std::string response);
    // Every POST (chat, completion, generate) answers only after this long; probes and lists stay quick.
    void set_answer_delay(std::chrono::milliseconds delay);

    // The next request to `path` gets this reply (several queue up in order).
    void script(const std::string& path, ScriptedReply reply);
    // Lets held heads and stalled bodies go on (they then close the connection).
    void release();

    std::vector<RecordedRequest> requests() const;
    std::size_t count(const std::string& path) const;
    // Blocks until at least n requests arrived (bounded by a generous wait); answers whether they did.
    bool wait_for_requests(std::size_t n) const;

private:
    struct Defaults {
        std::vector<std::string> models;
        std::vector<std::string> ollama_models;
        std::string chat_content = "OK";
        std::optional<std::string> chat_reasoning;
        std::string finish_reason = "stop";
        std::string generate_response = "Ein Hund am Strand.";
    };
    std::optional<ScriptedReply> next_script(const std::string& path);
    ScriptedReply default_reply(const std::string& path, const std::string& body);
    void wait_released();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t releases_ = 0;
    std::chrono::milliseconds answer_delay_{0};
    Defaults defaults_;
    std::map<std::string, std::deque<ScriptedReply>> scripts_;
    std::vector<RecordedRequest> requests_;
};

} // namespace kestrova::test
