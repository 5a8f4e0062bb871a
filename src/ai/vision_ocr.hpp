#pragma once

// The text that is really legible in an image, or none: the LM Studio-compatible server, then Ollama, then
// Tesseract, each answer screened by the same plausibility rules against text invented in clouds or foliage.

#include "ai/prepared_image.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::vision {

extern const std::string_view kOcrPromptLmStudio;
extern const std::string_view kOcrPromptOllama;

// none: no plausible text.
std::optional<std::string> clean_ocr_text(std::string_view answer);
// The filter and acceptance rule over the candidates' JSON array; a parse error fails.
Result<std::optional<std::string>> parse_vision_ocr_candidates(std::string_view candidates_json);

// The candidates of Tesseract as JSON text (the OCR lock and its texts are the imaging frame's).
Result<std::string> recognize_text_candidates(const PreparedImage& image);
Result<std::optional<std::string>> extract_text_with_vision(const PreparedImage& image);
Result<std::optional<std::string>> extract_text_from_image(const PreparedImage& image);

} // namespace kestrova::vision
