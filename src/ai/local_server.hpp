#pragma once

// What the two local AI clients share: the address check (plain http to the literal 127.0.0.1 only), their
// time-outs, and the error of one exchange with its kind.

#include "core/result.hpp"
#include "platform/http/transfer.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace kestrova::vision {

enum class Failure {
    Timeout,
    Connect,
    Transport,
    Decoding,
    Cancelled,
    Server,      // the server answered with an error (status or `error` member)
    EmptyAnswer, // a 2xx chat answer without final text
};

struct LlmError {
    Failure kind = Failure::Transport;
    std::string message;
};

template <class T> using LlmResult = std::expected<T, LlmError>;

LlmError from_http(const http::Error& error);
LlmError decoding_error(std::string_view detail);

struct ServerConfig {
    std::string base_url; // "http://127.0.0.1:PORT" plus an optional base path
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{180000}; // model runs
    std::chrono::milliseconds list_timeout{10000};   // model lists
    std::chrono::milliseconds probe_timeout{2000};   // reachability, to the reply head
};

ServerConfig default_lmstudio_config(); // http://127.0.0.1:1234/v1
ServerConfig default_ollama_config();   // http://127.0.0.1:11434

// Refuses every base URL but plain http to 127.0.0.1 (no "localhost", no other address, no https, no
// user part), so no exchange of the local AI can leave the machine. Answers the port.
Result<int> check_loopback_url(const std::string& base_url);

// Reply body bounds: model answers and lists.
inline constexpr std::size_t kAnswerBodyLimit = 16u << 20;
inline constexpr std::size_t kListBodyLimit = 4u << 20;

http::Options transfer_options(std::chrono::milliseconds connect, std::chrono::milliseconds total,
                               std::size_t body_limit, bool head_only = false);

} // namespace kestrova::vision
