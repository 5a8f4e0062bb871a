/*
 * Limits background thumbnail work in two separate ways. Workers take a permit from a shared
 * counter, blocking while it has reached worker_limit, and the permit's destructor gives it back
 * and wakes a waiter. ForegroundUse objects count page requests under a second mutex, and
 * wait_out_foreground_use holds a job back while one runs or has just ended. While either job wait
 * holds a job, it polls is_current, so a cancelled job gets out without being notified.
 */
#include "thumbnails/worker_budget.hpp"

#include "core/processors.hpp"
#include "thumbnails/preview_cache_gate.hpp"
#include "thumbnails/thumbnail_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrova::thumbnails {

struct WorkerBudget {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t in_use = 0;
};

namespace {

std::atomic<unsigned> g_pinned_parallelism{0}; // 0: the machine's

using Clock = std::chrono::steady_clock;

struct Foreground {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    Clock::time_point last_end{};
    ForegroundHold hold;
};

Foreground& foreground() {
    static Foreground state;
    return state;
}

} // namespace

unsigned worker_limit_for(unsigned parallelism) {
    if (parallelism == 0) return 2;
    // A parallelism of 1 gives 2, 6 gives 3 and 16 gives 4.
    return std::clamp(parallelism / 2, 2u, 4u);
}

unsigned worker_limit() {
    unsigned pinned = g_pinned_parallelism.load(std::memory_order_relaxed);
    return worker_limit_for(pinned != 0 ? pinned : available_processors());
}

void set_parallelism_for_test(std::optional<unsigned> parallelism) {
    g_pinned_parallelism.store(parallelism.value_or(0), std::memory_order_relaxed);
    // Waiters recompute the limit when woken.
    auto budget = worker_budget();
    // Locking after the store means a waiter has either read the new limit or is already asleep
    // when the wake-up comes, so none misses it.
    std::lock_guard lock(budget->mutex);
    budget->freed.notify_all();
}

std::shared_ptr<WorkerBudget> worker_budget() {
    // Permits share ownership, so the mutex is still there for one that is released late during
    // shutdown.
    static const std::shared_ptr<WorkerBudget> budget = std::make_shared<WorkerBudget>();
    return budget;
}

ThumbWorkerPermit::~ThumbWorkerPermit() {
    release();
}

ThumbWorkerPermit& ThumbWorkerPermit::operator=(ThumbWorkerPermit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first; overwriting budget_ alone would leave its count
        // taken for good.
        release();
        budget_ = std::move(other.budget_);
    }
    return *this;
}

void ThumbWorkerPermit::release() {
    if (!budget_) return;
    {
        std::lock_guard lock(budget_->mutex);
        if (budget_->in_use > 0) --budget_->in_use;
        budget_->freed.notify_one();
    }
    budget_.reset();
}

ThumbWorkerPermit acquire_worker_permit() {
    auto budget = worker_budget();
    std::unique_lock lock(budget->mutex);
    budget->freed.wait(lock, [&] { return budget->in_use < worker_limit(); });
    ++budget->in_use;
    return ThumbWorkerPermit(budget);
}

std::size_t permits_in_use() {
    auto budget = worker_budget();
    std::lock_guard lock(budget->mutex);
    return budget->in_use;
}

ForegroundUse::ForegroundUse() {
    auto& f = foreground();
    std::lock_guard lock(f.mutex);
    ++f.running;
}

ForegroundUse::~ForegroundUse() {
    auto& f = foreground();
    std::lock_guard lock(f.mutex);
    if (f.running > 0) --f.running;
    f.last_end = Clock::now();
    f.changed.notify_all();
}

void set_foreground_hold_for_test(std::optional<ForegroundHold> hold) {
    auto& f = foreground();
    std::lock_guard lock(f.mutex);
    f.hold = hold.value_or(ForegroundHold{});
    f.changed.notify_all();
}

bool wait_out_foreground_use(const std::string& label, std::uint64_t generation) {
    // Cancellation is seen within this step while held.
    constexpr auto kStep = std::chrono::milliseconds(100);
    auto& f = foreground();
    const auto started = Clock::now();
    std::unique_lock lock(f.mutex);
    for (;;) {
        const auto now = Clock::now();
        const auto settled = f.last_end + f.hold.settle;
        if ((f.running == 0 && now >= settled) || now >= started + f.hold.cap) return true;
        // The lock is dropped around is_current so page requests can start and end meanwhile. A
        // notification missed in that gap delays the next look by at most one step.
        lock.unlock();
        if (!is_current(label, generation)) return false;
        lock.lock();
        auto until = std::min(started + f.hold.cap, now + kStep);
        // With nothing running, the end of the settle time is known: if the last request ended 200
        // ms ago and settle is 250 ms, this sleeps 50 ms instead of 100.
        if (f.running == 0) until = std::min(until, settled);
        f.changed.wait_until(lock, until);
    }
}

bool wait_for_background_budget(const std::string& label, std::uint64_t generation) {
    if (!is_current(label, generation)) return false;
    for (;;) {
        // The full cache is checked before maintenance, so a job is paused even while a clean-up
        // is running. The pause lands only if the generation is still current.
        if (preview_cache::BUDGET_PAUSED.load(std::memory_order_relaxed)) {
            pause_for_budget(label, generation);
            return false;
        }
        if (!preview_cache::MAINTENANCE_RUNNING.load(std::memory_order_relaxed)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!is_current(label, generation)) return false;
    }
}

} // namespace kestrova::thumbnails
