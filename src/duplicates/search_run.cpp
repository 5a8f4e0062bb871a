/*
 * Runs one search from the page's file list to a finished or cancelled job. Workers first give
 * each candidate a fingerprint, by a cheap lookup of an existing preview or by the full way
 * through the opened original. Files that got one go on to the byte comparison and then to the
 * motif comparison, and both groupings are merged into the result. The calling thread joins the
 * workers before it reads what they wrote, and each phase settles its live counts before the next
 * one resets the status.
 */
#include "duplicates/search_run.hpp"

#include "core/console_log.hpp"
#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/processors.hpp"
#include "duplicates/fingerprint.hpp"
#include "duplicates/fingerprint_store.hpp"
#include "duplicates/grouping.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/path_checks.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/thumbnail_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

namespace kestrova::duplicates {
namespace {

using Clock = std::chrono::steady_clock;
// The least time between two saves of the fingerprint store while the workers run.
constexpr auto kPeriodicSave = std::chrono::seconds(10);
constexpr std::size_t kCandidateCancelEvery = 1024;
constexpr std::uint32_t kSearchPreviewSize = 512;

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The processors this process may run on (its affinity), as the thumbnail budget counts them: the machine's
// count would start more workers than the budget lets create previews.
unsigned worker_count() {
    // Examples: 1 to 3 processors give 2 workers, 6 give 3, 7 give 3, and 8 or more give 4. An
    // unknown count of 0 also gives 2.
    const unsigned p = available_processors();
    if (p == 0 || p <= 3) return 2;
    if (p <= 7) return p / 2;
    return 4;
}

// The flag must not be null, as it is read without a check.
bool raised(const CancelFlag& flag) {
    return flag->load(std::memory_order_acquire);
}

// One worker's held folder (the one its last original lay in) and buffers reused from file to file.
struct WorkerState {
    std::string folder_name; // the folder as the candidates name it
    // Empty after a failed open even though the name is already set, so the next file of that
    // folder tries again.
    std::optional<file_access::OpenedFile> folder;
    std::string source;  // the original's path as its descriptor would show it
    std::string preview; // the search preview's file name
};

// What the preview workers share; see the run for who writes what.
struct PreviewPhase {
    const RunInput& input;
    // Size in bytes per candidate, stored before its fingerprint is handed back. The content phase
    // reads it after the join, so relaxed stores are enough.
    std::vector<std::atomic<std::uint64_t>> sizes;
    // Each written by the one worker that took its file and read after the workers were joined, so without
    // a lock of its own (a mutex per file was most of the table at half a million files).
    std::vector<std::optional<Fingerprint>> slots;
    // The next candidate index to hand out. It may run past the end, as each worker takes one
    // index too many before it stops.
    std::atomic<std::size_t> next{0};
    // processed, failed and previews created, read by the window's polls without the registry lock
    std::shared_ptr<LiveProgress> counts;
    // Readers share it: a warm search only looks fingerprints up.
    std::shared_mutex store_mutex;
    FingerprintStore store;
    // Steady clock ticks of the last claimed save. The run sets it before the workers start, so
    // the first save is not due at once.
    std::atomic<Clock::rep> last_save{0};
    Fd thumbs;

    // Attaching here switches the job's polls to the live preview counters before the first worker
    // exists.
    explicit PreviewPhase(const RunInput& in)
        : input(in), sizes(in.candidates.size()), slots(in.candidates.size()),
          counts(attach_progress(in.label, in.run_id, Counting::Previews)),
          store(FingerprintStore::load(in.store_path)),
          thumbs(::open(in.thumbs_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    // A file whose preview and fingerprint are both known costs one fstatat of its name in its held folder
    // and one of its preview: no open, no descriptor path, no allocation once the buffers have grown.
    // Nothing when the file needs the full way (no root held, a link or an error in its place, no preview
    // or no stored fingerprint yet), which then also gives any error its text.
    std::optional<Fingerprint> known(std::size_t i, WorkerState& w) {
        if (!input.root || !thumbs) return std::nullopt;
        const std::string& full = input.candidates[i].resolved;
        // For "/lib/a/x.jpg" the last slash is at 6, which gives the folder "/lib/a" and the name
        // "x.jpg". A path ending in a slash has no name and is left to the full way.
        const std::size_t slash = full.rfind('/');
        if (slash == std::string::npos || slash + 1 == full.size()) return std::nullopt;
        const std::string_view folder(full.data(), slash);
        if (!w.folder || w.folder_name != folder) {
            // Dropped before the new name is stored, so a failed open cannot leave the previous
            // folder held under the new name.
            w.folder.reset();
            w.folder_name.assign(folder);
            const auto rest =
                file_access::remainder(input.root->path(), std::filesystem::path(w.folder_name));
            if (!rest) return std::nullopt;
            auto opened =
                file_access::open_beneath(*input.root, *rest, {.expect = file_access::Expect::Folder});
            if (!opened) return std::nullopt;
            w.folder = std::move(*opened);
        }
        // Points into the candidate's own string, whose end also terminates the name.
        const char* name = full.c_str() + slash + 1;
        struct stat st {};
        if (::fstatat(w.folder->fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        // Built from the held folder's path rather than the candidate's text, because the
        // preview's name is derived from this string. The slash is added only where the path does
        // not already end in one.
        w.source.assign(w.folder->path.native());
        if (w.source.empty() || w.source.back() != '/') w.source += '/';
        w.source += name;
        w.preview.clear();
        // The modification time goes into the name, so an original changed since then asks for
        // another preview name and does not pick up the old fingerprint.
        thumbnails::append_thumbnail_name(w.preview, w.source, thumbnails::source_seconds(st.st_mtim.tv_sec),
                                          kSearchPreviewSize,
                                          thumbnails::kind_suffix(std::filesystem::path(name)));
        struct stat made {};
        // A stored fingerprint alone is not enough: the preview must still exist, or the full way
        // runs.
        if (::fstatat(thumbs.get(), w.preview.c_str(), &made, 0) != 0 || !S_ISREG(made.st_mode))
            return std::nullopt;
        std::optional<Fingerprint> fp;
        {
            std::shared_lock lock(store_mutex);
            fp = store.get_named(w.preview);
        }
        // Only a hit stores the size here; on a miss the full way stores it from the file it
        // opens.
        if (fp) sizes[i].store(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
        return fp;
    }

    // Tries the cheap lookup, then opens the original, makes sure of its preview and asks the
    // store again, since the preview may be known although the lookup gave up early. Only then is
    // the fingerprint computed, with no lock held, so that other workers can go on reading the
    // store.
    Result<Fingerprint> fingerprint_of(std::size_t i, WorkerState& w) {
        if (auto fp = known(i, w)) return *fp;
        const Candidate& c = input.candidates[i];
        auto opened = open_original(input.root.get(), std::filesystem::path(c.resolved));
        if (!opened) return fail(opened.error().text);
        sizes[i].store(static_cast<std::uint64_t>(opened->st.st_size), std::memory_order_relaxed);
        auto preview =
            thumbnails::ensure_search_preview(input.thumbs_dir, *opened, input.visible, input.services);
        if (!preview) return fail(preview.error());
        // The second value tells a newly made preview from one that was already there.
        if (preview->second) counts->previewsCreated.fetch_add(1);
        {
            std::shared_lock lock(store_mutex);
            if (auto known = store.get(preview->first)) return *known;
        }
        auto computed = fingerprint_preview(preview->first);
        if (!computed) return fail(computed.error());
        std::lock_guard lock(store_mutex);
        store.insert(preview->first, *computed);
        return *computed;
    }

    void periodic_save() {
        // Checked after every file by every worker, so without a lock; one worker claims the save.
        const auto now = Clock::now().time_since_epoch().count();
        auto last = last_save.load(std::memory_order_relaxed);
        // With a last save at second 40, a check at 49 returns and one at 50 goes on.
        if (now - last < std::chrono::duration_cast<Clock::duration>(kPeriodicSave).count()) return;
        // Of several workers that see the save as due, the one whose exchange succeeds goes on.
        // The claim stands even if nothing needs saving, so the next try is again a full interval
        // away.
        if (!last_save.compare_exchange_strong(last, now)) return;
        std::optional<std::string> bytes;
        {
            // Serialized under the lock but written after its release, so lookups do not wait for
            // the disk. The dirty mark is cleared before the write, so one set during the write
            // survives it.
            std::lock_guard lock(store_mutex);
            if (!store.dirty()) return;
            auto s = store.serialize();
            if (!s) return;
            bytes = std::move(*s);
            store.set_dirty(false);
        }
        if (!profiles::atomic_write(input.store_path, *bytes)) {
            // A failed write brings the mark back, so a later save tries again.
            std::lock_guard lock(store_mutex);
            store.set_dirty(true);
        }
    }

    void work() {
        const std::size_t n = input.candidates.size();
        WorkerState state;
        for (;;) {
            // Checked before an index is taken, so a file once taken is finished and counted even
            // when the search is cancelled meanwhile.
            if (raised(input.cancel)) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            auto fp = fingerprint_of(i, state);
            if (fp) {
                slots[i] = *fp;
            } else {
                // The slot stays empty, which keeps the file out of the later phases. It still
                // counts as processed below.
                counts->failed.fetch_add(1);
                spdlog::warn("Duplicate search skipped {}: {}", input.candidates[i].resolved, fp.error());
            }
            // The polls read the counters themselves, so a file's progress takes no lock.
            counts->current.fetch_add(1, std::memory_order_release);
            // Called from the worker threads, possibly several at once, so the callback must cope
            // with that.
            if (input.on_step) input.on_step("file");
            periodic_save();
        }
    }
};

// The file and preview counts in the log come from the preview phase, whichever phase was
// cancelled. The job's result is left as it was, and for a replaced run the update does nothing.
void finish_cancelled(const RunInput& in, std::string_view phase, const PreviewPhase& previews,
                      Clock::time_point start) {
    console_log::out().info("[perf] duplicate_search: outcome=cancelled phase={} files={} done={} "
                            "previews_created={} wall={}ms",
                            phase, in.candidates.size(), previews.counts->current.load(),
                            previews.counts->previewsCreated.load(), ms_since(start));
    update(in.label, in.run_id, [](SearchStatus& s, auto&) {
        s.isRunning = false;
        s.phase = "cancelled";
    });
}

void step(const RunInput& in, std::string_view name) {
    if (in.on_step) in.on_step(name);
}

} // namespace

// One unusable element rejects the whole list; nothing read before it is returned.
Result<std::vector<DuplicateSearchFile>> read_search_files(const Json& files) {
    if (!files.is_array()) return fail("expected an array");
    std::vector<DuplicateSearchFile> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& f = files[i];
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string())
            return fail(fmt::format("element {} needs a string `path`", i));
        DuplicateSearchFile file{f["path"].get<std::string>(), std::nullopt};
        // A missing, null or 0 value all mean no capture time, while -3 or 1.5 is an error.
        if (auto it = f.find("capturedAt"); it != f.end() && !it->is_null()) {
            if (!it->is_number_unsigned())
                return fail(fmt::format("element {}: `capturedAt` must be unsigned", i));
            if (const auto v = it->get<std::uint64_t>(); v != 0) file.capturedAt = v;
        }
        out.push_back(std::move(file));
    }
    return out;
}

std::optional<std::vector<Candidate>> build_candidates(const std::filesystem::path& root,
                                                       const std::vector<DuplicateSearchFile>& files,
                                                       const std::atomic<bool>& cancel) {
    // Reserved whole, so the names the set views never move.
    std::vector<Candidate> out;
    out.reserve(files.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Checked at 0, 1024, 2048 and so on, so a flag raised beforehand stops the work before
        // the first file is resolved. An empty list gives an empty result even with the flag
        // raised.
        if (i % kCandidateCancelEvery == 0 && cancel.load(std::memory_order_acquire)) return std::nullopt;
        auto resolved = path_checks::resolve_gallery_file_under_root(root, files[i].path);
        if (!resolved) continue;
        if (!is_analyzable_image_file(*resolved) && !is_raw_image_file(*resolved)) continue;
        // When two entries resolve to the same file, the first one's path and capture time stay.
        if (seen.contains(resolved->native())) continue;
        out.push_back({files[i].capturedAt, files[i].path, resolved->native()});
        // The view must be of the stored string, as the local one ends with this pass of the loop.
        seen.insert(out.back().resolved);
    }
    return out;
}

// Takes the input by value and keeps it to the end, because the preview phase refers to it and the
// compare phase views its paths.
void run(RunInput in) {
    const auto start = Clock::now();
    const std::size_t n = in.candidates.size();
    update(in.label, in.run_id, [&](SearchStatus& s, auto&) { s.total = n; });

    PreviewPhase previews(in);
    previews.last_save = Clock::now().time_since_epoch().count();
    {
        // The block's end joins the threads. Everything below reads slots and sizes without a lock
        // and relies on that.
        std::vector<std::jthread> workers;
        for (unsigned w = 0; w < worker_count(); ++w)
            workers.emplace_back([&] { previews.work(); });
    }
    settle_progress(in.label, in.run_id);
    const std::uint64_t previews_ms = ms_since(start);
    // Saved before the cancel check, so a cancelled search still leaves its fingerprints for the
    // next one.
    previews.store.save(in.thumbs_dir, in.store_path);
    if (raised(in.cancel)) return finish_cancelled(in, "previews", previews, start);

    // Maps the later phases' dense numbering back to candidates. If the second of four files
    // failed, this holds 0, 2, 3, and entry 1 of the content, motif and path lists is candidate 2.
    // All three lists must be filled in this order.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < n; ++i)
        if (previews.slots[i]) positions.push_back(i);

    // Done while the live counters are off, so polls see 0 of 0 until the content counters are
    // attached. The failed and created counts stay.
    update(in.label, in.run_id, [](SearchStatus& s, auto&) {
        s.phase = "content";
        s.current = 0;
        s.total = 0;
    });
    step(in, "content");
    const auto content_start = Clock::now();
    std::vector<ContentInput> content;
    content.reserve(positions.size());
    for (std::size_t i : positions)
        content.push_back({in.candidates[i].resolved, previews.sizes[i].load()});
    const auto live = attach_progress(in.label, in.run_id, Counting::Content);
    auto exact = exact_groups(
        content, *in.cancel,
        [&](std::uint64_t done, std::uint64_t total) {
            // Total first, then the count with release order: a poll that sees the new count also
            // sees a total that belongs to it or a later one.
            live->contentTotal.store(total, std::memory_order_relaxed);
            live->contentDone.store(done, std::memory_order_release);
        },
        in.root.get());
    // Settled before the cancel check, so a cancelled job shows how far the comparison came.
    settle_progress(in.label, in.run_id);
    if (!exact) return finish_cancelled(in, "content", previews, start);
    const std::uint64_t content_ms = ms_since(content_start);

    update(in.label, in.run_id, [](SearchStatus& s, auto&) { s.phase = "compare"; });
    step(in, "compare");
    const auto compare_start = Clock::now();
    // A file whose fingerprint equals the placeholder's is marked by a false last field instead of
    // being left out, which would shift the positions shared with the content list.
    const auto& placeholder = placeholder_fingerprint();
    std::vector<MotifInput> motifs;
    std::vector<std::string_view> paths;
    motifs.reserve(positions.size());
    paths.reserve(positions.size());
    for (std::size_t i : positions) {
        const Fingerprint fp = *previews.slots[i];
        motifs.push_back({fp, in.candidates[i].key, !(placeholder && *placeholder == fp)});
        paths.push_back(in.candidates[i].path);
    }
    auto motif = motif_groups(motifs, in.cancel.get());
    // The flag is read once more because it may have been raised after the grouping's last look at
    // it.
    if (!motif || raised(in.cancel)) return finish_cancelled(in, "compare", previews, start);
    auto groups = classify(*exact, *motif, paths);
    const std::uint64_t compare_ms = ms_since(compare_start);

    std::size_t exact_count = 0;
    // Groups of a kind other than "exact" are logged as similar.
    for (const auto& g : groups)
        exact_count += g.kind == "exact" ? 1 : 0;
    console_log::out().info(
        "[perf] duplicate_search: outcome=finished files={} failed={} previews_created={} previews={}ms "
        "content={}ms compare={}ms wall={}ms exact_groups={} similar_groups={}",
        n, previews.counts->failed.load(), previews.counts->previewsCreated.load(), previews_ms, content_ms,
        compare_ms, ms_since(start), exact_count, groups.size() - exact_count);
    // Checked counts only files with a fingerprint: 10 candidates with 1 failure give 9 checked
    // and 1 failed.
    SearchResult result{in.base_path, positions.size(), previews.counts->failed.load(),
                        previews.counts->previewsCreated.load(), std::move(groups)};
    // Phase and result change under one lock, so a poll that reads "done" finds the result already
    // there. If the job now belongs to another run, the result is dropped.
    update(in.label, in.run_id, [&](SearchStatus& s, std::optional<SearchResult>& r) {
        s.isRunning = false;
        s.phase = "done";
        r = std::move(result);
    });
}

} // namespace kestrova::duplicates
