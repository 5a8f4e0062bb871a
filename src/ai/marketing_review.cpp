/*
 * Stores reviewed marketing texts in a library's record file and turns stored texts into CSV or
 * JSON. Saving checks root, content and image before it takes the file gate, then loads, merges
 * and writes back under it. Exporting is split in two: rows are collected from the records first,
 * and the two formatters work on those rows alone, without touching the disk.
 */
#include "ai/marketing_review.hpp"

#include "ai/analysis_drafts.hpp"
#include "library/path_checks.hpp"
#include "library/record_file.hpp"
#include "texts/marketing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace kestrova {
namespace {

// Quotes every cell and doubles inner quotes, so commas and line breaks in a text cannot split it:
// a"b is written as "a""b". With the text flag, =1+1 is written as "'=1+1".
void csv_cell(std::string& out, std::string_view cell, bool text) {
    out += '"';
    // Spreadsheets run a cell starting with these as a formula; the apostrophe is their hidden text mark.
    if (text && !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        out += '\'';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Two tags a and b become "a | b" in a single cell; no tags give an empty string.
std::string join_tags(const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += " | ";
        out += tag;
    }
    return out;
}

} // namespace

Result<MarketingContent> save_marketing_review(const access::SecurityScopedAccessManager& access,
                                               const std::filesystem::path& base_path,
                                               std::string_view image_path, const MarketingContent& marketing,
                                               std::uint64_t now) {
    auto root = path_checks::require_authorized_library_root(access, base_path);
    if (!root) return fail(root.error());
    if (auto valid = validate_marketing_content(marketing); !valid) return fail(valid.error());
    auto images = resolve_analysis_images(*root, std::vector<std::string>{std::string(image_path)});
    if (!images) return fail(images.error());
    // One path was asked for, so anything but one image leaves the record key undecided.
    if (images->size() != 1) return fail("Bild konnte nicht eindeutig aufgelöst werden.");
    // Held from load to save. Otherwise another writer using the gate could save in between, and
    // its change would be overwritten by the older records loaded here.
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    // Creates an empty entry if the image has no record yet, so a first review needs no separate
    // path. The reference points into the loaded records, which is why changing it is enough for
    // save_cache.
    CacheEntry& entry = (*records)[images->front().key];
    MarketingContent merged = merge_marketing_review(entry.marketing, marketing, now);
    entry.marketing = merged;
    // The merged record is answered only after it was written; on failure the change is dropped
    // with the local records.
    if (auto saved = save_cache(*root, *records); !saved) return fail(saved.error());
    return merged;
}

Result<std::vector<MarketingExportRow>>
marketing_export_rows(const std::filesystem::path& root,
                      const std::optional<std::vector<std::string>>& paths) {
    auto images = resolve_analysis_images(root, paths);
    if (!images) return fail(images.error());
    // With nothing to export the record file is not opened, so a damaged one does not matter here.
    if (images->empty()) return std::vector<MarketingExportRow>{};
    auto records = load_cache_for_update(root);
    if (!records) return fail(records.error());
    std::vector<MarketingExportRow> rows;
    for (auto& image : *images) {
        auto it = records->find(image.key);
        if (it == records->end() || !it->second.marketing) continue;
        // The key can be moved out because the lookup is finished and the image is not used again.
        rows.push_back({std::move(image.key), *it->second.marketing, it->second.tags});
    }
    return rows;
}

std::string marketing_export_csv(const std::vector<MarketingExportRow>& rows) {
    static const std::string kNone; // an lvalue, so the views below never point into a temporary
    std::string out = "path,template,usage,status,german,english,tone,terminology,context,generated_at,"
                      "edited_at,revision_count,tags\n";
    for (const auto& row : rows) {
        const MarketingContent& m = row.marketing;
        const auto text = [&](std::string_view cell) { csv_cell(out, cell, true); };
        const auto number = [&](std::string_view cell) { csv_cell(out, cell, false); };
        text(row.path);
        // The order must follow the header line: these eight cells fill template to context,
        // between the path and the three number columns. A missing German or English text becomes
        // an empty quoted cell, so the columns stay aligned.
        for (std::string_view cell :
             {std::string_view(m.template_), std::string_view(m.usage), std::string_view(m.status),
              std::string_view(m.de ? *m.de : kNone), std::string_view(m.en ? *m.en : kNone),
              std::string_view(m.tone), std::string_view(m.terminology), std::string_view(m.context)}) {
            out += ',';
            text(cell);
        }
        out += ',';
        number(std::to_string(m.generatedAt));
        out += ',';
        // A record never edited gets an empty cell, which keeps it distinct from a time of 0.
        number(m.editedAt ? std::to_string(*m.editedAt) : std::string());
        out += ',';
        number(std::to_string(m.revisions.size()));
        out += ',';
        text(join_tags(row.tags));
        out += '\n';
    }
    return out;
}

Result<std::string> marketing_export_json(const std::vector<MarketingExportRow>& rows) {
    // Serialising throws on text that is not valid UTF-8; the exception is turned into a failed
    // Result here.
    try {
        // nlohmann::json (not the ordered kind) keeps object keys sorted by byte, at every level.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& row : rows)
            list.push_back(nlohmann::json{{"marketing", nlohmann::json(to_json(row.marketing))},
                                          {"path", row.path},
                                          {"tags", row.tags}});
        return list.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("JSON-Export fehlgeschlagen: {}", e.what()));
    }
}

} // namespace kestrova
