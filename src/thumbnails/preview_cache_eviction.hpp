#pragma once

// The eviction policy: which accepted file goes first, how far a job over the limit evicts, and when
// background thumbnail work pauses and resumes. One resume threshold serves both the eviction target and the
// pause, so a paused cache is always evicted far enough to resume.

#include "thumbnails/preview_cache_gate.hpp"

#include <cstdint>
#include <string>

namespace kestrova::preview_cache {

inline constexpr std::int64_t kRecentUseSeconds = 120;

// One accepted file of a scan.
struct Entry {
    std::string profile_id;
    std::string file_name;
    std::string hash;
    Stamp modified;
    Stamp last_use;
    std::uint64_t source_mtime = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t length = 0;
    bool is_jpeg = false;
    bool obsolete = false;
    bool removed = false;
};

// The eviction order: JPEGs before markers, obsolete first, least recently used first, then by name.
bool eviction_before(const Entry& a, const Entry& b);

// Background work paused by a full cache resumes once the cache is below 80 % of its limit.
std::uint64_t resume_threshold(std::uint64_t limit);

// How far an evicting job goes: JPEGs are removed while `over` holds and the total is above `target`.
struct EvictionAim {
    std::uint64_t target = 0;
    bool over = false;
};
// Without a pause: from above the limit down to 90 %. While paused: down to below the resume threshold.
EvictionAim eviction_aim(std::uint64_t limit, std::uint64_t total, bool paused);

// The pause after a job: at or above the limit, or still at or above the resume threshold while paused.
bool budget_paused(std::uint64_t limit, std::uint64_t total, bool was_paused);

// Used within the last two minutes (or in the future): never evicted, the page may be showing it.
bool recently_used(const Stamp& last_use, const Stamp& now);

} // namespace kestrova::preview_cache
