// The manager's scanner and remover: the walk over every profile's thumbnail folder, the usage it
// publishes, and the removals of a job under the file gate.

#include "thumbnails/preview_cache.hpp"

#include "core/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>

namespace kestrova::preview_cache {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// st_blocks counts units of 512 bytes whatever the file system's own block size, so this is the
// space taken on disk, not the file length: a 5000-byte file held in 16 blocks counts as 8192. A
// negative count becomes 0, and a product too large for 64 bits becomes the maximum.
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

bool job_evicts(CacheJob::Kind kind) {
    return kind == CacheJob::Kind::Launch || kind == CacheJob::Kind::Automatic;
}

} // namespace

// Walks the profiles' folders one at a time and keeps accepted names that are regular files. A
// cancelled walk still returns success with what it has collected, so the caller must look at
// cancel_ to tell a partial list from a full one. Entries leave here with obsolete and removed
// still false.
Result<CacheManager::ScanResult> CacheManager::scan(const CacheJob& job) {
    ScanResult result;
    auto root = real_directory(scan_root_);
    if (!root) return fail(root.error());
    // No cache folder yet means an empty result, not an error.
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
            // Clear takes temporaries from its own profile alone, Obsolete from all the profiles
            // it walks.
            const bool temporary = !parts && collect_temporaries && is_temporary_name(name) &&
                                   (job.kind != CacheJob::Kind::Clear || profile == job.profile_id);
            if (!parts && !temporary) continue;
            struct stat st;
            if (::lstat(files->path().c_str(), &st) != 0) {
                if (errno == ENOENT) continue;
                return fail(io_error(errno));
            }
            // lstat does not follow links, so a symbolic link with an accepted name is dropped
            // here, as is a folder.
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
        // A failed increment turns the iterator into the end iterator, so the loop ends as if
        // complete and the error shows only here.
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
        // Lets the same list be published again after remove_entries has marked what is gone.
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

// Goes through the sorted entries once, chooses by job kind, and checks each chosen file again
// under FILE_GATE before the unlink, because the scan's data may be old by then. A file that
// cannot be removed counts as skipped and the loop goes on.
void CacheManager::remove_entries(const CacheJob& job, std::vector<Entry>& entries) {
    locked([](CacheStatus& s) { s.phase = "clean"; });
    std::sort(entries.begin(), entries.end(), eviction_before);

    std::optional<std::uint64_t> used_limit = locked([](CacheStatus& s) { return s.limitBytes; });
    std::uint64_t total = 0;
    // The total covers all profiles, since the limit applies to the whole cache. It stops at the
    // 64-bit maximum instead of wrapping to a small number that would look under the limit.
    for (const auto& e : entries)
        total = total > kMax64 - e.disk_bytes ? kMax64 : total + e.disk_bytes;
    // While background work is paused, eviction goes on until it may resume (below 80 %), not only to 90 %.
    const bool paused = BUDGET_PAUSED.load(std::memory_order_relaxed);
    std::uint64_t target = 0;
    bool over = false;
    // Uses the running total, so a limit changed in mid-job is judged by what is left, not by the
    // amount at the start.
    auto aim = [&](std::uint64_t limit) {
        const EvictionAim a = eviction_aim(limit, total, paused);
        target = a.target;
        over = a.over;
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
            // JPEGs go until the total has come down to the target: with limit 1000, no pause and
            // 1200 in files of 100, three go and the total stops at 900. Markers are candidates
            // even under the limit, but the sibling check below keeps those whose thumbnail still
            // exists.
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
                // The limit may have changed during the wait for the gate, which would make the
                // aim stale. The file then counts as skipped, and the next entry computes a new
                // aim.
                if (evicting && locked([](CacheStatus& s) { return s.limitBytes; }) != used_limit) return;
                auto dir = safe_thumbnail_dir(entry.profile_id);
                if (!dir) {
                    skip_message = dir.error();
                    return;
                }
                if (!*dir) return;
                const fs::path path = **dir / entry.file_name;
                struct stat st;
                // JPEGs sort before markers, so a job that takes both has already tried the
                // thumbnail; if that removal was skipped, the marker stays too.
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
                // A different size or time means the file was replaced or served since the scan,
                // so the entry no longer describes it. A call of record_access in between thus
                // saves the file, even from a Clear job.
                if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.length ||
                    modified(st) != entry.modified || last_use(st) != entry.last_use)
                    return;
                // Explicit cleaning takes recently used files too; only the limit jobs spare them.
                // The stamp was taken before the loop, so the two minutes count back from there.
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
        // Counts candidates, removed or skipped, not the entries passed over above.
        locked([](CacheStatus& s) { ++s.processed; });
    }
}

// Age and type are tested again under the gate, because the file may have been renamed or
// rewritten since the scan. Files that fail a test or the unlink are passed over without being
// counted as skipped.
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

} // namespace kestrova::preview_cache
