#pragma once

// A short German prose description of one image: two attempts at the LM Studio-compatible server with a
// system prompt against wrapping, cleaning of the answer, Ollama as fallback, and one German sentence that
// tells the user why none could be made.

#include "ai/prepared_image.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

namespace kestrova::vision {

extern const std::string_view kDescriptionSystemPrompt;
extern const std::string_view kDescriptionPrompt;

std::string clean_description(std::string_view answer, bool truncated);
// The user-facing text for a failure message.
std::string describe_description_failure(std::string_view message);

Result<std::string> generate_description_with_lmstudio(const PreparedImage& image);
// The failure's message is the text to show.
Result<std::string> generate_image_description(const PreparedImage& image);

} // namespace kestrova::vision
