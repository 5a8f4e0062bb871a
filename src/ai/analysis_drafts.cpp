/*
 * Turns relative image paths into canonical files below an authorised folder, and stores, discards
 * or applies analysis results as drafts in that folder's cache records. Each command first gets
 * the root, then checks its paths, and only then takes CACHE_FILE_GATE to load the records, change
 * them in memory and save them. An error before the save leaves the file as it was, because only
 * the loaded copy has changed. The batch commands rely on this to be all or nothing. Record keys
 * come from the resolved path for drafts, but from the normalized sent path in save_tags.
 */
#include "ai/analysis_drafts.hpp"

#include "library/access.hpp"
#include "library/file_kinds.hpp"
#include "library/folder_visibility.hpp"
#include "library/path_checks.hpp"
#include "library/relative_path.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// "//a/b.jpg" becomes "a/b.jpg". A path of slashes alone becomes empty, which the callers drop or
// reject.
std::string strip_leading_slashes(std::string_view path) {
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return std::string(path);
}

// The canonical file's path below the folder, or none when it is not below it.
std::optional<fs::path> below(const fs::path& folder, const fs::path& file) {
    // This compares path text only and follows no links, so both arguments must already be
    // canonical.
    auto rel = file.lexically_relative(folder);
    // For the folder /a/b, the file /a/c.jpg gives "../c.jpg" and is refused, and the folder
    // itself gives ".". The empty test comes first because begin() of an empty path must not be
    // dereferenced.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return rel;
}

Result<ResolvedImage> resolve_one(const fs::path& folder, const std::string& given) {
    auto normalized = relative_path::normalize(given);
    if (!normalized) return fail(normalized.error());
    auto native = relative_path::to_path_buf(given);
    if (!native) return fail(native.error());
    std::error_code ec;
    // Links and ".." are resolved before the containment test, so the test sees the real target.
    // canonical also fails for a file that does not exist.
    const fs::path file = fs::canonical(folder / *native, ec);
    if (ec)
        return fail(
            fmt::format("Bildpfad konnte nicht aufgelöst werden: {} ({})", *normalized, ec.message()));
    auto rel = below(folder, file);
    if (!rel || !fs::is_regular_file(file, ec) || !is_analyzable_image_file(file))
        return fail(fmt::format("Ungültiger Bildpfad für die Analyse: {}", *normalized));
    if (!folder_visibility::visible(file, false)) return fail(folder_visibility::kNotVisible);
    // The key is built from the resolved path, not from the given text. A link inside the folder
    // and its target therefore share one key, and callers can detect repeats by it.
    auto key = relative_path::serialize(*rel);
    if (!key) return fail(key.error());
    return ResolvedImage{std::move(*key), file};
}

// Resolves a path list under the draft commands' rule: as many images as distinct paths, or the error.
Result<std::vector<ResolvedImage>> resolve_list(const fs::path& root, const std::vector<std::string>& paths,
                                                const char* none_message) {
    // Counts the paths by spelling, without leading slashes: "a.jpg" and "/a.jpg" are one path,
    // and empty ones do not count.
    std::set<std::string> distinct;
    for (const auto& p : paths)
        if (auto s = strip_leading_slashes(p); !s.empty()) distinct.insert(std::move(s));
    if (distinct.empty()) return fail(none_message);
    auto images = resolve_analysis_images(root, paths);
    if (!images) return fail(images.error());
    // The resolver drops repeats by resolved key. If two different spellings lead to the same
    // file, for example a link and its target, fewer images than spellings come back and the whole
    // request is refused.
    if (images->size() != distinct.size())
        return fail("Nicht alle Analyseentwürfe konnten eindeutig aufgelöst werden.");
    return images;
}

Result<ResolvedImage> resolve_single(const fs::path& root, const std::string& path) {
    auto images = resolve_analysis_images(root, std::vector<std::string>{path});
    if (!images) return fail(images.error());
    // Guards front() below, which must not be called on an empty list.
    if (images->size() != 1) return fail("Bild konnte nicht eindeutig aufgelöst werden.");
    return std::move(images->front());
}

Result<fs::path> authorise(const Manager& access, const std::string& base_path) {
    return path_checks::require_authorized_library_root(access, base_path);
}

// A draft stored as JSON null counts as no draft, just like an unset one.
bool has_draft(const CacheEntry& entry) {
    return entry.analysisDraft.has_value() && !entry.analysisDraft->is_null();
}

// Leaves description_error unset; the answer describes the record's applied values, not the model
// run.
AnalysisResult entry_to_result(const CacheEntry& entry) {
    AnalysisResult r{.tags = entry.tags, .description = entry.description, .text = entry.text};
    r.marketing = entry.marketing;
    return r;
}

} // namespace

Result<std::vector<ResolvedImage>>
resolve_analysis_images(const fs::path& library_folder,
                        const std::optional<std::vector<std::string>>& paths) {
    std::error_code ec;
    // The folder is made canonical once here, since `below` compares it with canonical file paths.
    const fs::path folder = fs::canonical(library_folder, ec);
    if (ec) return fail(fmt::format("Bibliotheksordner konnte nicht aufgelöst werden: {}", ec.message()));
    if (!fs::is_directory(folder, ec)) return fail("Invalid directory path");
    std::vector<ResolvedImage> out;
    std::set<std::string> seen;
    // An empty list is not the same as no list: it returns no images, while a missing list scans
    // the folder.
    if (paths) {
        for (const auto& given : *paths) {
            auto image = resolve_one(folder, given);
            // One bad path fails the whole list, whereas the scan below merely skips unsuitable
            // entries.
            if (!image) return fail(image.error());
            // The key is copied into `seen` before the image is moved, so the first occurrence
            // keeps its place and later ones are dropped.
            if (seen.insert(image->key).second) out.push_back(std::move(*image));
        }
        return out;
    }
    // Only the folder's direct entries are visited, in the order the file system gives, which is
    // unspecified. The error_code overloads report through `ec` instead of throwing.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Each entry is canonicalised: a link leading out of the folder is never listed.
        std::error_code entry_ec;
        const fs::path file = fs::canonical(it->path(), entry_ec);
        // A link whose target is gone is skipped and does not end the scan.
        if (entry_ec) continue;
        auto rel = below(folder, file);
        if (!rel || !fs::is_regular_file(file, entry_ec) || !is_analyzable_image_file(file) ||
            !folder_visibility::visible(file, false))
            continue;
        auto key = relative_path::serialize(*rel);
        if (!key) continue;
        if (seen.insert(*key).second) out.push_back(ResolvedImage{std::move(*key), file});
    }
    return out;
}

// Only marketing content has conditions. Without it, or when it is not to be applied, the commit
// passes whatever the stored status is.
Result<void> validate_analysis_commit(const CacheEntry& entry, const AnalysisResult& result,
                                      bool apply_marketing, bool replace_approved) {
    if (!apply_marketing || !result.marketing) return {};
    if (auto valid = validate_marketing_content(*result.marketing); !valid) return valid;
    // Approval is read from the stored entry, not from the new result: a valid new text still
    // needs replace_approved when the text it would replace has status "approved".
    const bool approved = entry.marketing && entry.marketing->status == "approved";
    if (approved && !replace_approved)
        return fail("Freigegebene Web-Texte dürfen nur nach ausdrücklicher Bestätigung ersetzt werden.");
    return {};
}

// Changes the entry in place and returns its state afterwards, so fields that were not selected
// come back with their stored values. It does no validation itself; the commit commands call
// validate_analysis_commit first.
Result<AnalysisResult> apply_analysis_result_to_entry(CacheEntry& entry, const AnalysisResult& result,
                                                      const AnalysisDraftFields& fields, std::uint64_t now) {
    std::optional<MarketingContent> marketing = entry.marketing;
    // The new content is merged with the stored content, not simply assigned, so the entry's old
    // marketing must still be intact at this point.
    if (fields.marketing && result.marketing)
        marketing = merge_marketing_review(entry.marketing, *result.marketing, now);
    if (fields.tags) entry.tags = result.tags;
    // A selected field takes the result's value even when that is unset, which clears the stored
    // description.
    if (fields.description) entry.description = result.description;
    if (fields.text) entry.text = result.text;
    entry.marketing = std::move(marketing);
    // The whole draft goes, including fields that were not selected; a second commit finds nothing
    // left to apply.
    entry.analysisDraft.reset();
    return entry_to_result(entry);
}

Result<void> merge_analysis_cache(CacheMap& loaded, const std::vector<std::pair<std::string, Json>>& sent) {
    // Read every sent record before changing any entry.
    std::vector<std::pair<CacheEntry, std::optional<MarketingContent>>> read;
    for (const auto& [key, value] : sent) {
        auto entry = cache_entry_from_json(value);
        if (!entry) return fail(entry.error());
        // Copied out before the entry is moved into the list on the next line.
        auto marketing = entry->marketing;
        read.emplace_back(std::move(*entry), std::move(marketing));
    }
    // `read` holds one element per sent pair in the same order, so one index serves both. If a key
    // occurs twice, the later pair is applied over the earlier one.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& [key, value] = sent[i];
        auto& [entry, marketing] = read[i];
        // Creates an empty record when the key is not stored yet.
        CacheEntry& stored = loaded[key];
        stored.tags = std::move(entry.tags);
        if (value.contains("description")) stored.description = std::move(entry.description);
        if (value.contains("text")) stored.text = std::move(entry.text);
        // Marketing without a value leaves the stored content alone, so unlike description and
        // text it cannot be cleared this way. A draft in the sent record is not taken over either.
        if (marketing) stored.marketing = std::move(marketing);
    }
    return {};
}

Result<Json> save_analysis_drafts(const Manager& access, const std::string& base_path,
                                  const SentResults& drafts, const AnalysisOptions& options) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    std::vector<std::string> keys;
    std::set<std::string> distinct;
    for (const auto& [key, result] : drafts) {
        auto stripped = strip_leading_slashes(key);
        // The test runs on the stripped spelling, so "a.jpg" and "/a.jpg" in one request count as
        // a duplicate. Two results for one image would leave open which one to store.
        if (stripped.empty() || !distinct.insert(stripped).second)
            return fail("Analyseentwürfe enthalten einen ungültigen oder doppelten Pfad.");
        keys.push_back(std::move(stripped));
    }
    auto images = resolve_analysis_images(*root, keys);
    if (!images) return fail(images.error());
    // Fewer images than keys means that two spellings resolved to the same file.
    if (images->size() != keys.size())
        return fail("Nicht alle Analyseentwürfe konnten eindeutig aufgelöst werden.");
    // Taken once, so all drafts of one request carry the same creation time.
    const std::uint64_t now = seconds_since_epoch();

    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    Json answer = Json::object();
    for (const auto& image : *images) {
        const AnalysisResult* result = nullptr;
        // `keys` was filled with one entry per draft in order, so index i is also the draft's
        // index. The match needs the sent spelling to equal the resolved key; a path through a
        // link finds no match and ends the request before anything is saved.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == image.key) result = &drafts[i].second;
        if (!result) return fail("Analyseentwurf fehlt für: " + image.key);
        // The same JSON is stored and returned, so the caller sees exactly what the record holds.
        Json draft = to_json(draft_from_result(*result, options, now));
        (*records)[image.key].analysisDraft = draft;
        answer[image.key] = std::move(draft);
    }
    if (auto saved = save_cache(*root, *records); !saved) return fail(saved.error());
    return answer;
}

Result<void> discard_analysis_draft(const Manager& access, const std::string& base_path,
                                    const std::string& image_path) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    auto image = resolve_single(*root, image_path);
    if (!image) return fail(image.error());
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    auto it = records->find(image->key);
    // An image without a record has no draft to discard, so this succeeds without writing.
    if (it == records->end()) return {};
    it->second.analysisDraft.reset();
    return save_cache(*root, *records);
}

Result<std::uint64_t> discard_analysis_drafts(const Manager& access, const std::string& base_path,
                                              const std::vector<std::string>& image_paths) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    auto images = resolve_list(*root, image_paths, "Keine Analyseentwürfe zum Verwerfen ausgewählt.");
    if (!images) return fail(images.error());
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    std::uint64_t removed = 0;
    for (const auto& image : *images) {
        auto it = records->find(image.key);
        // Images without a record or draft are passed over, not treated as errors. Of three images
        // with one lacking a draft, two are counted.
        if (it == records->end() || !has_draft(it->second)) continue;
        it->second.analysisDraft.reset();
        ++removed;
    }
    // The file is rewritten only when at least one draft was removed.
    if (removed > 0)
        if (auto saved = save_cache(*root, *records); !saved) return fail(saved.error());
    return removed;
}

Result<AnalysisResult> commit_analysis_draft(const Manager& access, const std::string& base_path,
                                             const std::string& image_path, const AnalysisResult& draft,
                                             bool replace_approved) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    auto image = resolve_single(*root, image_path);
    if (!image) return fail(image.error());
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    auto it = records->find(image->key);
    // The stored draft only has to exist. The values applied below are those of the `draft`
    // argument, which may differ from the stored ones.
    if (it == records->end() || !has_draft(it->second))
        return fail("Für dieses Bild liegt kein Analyseentwurf vor.");
    // Tags, description and text are all taken as given, so an unset description in the argument
    // clears the stored one. Marketing is touched only when the argument carries it.
    const AnalysisDraftFields fields{
        .tags = true, .description = true, .text = true, .marketing = draft.marketing.has_value()};
    if (auto valid = validate_analysis_commit(it->second, draft, fields.marketing, replace_approved); !valid)
        return fail(valid.error());
    auto applied = apply_analysis_result_to_entry(it->second, draft, fields, seconds_since_epoch());
    if (!applied) return fail(applied.error());
    if (auto saved = save_cache(*root, *records); !saved) return fail(saved.error());
    return applied;
}

Result<Json> commit_analysis_drafts(const Manager& access, const std::string& base_path,
                                    const std::vector<std::string>& image_paths, bool replace_approved) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    auto images = resolve_list(*root, image_paths, "Keine Analyseentwürfe zum Übernehmen ausgewählt.");
    if (!images) return fail(images.error());
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    struct Checked {
        // Points into `records`. It stays valid because nothing is inserted into or erased from
        // the map until the apply loop has finished.
        CacheEntry* entry;
        AnalysisResult result;
        AnalysisDraftFields fields;
    };
    // First pass: each draft is read and validated before any entry changes. The parsed result is
    // a copy of its own, which matters because applying resets the stored draft.
    std::vector<Checked> checked;
    for (const auto& image : *images) {
        auto it = records->find(image.key);
        if (it == records->end()) return fail("Cacheeintrag fehlt für: " + image.key);
        if (!has_draft(it->second))
            return fail(fmt::format("Für {} liegt kein Analyseentwurf vor.", image.key));
        auto draft = analysis_draft_from_json(*it->second.analysisDraft);
        if (!draft) return fail(draft.error());
        const AnalysisDraftFields fields = draft_fields(*draft);
        AnalysisResult result = result_from_draft(*draft);
        if (auto valid = validate_analysis_commit(it->second, result, fields.marketing, replace_approved);
            !valid)
            return fail(valid.error());
        checked.push_back({&it->second, std::move(result), fields});
    }
    const std::uint64_t now = seconds_since_epoch();
    Json answer = Json::object();
    // Second pass: each image either added one element to `checked` or ended the call, so index i
    // names the same image in both lists.
    for (std::size_t i = 0; i < checked.size(); ++i) {
        auto applied =
            apply_analysis_result_to_entry(*checked[i].entry, checked[i].result, checked[i].fields, now);
        if (!applied) return fail(applied.error());
        answer[(*images)[i].key] = to_json(*applied);
    }
    if (auto saved = save_cache(*root, *records); !saved) return fail(saved.error());
    return answer;
}

Result<void> save_tags(const Manager& access, const std::string& base_path,
                       const std::vector<std::pair<std::string, Json>>& cache_data) {
    auto root = authorise(access, base_path);
    if (!root) return fail(root.error());
    std::vector<std::pair<std::string, Json>> sent;
    for (const auto& [key, value] : cache_data) {
        // The resolved file is used only as a check that the key names a permitted file; the
        // record key comes from the normalized text.
        if (auto file = path_checks::resolve_gallery_file_under_root(*root, key); !file)
            return fail(file.error());
        auto normalized = relative_path::normalize(key);
        if (!normalized) return fail(normalized.error());
        sent.emplace_back(std::move(*normalized), value);
    }
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    if (!records) return fail(records.error());
    // A failed merge returns before the save, so one unreadable record rejects the whole request.
    if (auto merged = merge_analysis_cache(*records, sent); !merged) return fail(merged.error());
    return save_cache(*root, *records);
}

} // namespace kestrova
