#pragma once

// The one analysis run of the process: claimed by the batch run for its whole duration, updated before each
// image, followed by the page of the window that started it (window, folder and run id together) and stopped
// by that window. Lock order: the status first, the trip-summary job lock second.

#include "ai/analysis_records.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

struct AnalysisStatus {
    bool is_running = false;
    bool cancel_requested = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string current_image;
    std::uint64_t completed = 0;
    std::string run_id;
    std::vector<std::pair<std::string, AnalysisResult>> partial_results;
    std::string window_label;
    std::filesystem::path library_root;
    std::vector<std::pair<std::string, AnalysisResult>> results_in_order;
};

inline constexpr const char* kAnalysisStatusDamaged = "Analyse-Status ist beschädigt";

// ANALYSIS_STATUS, created on first use.
Guarded<AnalysisStatus>& get_analysis_status();

// Whether a run holds the status; the damaged-lock message when its lock is poisoned.
Result<bool> analysis_running();

// ANALYSIS_CANCEL_REQUESTED: read by the run without the status lock.
std::atomic<bool>& analysis_cancel_requested();

struct AnalysisProgress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::string currentImage;
};
KESTROVA_JSON_RECORD(AnalysisProgress, current, total, currentImage)
// The eight keys the page sees; partial_results as an object.
Json to_json(const AnalysisStatus& status);

Result<void> begin_analysis_status(std::uint64_t total, const std::string& window_label,
                                   const std::filesystem::path& library_root, const std::string& run_id);
void update_analysis_status(std::uint64_t current, std::uint64_t total, const std::string& current_image);
// Also frees a claim whose lock was damaged meanwhile: a finished run must never keep the status.
void reset_analysis_status();
void record_analysis_result(const std::string& key, const AnalysisResult& result, std::uint64_t completed);
// Marks a running run stopping for whatever window holds it (visibility change, private area locked), or
// only if `window_label`'s window holds it.
void request_analysis_stop();
void request_analysis_stop(const std::string& window_label);

// `root` is authorised already. None: not the caller's run.
Result<std::optional<AnalysisStatus>> get_analysis_progress(const std::filesystem::path& root,
                                                            const std::string& window_label,
                                                            const std::string& run_id, std::uint64_t after);
bool cancel_analysis_run(const std::string& window_label, const std::string& run_id);

} // namespace kestrova
