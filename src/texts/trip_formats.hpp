#pragma once

// The records of a trip summary that cross a boundary: the page's `Input` (sent on to the model as its user
// message), the model's `Copy` and the finished `Output`, with the rules by which a start is refused.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::trip_summary {

struct Sample {
    std::string description;
    std::vector<std::string> tags;
    bool operator==(const Sample&) const = default;
};

struct Context {
    std::optional<std::string> startDay;
    std::optional<std::string> endDay;
    std::uint64_t undated = 0;
    std::vector<std::string> placeNames;
    bool operator==(const Context&) const = default;
};

struct Input {
    std::string language;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::vector<Sample> samples;
    std::optional<Context> context;
    bool operator==(const Input&) const = default;
};

struct Copy {
    std::string title;
    std::string summary;
    bool operator==(const Copy&) const = default;
};

struct Output {
    std::string title;
    std::string summary;
    std::string provider; // "lmstudio" or "ollama"
    std::string model;
    bool operator==(const Output&) const = default;
};

// Strict: unknown, missing, duplicate or mistyped keys fail with the reader's message; the positional form
// is accepted as well.
Result<Input> input_from_json(const Json& value);
Result<Copy> copy_from_json(const Json& value);

// Compact, `context` left out when absent (the model's user message).
std::string input_text(const Input& input);
KESTROVA_JSON_RECORD(Output, title, summary, provider, model)

// The start rules on the arguments: language, counts, days, places, samples, model name and run id.
bool valid_start(const Input& input, std::string_view model, std::string_view run_id);
// The UUID text forms: hyphenated, 32 digits, in braces, or after "urn:uuid:".
bool valid_run_id(std::string_view run_id);

// The model's answer, fenced or not; every failure is "invalid_output".
Result<Copy> parse_copy(std::string_view text);

} // namespace kestrova::trip_summary
