#pragma once

// The pieces of a trip summary's exchange with the local servers: the prompt, the LM Studio request in its
// chat or raw completion form, the reading of LM Studio's reply and the choice of an Ollama vision model.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http/transfer.hpp"
#include "texts/trip_formats.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::vision {

// "en" English, "ja" Japanese, anything else German.
std::string trip_system_prompt(std::string_view language);

// Path below the server's base URL and the body; reasoning models get the raw completion form with an empty
// reasoning block and a user message without angle brackets.
std::pair<std::string, Json> trip_lmstudio_request(std::string_view model, std::string_view system_prompt,
                                                   std::string_view user_message);

// The first choice's text as a `Copy`; "output_limit" when the model stopped at its token limit, else
// "invalid_output".
Result<trip_summary::Copy> trip_lmstudio_copy(const Json& reply);

// The first local "llama3.2-vision" model, else the first local "llava" one; none for cloud or remote models.
std::optional<std::string> trip_ollama_model(const Json& tags);

// The body of Ollama's "/api/generate" for a trip summary.
Json trip_ollama_body(std::string_view model, std::string_view system_prompt, std::string_view user_message);

struct TripBounds {
    http::CancelToken cancel;
    std::chrono::steady_clock::time_point deadline;
};

// LM Studio with the configured model, then a local Ollama vision model; when both fail, LM Studio's code
// ("unavailable", "timeout", "output_limit", "invalid_output"). No request outlives the deadline.
Result<trip_summary::Output> generate_trip_summary(const trip_summary::Input& input,
                                                   const TripBounds& bounds);

} // namespace kestrova::vision

namespace kestrova::trip_summary {

// Rules, profile ("stale"), then under the analysis status and the registry ("busy"): the model is set and
// the job runs on the runtime pool.
Result<void> start_trip_summary(const App& app, const std::string& window, const std::string& profile,
                                const std::string& run_id, const std::string& model, const Input& input);

} // namespace kestrova::trip_summary
