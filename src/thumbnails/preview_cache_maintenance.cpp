/*
 * One thread wakes every 60 seconds and calls maintenance_tick, which asks maintenance_due whether
 * the cache needs work and, if so, starts an Automatic job. The state between ticks belongs to
 * that thread alone; the written bytes and the pause flag come from the shared atomics.
 */
#include "thumbnails/preview_cache_maintenance.hpp"

#include "thumbnails/preview_cache.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kestrova::preview_cache {
namespace {

class MaintenanceLoop {
public:
    explicit MaintenanceLoop(std::shared_ptr<CacheManager> manager)
        : thread_([this, manager = std::move(manager)](std::stop_token stop) { run(stop, *manager); }) {}

private:
    void run(std::stop_token stop, CacheManager& manager) {
        MaintenanceState state;
        std::mutex m;
        std::condition_variable_any wake;
        for (;;) {
            std::unique_lock lock(m);
            // The predicate is constantly false, so the wait ends by timeout or by a stop request,
            // and the next check tells them apart.
            if (wake.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) return;
            if (stop.stop_requested()) return;
            lock.unlock();
            manager.maintenance_tick(state);
        }
    }
    std::jthread thread_;
};

} // namespace

bool maintenance_due(const MaintenanceState& state, const CacheStatus& status, std::uint64_t written,
                     bool paused) {
    if (!status.ready || status.running || !status.limitBytes || state.ticks < kTicksBeforeFirstCheck)
        return false;
    const std::uint64_t fresh = written >= state.last_written ? written - state.last_written : 0;
    // A paused cache must be brought below its resume threshold, or background work never resumes.
    return status.totalBytes > *status.limitBytes || fresh >= kWrittenBytesTrigger ||
           (state.ticks >= kTicksForAnyWrite && written != state.last_written) || paused;
}

void CacheManager::maintenance_tick(MaintenanceState& state) {
    // Stops at the maximum, since wrapping to 0 would bring back the initial delay.
    if (state.ticks != std::numeric_limits<std::uint32_t>::max()) ++state.ticks;
    const std::uint64_t written = WRITTEN_BYTES.load(std::memory_order_relaxed);
    if (!maintenance_due(state, status(), written, BUDGET_PAUSED.load(std::memory_order_relaxed))) return;
    // A refused start leaves the state untouched, so the next tick tries again with the same
    // written bytes still counted as fresh.
    if (!start(CacheJob{CacheJob::Kind::Automatic, {}})) return;
    state.last_written = written;
    state.ticks = 0;
}

void start_maintenance_loop(std::shared_ptr<CacheManager> manager) {
    static std::optional<MaintenanceLoop> loop;
    // Replacing the loop first destroys the old one, whose jthread requests a stop and joins, so
    // two loops never tick together.
    loop.emplace(std::move(manager));
}

} // namespace kestrova::preview_cache
