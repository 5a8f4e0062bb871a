/*
 * Fills the thumbnail cache for one folder ahead of demand. pregenerate holds the root, lets the
 * recursive walk gather paths, sorts them by preview class and starts worker threads that take
 * files from one shared index. The counters and the file list live in a Run on its stack, so the
 * threads are joined before it goes away. Workers ask between files whether their generation is
 * still current, and leave when it is not. A file that fails is counted and logged, and the rest
 * carry on.
 */
#include "thumbnails/pregeneration.hpp"

#include "core/console_log.hpp"
#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "core/task_edge.hpp"
#include "core/text.hpp"
#include "core/thread_priority.hpp"
#include "library/directory_scan.hpp"
#include "library/file_kinds.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"
#include "thumbnails/worker_budget.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace kestrova::thumbnails {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Matched by exact comparison with the result of lowercase_extension, so entries are lowercase and
// carry no dot.
constexpr std::array<std::string_view, 6> kOtherImages{"tif", "bmp", "heic", "heif", "avif", "tiff"};
// The count is part of the type and has to grow with the list. A count that is too large would
// leave empty entries, which match an empty extension.
constexpr std::array<std::string_view, 13> kOffice{"doc", "xls",  "ppt",  "odt",  "ods",   "odp",    "key",
                                                   "rtf", "docx", "xlsx", "pptx", "pages", "numbers"};

template <std::size_t N>
bool listed(const std::optional<std::string>& ext, const std::array<std::string_view, N>& list) {
    return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

// Besides empty and dot-leading names this drops names that are not valid UTF-8, for folders as
// well as files.
bool plain_name(const std::string& name) {
    return !name.empty() && name.front() != '.' && text::is_valid_utf8(name);
}

using Seen = std::set<std::pair<dev_t, ino_t>>;

// Folders are opened beneath the held root by their path below it, so a folder swapped for a link out of the
// root fails to open instead of leading the walk outside; a link counts only when what it names opens there.
bool walk(const file_access::Root& held, const fs::path& root, const fs::path& rel,
          std::vector<fs::path>& files, const std::function<bool()>& keep_going, Seen& seen,
          const VisibilityCheck& visible) {
    // False means the whole walk was stopped; a folder that is merely skipped answers true, so its
    // siblings are still visited.
    if (!keep_going()) return false;
    auto opened = file_access::open_beneath(held, rel, {.expect = file_access::Expect::Folder});
    if (!opened) return true; // an unreadable folder is skipped
    const DirStream d(std::move(opened->fd));
    if (!d) return true;
    // Borrowed from the stream, which keeps ownership. Entries are looked up relative to the
    // opened folder, not by resolving the full path again.
    const int fd = ::dirfd(d.get());
    while (const dirent* entry = ::readdir(d.get())) {
        if (!keep_going()) return false;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = root / rel / name;
        struct stat st;
        // Flag 0 follows links, so st describes the target. A link whose target is gone fails here
        // and is skipped.
        if (::fstatat(fd, entry->d_name, &st, 0) != 0) continue;
        const bool directory = S_ISDIR(st.st_mode);
        if (!is_visible(visible, path, directory)) continue;
        if (S_ISREG(st.st_mode) && !plain_name(name)) continue;
        // d_type describes the entry itself, while st describes what it leads to. Some filesystems
        // report DT_UNKNOWN, so that counts as a possible link too; other entries are spared the
        // extra open.
        const bool maybe_link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        const auto stays_inside = [&](file_access::Expect expect) {
            return !maybe_link || file_access::open_beneath(held, rel / name, {.expect = expect}).has_value();
        };
        if (directory) {
            if (!plain_name(name) || !is_scannable_directory(path)) continue;
            // The containment test runs first, so a folder refused there is not recorded as seen.
            // A folder reachable under two names is walked only under the one met first.
            if (!stays_inside(file_access::Expect::Folder) || !seen.insert({st.st_dev, st.st_ino}).second)
                continue;
            // A stop deeper down is passed up through each level, ending the walk without reading
            // further entries.
            if (!walk(held, root, rel / name, files, keep_going, seen, visible)) return false;
            continue;
        }
        // The name-based tests come before stays_inside, which may have to open the file.
        if (S_ISREG(st.st_mode) && is_gallery_file(path) && !is_model_3d_file(path) &&
            stays_inside(file_access::Expect::File))
            files.push_back(path);
    }
    // Asked once more so that a stop arriving during the last entry is still reported.
    return keep_going();
}

// Adds without wrapping and returns the new value. With the counter at max - 5 and value 10, the
// counter exceeds max - 10, so the result is max. A failed exchange reloads current, and the sum
// is then worked out afresh.
std::uint64_t saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    std::uint64_t next;
    do
        next = current > std::numeric_limits<std::uint64_t>::max() - value
                   ? std::numeric_limits<std::uint64_t>::max()
                   : current + value;
    while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

// Fractions are cut off, so 1999 microseconds give 1; a negative duration gives 0.
std::uint64_t whole_ms(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// State shared by the workers of one run. The reference members point at pregenerate's arguments,
// so a Run must not outlive that call. Whatever changes while workers run is atomic; the rest is
// settled before the first thread starts.
struct Run {
    const std::string& label;
    std::uint64_t generation;
    const fs::path& thumbs_dir;
    std::uint32_t size;
    const VisibilityCheck& visible;
    const CardServices& services;
    // Every file is opened beneath the held root and read only through that descriptor, so a folder swapped
    // for a link out of the root after the walk cannot feed an outside file into the cache.
    std::shared_ptr<const file_access::Root> held;
    // Filled and sorted before the workers start, then only read, which is why it needs no lock.
    std::vector<fs::path> files;
    // Next position to hand out. It ends beyond files.size(), because workers find the end by
    // drawing an index that is too high.
    std::atomic<std::size_t> next_index{0};
    std::atomic<std::uint64_t> done_count{0};
    std::atomic<std::uint64_t> failed_count{0};
    // Only for the log line.
    std::atomic<std::uint64_t> generated{0};
    // Raised before the check for a replaced run, failed_count after it. A failure in a replaced
    // run thus reaches the log line but not the published progress.
    std::atomic<std::uint64_t> failed{0};
    // Summed over all workers, so it can exceed the wall time: four workers rendering for 2 s each
    // add up to 8 s.
    std::atomic<std::uint64_t> generate_worker_nanos{0};
};

// Reduces the path to its part below the held root and opens that. A path with no such part
// becomes an EXDEV open error, so both cases leave through the same failure branch.
Result<fs::path> open_and_render(const Run& run, const fs::path& file) {
    const auto rest = file_access::remainder(run.held->path(), file);
    auto opened = rest ? file_access::open_beneath(*run.held, *rest)
                       : file_access::Opened<file_access::OpenedFile>(
                             std::unexpected(file_access::OpenError{EXDEV, "Invalid cross-device link"}));
    if (!opened) return fail(fmt::format("Failed to open file: {}", opened.error().text));
    return get_or_create_thumbnail(run.thumbs_dir, SourceFile(*opened), run.size, run.visible, run.services);
}

void worker_loop(Run& run, std::size_t worker) {
    const std::uint64_t total = run.files.size();
    for (;;) {
        // Both waits come before an index is drawn, so a worker that leaves here has not taken a
        // file that nobody else would then render.
        if (!wait_for_background_budget(run.label, run.generation)) return;
        if (!wait_out_foreground_use(run.label, run.generation)) return;
        // fetch_add gives each index to one worker only. Relaxed order is enough, since the list
        // was complete before the threads were created.
        const std::size_t k = run.next_index.fetch_add(1, std::memory_order_relaxed);
        if (k >= run.files.size()) return;
        // Held until the end of this pass, so it covers the rendering. The generation is checked
        // again afterwards because the run may have been replaced in the meantime.
        ThumbWorkerPermit permit = acquire_worker_permit();
        if (!is_current(run.label, run.generation)) return;
        const fs::path& file = run.files[k];
        const PreviewClass cls = preview_class(file);
        set_active(run.label, run.generation, worker,
                   ActiveSlot{text::lossy_utf8(file.filename().native()), Clock::now(), cls.kind});
        // The counter belongs to this thread, so a change across the call means this call wrote a
        // thumbnail. A success without a change counts as cached.
        const std::uint64_t written_before = thumbnails_written_by_this_thread();
        const auto started = Clock::now();
        // A throw (memory running out in one decoder) fails this file only; the worker goes on with the next.
        auto result = at_task_edge("", [&] { return open_and_render(run, file); });
        const auto took = Clock::now() - started;
        if (result && thumbnails_written_by_this_thread() != written_before) {
            run.generated.fetch_add(1, std::memory_order_relaxed);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
            saturating_add(run.generate_worker_nanos, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
        } else if (!result) {
            run.failed.fetch_add(1, std::memory_order_relaxed);
        }
        set_active(run.label, run.generation, worker, std::nullopt);
        // A replaced run must not report progress, so it leaves before the done and failed counts
        // are touched.
        if (!is_current(run.label, run.generation)) return;
        if (!result) {
            run.failed_count.fetch_add(1, std::memory_order_relaxed);
            console_log::err().warn("Thumbnail generation failed: {} ({})", result.error(), file.string());
        }
        // fetch_add returns the old value, hence the + 1. Failed files count as done too, so the
        // count can reach total.
        const std::uint64_t d = run.done_count.fetch_add(1, std::memory_order_relaxed) + 1;
        set_progress(run.label, run.generation, d, total, run.failed_count.load(std::memory_order_relaxed));
    }
}

// An exception escaping a thread's function would end the process through std::terminate, so it
// stops here. The busy slot is cleared because worker_loop did not get to do it.
void guarded_worker(Run& run, std::size_t worker) {
    try {
        worker_loop(run, worker);
    } catch (...) {
        // A worker that died leaves its file to the others; the run still ends and reports.
        set_active(run.label, run.generation, worker, std::nullopt);
    }
}

} // namespace

// The first match wins, so a file that both the raw and the analyzable test accept gets rank 1.
// Whatever matches nothing gets rank 2, ahead of video, pdf and office files.
PreviewClass preview_class(const fs::path& path) {
    if (is_raw_image_file(path)) return {1, "raw"};
    if (is_analyzable_image_file(path)) return {0, "image"};
    if (is_video_file(path)) return {3, "video"};
    const auto ext = lowercase_extension(path);
    if (listed(ext, kOtherImages)) return {0, "image"};
    if (ext == "pdf") return {4, "pdf"};
    if (listed(ext, kOffice)) return {5, "office"};
    return {2, "other"};
}

// Sorts small (rank, index) pairs and moves the paths once at the end. Ranks 3, 0, 0 give the
// pairs (3,0), (0,1), (0,2) and so the order 1, 2, 0.
void order_by_preview_class(std::vector<fs::path>& files) {
    if (files.size() < 2) return;
    std::vector<std::pair<int, std::size_t>> keys;
    keys.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        keys.emplace_back(preview_class(files[i]).rank, i);
    // Only the rank is compared; the stable sort keeps files of equal rank in the order of the
    // walk.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> ordered;
    ordered.reserve(files.size());
    for (const auto& [rank, i] : keys)
        ordered.push_back(std::move(files[i]));
    files = std::move(ordered);
}

bool collect_images_recursive(const fs::path& root, std::vector<fs::path>& files,
                              const std::function<bool()>& keep_going, const VisibilityCheck& visible) {
    auto held = file_access::Root::open(root);
    // A root that cannot be opened yields no files and is not reported as a stop.
    if (!held) return keep_going();
    Seen seen;
    // The root is entered by hand, as walk records only the subfolders it meets. Without this a
    // link back to the root would be walked once more.
    seen.insert({static_cast<dev_t>((*held)->device()), static_cast<ino_t>((*held)->inode())});
    return walk(**held, root, fs::path(), files, keep_going, seen, visible);
}

void pregenerate(const std::string& label, std::uint64_t generation, const fs::path& thumbs_dir,
                 const fs::path& root, std::uint32_t size, const VisibilityCheck& visible,
                 const CardServices& services) {
    const auto start = Clock::now();
    if (!wait_for_background_budget(label, generation)) return;
    const auto discovery_start = Clock::now();
    auto held = file_access::Root::open(root);
    // The held folder's path must equal the requested one, since the walk builds its paths from
    // root and open_and_render takes them relative to the held path.
    if (!held || (*held)->path() != root) {
        console_log::err().warn("Thumbnail pre-generation could not hold its folder: {}",
                                held ? "replaced since it was authorised" : held.error().text);
        finish(label, generation);
        return;
    }
    Run run{.label = label,
            .generation = generation,
            .thumbs_dir = thumbs_dir,
            .size = size,
            .visible = visible,
            .services = services,
            .held = *held};
    // The callback runs at each folder and entry, so discovery waits for the budget as the workers
    // do, and a false answer ends the run here.
    if (!collect_images_recursive(
            root, run.files, [&] { return wait_for_background_budget(label, generation); }, visible))
        return;
    order_by_preview_class(run.files);
    const auto discovery = Clock::now() - discovery_start;
    if (run.files.empty()) {
        finish(label, generation);
        return;
    }
    begin_generating(label, generation, run.files.size());

    const unsigned workers = worker_limit();
    {
        // The jthread destructors join at the closing brace. Until then the threads use run by
        // reference, and only afterwards are the counters final.
        std::vector<std::jthread> threads;
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads.emplace_back([&run, i] {
                    // Below the page's own thumbnail requests and the web process drawing the frames.
                    thread_priority::lower_for_background();
                    guarded_worker(run, i);
                });
            } catch (const std::system_error&) {
                // Threads already started share the index and handle all files between them, so
                // fewer workers only make the run slower.
                break;
            }
        }
        // Without any thread the job would stay shown as running: do the work here instead.
        if (threads.empty()) guarded_worker(run, 0);
    } // joined

    const std::uint64_t done = run.done_count.load();
    const JobOutcome outcome = conclude(label, generation);
    const std::uint64_t generated = run.generated.load(), failed = run.failed.load();
    // With done 10, generated 6 and failed 1, cached is 3. In a replaced run a file may be counted
    // as generated but not as done, so the comparison keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t cached = done >= generated + failed ? done - (generated + failed) : 0;
    const auto wall = Clock::now() - start;
    const double wall_s = std::chrono::duration<double>(wall).count();
    console_log::out().info(
        "[perf] thumbnail_pregeneration: outcome={} files={} done={} generated={} cached={} failed={} "
        "discovery={}ms generate_worker={}ms wall={}ms rate={:.1f}/s workers={}",
        outcome_text(outcome), run.files.size(), done, generated, cached, failed, whole_ms(discovery),
        run.generate_worker_nanos.load() / 1'000'000, whole_ms(wall),
        wall_s > 0 ? static_cast<double>(generated) / wall_s : 0.0, worker_limit());
    std::fflush(stdout);
}

} // namespace kestrova::thumbnails
