/*
 * Keeps one progress record per window label and decides which run may still write to it.
 * mark_starting raises the record's generation and hands it to the new run, which passes it back
 * with every report; with_current drops reports whose number no longer matches. A run normally
 * goes on to begin_generating, then set_active and set_progress from its workers, and ends with
 * finish or conclude. cancel raises the number without starting anything, and get_status builds a
 * snapshot for display.
 */
#include "thumbnails/thumbnail_jobs.hpp"

#include <algorithm>
#include <limits>

namespace kestrova::thumbnails {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at the maximum instead of wrapping to 0, the number mark_starting returns when it has no
// record.
std::uint64_t bump(std::uint64_t g) {
    return g == kMax ? g : g + 1;
}

ThumbStatus starting_status() {
    ThumbStatus s;
    s.is_running = true;
    return s;
}

// Runs fn on the window's record when it carries the generation; a poisoned registry counts as no record.
template <class F> bool with_current(const std::string& label, std::uint64_t generation, F&& fn) {
    // The generation test and fn share one access to the registry, so a cancel cannot fall between
    // them.
    auto r = jobs_handle().with([&](ThumbJobs& jobs) {
        auto it = jobs.find(label);
        if (it == jobs.end() || it->second.generation != generation) return false;
        fn(it->second);
        return true;
    });
    // False covers three cases alike: no access to the registry, an unknown label and an outdated
    // generation.
    return r && *r;
}

} // namespace

Json to_json(const ThumbStatus& status) {
    Json j = Json::object();
    j["is_running"] = status.is_running;
    j["current"] = status.current;
    j["total"] = status.total;
    j["failed"] = status.failed;
    // active and paused are written only when there is something to say; a reader must take a
    // missing key as none.
    if (!status.active.empty()) {
        Json active = Json::array();
        for (const auto& a : status.active)
            active.push_back(Json{{"name", a.name}, {"kind", a.kind}, {"elapsed_ms", a.elapsed_ms}});
        j["active"] = std::move(active);
    }
    if (status.paused) j["paused"] = *status.paused;
    return j;
}

// One registry for the whole process, created on first use; C++ makes that initialisation
// thread-safe.
Guarded<ThumbJobs>& jobs_handle() {
    static Guarded<ThumbJobs> jobs(kThumbJobsDamaged);
    return jobs;
}

std::uint64_t mark_starting(const std::string& label) {
    // A poisoned registry gives generation 0 with no record behind it: the job is never current and ends at
    // once.
    auto r = jobs_handle().with([&](ThumbJobs& jobs) {
        // Creates the record on the first start. On a restart the old number is raised, so workers
        // of the previous run lose their right to report: if they hold 4, the new run gets 5.
        ThumbJob& job = jobs[label];
        job.generation = bump(job.generation);
        job.status = starting_status();
        job.slots.clear();
        return job.generation;
    });
    return r ? *r : 0;
}

// The answer can be outdated as soon as it is returned. It serves to stop work early; each later
// report is checked again on its own.
bool is_current(const std::string& label, std::uint64_t generation) {
    return with_current(label, generation, [](ThumbJob&) {});
}

void set_active(const std::string& label, std::uint64_t generation, std::size_t worker,
                std::optional<ActiveSlot> slot) {
    with_current(label, generation, [&](ThumbJob& job) {
        // Slots are indexed by worker and grow on demand: worker 2 reporting first makes three
        // slots, with 0 and 1 empty. Passing no slot marks the worker as idle.
        if (job.slots.size() < worker + 1) job.slots.resize(worker + 1);
        job.slots[worker] = std::move(slot);
    });
}

void set_progress(const std::string& label, std::uint64_t generation, std::uint64_t current,
                  std::uint64_t total, std::uint64_t failed) {
    // Workers count under their own atomics and report afterwards, so reports can arrive out of order: a
    // late, smaller count must not undo a larger one (the run would end short of its total).
    with_current(label, generation, [&](ThumbJob& job) {
        // Reports of 7 and then 5 leave 7 standing. total is simply replaced, so the workers of
        // one run should all pass the same value.
        job.status.current = std::max(job.status.current, current);
        job.status.total = total;
        job.status.failed = std::max(job.status.failed, failed);
    });
}

// The counters stay readable after the end, and the generation is not raised, so is_current still
// answers true for this run.
void finish(const std::string& label, std::uint64_t generation) {
    with_current(label, generation, [](ThumbJob& job) {
        job.status.is_running = false;
        job.slots.clear();
    });
}

ThumbStatus get_status(const std::string& label) {
    // Taken before the registry is entered. A slot started while this call waits can therefore lie
    // after now, and its negative time is shown as 0.
    const auto now = std::chrono::steady_clock::now();
    auto r = jobs_handle().with([&](ThumbJobs& jobs) {
        auto it = jobs.find(label);
        if (it == jobs.end()) return ThumbStatus{};
        ThumbStatus s = it->second.status;
        // The list is rebuilt from the worker slots on each call; the stored status only supplies
        // the other fields.
        s.active.clear();
        for (const auto& slot : it->second.slots) {
            if (!slot) continue;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot->started).count();
            s.active.push_back(
                {slot->name, slot->kind, elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed)});
        }
        // Longest-running first; entries with equal times keep their worker order.
        std::stable_sort(
            s.active.begin(), s.active.end(),
            [](const ActiveThumbnail& a, const ActiveThumbnail& b) { return a.elapsed_ms > b.elapsed_ms; });
        return s;
    });
    return r ? *r : ThumbStatus{};
}

// Keeps the record and its raised number, so reports still on their way are ignored and the next
// start counts on from there.
void cancel(const std::string& label) {
    (void)jobs_handle().with([&](ThumbJobs& jobs) {
        auto it = jobs.find(label);
        if (it == jobs.end()) return;
        it->second.generation = bump(it->second.generation);
        it->second.status = ThumbStatus{};
        it->second.slots.clear();
    });
}

// Covers all windows in one access, so no label can be started halfway through the loop.
void cancel_all() {
    (void)jobs_handle().with([&](ThumbJobs& jobs) {
        for (auto& [label, job] : jobs) {
            job.generation = bump(job.generation);
            job.status = ThumbStatus{};
            job.slots.clear();
        }
    });
}

// Removes the generation along with the record, unlike cancel; the next mark_starting for this
// label creates a fresh one.
void forget(const std::string& label) {
    (void)jobs_handle().with([&](ThumbJobs& jobs) { jobs.erase(label); });
}

// Leaves the generation alone, so the paused run can still reach conclude and be told of the
// pause. False means the run had already lost its record.
bool pause_for_budget(const std::string& label, std::uint64_t generation) {
    return with_current(label, generation, [](ThumbJob& job) {
        job.status.is_running = false;
        job.status.paused = "budget";
        job.slots.clear();
    });
}

void begin_generating(const std::string& label, std::uint64_t generation, std::uint64_t total) {
    with_current(label, generation, [&](ThumbJob& job) {
        // Replaces the whole status, which resets the counters and an earlier pause; generation
        // and slots are kept.
        job.status = starting_status();
        job.status.total = total;
    });
}

JobOutcome conclude(const std::string& label, std::uint64_t generation) {
    auto r = jobs_handle().with([&](ThumbJobs& jobs) {
        auto it = jobs.find(label);
        // Cancellation is tested before the pause. After pause_for_budget with generation 4,
        // conclude with 4 gives PausedBudget; if a cancel raised the number to 5 in between, it
        // gives Cancelled.
        if (it == jobs.end() || it->second.generation != generation) return JobOutcome::Cancelled;
        if (it->second.status.paused) return JobOutcome::PausedBudget;
        it->second.status.is_running = false;
        it->second.slots.clear();
        return JobOutcome::Finished;
    });
    return r ? *r : JobOutcome::Cancelled;
}

const char* outcome_text(JobOutcome outcome) {
    switch (outcome) {
    case JobOutcome::Finished:
        return "finished";
    case JobOutcome::Cancelled:
        return "cancelled";
    case JobOutcome::PausedBudget:
        return "paused_budget";
    }
    // Reached only by a value outside the enumerators above.
    return "cancelled";
}

} // namespace kestrova::thumbnails
