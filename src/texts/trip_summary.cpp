/*
 * Keeps the trip-summary jobs of the process in one registry, keyed by window and guarded by a
 * single mutex. A job enters through register_job, which starts the work through a callback;
 * finish_job later turns it into a result or an error. Progress queries hand that out until the
 * entry is replaced, cancelled or forgotten. Window and run id together identify a job, so an
 * outcome that arrives after its entry is gone changes nothing.
 */
#include "texts/trip_summary.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>

namespace kestrova::trip_summary {
namespace {

// While running is true, result and error are both empty; finish_job clears the flag and fills one
// of the two.
struct Job {
    std::string profile;
    std::string run_id;
    std::optional<Output> result;
    std::optional<std::string> error;
    bool running = true;
    http::CancelToken task;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Job, std::less<>> jobs;
    std::function<bool()> busy_hook;
};

Registry& JOB() {
    static Registry registry;
    return registry;
}

// Atomic because it is read and set without the registry mutex.
std::atomic<std::int64_t> g_deadline_ms{240'000};

std::shared_ptr<spdlog::logger> logger() {
    static const auto made = [] {
        // A logger already registered under this name is reused, since spdlog refuses to register
        // a name twice.
        if (auto existing = spdlog::get("kestrova::trip_summary")) return existing;
        auto created = spdlog::default_logger()->clone("kestrova::trip_summary");
        spdlog::register_logger(created);
        return created;
    }();
    return made;
}

} // namespace

std::chrono::milliseconds job_deadline() {
    return std::chrono::milliseconds(g_deadline_ms.load());
}

void set_job_deadline_for_test(std::chrono::milliseconds deadline) {
    g_deadline_ms = deadline.count();
}

Result<void> register_job(const std::string& window, const std::string& profile, const std::string& run_id,
                          const std::function<void(const http::CancelToken&)>& launch) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    for (const auto& [_, job] : r.jobs)
        if (job.running) return fail("busy");
    if (r.busy_hook && r.busy_hook()) return fail("busy");
    Job job{.profile = profile, .run_id = run_id};
    // The mutex is held during this call and is not recursive, so launch must not call back into
    // the registry on the same thread. The same holds for busy_hook.
    launch(job.task);
    // A job still running would have led to "busy" above, so an entry found here belongs to a
    // finished run.
    if (auto old = r.jobs.find(window); old != r.jobs.end()) old->second.task.cancel();
    r.jobs.insert_or_assign(window, std::move(job));
    return {};
}

void finish_job(const std::string& window, const std::string& run_id, const Result<Output>& outcome) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(window);
    if (it == r.jobs.end() || it->second.run_id != run_id) return;
    Job& job = it->second;
    job.running = false;
    if (outcome) {
        job.result = *outcome;
        return;
    }
    logger()->warn("Lokaler Ausflugsrückblick fehlgeschlagen: {}", outcome.error());
    job.error = outcome.error();
}

Result<Progress> get_trip_summary_progress(const std::string& window, const std::string& profile,
                                           const std::string& run_id) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(window);
    if (it == r.jobs.end() || it->second.profile != profile || it->second.run_id != run_id)
        return fail("stale");
    return Progress{.isRunning = it->second.running, .result = it->second.result, .error = it->second.error};
}

void cancel_trip_summary(const std::string& window, const std::string& run_id) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(window);
    // The run id protects a newer job: a late cancel for run 1 leaves run 2 of the same window
    // alone. forget has no such check and removes whatever the window holds.
    if (it == r.jobs.end() || it->second.run_id != run_id) return;
    it->second.task.cancel();
    r.jobs.erase(it);
}

void forget(const std::string& window) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    auto it = r.jobs.find(window);
    if (it == r.jobs.end()) return;
    it->second.task.cancel();
    r.jobs.erase(it);
}

void forget_all() {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    for (auto& [_, job] : r.jobs)
        job.task.cancel();
    r.jobs.clear();
}

bool is_busy() {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    for (const auto& [_, job] : r.jobs)
        if (job.running) return true;
    return r.busy_hook ? r.busy_hook() : false;
}

void set_busy_hook_for_test(std::function<bool()> hook) {
    auto& r = JOB();
    std::lock_guard lock(r.mutex);
    r.busy_hook = std::move(hook);
}

} // namespace kestrova::trip_summary
