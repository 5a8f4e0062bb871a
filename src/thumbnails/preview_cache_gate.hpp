#pragma once

// The small process-wide state where thumbnail writing, serving, pre-generation and the preview cache meet.

#include "core/result.hpp"

#include <sys/stat.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace kestrova::preview_cache {

// Serialises thumbnail renames, marker changes, access stamps, the limit save and every cache removal, so a
// removal never races the replacement or stamp of the same file. Taken before the manager's mutex, never
// while holding it. A std::mutex released by RAII stays usable after a holder threw.
extern std::mutex FILE_GATE;
// Bytes of every thumbnail renamed into place; only ever increased.
extern std::atomic<std::uint64_t> WRITTEN_BYTES;
// The cache is full: background thumbnail work stops. Written by the manager when a job finishes.
extern std::atomic<bool> BUDGET_PAUSED;
// A removing cache job runs: background thumbnail work waits.
extern std::atomic<bool> MAINTENANCE_RUNNING;

// A file time with nanoseconds, ordered seconds first.
struct Stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    auto operator<=>(const Stamp&) const = default;
};

// "Vorschau-Speicher: {}" with the system's text.
std::string io_error(const std::error_code& error);
std::string io_error(int errno_value);

// Renews the access time of a served thumbnail (modification time untouched) for the LRU order.
Result<void> record_access(const std::filesystem::path& thumbnail);

// The later of modification and access time.
Stamp last_use(const struct stat& st);
Stamp modified(const struct stat& st);

} // namespace kestrova::preview_cache
