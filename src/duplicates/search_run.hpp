#pragma once

// One duplicate search: the page's file list turned into candidates, the preview phase (a fingerprint per
// candidate, in parallel), the content phase (exact copies) and the compare phase (same motif).

#include "core/file_access.hpp"
#include "duplicates/search_jobs.hpp"
#include "thumbnails/thumbnail_generation.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::duplicates {

inline constexpr std::size_t kMaxSearchFiles = 500'000;
inline constexpr const char* kTooManyFiles = "Zu viele Dateien für eine Duplikatsuche.";

struct DuplicateSearchFile {
    std::string path;
    std::optional<std::uint64_t> capturedAt;
};

struct Candidate {
    std::optional<std::uint64_t> key;
    std::string path;
    // The canonical path as text: a path object also keeps a list of its components, several times the
    // text itself at half a million files.
    std::string resolved;
};

// `files` of the start command, read leniently per element (other keys ignored). The error names the
// first unusable element.
Result<std::vector<DuplicateSearchFile>> read_search_files(const Json& files);

// Resolvable, visible images and RAW files below the root, each resolved path once, in input order.
// Nothing when the flag is raised (checked every 1,024 files).
std::optional<std::vector<Candidate>> build_candidates(const std::filesystem::path& root,
                                                       const std::vector<DuplicateSearchFile>& files,
                                                       const std::atomic<bool>& cancel);

struct RunInput {
    std::string label;
    std::uint64_t run_id = 0;
    CancelFlag cancel;
    std::string base_path; // as sent
    std::vector<Candidate> candidates;
    std::filesystem::path thumbs_dir;
    std::filesystem::path store_path;
    // Told the name of each phase as it begins and "file" after each file of the preview phase; tests use
    // it to raise the cancel flag at a known point.
    std::function<void(std::string_view)> on_step;
    // The library root held when the search started; every original is read beneath it. Tests may leave it
    // empty, and the originals are then opened by name.
    std::shared_ptr<const file_access::Root> root;
    // The folder visibility rules every preview is made under; without them no preview is made.
    thumbnails::VisibilityCheck visible;
    // What the previews are made with; the run keeps its own copy, since it outlives the command.
    thumbnails::CardServices services;
};

// Runs to "done" or "cancelled" in the job; blocks the calling thread until then.
void run(RunInput input);

} // namespace kestrova::duplicates
