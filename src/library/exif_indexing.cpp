/*
 * Keeps one entry per label with the images awaiting indexing, the progress and the number of the
 * current run, and does the indexing itself. The scan leaves its images through remember, begin
 * turns them into a Job, and exif_indexing_work reads them in batches, reports progress and merges
 * the readings into the folder's record file. Starting or cancelling a run raises the run number,
 * so reports from an older run no longer match and are dropped. The registry mutex guards the
 * entries, while rewriting the record file is serialised by CACHE_FILE_GATE.
 */
#include "library/exif_indexing.hpp"

#include "core/console_log.hpp"
#include "library/record_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>

namespace kestrova::exif_indexing {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::optional<Pending> pending;
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::optional<std::string> outcome;
    bool is_running = false;
    // Shared with the Job of the run, so the flag outlives this entry while a worker still reads
    // it. Each begin makes a new one; resetting the old flag would let the stopped run go on.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t run_id = 0;
};

// A plain mutex: no operation under it can throw half-way, and a failed holder must not stop indexing.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

Registry& jobs() {
    static Registry registry;
    return registry;
}

// Stays at the maximum instead of wrapping to 0, so a run number never goes backwards.
void raise(std::uint64_t& id) {
    if (id < std::numeric_limits<std::uint64_t>::max()) ++id;
}

void write_fields(CacheEntry& e, const ExifResult& r) {
    // Assigns only the capture data part of the record; tags, rating and the other fields stay as
    // they were.
    static_cast<CaptureData&>(e) = r.reading;
    // 0 stands for "read, but no time found". The scan treats an absent taken_at as still awaiting
    // indexing and would queue the image again each time.
    e.taken_at = r.reading.taken_at.value_or(0);
    e.geo_indexed = true;
    // The modification time seen by the scan, not the present one: a file changed since then
    // differs at the next scan and is queued again.
    e.exif_indexed_modified_at = r.modified;
}

std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

} // namespace

Json to_json(const ExifStatus& s) {
    Json j = Json::object();
    j["is_running"] = s.is_running;
    j["current"] = s.current;
    j["total"] = s.total;
    if (s.outcome) j["outcome"] = *s.outcome;
    return j;
}

// An empty list still clears what an earlier scan left, so begin then finds nothing to do.
void remember(const std::string& label, Pending pending) {
    auto& r = jobs();
    std::optional<Pending> replaced; // freed after the lock: tens of thousands of paths
    std::lock_guard lock(r.mutex);
    Entry& e = r.entries[label];
    replaced.swap(e.pending);
    if (!pending.images.empty()) e.pending = std::move(pending);
}

std::optional<Job> begin(const std::string& label, const std::string& folder) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    Entry& e = r.entries[label];
    e.cancel->store(true, std::memory_order_release); // a run still under way stops at its next file
    raise(e.run_id);
    e.cancel = std::make_shared<std::atomic<bool>>(false);
    // Taken out even when the folder turns out not to match, so images of another folder are not
    // kept for a later begin.
    std::optional<Pending> pending = std::move(e.pending);
    e.pending.reset();
    if (pending && pending->folder == folder) {
        e.current = 0;
        e.total = pending->images.size();
        e.outcome.reset();
        e.is_running = true;
        return Job{pending->folder, std::move(pending->images), e.cancel, e.run_id};
    }
    // Nothing to index counts as a finished run of 0 out of 0, and the caller gets no Job.
    e.current = 0;
    e.total = 0;
    e.outcome = "finished";
    e.is_running = false;
    return std::nullopt;
}

bool is_current(const std::string& label, std::uint64_t run_id) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(label);
    return it != r.entries.end() && it->second.run_id == run_id;
}

void progress(const std::string& label, std::uint64_t run_id, std::uint64_t done) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(label);
    if (it != r.entries.end() && it->second.run_id == run_id) it->second.current = done;
}

void finish(const std::string& label, std::uint64_t run_id, std::uint64_t done, const std::string& outcome) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(label);
    if (it == r.entries.end() || it->second.run_id != run_id) return;
    it->second.is_running = false;
    it->second.current = done;
    it->second.outcome = outcome;
}

ExifStatus status(const std::string& label) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(label);
    if (it == r.entries.end()) return {};
    const Entry& e = it->second;
    return ExifStatus{e.is_running, e.current, e.total, e.outcome};
}

void cancel(const std::string& label) {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(label);
    if (it == r.entries.end()) return;
    Entry& e = it->second;
    e.cancel->store(true, std::memory_order_release);
    raise(e.run_id);
    // Dropped as well, so a later begin has no work until a scan remembers images again.
    e.pending.reset();
    if (e.is_running) {
        e.is_running = false;
        // Set here because the stopped run's own finish carries an outdated run number and is
        // ignored.
        e.outcome = "cancelled";
    }
}

void forget(const std::string& label) {
    // Must come before the lock below, since cancel takes the same non-recursive mutex. It also
    // has to precede the erase, after which the worker's flag could no longer be reached from
    // here.
    cancel(label);
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    r.entries.erase(label);
}

void cancel_all() {
    // The labels are copied first because cancel locks the registry itself.
    std::vector<std::string> labels;
    {
        auto& r = jobs();
        std::lock_guard lock(r.mutex);
        for (const auto& [label, _] : r.entries)
            labels.push_back(label);
    }
    for (const auto& label : labels)
        cancel(label);
}

void reset_for_test() {
    auto& r = jobs();
    std::lock_guard lock(r.mutex);
    r.entries.clear();
}

Result<void> persist_exif_results(const IndexServices& services, const std::string& folder,
                                  std::vector<ExifResult>& results) {
    if (results.empty()) return {};
    auto root = services.authorize_root(folder);
    if (!root) return fail(root.error());
    // Held from load to save, so another holder of the gate cannot change the file in between and
    // have its change overwritten.
    std::lock_guard gate(CACHE_FILE_GATE);
    auto records = load_cache_for_update(*root);
    // Leaves before anything is written, with the results still in the caller's list.
    if (!records) return fail(records.error());
    for (const ExifResult& r : results)
        write_fields((*records)[r.key], r);
    results.clear();
    return save_cache(*root, *records);
}

void exif_indexing_work(const IndexServices& services, const std::string& label, Job job) {
    const auto start = Clock::now();
    const std::uint64_t revision = services.revision();
    std::uint64_t done = 0, saves = 0, save_ms = 0;
    std::vector<ExifResult> results;
    auto last_save = Clock::now();
    // Grows with the duration of the last save: one of 500 ms sets 5000 ms, one of 100 ms would
    // give 1000 and stays at 2000.
    auto interval = std::chrono::milliseconds(2000);
    std::optional<std::string> save_error;

    for (std::size_t next = 0; next < job.images.size();) {
        // Checked once per batch; within a batch only the cancel flag handed to the reader can
        // stop the work.
        if (!is_current(label, job.run_id) || services.revision() != revision) break;
        const std::size_t end = std::min(job.images.size(), next + kBatchSize);
        std::vector<ExifBatchItem> items;
        for (std::size_t i = next; i < end; ++i)
            if (services.visible(job.images[i].path))
                items.emplace_back(job.images[i].key, job.images[i].path);
        const ExifBatchResult readings = services.read_batch(items, job.cancel);
        const bool cancelled = job.cancel->load(std::memory_order_acquire);
        for (std::size_t i = next; i < end; ++i) {
            auto it = readings.find(job.images[i].key);
            // An image without a reading keeps its old record, so a later scan can queue it again.
            if (it == readings.end()) continue;
            results.push_back({job.images[i].key, job.images[i].modified, it->second});
            // A cancelled batch counts only what was really read: 3 readings out of 8 images add
            // 3, where a full batch adds 8.
            if (cancelled) ++done;
        }
        if (!cancelled) done += end - next; // hidden images count as done too
        progress(label, job.run_id, done);
        next = end;
        if (cancelled) break;
        if (Clock::now() - last_save >= interval) {
            const auto t0 = Clock::now();
            if (auto saved = persist_exif_results(services, job.folder, results); !saved) {
                save_error = saved.error();
                break;
            }
            const auto took = Clock::now() - t0;
            save_ms += ms_between(t0, t0 + took);
            ++saves;
            // A slow disk gets proportionally fewer rewrites of the whole record file.
            interval = std::max(std::chrono::milliseconds(2000),
                                std::chrono::duration_cast<std::chrono::milliseconds>(took * 10));
            last_save = Clock::now();
        }
    }
    // Also runs after a cancel, so readings already made are kept. After a visibility change they
    // are discarded.
    if (!save_error && services.revision() == revision) {
        // Noted beforehand because saving empties the list, and an empty list returns success
        // without writing.
        const bool had_results = !results.empty();
        const auto t0 = Clock::now();
        if (auto saved = persist_exif_results(services, job.folder, results); !saved) {
            save_error = saved.error();
        } else if (had_results) {
            save_ms += ms_between(t0, Clock::now());
            ++saves;
        }
    }
    std::string outcome;
    if (save_error) {
        console_log::err().warn("⚠️ EXIF-Index konnte nicht gespeichert werden: {}", *save_error);
        outcome = "cancelled";
    } else {
        // All three must hold: a run superseded after its last batch has every image done and
        // still counts as cancelled.
        const bool complete =
            done == job.images.size() && is_current(label, job.run_id) && services.revision() == revision;
        outcome = complete ? "finished" : "cancelled";
    }
    finish(label, job.run_id, done, outcome);
    const std::uint64_t wall_ms = ms_between(start, Clock::now());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    console_log::out().info(
        "[perf] exif_indexing: outcome={} files={} done={} saves={} save={}ms wall={}ms rate={:.0f}/s",
        outcome, job.images.size(), done, saves, save_ms, wall_ms, rate);
}

} // namespace kestrova::exif_indexing
