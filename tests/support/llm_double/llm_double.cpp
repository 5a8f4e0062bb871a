/*
 * Runs an HTTP server on its own thread and sends GET and POST requests through one handler, which
 * logs the request, picks a reply, waits if the reply or the delay asks for it, and fills in the
 * response. One mutex guards the log, scripts, defaults and wait state, and one condition variable
 * wakes both tests waiting for requests and handlers waiting for a release or the shutdown. The
 * member functions lock the mutex themselves and it is not recursive, so they must be called
 * without holding it.
 */
#include "llm_double.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <strings.h>

namespace kestrova::test {

using nlohmann::ordered_json;

// HTTP header names ignore case, hence strcasecmp.
bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// Returns the first match when a header is repeated. An absent header and an empty one both give
// an empty string; has_header tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

LlmDouble::LlmDouble() : server_(std::make_unique<httplib::Server>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record{req.method, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers)
            record.headers.emplace_back(k, v);
        {
            // The lock ends with this block because next_script and default_reply take the same
            // mutex.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(record));
        }
        changed_.notify_all();
        // Scripts are looked up by path without the query, while the log keeps the full target.
        // The default reply is built even when a script wins, since value_or evaluates its
        // argument first.
        ScriptedReply reply = next_script(req.path).value_or(default_reply(req.path, req.body));
        if (reply.hold_head) wait_released();
        if (req.method == "POST") {
            std::unique_lock lock(mutex_);
            // Only shutdown cuts the delay short; a release or a new request wakes the wait but
            // does not satisfy it. The mutex is free meanwhile, so other requests are still
            // logged.
            changed_.wait_for(lock, answer_delay_, [this] { return stopping_; });
        }
        res.status = reply.status;
        if (reply.location) res.set_header("Location", *reply.location);
        if (reply.reset) {
            // Announces 64 bytes more than the body and then fails at once, so the client sees a
            // valid head and a broken transfer.
            res.set_content_provider(reply.body.size() + 64, reply.content_type,
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (reply.stall_body) {
            // The provider runs after the handler has returned, so it shares ownership of the body
            // instead of pointing into the local reply.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_content_provider(body->size() + 64, reply.content_type,
                                     [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // A 10-byte body is announced as 74 bytes: the first call
                                         // writes 5, the next waits for the release and then
                                         // fails, which closes the connection.
                                         if (offset == 0) return sink.write(body->data(), body->size() / 2);
                                         wait_released();
                                         return false;
                                     });
            return;
        }
        res.set_content(reply.body, reply.content_type);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // One request per connection: a kept-alive idle connection would hold the stop for its time-out.
    server_->set_keep_alive_max_count(1);
    // Binding before the thread starts makes the port known by the time the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the server really runs, because stop() has no effect on one that is not running
    // yet.
    while (!server_->is_running())
        std::this_thread::yield();
}

// The stop flag is set and announced before the server is stopped, so that held, stalled or
// delayed handlers return. Otherwise the shutdown would have to sit out their time limits.
LlmDouble::~LlmDouble() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LlmDouble::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void LlmDouble::set_models(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    defaults_.models = std::move(ids);
}

void LlmDouble::set_ollama_models(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    defaults_.ollama_models = std::move(names);
}

// Replaces all three values together: leaving out the reasoning clears an earlier one, and the
// finish reason goes back to "stop".
void LlmDouble::set_chat_answer(std::string content, std::optional<std::string> reasoning,
                                std::string finish_reason) {
    std::lock_guard lock(mutex_);
    defaults_.chat_content = std::move(content);
    defaults_.chat_reasoning = std::move(reasoning);
    defaults_.finish_reason = std::move(finish_reason);
}

void LlmDouble::set_generate_response(std::string response) {
    std::lock_guard lock(mutex_);
    defaults_.generate_response = std::move(response);
}

void LlmDouble::set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answer_delay_ = delay;
}

void LlmDouble::script(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[path].push_back(std::move(reply));
}

void LlmDouble::release() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

// Waits for a release that comes after this call, not an earlier one. With the counter at 2 on
// entry, the wait ends when it reaches 3, and one release frees every handler waiting at that
// moment.
void LlmDouble::wait_released() {
    std::unique_lock lock(mutex_);
    const auto seen = releases_;
    // Bounded so that a forgotten release cannot hang a test run for ever.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stopping_ || releases_ != seen; });
}

std::vector<RecordedRequest> LlmDouble::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts a path with or without a query: "/api/tags" matches "/api/tags?x=1" but not "/api/tags2".
std::size_t LlmDouble::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
        return r.target == path || r.target.starts_with(path + "?");
    }));
}

// n is the total since construction, not the number of further requests.
bool LlmDouble::wait_for_requests(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

// Each scripted reply is used once; when the queue is empty the path falls back to its default.
std::optional<ScriptedReply> LlmDouble::next_script(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    auto reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
}

ScriptedReply LlmDouble::default_reply(const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex_);
    if (path == "/v1/models") {
        ordered_json data = ordered_json::array();
        for (const auto& id : defaults_.models)
            data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "organization_owner"}});
        return {200, ordered_json{{"data", data}, {"object", "list"}}.dump()};
    }
    if (path == "/v1/chat/completions") {
        ordered_json message{{"role", "assistant"}, {"content", defaults_.chat_content}};
        // Without reasoning the key is left out entirely, and the token count below drops from 12
        // to 0.
        if (defaults_.chat_reasoning) message["reasoning_content"] = *defaults_.chat_reasoning;
        ordered_json reply{
            {"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", defaults_.finish_reason}}}},
            {"usage",
             {{"completion_tokens", 3},
              {"completion_tokens_details", {{"reasoning_tokens", defaults_.chat_reasoning ? 12 : 0}}}}}};
        return {200, reply.dump()};
    }
    if (path == "/v1/completions") {
        ordered_json reply{
            {"id", "cmpl-1"},
            {"object", "text_completion"},
            {"choices", {{{"index", 0}, {"text", defaults_.chat_content}, {"finish_reason", "stop"}}}}};
        return {200, reply.dump()};
    }
    if (path == "/api/tags") {
        ordered_json models = ordered_json::array();
        for (const auto& name : defaults_.ollama_models)
            models.push_back({{"name", name}, {"model", name}, {"size", 1}});
        return {200, ordered_json{{"models", models}}.dump()};
    }
    if (path == "/api/generate") {
        // Parsing without exceptions turns a malformed body into a value that is not an object, so
        // the model name stays empty.
        auto request = ordered_json::parse(body, nullptr, false);
        const std::string model =
            request.is_object() && request.contains("model") && request["model"].is_string()
                ? request["model"].get<std::string>()
                : "";
        // A name without a tag matches any installed tag: "foo" finds "foo:latest" but not
        // "foobar".
        const bool installed =
            std::any_of(defaults_.ollama_models.begin(), defaults_.ollama_models.end(),
                        [&](const std::string& n) { return n == model || n.starts_with(model + ":"); });
        if (!installed)
            return {
                404,
                ordered_json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump()};
        // Streaming is the default; only an explicit false turns it off.
        const bool stream = !request.contains("stream") || request["stream"] != false;
        if (!stream)
            return {200,
                    ordered_json{{"model", model}, {"response", defaults_.generate_response}, {"done", true}}
                        .dump()};
        // NDJSON chunks, the last one with "done": true.
        std::string out;
        const std::string& text = defaults_.generate_response;
        // Cuts the text into pieces of 8 bytes. The 19 bytes of "Ein Hund am Strand." give pieces
        // of 8, 8 and 3, followed by the closing line; an empty text gives the closing line alone.
        for (std::size_t i = 0; i < text.size(); i += 8)
            out += ordered_json{{"model", model}, {"response", text.substr(i, 8)}, {"done", false}}.dump() +
                   "\n";
        out += ordered_json{{"model", model}, {"response", ""}, {"done", true}}.dump() + "\n";
        return {200, out, "application/x-ndjson"};
    }
    return {404, "404 page not found", "text/plain"};
}

} // namespace kestrova::test
