#pragma once

// One small HTTP transfer layer on libcurl, shared by the local AI clients (plain http to loopback) and the
// map tiles (https with verification). Every transfer runs on the engine's own curl-multi thread, so a caller
// waiting for a slow peer holds none of the command pools' threads, and a cancel token aborts a transfer at
// once through curl_multi_wakeup.
//
// What every transfer gets, whatever the options: no proxy (environment and system settings ignored), no
// redirects (a 3xx is answered like any reply), no user agent, an empty "Expect:" (no 100-continue wait),
// TLS peer and host verification on, only the protocols the options allow, a bounded reply body.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::http {

enum class ErrorKind {
    Timeout,   // connect or total time-out ran out; the text holds curl's "timed out"
    Connect,   // nothing accepted the connection
    Transport, // reset, broken reply, refused protocol and other curl failures
    Decoding,  // the reply could not be used: body over the limit, not the expected format (callers)
    Cancelled, // the cancel token fired
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    std::string message; // curl's own text (with its detail), or the caller's
};

std::string_view kind_name(ErrorKind kind);

template <class T> using Outcome = std::expected<T, Error>;

struct Options {
    // Allowed URL schemes, as curl spells them: "http", "https" or "http,https".
    std::string protocols = "https";
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{15000}; // from connecting to the last body byte; 0: none
    std::size_t body_limit = 4u << 20;              // more fails as a decoding error naming the limit
    // The reply head is all the caller needs (reachability probes): the transfer ends once it is read.
    bool head_only = false;
    std::optional<std::filesystem::path> ca_file; // extra trust anchors (tests); verification stays on
    std::vector<std::string> headers;             // "Name: value" lines
};

struct Request {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    std::string body;         // POST only
    std::string content_type; // POST only, for example "application/json"
    Options options;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // of the final reply head, names as sent
    std::string body;                                         // empty for head_only transfers
};

// The standard reason phrase of a status ("Internal Server Error"), or "" for an unknown code.
std::string_view reason_phrase(long status);
// "500 Internal Server Error" (or just the number when the phrase is unknown).
std::string status_line(long status);

// Shared between a caller and the engine. Cancelling is idempotent and safe from any thread.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;

private:
    friend class Engine;
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::function<void()> wake; // set by the engine while a transfer of this token runs
    };
    std::shared_ptr<State> state_;
};

class Engine {
public:
    Engine();
    ~Engine(); // aborts running transfers (they answer Cancelled) and joins the thread
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Starts the transfer; the future answers once it ended.
    std::future<Outcome<Response>> start(Request request, CancelToken cancel = {});
    // Starts the transfer; `done` is called once, on the engine's thread, so it must only hand the outcome
    // on.
    void start(Request request, CancelToken cancel, std::function<void(Outcome<Response>)> done);
    // start() and wait.
    Outcome<Response> perform(Request request, CancelToken cancel = {});

    // The process-wide engine, started on first use.
    static Engine& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova::http
