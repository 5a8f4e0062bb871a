#pragma once

// German keyword tags of one image: the prompt both servers get, the parse of a model's free-form answer into
// a bounded list, and the chain LM Studio-compatible server, Ollama, rule-based tags.

#include "ai/prepared_image.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::vision {

extern const std::string_view kTagPrompt;
inline constexpr std::size_t kMaxTags = 50;

std::vector<std::string> parse_tag_response(std::string_view answer);

// The caller has checked the server and its model beforehand.
Result<std::vector<std::string>> analyze_image_with_lmstudio(const PreparedImage& image);
Result<std::vector<std::string>> analyze_image_with_ollama(const PreparedImage& image);

// The Ollama step and, when it is absent or fails, the rule-based tags; an empty list when those fail too
// (or the run was stopped).
std::vector<std::string> tags_without_lmstudio(const PreparedImage& image);
// The batch run's tags: LM Studio when the run found its model compatible, else the fallbacks above.
std::vector<std::string> tags_part(const PreparedImage& image, bool lmstudio_compatible);

// The single-image command's chain; "Failed to analyze image: {}" when even the rule-based tags fail.
Result<std::vector<std::string>> analyze_image_chain(const PreparedImage& image);

} // namespace kestrova::vision
