/*
 * Gets the legible text of one picture by trying up to three recognisers in turn; the first
 * plausible text ends the run. extract_text_from_image drives the chain, and each recogniser's
 * text has to pass clean_ocr_text, reached through accept for the two model servers and through
 * parse_vision_ocr_candidates for Tesseract. The steps share three outcomes: a failure, an empty
 * optional for a picture without plausible text, or the text itself. One PreparedImage supplies
 * the encoded forms, the raw bytes and the stop signals to all of them.
 */
#include "ai/vision_ocr.hpp"

#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "ai/vision_image.hpp"
#include "core/console_log.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/text_recognition.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace kestrova::vision {
namespace {

// Searched for in the upper-cased answer, so entries must be upper case. Both prompts ask for
// NO_TEXT; the other spellings catch a model that translates it or drops the underscore.
constexpr std::array<std::string_view, 4> kNoTextMarkers = {"NO_TEXT", "KEIN_TEXT", "NO TEXT", "KEIN TEXT"};

// Counts decoded code points, not bytes, so a two-byte letter such as ö adds at most one to the
// thresholds built on this.
std::size_t alphanumeric_count(std::string_view text) {
    std::size_t n = 0;
    for (char32_t c : text::decode_utf8(text))
        if (text::is_alphanumeric(c)) ++n;
    return n;
}

// A text ends the recognition; none or a failure lets the next step go on.
std::optional<std::string> accept(const char* server, std::string_view answer) {
    const std::string trimmed(text::trim(answer));
    // Logged before the screening, so an answer that clean_ocr_text rejects can still be seen in
    // the log.
    console_log::out().info("🔍 {} raw response: {}", server,
                            text::debug_str(text::truncate_scalars(trimmed, 200)));
    console_log::out().info("🔍 Response length: {} chars", text::count_scalars(trimmed));
    auto text = clean_ocr_text(trimmed);
    if (!text) return std::nullopt;
    const std::size_t chars = text::count_scalars(*text);
    console_log::out().info("✅ {} extrahiert: {} chars\n   Preview: {}", server, chars,
                            text::truncate_scalars(*text, 100));
    console_log::out().info("✅ {} extracted {} characters of text", server, chars);
    return text;
}

// Fails when stopped, when the picture cannot be encoded or when the request fails. An answer that
// accept screens out is a success holding an empty optional, which lets the caller log the two
// cases differently.
Result<std::optional<std::string>> with_lmstudio(const PreparedImage& image) {
    const std::string model = get_lmstudio_model();
    console_log::out().info("🤖 Extracting text with LM Studio (model: {})...", model);
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto url = image.data_url();
    if (!url) return fail(url.error());
    Json body{{"model", model},
              {"messages",
               Json::array({Json{
                   {"role", "user"},
                   {"content", Json::array({
                                   Json{{"type", "text"}, {"text", kOcrPromptLmStudio}},
                                   Json{{"type", "image_url"}, {"image_url", Json{{"url", url->first}}}},
                               })}}})},
              {"temperature", 0.1},
              {"max_tokens", 2000}};
    auto answer = lmstudio_chat(std::move(body), image.stop().cancel);
    if (!answer) return fail(answer.error().message);
    return accept("LM Studio", answer->first);
}

Result<std::optional<std::string>> with_ollama(const PreparedImage& image) {
    console_log::out().info("🤖 Extracting text with Ollama Vision...");
    if (image.stop().requested()) return fail(kStoppedMessage);
    const std::string model = get_best_vision_model();
    auto base64 = image.raw_base64();
    if (!base64) return fail(base64.error());
    // Asked again because choosing the model and encoding the picture lie between the two checks;
    // a stop raised meanwhile keeps the generation from being started.
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto response =
        ollama_generate_base64(model, std::string(kOcrPromptOllama), *base64, image.stop().cancel);
    if (!response) return fail(response.error().message);
    return accept("Ollama", *response);
}

} // namespace

// The reply word must stay among kNoTextMarkers: NO_TEXT has 6 alphanumeric characters out of 7,
// or 85 percent, and would otherwise pass the screening as text found in the picture.
const std::string_view kOcrPromptLmStudio =
    "Transcribe only clearly readable text that is genuinely visible in this image. Never guess letters from "
    "clouds, foliage, textures, edges or distant objects. If any character or word is uncertain, omit it. "
    "Return ONLY the transcription itself. If there is no clearly readable text, return exactly NO_TEXT.";

const std::string_view kOcrPromptOllama =
    "Transcribe only clearly readable text that is genuinely visible in this image.\n"
    "Never guess letters from clouds, foliage, textures, edges or distant objects.\n"
    "If any character or word is uncertain, omit it.\n"
    "Return ONLY the transcription itself. If there is no clearly readable text, return exactly NO_TEXT.\n"
    "\n"
    "Text:";

std::optional<std::string> clean_ocr_text(std::string_view answer) {
    std::string s(answer);
    // Drops the code fence marks but keeps what stands between them. The search resumes at the
    // same position because the rest of the string has moved up into the gap.
    for (auto at = s.find("```"); at != std::string::npos; at = s.find("```", at))
        s.erase(at, 3);
    std::string text = text::collapse_white_space(s);
    if (text.empty()) return std::nullopt;
    const std::string upper = text::to_upper(text);
    for (auto marker : kNoTextMarkers)
        if (upper.find(marker) != std::string::npos) return std::nullopt;
    std::size_t non_space = 0, alnum = 0;
    for (char32_t c : text::decode_utf8(text)) {
        if (text::is_white_space(c)) continue;
        ++non_space;
        if (text::is_alphanumeric(c)) ++alnum;
    }
    // At least three alphanumeric characters are needed, and they must make up 60 percent of the
    // non-space ones. "a-b-c" has 3 of 5, 300 / 5 = 60, and passes; "a-b-c-!" has 3 of 7, 300 / 7
    // = 42, and is rejected. The zero test stands first to keep the division defined.
    if (non_space == 0 || alnum < 3 || alnum * 100 / non_space < 60) return std::nullopt;
    const auto words = text::split_white_space(text);
    std::size_t short_words = 0;
    for (auto w : words)
        if (alphanumeric_count(w) < 2) ++short_words;
    // From six words on, a majority of words with fewer than two alphanumeric characters means
    // rejection: three such words of six pass (6 > 6 is false), four do not (8 > 6). Shorter texts
    // are exempt.
    if (words.size() >= 6 && 2 * short_words > words.size()) return std::nullopt;
    return text;
}

Result<std::optional<std::string>> parse_vision_ocr_candidates(std::string_view candidates_json) {
    auto parsed = json::parse(candidates_json);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_array()) return fail(json::invalid_type(*parsed, "a sequence"));
    std::vector<std::string> kept;
    std::size_t total_alnum = 0;
    float confidence_sum = 0;
    float single_confidence = 0;
    for (const auto& c : *parsed) {
        // One malformed entry fails the whole list, even when good entries were kept before it.
        if (!c.is_object() || !c.contains("text") || !c["text"].is_string() || !c.contains("confidence") ||
            !c["confidence"].is_number())
            return fail("OCR-Ausgabe ist ungültig.");
        const std::string t = c["text"].get<std::string>();
        const float confidence = c["confidence"].get<float>();
        const std::size_t alnum = alphanumeric_count(t);
        if (confidence < 0.7f || alnum < 2) continue;
        kept.push_back(t);
        total_alnum += alnum;
        confidence_sum += confidence;
        // Overwritten by each kept entry, but read only when exactly one was kept.
        single_confidence = confidence;
    }
    const std::size_t count = kept.size();
    const float mean = count ? confidence_sum / static_cast<float>(count) : 0.0f;
    // A lone candidate meets a stricter bar than a group: "Cafe" passes at 0.92 but not at 0.85.
    // "Open" at 0.72 with "Daily" at 0.82 passes with 9 characters and a mean of 0.77. The mean
    // covers kept candidates only, and with none kept both branches are false.
    const bool accepted = (count == 1 && total_alnum >= 4 && single_confidence >= 0.9f) ||
                          (count >= 2 && total_alnum >= 6 && mean >= 0.75f);
    std::optional<std::string> text;
    if (accepted) {
        std::string joined;
        for (const auto& k : kept)
            joined += (joined.empty() ? "" : " ") + k;
        text = clean_ocr_text(joined);
    }
    if (!text) {
        console_log::out().info("ℹ️ Tesseract found no sufficiently reliable text");
        return std::optional<std::string>{};
    }
    console_log::out().info("✅ Tesseract extracted {} characters of text", text::count_scalars(*text));
    return text;
}

Result<std::string> recognize_text_candidates(const PreparedImage& image) {
    auto bytes = image.bytes();
    if (!bytes) return fail(bytes.error());
    auto input = ocr_input(bytes->get(), image.file());
    if (!input) return fail(input.error());
    auto lines = text_recognition::recognize(*input, image.stop().abort);
    if (!lines) return fail(lines.error());
    return text_recognition::candidates_json(*lines);
}

Result<std::optional<std::string>> extract_text_with_vision(const PreparedImage& image) {
    console_log::out().info("📝 Using confidence-filtered Tesseract OCR...");
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto candidates = recognize_text_candidates(image);
    if (!candidates) return fail(candidates.error());
    return parse_vision_ocr_candidates(*candidates);
}

Result<std::optional<std::string>> extract_text_from_image(const PreparedImage& image) {
    console_log::out().info("📝 Extracting text from: {}", text::debug_path(image.file()));
    // Reading the bytes first ends the run before any server is asked. Each read failure is
    // reported as a missing file, whatever its cause.
    if (!image.bytes()) return fail(fmt::format("File not found: {}", text::debug_path(image.file())));
    // Once a stop is requested, both server blocks are skipped without probing, and
    // extract_text_with_vision returns kStoppedMessage, so a stopped run ends as a failure and not
    // as "no text".
    if (!image.stop().requested() && check_lmstudio_model_compatible_async()) {
        auto text = with_lmstudio(image);
        if (text && *text) return text;
        if (text)
            console_log::out().info("ℹ️ LM Studio found no text in image\n   Trying Ollama...");
        else
            console_log::err().warn("⚠️ LM Studio text extraction failed: {}\n   Trying Ollama...",
                                    text.error());
    }
    if (!image.stop().requested() && check_ollama_available_async()) {
        auto text = with_ollama(image);
        if (text && *text) return text;
        if (text)
            console_log::out().info("ℹ️ Ollama found no text in image\n   Falling back to Tesseract...");
        else
            console_log::err().warn(
                "⚠️ Ollama text extraction failed: {}\n   Falling back to Tesseract...", text.error());
    }
    return extract_text_with_vision(image);
}

} // namespace kestrova::vision
