/*
 * Manages the preview cache through jobs that run one at a time, and keeps a status that callers
 * can copy. start claims the running flag under the mutex and hands the job to the runner; there
 * finish_job calls run_job, which scans, marks outdated entries and removes, and then publishes
 * the outcome. A Launch job must come first, because it loads the stored limit and other jobs are
 * refused until the status is ready. The shared flags BUDGET_PAUSED and MAINTENANCE_RUNNING carry
 * the result beyond the manager.
 */
#include "thumbnails/preview_cache.hpp"

#include "core/file_ops.hpp"
#include "core/task_edge.hpp"
#include "core/thread_pool.hpp"
#include "library/atomic_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace kestrova::preview_cache {
namespace fs = std::filesystem;
namespace {

// Null until initialize has stored a manager. Access it only while holding registered_mutex, as
// manager and initialize do.
std::shared_ptr<CacheManager>& registered_manager() {
    static std::shared_ptr<CacheManager> manager;
    return manager;
}
std::mutex& registered_mutex() {
    static std::mutex m;
    return m;
}

// Launch counts as removing too, since run_job leaves early only for Inspect.
bool job_removes(CacheJob::Kind kind) {
    return kind != CacheJob::Kind::Inspect;
}

} // namespace

// Launch and Automatic share one word, so the status does not tell them apart.
const char* CacheJob::operation() const {
    switch (kind) {
    case Kind::Launch:
        return "automatic";
    case Kind::Inspect:
        return "inspect";
    case Kind::Obsolete:
        return "obsolete";
    case Kind::Clear:
        return "clear";
    case Kind::Automatic:
        return "automatic";
    }
    return "automatic";
}

// Two layers of result: a failure means unreadable settings, an empty optional means no limit
// field was found. The permitted range is checked by load_settings, not here.
Result<std::optional<std::uint64_t>> parse_settings(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    auto object = json::require_object(*doc, "Settings");
    if (!object) return fail(object.error());
    const Json* limit = json::optional_field(**object, "limitBytes");
    if (!limit) return std::optional<std::uint64_t>{};
    auto value = json::as_unsigned(*limit, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!value) return fail(value.error());
    return std::optional<std::uint64_t>{*value};
}

// Doubled braces are fmt's escape for single ones, so a limit of 5 gives {"limitBytes":5}.
std::string settings_json(std::optional<std::uint64_t> limit) {
    return limit ? fmt::format("{{\"limitBytes\":{}}}", *limit) : std::string("{\"limitBytes\":null}");
}

// lstat does not follow links, so a link to a folder answers false, as does a missing path. Other
// errors are passed on rather than taken for absence.
Result<bool> real_directory(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(io_error(errno));
    }
    return S_ISDIR(st.st_mode);
}

CacheManager::CacheManager(fs::path scan_root, fs::path settings_path, Runner runner)
    : scan_root_(std::move(scan_root)), settings_path_(std::move(settings_path)), runner_(std::move(runner)) {
}

// The manager must be owned by a shared_ptr, because start calls shared_from_this.
std::shared_ptr<CacheManager> CacheManager::create(fs::path scan_root, fs::path settings_path,
                                                   Runner runner) {
    return std::shared_ptr<CacheManager>(
        new CacheManager(std::move(scan_root), std::move(settings_path), std::move(runner)));
}

CacheStatus CacheManager::status() const {
    return locked([](const CacheStatus& s) { return s; });
}

Result<void> CacheManager::start(CacheJob job) {
    {
        // Check and claim happen under one lock, so two callers cannot both start a job. The lock
        // ends before runner_ is called, because finish_job takes the same mutex and a runner may
        // execute the body at once.
        std::lock_guard lock(mutex_);
        if (status_.running || (!status_.ready && job.kind != CacheJob::Kind::Launch)) return fail(kBusy);
        // Clears a cancel meant for an earlier job, which would otherwise end this one after its
        // scan.
        cancel_.store(false, std::memory_order_relaxed);
        status_.running = true;
        status_.phase = "scan";
        status_.operation = job.operation();
        status_.scanned = status_.processed = status_.removedBytes = status_.removedFiles =
            status_.skippedFiles = 0;
        status_.error.reset();
        status_.cancelled = false;
    }
    // The captured shared pointer keeps the manager alive until the job has ended.
    runner_([self = shared_from_this(), job = std::move(job)] { self->finish_job(job); });
    return {};
}

// An empty limit means unlimited and skips the range check. The answer is true when no job is
// running, which tells the caller that it may start one.
Result<bool> CacheManager::save_limit(std::optional<std::uint64_t> limit) {
    if (limit && (*limit < kMinLimit || *limit > kMaxLimit)) return fail(kLimitRange);
    // FILE_GATE is taken before mutex_; code that needs both must keep this order to avoid a
    // deadlock.
    std::lock_guard gate(FILE_GATE);
    std::lock_guard lock(mutex_);
    if (!status_.ready) return fail(kInitialising);
    // The file is written first, so a failed write leaves the limit in the status as it was.
    if (auto written = profiles::atomic_write(settings_path_, settings_json(limit)); !written)
        return fail(written.error());
    status_.limitBytes = limit;
    return !status_.running;
}

// An empty optional means there is no folder to work on: an invalid profile, or a step that is
// missing or not a real folder. A failure means a step could not be examined.
Result<std::optional<fs::path>> CacheManager::safe_thumbnail_dir(const std::string& profile_id) const {
    using Dir = std::optional<fs::path>;
    if (!valid_profile(profile_id) || !scan_root_.has_parent_path()) return Dir{};
    const fs::path thumbs = scan_root_ / profile_id / "thumbnails";
    // Every step must be a real folder: neither the scan nor a removal follows a link out of the cache.
    for (const fs::path& step : {scan_root_, scan_root_.parent_path(), scan_root_ / profile_id, thumbs}) {
        auto real = real_directory(step);
        if (!real) return fail(real.error());
        if (!*real) return Dir{};
    }
    return Dir{thumbs};
}

Result<void> CacheManager::load_settings() {
    std::lock_guard lock(mutex_);
    // Cleared first, so that a failed load leaves no limit and finish_job does not pause on an old
    // one.
    status_.limitBytes.reset();
    // The settings hold one number; anything far larger is not ours.
    auto text = file_ops::read_file_if_exists(settings_path_, 1 << 20);
    if (!text) return fail(fmt::format("Vorschau-Speicher: {}", text.error()));
    // No file gives the default, a file without a limit field gives no limit, and a number counts
    // only within the range.
    std::optional<std::uint64_t> limit = kDefaultLimit;
    if (*text) {
        auto parsed = parse_settings(**text);
        if (!parsed) return fail(fmt::format("Vorschau-Einstellungen: {}", parsed.error()));
        if (*parsed && (**parsed < kMinLimit || **parsed > kMaxLimit)) return fail(kLimitRange);
        limit = *parsed;
    }
    status_.limitBytes = limit;
    status_.ready = true;
    return {};
}

Result<void> CacheManager::run_job(const CacheJob& job) {
    if (job.kind == CacheJob::Kind::Launch)
        if (auto loaded = load_settings(); !loaded) return loaded;
    if (job_removes(job.kind)) MAINTENANCE_RUNNING.store(true, std::memory_order_relaxed);
    auto scanned = scan(job);
    if (!scanned) return fail(scanned.error());
    auto& entries = scanned->entries;

    // Newest source time for each profile and hash, taken from JPEG entries only. With times 100
    // and 200 under one hash, the entry with 100 becomes obsolete; entries of equal time both
    // stay.
    std::map<std::pair<std::string, std::string>, std::uint64_t> newest;
    for (const auto& e : entries) {
        if (!e.is_jpeg) continue;
        auto& v = newest[{e.profile_id, e.hash}];
        v = std::max(v, e.source_mtime);
    }
    for (auto& e : entries) {
        auto it = newest.find({e.profile_id, e.hash});
        e.obsolete = it != newest.end() && it->second > e.source_mtime;
    }

    // A job cancelled by now publishes no usage and removes nothing.
    if (cancel_.load(std::memory_order_relaxed)) return {};
    publish_usage(entries);
    if (job.kind == CacheJob::Kind::Inspect) return {};
    remove_entries(job, entries);
    remove_stale_temporaries(scanned->stale_temporaries);
    // Published again because the removals may have changed the figures.
    publish_usage(entries);
    return {};
}

void CacheManager::finish_job(const CacheJob& job) {
    // The outcome is caught as a value, so the lines below run after a failure too and running is
    // cleared.
    const Result<void> outcome = at_task_edge("Vorschau-Speicher: ", [&] { return run_job(job); });
    std::lock_guard lock(mutex_);
    if (!outcome) status_.error = outcome.error();
    status_.cancelled = cancel_.load(std::memory_order_relaxed);
    // Set even when loading failed, so that later jobs and save_limit are accepted; the message
    // stays in error until the next start.
    status_.ready = true;
    status_.running = false;
    status_.phase = "idle";
    if (status_.removedFiles != 0) ++status_.revision;
    // The previous state goes into the decision along with limit and usage. Without a limit the
    // budget is not paused.
    const bool was_paused = BUDGET_PAUSED.load(std::memory_order_relaxed);
    const bool paused =
        status_.limitBytes && budget_paused(*status_.limitBytes, status_.totalBytes, was_paused);
    BUDGET_PAUSED.store(paused, std::memory_order_relaxed);
    MAINTENANCE_RUNNING.store(false, std::memory_order_relaxed);
}

void CacheManager::set_limit_for_test(std::optional<std::uint64_t> limit) {
    locked([&](CacheStatus& s) { s.limitBytes = limit; });
}

std::shared_ptr<CacheManager> manager() {
    std::lock_guard lock(registered_mutex());
    return registered_manager();
}

Result<void> initialize(const App& app) {
    if (app.paths.cache_dir.empty()) return fail("App-Cacheordner konnte nicht ermittelt werden: kein Pfad");
    if (app.paths.config_dir.empty())
        return fail("App-Konfigurationsordner konnte nicht ermittelt werden: kein Pfad");
    auto created =
        CacheManager::create(app.paths.cache_dir / "profiles", app.paths.config_dir / "preview-cache.json",
                             [](std::function<void()> body) { blocking_pool().post(std::move(body)); });
    {
        std::lock_guard lock(registered_mutex());
        registered_manager() = created;
    }
    // The runner posts to the pool, so this returns without waiting for the launch job. The
    // maintenance loop starts only once that job has been accepted.
    if (auto started = created->start(CacheJob{CacheJob::Kind::Launch, {}}); !started) return started;
    start_maintenance_loop(created);
    return {};
}

CacheStatus get_preview_cache_status(CacheManager& manager) {
    return manager.status();
}

// Clearing needs a valid profile, while obsolete must come without one; other combinations are
// refused before a job starts.
Result<void> clean_preview_cache(CacheManager& manager, const std::string& mode,
                                 const std::optional<std::string>& profile_id) {
    if (mode == "clear" && profile_id && valid_profile(*profile_id))
        return manager.start(CacheJob{CacheJob::Kind::Clear, *profile_id});
    if (mode == "obsolete" && !profile_id) return manager.start(CacheJob{CacheJob::Kind::Obsolete, {}});
    return fail(kInvalidClean);
}

Result<void> set_preview_cache_limit(CacheManager& manager, std::optional<std::uint64_t> limit) {
    auto may_start = manager.save_limit(limit);
    if (!may_start) return fail(may_start.error());
    // The result is dropped on purpose: the limit is already saved, and start may still refuse if
    // another job began in between.
    if (*may_start) (void)manager.start(CacheJob{CacheJob::Kind::Automatic, {}});
    return {};
}

} // namespace kestrova::preview_cache
