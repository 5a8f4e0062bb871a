#pragma once

// The per-window pre-generation jobs: progress as the page sees it, the file each worker renders, and a
// generation. Every write of a job carries the generation it started with and lands only while the window's
// record still has it, so a superseded or cancelled job stops mattering at once.

#include "core/guarded.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::thumbnails {

struct ActiveSlot {
    std::string name;
    std::chrono::steady_clock::time_point started;
    const char* kind = "other"; // preview class name
};

struct ActiveThumbnail {
    std::string name;
    std::string kind;
    std::uint64_t elapsed_ms = 0;
};

struct ThumbStatus {
    bool is_running = false;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::uint64_t failed = 0;
    std::vector<ActiveThumbnail> active; // omitted when empty
    std::optional<std::string> paused;   // "budget"; omitted when absent
};
Json to_json(const ThumbStatus& status);

struct ThumbJob {
    ThumbStatus status; // its active list stays empty; get_status builds it from slots
    std::vector<std::optional<ActiveSlot>> slots;
    std::uint64_t generation = 0;
};

using ThumbJobs = std::map<std::string, ThumbJob>;
inline constexpr const char* kThumbJobsDamaged = "Thumbnail-Jobs sind beschädigt";
Guarded<ThumbJobs>& jobs_handle(); // THUMB_JOBS

std::uint64_t mark_starting(const std::string& label);
bool is_current(const std::string& label, std::uint64_t generation);
void set_active(const std::string& label, std::uint64_t generation, std::size_t worker,
                std::optional<ActiveSlot> slot);
void set_progress(const std::string& label, std::uint64_t generation, std::uint64_t current,
                  std::uint64_t total, std::uint64_t failed);
void finish(const std::string& label, std::uint64_t generation);
ThumbStatus get_status(const std::string& label);
void cancel(const std::string& label);
void cancel_all();
void forget(const std::string& label);

// The budget pause: not running, paused "budget", slots emptied, counts kept. Answers whether it was current.
bool pause_for_budget(const std::string& label, std::uint64_t generation);
// The end of the walk: counts reset with the total found, running.
void begin_generating(const std::string& label, std::uint64_t generation, std::uint64_t total);

enum class JobOutcome { Finished, Cancelled, PausedBudget };
// Decides how a run ended, finishing the record when it is still current and not paused.
JobOutcome conclude(const std::string& label, std::uint64_t generation);
const char* outcome_text(JobOutcome outcome);

} // namespace kestrova::thumbnails
