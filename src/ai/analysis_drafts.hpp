#pragma once

// Drafts are the only road from model output to an image's applied tags and texts: they are stored per image
// in the folder's record file, then committed or discarded by the user. Every change is one load-change-save
// of the record file under CACHE_FILE_GATE with the strict loader, so a record file that cannot be read is
// never replaced and no other entry or field changes.

#include "ai/analysis_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "library/record_file.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova {

struct ResolvedImage {
    std::string key;            // relative path in the record file's spelling
    std::filesystem::path file; // canonical file below the folder
};

// The page's relative image paths as verified files below the authorised folder, in the given order, repeats
// dropped; without a list, the folder's visible analysable images (links leading out are skipped).
Result<std::vector<ResolvedImage>>
resolve_analysis_images(const std::filesystem::path& folder,
                        const std::optional<std::vector<std::string>>& paths);

Result<void> validate_analysis_commit(const CacheEntry& entry, const AnalysisResult& result,
                                      bool apply_marketing, bool replace_approved);
Result<AnalysisResult> apply_analysis_result_to_entry(CacheEntry& entry, const AnalysisResult& result,
                                                      const AnalysisDraftFields& fields, std::uint64_t now);
// The merge of `save_tags`: (record key, sent record) pairs. Description and text change only when the sent
// record has the key (null clears): a page that sends only tags cannot wipe a description.
Result<void> merge_analysis_cache(CacheMap& loaded, const std::vector<std::pair<std::string, Json>>& sent);

using Manager = access::SecurityScopedAccessManager;

// Answers of the JSON maps keep the resolution order.
// The arguments arrive read already (their reading errors are the shell's invalid-argument messages).
using SentResults = std::vector<std::pair<std::string, AnalysisResult>>;
Result<Json> save_analysis_drafts(const Manager& access, const std::string& base_path,
                                  const SentResults& drafts, const AnalysisOptions& options);
Result<void> discard_analysis_draft(const Manager& access, const std::string& base_path,
                                    const std::string& image_path);
Result<std::uint64_t> discard_analysis_drafts(const Manager& access, const std::string& base_path,
                                              const std::vector<std::string>& image_paths);
Result<AnalysisResult> commit_analysis_draft(const Manager& access, const std::string& base_path,
                                             const std::string& image_path, const AnalysisResult& draft,
                                             bool replace_approved);
Result<Json> commit_analysis_drafts(const Manager& access, const std::string& base_path,
                                    const std::vector<std::string>& image_paths, bool replace_approved);
// Sent records are `CacheEntry` objects that have been read once already (so they carry `tags`).
Result<void> save_tags(const Manager& access, const std::string& base_path,
                       const std::vector<std::pair<std::string, Json>>& cache_data);

} // namespace kestrova
