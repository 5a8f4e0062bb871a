#pragma once

// The trip-summary jobs of the process: one entry per window, at most one running in the whole application
// (and never beside an image analysis: starting holds the analysis status, then this registry). A removed
// job's transfer is cancelled and its outcome never stored.

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http/transfer.hpp"
#include "texts/trip_formats.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::trip_summary {

struct Progress {
    bool isRunning = false;
    std::optional<Output> result;
    std::optional<std::string> error;
};
KESTROVA_JSON_RECORD(Progress, isRunning, result, error)

// The whole job's limit, from the task's start.
std::chrono::milliseconds job_deadline();
void set_job_deadline_for_test(std::chrono::milliseconds deadline);

// "busy" when a job runs anywhere; otherwise `launch` is called under the registry lock with the job's token
// (so a task that ends at once finds its entry) and the entry replaces the window's earlier one.
Result<void> register_job(const std::string& window, const std::string& profile, const std::string& run_id,
                          const std::function<void(const http::CancelToken&)>& launch);
// Stores the task's outcome when the window still holds its run; a failure is logged at warn.
void finish_job(const std::string& window, const std::string& run_id, const Result<Output>& outcome);

// "stale" unless the window holds this run for this profile.
Result<Progress> get_trip_summary_progress(const std::string& window, const std::string& profile,
                                           const std::string& run_id);
void cancel_trip_summary(const std::string& window, const std::string& run_id);
void forget(const std::string& window);
void forget_all();

// True while any job runs. Callers hold the analysis status lock first.
bool is_busy();

void set_busy_hook_for_test(std::function<bool()> hook);

} // namespace kestrova::trip_summary
