#include "thumbnails/preview_cache.hpp"

#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "library/atomic_write.hpp"
#include "library/relative_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace kestrova::preview_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The standard unsigned parse of the names (a leading "+" allowed, nothing else around the digits).
template <class T> std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t disk_bytes_of(const struct stat& st) {
    const auto blocks = static_cast<std::uint64_t>(st.st_blocks < 0 ? 0 : st.st_blocks);
    return blocks > kMax64 / 512 ? kMax64 : blocks * 512;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Stamp now_stamp() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {ts.tv_sec, ts.tv_nsec};
}

bool recently_used(const Stamp& last_use, const Stamp& now) {
    if (last_use > now) return true;
    return Stamp{last_use.sec + kRecentUseSeconds, last_use.nsec} > now;
}

bool job_removes(CacheJob::Kind kind) {
    return kind != CacheJob::Kind::Inspect;
}
bool job_evicts(CacheJob::Kind kind) {
    return kind == CacheJob::Kind::Launch || kind == CacheJob::Kind::Automatic;
}

std::shared_ptr<CacheManager>& registered_manager() {
    static std::shared_ptr<CacheManager> manager;
    return manager;
}
std::mutex& registered_mutex() {
    static std::mutex m;
    return m;
}

// The process's maintenance loop; stopped and joined at exit.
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
            if (wake.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) return;
            if (stop.stop_requested()) return;
            lock.unlock();
            manager.maintenance_tick(state);
        }
    }
    std::jthread thread_;
};

} // namespace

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

Json to_json(const ProfileUsage& usage) {
    return Json{{"id", usage.id},
                {"bytes", usage.bytes},
                {"previews", usage.previews},
                {"obsoleteBytes", usage.obsoleteBytes}};
}

Json to_json(const CacheStatus& s) {
    Json profiles = Json::array();
    for (const auto& p : s.profiles)
        profiles.push_back(to_json(p));
    Json j = Json::object();
    j["ready"] = s.ready;
    j["running"] = s.running;
    j["phase"] = s.phase;
    j["operation"] = s.operation;
    j["scanned"] = s.scanned;
    j["processed"] = s.processed;
    j["totalBytes"] = s.totalBytes;
    j["profiles"] = std::move(profiles);
    j["limitBytes"] = s.limitBytes ? Json(*s.limitBytes) : Json(nullptr);
    j["removedBytes"] = s.removedBytes;
    j["removedFiles"] = s.removedFiles;
    j["skippedFiles"] = s.skippedFiles;
    j["cancelled"] = s.cancelled;
    j["error"] = s.error ? Json(*s.error) : Json(nullptr);
    j["checkedAt"] = s.checkedAt ? Json(*s.checkedAt) : Json(nullptr);
    j["revision"] = s.revision;
    return j;
}

std::optional<AcceptedName> accept_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1), stem = name.substr(0, dot);
    const bool jpeg = ext == "jpg";
    if (!jpeg && ext != "model-fallback") return std::nullopt;
    const auto first = stem.find('_');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = stem.find('_', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view hash = stem.substr(0, first), mtime = stem.substr(first + 1, second - first - 1),
                           rest = stem.substr(second + 1);
    if (hash.size() != 16 || !std::all_of(hash.begin(), hash.end(), is_hex)) return std::nullopt;
    auto source_mtime = parse_unsigned<std::uint64_t>(mtime);
    if (!source_mtime) return std::nullopt;
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    };
    if (!std::all_of(rest.begin(), rest.end(), allowed)) return std::nullopt;
    auto size = parse_unsigned<std::uint32_t>(rest.substr(0, rest.find('_')));
    if (!size || *size == 0) return std::nullopt;
    return AcceptedName{std::string(hash), *source_mtime, jpeg};
}

bool is_temporary_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = name.substr(dot + 1);
    if (!ext.starts_with("tmp")) return false;
    ext.remove_prefix(3);
    const auto dash = ext.find('-');
    if (dash == std::string_view::npos) return false;
    auto digits = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_digit); };
    if (!digits(ext.substr(0, dash)) || !digits(ext.substr(dash + 1))) return false;
    // The stem must be a thumbnail stem: test it as the JPEG it was meant to become.
    return accept_name(std::string(name.substr(0, dot)) + ".jpg").has_value();
}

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

std::string settings_json(std::optional<std::uint64_t> limit) {
    return limit ? fmt::format("{{\"limitBytes\":{}}}", *limit) : std::string("{\"limitBytes\":null}");
}

bool valid_profile(std::string_view id) {
    auto normal = relative_path::normalize(id);
    return normal && *normal == id && id.find('/') == std::string_view::npos;
}

Result<bool> real_directory(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(io_error(errno));
    }
    return S_ISDIR(st.st_mode);
}

bool eviction_before(const Entry& a, const Entry& b) {
    if (a.is_jpeg != b.is_jpeg) return a.is_jpeg;
    if (a.obsolete != b.obsolete) return a.obsolete;
    if (a.last_use != b.last_use) return a.last_use < b.last_use;
    return a.file_name < b.file_name; // byte-wise; a prefix sorts first
}

bool maintenance_due(const MaintenanceState& state, const CacheStatus& status, std::uint64_t written,
                     bool paused) {
    if (!status.ready || status.running || !status.limitBytes || state.ticks < kTicksBeforeFirstCheck)
        return false;
    const std::uint64_t fresh = written >= state.last_written ? written - state.last_written : 0;
    // A paused cache must be brought below its resume threshold, or background work never resumes.
    return status.totalBytes > *status.limitBytes || fresh >= kWrittenBytesTrigger ||
           (state.ticks >= kTicksForAnyWrite && written != state.last_written) || paused;
}

CacheManager::CacheManager(fs::path scan_root, fs::path settings_path, Runner runner)
    : scan_root_(std::move(scan_root)), settings_path_(std::move(settings_path)), runner_(std::move(runner)) {
}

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
        std::lock_guard lock(mutex_);
        if (status_.running || (!status_.ready && job.kind != CacheJob::Kind::Launch)) return fail(kBusy);
        cancel_.store(false, std::memory_order_relaxed);
        status_.running = true;
        status_.phase = "scan";
        status_.operation = job.operation();
        status_.scanned = status_.processed = status_.removedBytes = status_.removedFiles =
            status_.skippedFiles = 0;
        status_.error.reset();
        status_.cancelled = false;
    }
    runner_([self = shared_from_this(), job = std::move(job)] { self->finish_job(job); });
    return {};
}

Result<bool> CacheManager::save_limit(std::optional<std::uint64_t> limit) {
    if (limit && (*limit < kMinLimit || *limit > kMaxLimit)) return fail(kLimitRange);
    std::lock_guard gate(FILE_GATE);
    std::lock_guard lock(mutex_);
    if (!status_.ready) return fail(kInitialising);
    if (auto written = profiles::atomic_write(settings_path_, settings_json(limit)); !written)
        return fail(written.error());
    status_.limitBytes = limit;
    return !status_.running;
}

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
    status_.limitBytes.reset();
    // The settings hold one number; anything far larger is not ours.
    auto text = file_ops::read_file_if_exists(settings_path_, 1 << 20);
    if (!text) return fail(fmt::format("Vorschau-Speicher: {}", text.error()));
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

Result<CacheManager::ScanResult> CacheManager::scan(const CacheJob& job) {
    ScanResult result;
    auto root = real_directory(scan_root_);
    if (!root) return fail(root.error());
    if (!*root) return result;
    std::uint64_t accepted = 0;
    const bool collect_temporaries =
        job.kind == CacheJob::Kind::Obsolete || job.kind == CacheJob::Kind::Clear;
    const std::int64_t now = now_seconds();

    std::error_code ec;
    fs::directory_iterator profiles(scan_root_, ec);
    if (ec) return fail(io_error(ec));
    for (; profiles != fs::directory_iterator(); profiles.increment(ec)) {
        if (cancel_.load(std::memory_order_relaxed)) break;
        const std::string profile = profiles->path().filename().native();
        if (!text::is_valid_utf8(profile)) continue;
        auto dir = safe_thumbnail_dir(profile);
        if (!dir) return fail(dir.error());
        if (!*dir) continue;
        std::error_code fec;
        fs::directory_iterator files(**dir, fec);
        if (fec) return fail(io_error(fec));
        for (; files != fs::directory_iterator(); files.increment(fec)) {
            if (cancel_.load(std::memory_order_relaxed)) break;
            const std::string name = files->path().filename().native();
            if (!text::is_valid_utf8(name)) continue;
            auto parts = accept_name(name);
            const bool temporary = !parts && collect_temporaries && is_temporary_name(name) &&
                                   (job.kind != CacheJob::Kind::Clear || profile == job.profile_id);
            if (!parts && !temporary) continue;
            struct stat st;
            if (::lstat(files->path().c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                return fail(io_error(errno));
            }
            if (!S_ISREG(st.st_mode)) continue;
            if (temporary) {
                // Left by a crashed writer: a live write renames its file within moments.
                if (now - st.st_mtim.tv_sec > kStaleTemporarySeconds)
                    result.stale_temporaries.push_back(files->path());
                continue;
            }
            result.entries.push_back(Entry{.profile_id = profile,
                                           .file_name = name,
                                           .hash = parts->hash,
                                           .modified = modified(st),
                                           .last_use = last_use(st),
                                           .source_mtime = parts->source_mtime,
                                           .disk_bytes = disk_bytes_of(st),
                                           .length = static_cast<std::uint64_t>(st.st_size),
                                           .is_jpeg = parts->is_jpeg});
            if (++accepted % kScanProgressEvery == 0) locked([&](CacheStatus& s) { s.scanned = accepted; });
        }
        if (fec) return fail(io_error(fec));
        if (cancel_.load(std::memory_order_relaxed)) break;
    }
    if (ec) return fail(io_error(ec));
    locked([&](CacheStatus& s) { s.scanned = accepted; });
    return result;
}

void CacheManager::publish_usage(const std::vector<Entry>& entries) {
    std::map<std::string, ProfileUsage> by_profile;
    for (const auto& e : entries) {
        if (e.removed) continue;
        auto& usage = by_profile[e.profile_id];
        usage.id = e.profile_id;
        usage.bytes += e.disk_bytes;
        if (e.is_jpeg) ++usage.previews;
        if (e.obsolete) usage.obsoleteBytes += e.disk_bytes;
    }
    std::vector<ProfileUsage> records;
    for (auto& [id, usage] : by_profile)
        records.push_back(std::move(usage));
    std::stable_sort(records.begin(), records.end(), [](const ProfileUsage& a, const ProfileUsage& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.id < b.id;
    });
    std::uint64_t total = 0;
    for (const auto& r : records)
        total += r.bytes;
    const std::int64_t now = now_seconds();
    locked([&](CacheStatus& s) {
        s.totalBytes = total;
        s.profiles = std::move(records);
        s.checkedAt = now >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(now)) : std::nullopt;
    });
}

void CacheManager::remove_entries(const CacheJob& job, std::vector<Entry>& entries) {
    locked([](CacheStatus& s) { s.phase = "clean"; });
    std::sort(entries.begin(), entries.end(), eviction_before);

    std::optional<std::uint64_t> used_limit = locked([](CacheStatus& s) { return s.limitBytes; });
    std::uint64_t total = 0;
    for (const auto& e : entries)
        total = total > kMax64 - e.disk_bytes ? kMax64 : total + e.disk_bytes;
    // While background work is paused, eviction goes on until it may resume (below 80 %), not only to 90 %.
    const bool paused = BUDGET_PAUSED.load(std::memory_order_relaxed);
    std::uint64_t target = 0;
    bool over = false;
    auto aim = [&](std::uint64_t limit) {
        if (paused) {
            const std::uint64_t resume = limit * 8 / 10;
            target = resume == 0 ? 0 : resume - 1; // evict while total >= resume
            over = total >= resume;
        } else {
            target = limit * 9 / 10;
            over = total > limit;
        }
    };
    if (used_limit) aim(*used_limit);

    const bool evicting = job_evicts(job.kind);
    const Stamp now = now_stamp();
    for (auto& entry : entries) {
        if (cancel_.load(std::memory_order_relaxed)) break;
        bool candidate = false;
        switch (job.kind) {
        case CacheJob::Kind::Obsolete:
            candidate = entry.obsolete;
            break;
        case CacheJob::Kind::Clear:
            candidate = entry.profile_id == job.profile_id;
            break;
        case CacheJob::Kind::Launch:
        case CacheJob::Kind::Automatic: {
            auto current = locked([](CacheStatus& s) { return s.limitBytes; });
            if (current != used_limit) {
                if (!current)
                    over = false;
                else
                    aim(*current);
                used_limit = current;
            }
            candidate = !entry.is_jpeg || (over && total > target);
            break;
        }
        case CacheJob::Kind::Inspect:
            break;
        }
        if (!candidate) continue;

        std::optional<std::string> skip_message;
        bool skipped = true;
        {
            std::lock_guard gate(FILE_GATE);
            [&] {
                if (evicting && locked([](CacheStatus& s) { return s.limitBytes; }) != used_limit) return;
                auto dir = safe_thumbnail_dir(entry.profile_id);
                if (!dir) {
                    skip_message = dir.error();
                    return;
                }
                if (!*dir) return;
                const fs::path path = **dir / entry.file_name;
                struct stat st;
                if (!entry.is_jpeg) {
                    fs::path sibling = path;
                    sibling.replace_extension("jpg");
                    if (::lstat(sibling.c_str(), &st) == 0)
                        return; // the marker goes only after its thumbnail
                }
                if (::lstat(path.c_str(), &st) != 0) {
                    if (errno != ENOENT) skip_message = io_error(errno);
                    return;
                }
                if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.length ||
                    modified(st) != entry.modified || last_use(st) != entry.last_use)
                    return;
                if (evicting && recently_used(entry.last_use, now)) return;
                if (::unlink(path.c_str()) != 0) {
                    skip_message = io_error(errno);
                    return;
                }
                skipped = false;
            }();
            if (!skipped) {
                entry.removed = true;
                total = total >= entry.disk_bytes ? total - entry.disk_bytes : 0;
            }
            locked([&](CacheStatus& s) {
                if (skipped) {
                    ++s.skippedFiles;
                    if (skip_message) s.error = skip_message;
                } else {
                    ++s.removedFiles;
                    s.removedBytes += entry.disk_bytes;
                }
            });
        }
        locked([](CacheStatus& s) { ++s.processed; });
    }
}

void CacheManager::remove_stale_temporaries(const std::vector<fs::path>& paths) {
    const std::int64_t now = now_seconds();
    for (const auto& path : paths) {
        if (cancel_.load(std::memory_order_relaxed)) return;
        std::lock_guard gate(FILE_GATE);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtim.tv_sec <= kStaleTemporarySeconds) continue;
        if (::unlink(path.c_str()) != 0) continue;
        locked([&](CacheStatus& s) {
            ++s.removedFiles;
            s.removedBytes += disk_bytes_of(st);
        });
    }
}

Result<void> CacheManager::run_job(const CacheJob& job) {
    if (job.kind == CacheJob::Kind::Launch)
        if (auto loaded = load_settings(); !loaded) return loaded;
    if (job_removes(job.kind)) MAINTENANCE_RUNNING.store(true, std::memory_order_relaxed);
    auto scanned = scan(job);
    if (!scanned) return fail(scanned.error());
    auto& entries = scanned->entries;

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

    if (cancel_.load(std::memory_order_relaxed)) return {};
    publish_usage(entries);
    if (job.kind == CacheJob::Kind::Inspect) return {};
    remove_entries(job, entries);
    remove_stale_temporaries(scanned->stale_temporaries);
    publish_usage(entries);
    return {};
}

void CacheManager::finish_job(const CacheJob& job) {
    Result<void> outcome = fail("");
    try {
        outcome = run_job(job);
    } catch (const std::exception& e) {
        outcome = fail(fmt::format("Vorschau-Speicher: {}", e.what()));
    }
    std::lock_guard lock(mutex_);
    if (!outcome) status_.error = outcome.error();
    status_.cancelled = cancel_.load(std::memory_order_relaxed);
    status_.ready = true;
    status_.running = false;
    status_.phase = "idle";
    if (status_.removedFiles != 0) ++status_.revision;
    const bool was_paused = BUDGET_PAUSED.load(std::memory_order_relaxed);
    bool paused = false;
    if (status_.limitBytes) {
        const std::uint64_t limit = *status_.limitBytes;
        const std::uint64_t resume = limit * 8 / 10;
        paused = status_.totalBytes >= limit || (was_paused && status_.totalBytes >= resume);
    }
    BUDGET_PAUSED.store(paused, std::memory_order_relaxed);
    MAINTENANCE_RUNNING.store(false, std::memory_order_relaxed);
}

void CacheManager::set_limit_for_test(std::optional<std::uint64_t> limit) {
    locked([&](CacheStatus& s) { s.limitBytes = limit; });
}

void CacheManager::maintenance_tick(MaintenanceState& state) {
    if (state.ticks != std::numeric_limits<std::uint32_t>::max()) ++state.ticks;
    const std::uint64_t written = WRITTEN_BYTES.load(std::memory_order_relaxed);
    if (!maintenance_due(state, status(), written, BUDGET_PAUSED.load(std::memory_order_relaxed))) return;
    if (!start(CacheJob{CacheJob::Kind::Automatic, {}})) return;
    state.last_written = written;
    state.ticks = 0;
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
    if (auto started = created->start(CacheJob{CacheJob::Kind::Launch, {}}); !started) return started;
    static std::optional<MaintenanceLoop> loop;
    loop.emplace(created);
    return {};
}

CacheStatus get_preview_cache_status(CacheManager& manager) {
    return manager.status();
}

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
    if (*may_start) (void)manager.start(CacheJob{CacheJob::Kind::Automatic, {}});
    return {};
}

} // namespace kestrova::preview_cache
