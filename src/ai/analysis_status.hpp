#pragma once

// The one analysis run of the process as other features see it: whether it runs. The batch run fills the
// rest of the record when it lands.

#include "ai/analysis_records.hpp"
#include "core/guarded.hpp"

#include <cstdint>
#include <filesystem>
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

} // namespace kestrova
