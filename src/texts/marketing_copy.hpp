#pragma once

// The marketing-text exchange with a local model: the instruction built from a run's options and the reading
// of the model's answer. The requests themselves belong to the image analysis.

#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::vision {

struct MarketingCopy {
    std::optional<std::string> de;
    std::optional<std::string> en;
    bool operator==(const MarketingCopy&) const = default;
};

// Template sentence, language line, tone, terminology, context (blank ones get their defaults) and the
// answer format. Never fails.
std::string marketing_instruction(std::string_view template_, std::string_view usage, std::string_view tone,
                                  std::string_view terminology, std::string_view context, bool german,
                                  bool english);

// Reads the object between the answer's first "{" and last "}" (prose and code fences around it dropped);
// every requested language must come back non-blank, unrequested ones are dropped.
Result<MarketingCopy> parse_marketing_copy(std::string_view answer, bool german, bool english);

// Not requested: absent. Requested: "**" removed, white space collapsed to single spaces, surrounding
// double quotes stripped, trimmed; present, possibly empty.
std::optional<std::string> normalize_marketing_field(const std::optional<std::string>& text, bool requested);

} // namespace kestrova::vision
