#pragma once

// The client of the local LM Studio-compatible chat server ("Pallad/LM Studio"): the JSON exchange with its
// error mapping, the chat call with the reasoning-model rule, the model list, the reachability probe, the
// configured model of the process and the per-model compatibility cache. The trip summaries use
// get/set_lmstudio_model, is_recent_qwen_reasoning_model, lmstudio_request and
// check_lmstudio_model_compatible_async as they stand.

#include "ai/local_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrova::vision {

inline constexpr std::string_view kDefaultLmStudioModel = "qwen3.8-27b-mlx";

// Bounds of a caller that runs under its own deadline: the smaller total limit wins, the token aborts the
// transfer.
struct RequestBounds {
    std::optional<std::chrono::milliseconds> total;
    http::CancelToken cancel;
};

class LmStudioClient {
public:
    // Refuses a base URL that is not plain http to 127.0.0.1.
    static Result<LmStudioClient> make(ServerConfig config);

    const ServerConfig& config() const { return config_; }
    int port() const { return port_; }

    LlmResult<Json> request(std::string_view path, const Json& body, const RequestBounds& bounds = {}) const;
    // Answer text (as sent) and finish reason.
    LlmResult<std::pair<std::string, std::optional<std::string>>> chat(Json body) const;
    Result<std::vector<std::string>> model_ids() const;
    bool available() const;

private:
    LmStudioClient(ServerConfig config, int port) : config_(std::move(config)), port_(port) {}
    ServerConfig config_;
    int port_ = 0;
};

// The shared client of the process (production address until configured otherwise, by the test host).
std::shared_ptr<const LmStudioClient> lmstudio_client();
Result<void> configure_lmstudio_client(ServerConfig config);

bool is_recent_qwen_reasoning_model(std::string_view model);
Json prepare_lmstudio_body(Json body);
// (content, reasoning, finish reason) of the first choice.
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>
lmstudio_chat_parts(const Json& reply);

LlmResult<Json> lmstudio_request(std::string_view path, const Json& body, const RequestBounds& bounds = {});
LlmResult<std::pair<std::string, std::optional<std::string>>> lmstudio_chat(Json body);
Result<std::vector<std::string>> lmstudio_model_ids();
bool check_lmstudio_available_async();
Result<void> check_lmstudio_model_compatible_async();

std::string get_lmstudio_model();
void set_lmstudio_model(std::string_view name);

// For tests: the model back to its default and the cache emptied.
void reset_lmstudio_state_for_test();

} // namespace kestrova::vision
