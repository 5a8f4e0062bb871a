/*
 * Turns a picture into a list of tags, asking LM Studio first, then Ollama, and falling back to
 * tags computed from the picture's measurements. Both model paths send kTagPrompt and pass the
 * reply through parse_tag_response. The chain has two forms: analyze_image_chain probes LM Studio
 * itself and reports a final failure, while tags_part is told the probe's result and ends in an
 * empty list when nothing worked. A successful model reply ends either form, even when parsing
 * leaves no tag.
 */
#include "ai/vision_tags.hpp"

#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "ai/vision_image.hpp"
#include "core/console_log.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <array>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrova::vision {
namespace {

// Headings a model may put before its tags, in German and English. They are compared with the
// whole text before a colon, so "Farbenspiel" does not count as "farben".
constexpr std::array<std::string_view, 14> kSectionLabels = {
    "tags",     "objekte", "personen", "szene", "aktivitäten", "aktivitaeten", "farben",
    "stimmung", "objects", "people",   "scene", "activities",  "colors",       "mood"};

// Removes a leading run of list or emphasis marks, such as "**" or a bullet, while hyphens inside
// a tag like "T-Shirt" stay. The result is a view into the caller's buffer, which must outlive it.
// The bullet U+2022 takes three bytes in UTF-8, hence the longer prefix.
std::string_view strip_markers(std::string_view piece) {
    piece = text::trim(piece);
    while (!piece.empty()) {
        if (piece.front() == '*' || piece.front() == '-')
            piece.remove_prefix(1);
        else if (piece.starts_with("\u2022"))
            piece.remove_prefix(3);
        else
            break;
    }
    return text::trim(piece);
}

bool is_section_label(std::string_view text) {
    for (auto label : kSectionLabels)
        if (text::ascii_iequals(text, label)) return true;
    return false;
}

std::string debug_list(const std::vector<std::string>& tags) {
    std::string out = "[";
    for (std::size_t i = 0; i < tags.size(); ++i)
        out += (i ? ", " : "") + text::debug_str(tags[i]);
    return out + "]";
}

} // namespace

// The comma-separated form requested here is what parse_tag_response splits on. A section added
// here needs its heading in kSectionLabels, or the heading would remain part of the first tag.
const std::string_view kTagPrompt =
    "Beschreibe dieses Bild mit präzisen Tags auf Deutsch.\n\n"
    "Gib für OBJEKTE, PERSONEN, SZENE, AKTIVITÄTEN, FARBEN und STIMMUNG jeweils "
    "separate Tags an.\n\n"
    "Bei Personen: Geschlecht, Alter, Haarfarbe und Hautton als einzelne Tags.\n\n"
    "Antworte nur mit kommagetrennten Tags, keine Erklärungen.\n\n"
    "Tags:";

// Line breaks become commas first, so lists written one tag per line split the same way. "Szene:
// Strand, - Himmel\nhimmel" gives "Strand" and "Himmel": the heading and the dash are dropped, and
// the last piece repeats an earlier one.
std::vector<std::string> parse_tag_response(std::string_view answer) {
    std::string joined;
    for (char c : answer) {
        if (c == '\n')
            joined += ", ";
        else
            joined += c;
    }
    std::vector<std::string> tags;
    std::set<std::string> seen;
    std::size_t start = 0;
    // The bound is inclusive so that an empty answer still makes one pass, with an empty piece
    // that is skipped. The last piece ends at size(), which sets start to size() + 1 and ends the
    // loop. Only kept tags count towards kMaxTags.
    while (start <= joined.size() && tags.size() < kMaxTags) {
        std::size_t comma = joined.find(',', start);
        if (comma == std::string::npos) comma = joined.size();
        std::string_view piece = strip_markers(std::string_view(joined).substr(start, comma - start));
        start = comma + 1;
        // Only a known heading is cut off; any other text with a colon stays whole. A heading with
        // nothing after it leaves an empty piece, which is dropped below.
        if (auto colon = piece.find(':'); colon != std::string_view::npos) {
            if (is_section_label(text::trim(piece.substr(0, colon))))
                piece = text::trim(piece.substr(colon + 1));
        }
        if (piece.empty()) continue;
        // Duplicates are found by their lower-case form, but the tag keeps the spelling in which
        // it first appeared.
        if (seen.insert(text::to_lower(piece)).second) tags.emplace_back(piece);
    }
    return tags;
}

Result<std::vector<std::string>> analyze_image_with_lmstudio(const PreparedImage& image) {
    const std::string model = get_lmstudio_model();
    console_log::out().info("🤖 Analyzing with LM Studio (model: {})...", model);
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto url = image.data_url();
    if (!url) return fail(url.error());
    console_log::out().info("📦 Image size: {} KB", url->second / 1024);
    // Building the data URL may have taken a while, so a stop raised during it is honoured before
    // the request is sent.
    if (image.stop().requested()) return fail(kStoppedMessage);
    Json body{{"model", model},
              {"messages", Json::array({Json{{"role", "user"},
                                             {"content", Json::array({
                                                             Json{{"type", "text"}, {"text", kTagPrompt}},
                                                             Json{{"type", "image_url"},
                                                                  {"image_url", Json{{"url", url->first}}}},
                                                         })}}})},
              {"temperature", 0.3},
              {"max_tokens", 500}};
    auto answer = lmstudio_chat(std::move(body), image.stop().cancel);
    if (!answer) return fail(answer.error().message);
    console_log::out().info("🔍 Extracted text: {}",
                            text::debug_str(text::truncate_scalars(answer->first, 200)));
    auto tags = parse_tag_response(answer->first);
    console_log::out().info("✅ Generated {} unique tags with LM Studio (removed duplicates)", tags.size());
    return tags;
}

Result<std::vector<std::string>> analyze_image_with_ollama(const PreparedImage& image) {
    console_log::out().info("🤖 Analyzing with Ollama Vision...");
    if (image.stop().requested()) return fail(kStoppedMessage);
    const std::string model = get_best_vision_model();
    auto base64 = image.raw_base64();
    if (!base64) return fail(base64.error());
    if (image.stop().requested()) return fail(kStoppedMessage);
    auto response = ollama_generate_base64(model, std::string(kTagPrompt), *base64, image.stop().cancel);
    if (!response) return fail(response.error().message);
    auto tags = parse_tag_response(*response);
    console_log::out().info("✅ Generated {} unique tags with Ollama (removed duplicates)", tags.size());
    return tags;
}

// Has no way to report an error: a stop, unreadable bytes and a failed measurement all give an
// empty list, and an Ollama failure silently leads on to the simple analysis.
std::vector<std::string> tags_without_lmstudio(const PreparedImage& image) {
    if (image.stop().requested()) return {};
    if (check_ollama_available_async()) {
        // The result is a local object being unpacked, so the explicit move hands over the list
        // instead of copying it.
        if (auto tags = analyze_image_with_ollama(image)) return std::move(*tags);
    }
    if (image.stop().requested()) return {};
    auto bytes = image.bytes();
    if (!bytes) return {};
    auto simple = analyze_image_simple(bytes->get(), image.file());
    return simple ? std::move(*simple) : std::vector<std::string>{};
}

// Takes the compatibility as an argument instead of probing for it, so a caller can reuse one
// answer for several pictures. If LM Studio fails or is skipped, the remaining steps run as usual.
std::vector<std::string> tags_part(const PreparedImage& image, bool lmstudio_compatible) {
    if (lmstudio_compatible && !image.stop().requested()) {
        if (auto tags = analyze_image_with_lmstudio(image)) return std::move(*tags);
    }
    return tags_without_lmstudio(image);
}

Result<std::vector<std::string>> analyze_image_chain(const PreparedImage& image) {
    if (check_lmstudio_model_compatible_async()) {
        auto tags = analyze_image_with_lmstudio(image);
        if (tags) {
            console_log::out().info("✅ LM Studio generated tags: {}", debug_list(*tags));
            return tags;
        }
        console_log::err().warn("⚠️ LM Studio analysis failed: {}, trying Ollama", tags.error());
    }
    if (check_ollama_available_async()) {
        auto tags = analyze_image_with_ollama(image);
        if (tags) {
            console_log::out().info("✅ Ollama generated tags: {}", debug_list(*tags));
            return tags;
        }
        console_log::err().warn("⚠️ Ollama analysis failed: {}, falling back to simple analysis",
                                tags.error());
    }
    auto bytes = image.bytes();
    // Unreadable bytes are turned into a failed Result of the same type, so both causes share the
    // error handling below.
    auto simple = bytes ? analyze_image_simple(bytes->get(), image.file())
                        : Result<std::vector<std::string>>(fail(bytes.error()));
    if (!simple) {
        console_log::err().warn("❌ Analysis failed: {}", simple.error());
        return fail(fmt::format("Failed to analyze image: {}", simple.error()));
    }
    console_log::out().info("✅ Generated tags (simple): {}", debug_list(*simple));
    return simple;
}

} // namespace kestrova::vision
