/*
 * Produces a short German description of one image from a local model. generate_image_description
 * tries LM Studio first and turns to Ollama when that fails or has no compatible model. The LM
 * Studio path makes up to two attempts, cleans each answer and keeps a short one in reserve; the
 * Ollama path makes a single request and only trims the answer. Internal failure messages are
 * English and are matched by wording in describe_description_failure, which makes the German text
 * for the user. The run's stop is checked before each path and again before each request.
 */
#include "ai/vision_description.hpp"

#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "core/console_log.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace kestrova::vision {
namespace {

// Compared case-sensitively, in this order, with the start of the answer.
constexpr std::array<std::string_view, 6> kLabels = {"Beschreibung:",
                                                     "Bildbeschreibung:",
                                                     "Hier ist eine Beschreibung des Bildes:",
                                                     "Hier ist die Beschreibung:",
                                                     "Hier eine Beschreibung:",
                                                     "Description:"};

// Searches on from the place of the cut, so neighbouring marks go too: "****" disappears
// completely. `what` must not be empty, because an empty search text is found at each position and
// the loop would not end.
void erase_all(std::string& s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
        s.erase(at, what.size());
}

std::string debug_finish(const std::optional<std::string>& finish) {
    return finish ? fmt::format("Some({})", text::debug_str(*finish)) : "None";
}

// The image travels inside the request as a data URL. An answer that reaches the 500 tokens comes
// back with the finish reason "length", which the caller uses to drop the unfinished sentence.
Json description_body(const std::string& model, const std::string& url, double temperature) {
    return Json{
        {"model", model},
        {"messages",
         Json::array({Json{{"role", "system"}, {"content", kDescriptionSystemPrompt}},
                      Json{{"role", "user"},
                           {"content", Json::array({
                                           Json{{"type", "text"}, {"text", kDescriptionPrompt}},
                                           Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}},
                                       })}}})},
        {"temperature", temperature},
        {"max_tokens", 500}};
}

Result<std::string> describe_with_ollama(const PreparedImage& image) {
    console_log::out().info("🤖 Generating description with Ollama Vision...");
    if (image.stop().requested()) return fail(kStoppedMessage);
    const std::string model = get_best_vision_model();
    auto base64 = image.raw_base64();
    if (!base64) return fail(base64.error());
    // Asked a second time, because choosing the model and encoding the image take time in which a
    // stop can arrive.
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto response =
        ollama_generate_base64(model, std::string(kDescriptionPrompt), *base64, image.stop().cancel);
    if (!response) return fail(response.error().message);
    const std::string text(text::trim(*response));
    // Counts bytes, not characters: 9 bytes fail, 10 pass. The words "too short" are what
    // describe_description_failure looks for.
    if (text.size() <= 9) return fail("Description too short or empty");
    console_log::out().info("✅ Ollama description: {}", text::truncate_scalars(text, 100));
    console_log::out().info("✅ Ollama generated description: {} characters", text::count_scalars(text));
    return text;
}

} // namespace

// Sent to LM Studio only. clean_description removes headings, bold marks, quotes and lead-ins that
// an answer contains all the same.
const std::string_view kDescriptionSystemPrompt =
    "Du beschreibst Fotos präzise auf Deutsch. Antworte ausschließlich mit der Beschreibung selbst — ohne "
    "Einleitung, ohne Überschrift, ohne Markdown, ohne Anführungszeichen.";

// Shared by both servers; Ollama receives it without the system prompt.
const std::string_view kDescriptionPrompt =
    "Beschreibe dieses Bild in 2-3 zusammenhängenden Sätzen auf Deutsch.\n"
    "\n"
    "Fokussiere dich auf:\n"
    "- Was ist zu sehen? (Hauptmotiv, Objekte, Personen)\n"
    "- Wo spielt die Szene? (Ort, Umgebung)\n"
    "- Was passiert? (Aktivität, Stimmung)\n"
    "\n"
    "Schreibe eine natürliche, fließende Beschreibung, keine Stichpunkte.";

std::string clean_description(std::string_view answer, bool truncated) {
    std::string s(text::trim(answer));
    erase_all(s, "**");
    erase_all(s, "##");
    // A view into `s`, so `s` must stay unchanged from here until the collapsed copy is made.
    std::string_view v = s;
    while (!v.empty() && v.front() == '"')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == '"')
        v.remove_suffix(1);
    v = text::trim(v);
    // One pass without a break, so a second label goes as well if it stands later in the list:
    // "Beschreibung: Description: Ein Hund." becomes "Ein Hund.".
    for (auto label : kLabels)
        if (v.starts_with(label)) v = text::trim(v.substr(label.size()));
    std::string out = text::collapse_white_space(v);
    if (truncated) {
        // Cuts back to the last finished sentence: "Ein Hund rennt. Im Hinter" becomes "Ein Hund
        // rennt.". Without a sentence end the text stays whole. The marks are ASCII, so the cut
        // cannot split a UTF-8 character.
        if (auto end = out.find_last_of(".!?"); end != std::string::npos) out.resize(end + 1);
    }
    return out;
}

// The first matching phrase decides, and an unknown message is appended as it is. A message
// reworded at its origin falls through to that general sentence.
std::string describe_description_failure(std::string_view message) {
    if (message.find("empty final answer") != std::string_view::npos)
        return "Das Modell hat nur internes Reasoning geliefert, keine Beschreibung.";
    if (message.find("too short") != std::string_view::npos)
        return "Die Antwort des Modells war unbrauchbar kurz.";
    if (message.find("timed out") != std::string_view::npos ||
        message.find("timeout") != std::string_view::npos)
        return "Zeitüberschreitung beim lokalen Modell.";
    return fmt::format("Fehler beim lokalen Modell: {}", message);
}

Result<std::string> generate_description_with_lmstudio(const PreparedImage& image) {
    const std::string model = get_lmstudio_model();
    console_log::out().info("🤖 Generating description with LM Studio (model: {})...", model);
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto url = image.data_url();
    if (!url) return fail(url.error());
    std::optional<std::string> short_text;
    // Remains the result if the stop comes before the first attempt.
    std::string last_failure = kStoppedMessage;
    const std::array<double, 2> temperatures = {0.3, 0.1};
    for (std::size_t attempt = 1; attempt <= temperatures.size(); ++attempt) {
        if (image.stop().requested()) break;
        auto answer = lmstudio_chat(description_body(model, url->first, temperatures[attempt - 1]),
                                    image.stop().cancel);
        if (!answer) {
            console_log::err().warn("⚠️ Attempt {}: {}", attempt, answer.error().message);
            last_failure = answer.error().message;
            continue;
        }
        const auto& [content, finish] = *answer;
        // An absent finish reason compares unequal to "length", so the answer is then taken as
        // complete.
        std::string cleaned = clean_description(content, finish == std::optional<std::string>("length"));
        const std::size_t chars = text::count_scalars(cleaned);
        // Counts Unicode scalars after cleaning: 20 are enough, 19 lead to the second attempt at
        // the lower temperature.
        if (chars > 19) {
            console_log::out().info("✅ LM Studio description: {}", text::truncate_scalars(cleaned, 100));
            return cleaned;
        }
        last_failure =
            fmt::format("Description too short ({} chars) after cleaning. raw={} cleaned={} finish_reason={}",
                        chars, text::debug_str(text::truncate_scalars(content, 300)),
                        text::debug_str(cleaned), debug_finish(finish));
        console_log::err().warn("⚠️ Attempt {}: {}", attempt, last_failure);
        // The first non-empty short answer is kept, and a second one does not replace it. The move
        // comes after last_failure has been formatted from the same string.
        if (!cleaned.empty() && !short_text) short_text = std::move(cleaned);
    }
    // A short description is preferred to a failure, even if the second attempt ended in an error
    // or was stopped.
    if (short_text) {
        console_log::err().warn("ℹ️ Keeping short description: {}", *short_text);
        return *short_text;
    }
    return fail(last_failure);
}

Result<std::string> generate_image_description(const PreparedImage& image) {
    console_log::out().info("📝 Generating image description for: {}", text::debug_path(image.file()));
    if (!image.bytes()) return fail(fmt::format("File not found: {}", text::debug_path(image.file())));
    std::optional<std::string> failure;
    if (!image.stop().requested() && check_lmstudio_model_compatible_async()) {
        auto description = generate_description_with_lmstudio(image);
        if (description) {
            console_log::out().info("✅ LM Studio generated description: {} characters",
                                    text::count_scalars(*description));
            return description;
        }
        console_log::err().warn("⚠️ LM Studio description generation failed: {}\n   Trying Ollama...",
                                description.error());
        // The log gets the raw message, the caller the German sentence.
        failure = describe_description_failure(description.error());
    }
    if (!image.stop().requested() && check_ollama_available_async()) {
        auto description = describe_with_ollama(image);
        if (description) return description;
        console_log::err().warn(
            "⚠️ Ollama description generation failed: {}\n   No AI description available",
            description.error());
        // LM Studio's failure takes precedence; Ollama's is shown only if LM Studio was not tried.
        if (!failure) failure = describe_description_failure(description.error());
    }
    if (!failure) failure = "Kein lokales KI-Modell erreichbar (LM Studio oder Ollama).";
    console_log::out().info("ℹ️ No description generated: {}", *failure);
    return fail(*failure);
}

} // namespace kestrova::vision
