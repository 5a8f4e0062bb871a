/*
 * Shared ground of the local AI clients: it translates transport errors into their failure kinds,
 * supplies the default addresses, and checks a base URL before a client is built from it.
 */
#include "ai/local_server.hpp"

#include <fmt/format.h>

#include <regex>

namespace kestrova::vision {

// Kinds without a counterpart of their own leave the switch and end as Transport.
LlmError from_http(const http::Error& error) {
    switch (error.kind) {
    case http::ErrorKind::Timeout:
        return {Failure::Timeout, error.message};
    case http::ErrorKind::Connect:
        return {Failure::Connect, error.message};
    case http::ErrorKind::Decoding:
        return {Failure::Decoding, "error decoding response body: " + error.message};
    case http::ErrorKind::Cancelled:
        return {Failure::Cancelled, error.message};
    case http::ErrorKind::Transport:
        break;
    }
    return {Failure::Transport, error.message};
}

LlmError decoding_error(std::string_view detail) {
    return {Failure::Decoding, fmt::format("error decoding response body: {}", detail)};
}

ServerConfig default_lmstudio_config() {
    return {.base_url = "http://127.0.0.1:1234/v1"};
}

ServerConfig default_ollama_config() {
    return {.base_url = "http://127.0.0.1:11434"};
}

Result<int> check_loopback_url(const std::string& base_url) {
    // The whole string must match, so a user part, query or fragment is refused. Five digits at
    // most also keep std::stoi from overflowing.
    static const std::regex pattern(R"(^http://127\.0\.0\.1:([0-9]{1,5})(/[A-Za-z0-9._~/-]*)?$)");
    std::smatch m;
    if (!std::regex_match(base_url, m, pattern))
        return fail(fmt::format("failed to build HTTP client: only http://127.0.0.1:PORT is allowed, not {}",
                                base_url));
    const int port = std::stoi(m[1].str());
    // The pattern still lets 0 and 99999 through; the range check stops them.
    if (port < 1 || port > 65535)
        return fail(fmt::format("failed to build HTTP client: bad port in {}", base_url));
    return port;
}

http::Options transfer_options(std::chrono::milliseconds connect, std::chrono::milliseconds total,
                               std::size_t body_limit, bool head_only) {
    // Restricts the transfer to plain http, in line with the address check.
    return http::Options{.protocols = "http",
                         .connect_timeout = connect,
                         .total_timeout = total,
                         .body_limit = body_limit,
                         .head_only = head_only};
}

} // namespace kestrova::vision
