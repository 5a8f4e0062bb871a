#include "metadata/metadata_write.hpp"

#include "core/text.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/native_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace kestrova::metadata {
namespace {

constexpr const char* kNothingSelected = "Es wurden keine Metadatenfelder zum Schreiben ausgewählt.";

std::string without(std::string_view text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != c) out.push_back(ch);
    return out;
}

} // namespace

std::string normalized_text(std::string_view text) {
    const std::string stripped = without(text, '\r');
    return std::string(text::trim(stripped));
}

std::vector<std::string> normalized_values(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& v : values) {
        std::string s = without(v, '\r');
        std::replace(s.begin(), s.end(), '\n', ' ');
        std::string value(text::trim(s));
        if (value.empty()) continue;
        if (!seen.insert(text::to_lower(value)).second) continue;
        out.push_back(std::move(value));
    }
    return out;
}

Result<void> write_native_metadata(const std::filesystem::path& image, const Json& update,
                                   const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image, ec))
        return fail(fmt::format("Bilddatei nicht gefunden: {}", text::debug_path(image)));
    return native_metadata::update_image_metadata(image, json::compact(update), root);
}

Result<std::vector<std::string>> read_keywords_from_image(const std::filesystem::path& image,
                                                          const std::filesystem::path& root) {
    auto read = read_native_metadata(image, root);
    if (!read) return fail(read.error());
    return std::move(read->keywords);
}

Result<std::vector<std::string>> read_persons_from_image(const std::filesystem::path& image,
                                                         const std::filesystem::path& root) {
    auto read = read_native_metadata(image, root);
    if (!read) return fail(read.error());
    return std::move(read->persons);
}

Result<void> write_selected_metadata_to_image(const std::filesystem::path& image, const SelectedMetadata& f,
                                              const std::filesystem::path& root) {
    std::optional<std::vector<std::string>> keywords;
    if (f.keywords) keywords = normalized_values(*f.keywords);
    const auto non_empty = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        std::string n = normalized_text(*s);
        return n.empty() ? std::nullopt : std::optional(std::move(n));
    };
    const std::optional<std::string> description = non_empty(f.description);
    const std::optional<std::string> text = non_empty(f.text);
    std::optional<AccessibilityAltText> alt;
    if (f.altText) {
        alt = AccessibilityAltText{.xDefault = normalized_text(f.altText->xDefault), .de = {}, .en = {}};
        if (f.altText->de) alt->de = normalized_text(*f.altText->de);
        if (f.altText->en) alt->en = normalized_text(*f.altText->en);
    }
    const std::uint8_t rating = std::min<std::uint8_t>(f.rating, 5);

    Json update = Json::object();
    if (keywords) update["keywords"] = *keywords;
    if (description) update["description"] = *description;
    if (text) update["ocrText"] = *text;
    if (alt) update["altText"] = to_json(*alt);
    if (f.rating_selected) update["rating"] = rating;
    if (update.empty()) return fail(kNothingSelected);

    if (auto written = write_native_metadata(image, update, root); !written) return fail(written.error());
    auto read = read_native_metadata(image, root);
    if (!read) return fail(read.error());
    if (keywords && read->keywords != *keywords)
        return fail("Die geschriebenen Stichwörter konnten nicht bestätigt werden.");
    if (description && read->caption != description)
        return fail("Die geschriebene Bildbeschreibung konnte nicht bestätigt werden.");
    if (text && read->ocrText != text)
        return fail("Der geschriebene OCR-Text konnte nicht bestätigt werden.");
    if (alt && read->altText != alt)
        return fail("Der geschriebene Alternativtext konnte nicht bestätigt werden.");
    if (f.rating_selected && read->rating.value_or(0) != rating)
        return fail("Die geschriebene Bewertung konnte nicht bestätigt werden.");
    return {};
}

Result<void> write_persons_to_image(const std::filesystem::path& image,
                                    const std::vector<std::string>& persons,
                                    const std::filesystem::path& root) {
    const std::vector<std::string> normalized = normalized_values(persons);
    auto read = read_native_metadata(image, root);
    if (!read) return fail(read.error());
    std::vector<std::string> keywords = read->keywords;
    std::unordered_set<std::string> lower;
    for (const auto& k : keywords)
        lower.insert(text::to_lower(k));
    for (const auto& p : normalized)
        if (lower.insert(text::to_lower(p)).second) keywords.push_back(p);
    if (auto written =
            write_native_metadata(image, Json{{"persons", normalized}, {"keywords", keywords}}, root);
        !written)
        return fail(written.error());
    auto back = read_persons_from_image(image, root);
    if (!back) return fail(back.error());
    if (*back != normalized) return fail("Die geschriebenen Personennamen konnten nicht bestätigt werden.");
    return {};
}

Result<void> apply_metadata_entry(const std::filesystem::path& image, const MetadataEntry& entry,
                                  const std::filesystem::path& root) {
    std::optional<std::vector<std::string>> keywords;
    if (entry.tags) {
        auto current = read_keywords_from_image(image, root);
        if (!current) return fail(current.error());
        std::unordered_set<std::string> seen;
        for (const auto& k : *current)
            seen.insert(text::to_lower(text::trim(k)));
        keywords = std::move(*current);
        for (const auto& tag : *entry.tags) {
            const std::string trimmed(text::trim(tag));
            if (trimmed.empty() || !seen.insert(text::to_lower(trimmed)).second) continue;
            keywords->push_back(trimmed);
        }
    }
    const bool selected = entry.tags || entry.description || entry.altText || entry.text || entry.rating;
    if (selected) {
        SelectedMetadata fields{.keywords = std::move(keywords),
                                .description = entry.description,
                                .text = entry.text,
                                .altText = entry.altText,
                                .rating_selected = entry.rating.has_value(),
                                .rating = entry.rating.value_or(0)};
        if (auto written = write_selected_metadata_to_image(image, fields, root); !written)
            return fail(written.error());
    }
    if (entry.persons) return write_persons_to_image(image, *entry.persons, root);
    if (!selected) return fail(kNothingSelected);
    return {};
}

} // namespace kestrova::metadata
