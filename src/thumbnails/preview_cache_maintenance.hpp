#pragma once

// The maintenance loop: one thread ticking once a minute, starting the automatic limit job when the cache is
// over its limit, much was written, anything was written for a while, or background work is paused.

#include <cstdint>
#include <memory>

namespace kestrova::preview_cache {

inline constexpr std::uint64_t kWrittenBytesTrigger = 67'108'864;
inline constexpr std::uint32_t kTicksBeforeFirstCheck = 5;
inline constexpr std::uint32_t kTicksForAnyWrite = 30;

struct CacheStatus;
class CacheManager;

// What the maintenance loop remembers between its ticks.
struct MaintenanceState {
    std::uint32_t ticks = 0;
    std::uint64_t last_written = 0;
};
bool maintenance_due(const MaintenanceState& state, const CacheStatus& status, std::uint64_t written,
                     bool paused);

// Starts the process's loop for the manager (a later call replaces it); stopped and joined at exit.
void start_maintenance_loop(std::shared_ptr<CacheManager> manager);

} // namespace kestrova::preview_cache
