#pragma once

// The preview cache manager: measures every profile's thumbnail folder, removes superseded versions, clears
// one profile on request and keeps the whole cache under its byte limit by least-recently-used eviction.
// One job at a time on the blocking pool; a maintenance loop starts the limit job by itself. The parts live
// beside it: preview_cache_names (what a file name means), preview_cache_eviction (order, targets, the
// pause), preview_cache_scan.cpp (the scanner and remover), preview_cache_maintenance (the loop).

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "thumbnails/preview_cache_eviction.hpp"
#include "thumbnails/preview_cache_gate.hpp"
#include "thumbnails/preview_cache_maintenance.hpp"
#include "thumbnails/preview_cache_names.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::preview_cache {

inline constexpr std::uint64_t kDefaultLimit = 5'000'000'000;
inline constexpr std::uint64_t kMinLimit = 1'000'000'000;
inline constexpr std::uint64_t kMaxLimit = 500'000'000'000;
inline constexpr std::int64_t kStaleTemporarySeconds = 3600;
inline constexpr std::uint64_t kScanProgressEvery = 512;

inline constexpr const char* kBusy = "Die Speicherverwaltung ist bereits beschäftigt.";
inline constexpr const char* kInitialising = "Die Speicherverwaltung wird noch initialisiert.";
inline constexpr const char* kLimitRange = "Das Vorschau-Limit muss zwischen 1 und 500 GB liegen.";
inline constexpr const char* kInvalidClean = "Ungültige Vorschau-Bereinigung";

struct ProfileUsage {
    std::string id;
    std::uint64_t bytes = 0;
    std::uint64_t previews = 0;
    std::uint64_t obsoleteBytes = 0;
};

struct CacheStatus {
    bool ready = false;
    bool running = false;
    std::string phase;
    std::string operation;
    std::uint64_t scanned = 0;
    std::uint64_t processed = 0;
    std::uint64_t totalBytes = 0;
    std::vector<ProfileUsage> profiles;
    std::optional<std::uint64_t> limitBytes;
    std::uint64_t removedBytes = 0;
    std::uint64_t removedFiles = 0;
    std::uint64_t skippedFiles = 0;
    bool cancelled = false;
    std::optional<std::string> error;
    std::optional<std::uint64_t> checkedAt;
    std::uint64_t revision = 0;
};
KESTROVA_JSON_RECORD(ProfileUsage, id, bytes, previews, obsoleteBytes)
KESTROVA_JSON_RECORD(CacheStatus, ready, running, phase, operation, scanned, processed, totalBytes, profiles,
                     limitBytes, removedBytes, removedFiles, skippedFiles, cancelled, error, checkedAt,
                     revision)

struct CacheJob {
    enum class Kind { Launch, Inspect, Obsolete, Clear, Automatic };
    Kind kind = Kind::Automatic;
    std::string profile_id; // Clear only
    const char* operation() const;
};

// "preview-cache.json": {"limitBytes":N|null}.
Result<std::optional<std::uint64_t>> parse_settings(std::string_view text);
std::string settings_json(std::optional<std::uint64_t> limit);

// Metadata without following links: a directory is true; missing or anything else false.
Result<bool> real_directory(const std::filesystem::path& path);

class CacheManager : public std::enable_shared_from_this<CacheManager> {
public:
    using Runner = std::function<void(std::function<void()>)>;
    // Runner hands a job body to a thread (the blocking pool in the application).
    static std::shared_ptr<CacheManager> create(std::filesystem::path scan_root,
                                                std::filesystem::path settings_path, Runner runner);

    Result<void> start(CacheJob job);
    // Whether the caller may start a job now (no job runs).
    Result<bool> save_limit(std::optional<std::uint64_t> limit);
    CacheStatus status() const;
    void cancel() { cancel_.store(true, std::memory_order_relaxed); }
    Result<std::optional<std::filesystem::path>> safe_thumbnail_dir(const std::string& profile_id) const;

    // Sets the limit in memory without the range check, so tests can evict kilobytes instead of gigabytes.
    void set_limit_for_test(std::optional<std::uint64_t> limit);

    // One tick of the maintenance loop (the loop itself sleeps between them).
    void maintenance_tick(MaintenanceState& state);

    const std::filesystem::path& scan_root() const { return scan_root_; }
    const std::filesystem::path& settings_path() const { return settings_path_; }

private:
    CacheManager(std::filesystem::path scan_root, std::filesystem::path settings_path, Runner runner);
    void finish_job(const CacheJob& job);
    Result<void> run_job(const CacheJob& job);
    Result<void> load_settings();
    struct ScanResult {
        std::vector<Entry> entries;
        std::vector<std::filesystem::path> stale_temporaries;
    };
    Result<ScanResult> scan(const CacheJob& job);
    void publish_usage(const std::vector<Entry>& entries);
    void remove_entries(const CacheJob& job, std::vector<Entry>& entries);
    void remove_stale_temporaries(const std::vector<std::filesystem::path>& paths);
    template <class F> auto locked(F&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(status_);
    }
    template <class F> auto locked(F&& fn) {
        std::lock_guard lock(mutex_);
        return fn(status_);
    }

    const std::filesystem::path scan_root_;
    const std::filesystem::path settings_path_;
    const Runner runner_;
    mutable std::mutex mutex_;
    CacheStatus status_;
    std::atomic<bool> cancel_{false};
};

// The application's manager: created by initialize (setup step), null before.
std::shared_ptr<CacheManager> manager();
// Creates the manager from the app's cache and config folders, registers it, starts the launch job and the
// maintenance loop.
Result<void> initialize(const App& app);

// Command bodies.
CacheStatus get_preview_cache_status(CacheManager& manager);
Result<void> clean_preview_cache(CacheManager& manager, const std::string& mode,
                                 const std::optional<std::string>& profile_id);
Result<void> set_preview_cache_limit(CacheManager& manager, std::optional<std::uint64_t> limit);

} // namespace kestrova::preview_cache
