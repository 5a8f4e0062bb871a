/*
 * Pure comparisons and arithmetic over entries, byte totals and time stamps, without shared state;
 * the pause test and the paused eviction aim both take their number from resume_threshold.
 */
#include "thumbnails/preview_cache_eviction.hpp"

namespace kestrova::preview_cache {

bool eviction_before(const Entry& a, const Entry& b) {
    if (a.is_jpeg != b.is_jpeg) return a.is_jpeg;
    if (a.obsolete != b.obsolete) return a.obsolete;
    if (a.last_use != b.last_use) return a.last_use < b.last_use;
    return a.file_name < b.file_name; // byte-wise; a prefix sorts first
}

std::uint64_t resume_threshold(std::uint64_t limit) {
    return limit * 8 / 10;
}

EvictionAim eviction_aim(std::uint64_t limit, std::uint64_t total, bool paused) {
    if (paused) {
        const std::uint64_t resume = resume_threshold(limit);
        // Eviction stops once the total is no longer above the target, so one byte less takes it
        // strictly below the threshold: limit 1000 gives resume 800 and target 799.
        return {.target = resume == 0 ? 0 : resume - 1,
                .over = total >= resume}; // evict while total >= resume
    }
    return {.target = limit * 9 / 10, .over = total > limit};
}

bool budget_paused(std::uint64_t limit, std::uint64_t total, bool was_paused) {
    return total >= limit || (was_paused && total >= resume_threshold(limit));
}

bool recently_used(const Stamp& last_use, const Stamp& now) {
    if (last_use > now) return true;
    return Stamp{last_use.sec + kRecentUseSeconds, last_use.nsec} > now;
}

} // namespace kestrova::preview_cache
