/*
 * Gives the page its commands for scanning a folder, watching it, indexing EXIF data and reading
 * video files. bind_scan first registers the window jobs that end such work, then fills the
 * context's path checks, which the commands keep by reference and turn into services for each run.
 * A scan takes two calls: one hands out an id for the window, the other claims that id and waits
 * for the result. EXIF indexing instead goes to the pool and answers at once, with its progress
 * read by a command of its own. Where a path check is not set, paths are refused or treated as
 * invisible.
 */
#include "core/task_edge.hpp"
#include "core/text.hpp"
#include "core/window_jobs.hpp"
#include "library/access.hpp"
#include "library/directory_scan.hpp"
#include "library/exif_indexing.hpp"
#include "library/folder_visibility.hpp"
#include "library/folder_watcher.hpp"
#include "library/path_checks.hpp"
#include "shell/bind/bind_all.hpp"

#include "core/thread_pool.hpp"
#include "library/raw_reads.hpp"
#include "metadata/exif_reader.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace kestrova::shell {

namespace {

namespace fs = std::filesystem;

// A check that is not installed refuses with the same text that the visibility rules use.
constexpr const char* kRefused = folder_visibility::kNotVisible;

using PathCheck = std::function<Result<fs::path>(const std::string&)>;

// The App is the process's own (the dispatcher's), so background runs may hold on to it.
PathCheck bound(const ScanPathChecks& c, const App& app) {
    // The check is copied into the closure, so the closure stays usable on its own after the call;
    // just the App is held by reference.
    auto check = c.library_root;
    return [check, &app](const std::string& path) -> Result<fs::path> {
        // Calling an empty std::function would throw, so an unset check is turned into an ordinary
        // refusal.
        if (!check) return fail(kRefused);
        return check(app, path);
    };
}

// The counterpart of bound for reads: it yields an opened file and not just a checked path, so the
// reader has no need to open the name a second time.
raw_reads::OpenExisting opener(const ScanPathChecks& c, const App& app) {
    return [open = c.open_existing, &app](const std::string& path) -> Result<file_access::OpenedFile> {
        if (!open) return fail(kRefused);
        return open(app, path);
    };
}

// With no counter installed the revision reads 0 each time, so a run that compares revisions sees
// no change.
std::function<std::uint64_t()> revision_of(const ScanPathChecks& c) {
    return c.revision ? c.revision : [] { return std::uint64_t{0}; };
}

// An unset visibility check hides everything, so a scan without checks lists nothing rather than
// too much. is_wavefront_obj is passed on without a default.
ScanServices scan_services(const ScanPathChecks& c, const App& app) {
    return ScanServices{
        .authorize_root = bound(c, app),
        .revision = revision_of(c),
        .visible = c.visible ? c.visible : [](const fs::path&, bool) { return false; },
        .is_wavefront_obj = c.is_wavefront_obj,
    };
}

// The indexer's visibility check takes just a path, so the second argument is fixed to false here.
// An unset check again hides every path.
exif_indexing::IndexServices index_services(const ScanPathChecks& c, const App& app) {
    auto visible = c.visible;
    return exif_indexing::IndexServices{
        .authorize_root = bound(c, app),
        .revision = revision_of(c),
        .visible = [visible](const fs::path& p) { return visible && visible(p, false); },
        .read_batch = metadata::read_exif_metadata_batch,
    };
}

// Shared by both video commands; the bytes are moved into the reply, which spares a copy of what
// may be a large file.
Result<Reply> bytes_reply(Result<std::vector<std::uint8_t>> bytes) {
    if (!bytes) return fail(bytes.error());
    return Reply{std::move(*bytes)};
}

void install_job_hooks(AppContext& context) {
    using window_jobs::Occasion;
    // Unlike the scan, the watcher also ends at a visibility refresh. The results of stopping are
    // dropped on purpose, since a window job has no caller to report to.
    window_jobs::add(
        window_jobs::Job{.name = "watcher",
                         .forget = [](const std::string& label) { (void)folder_watcher::stop(label); },
                         .cancel_all = [] { (void)folder_watcher::stop_all(); }}
            .at(Occasion::WindowClosed, 10)
            .at(Occasion::ProfileSwitch, 50)
            .at(Occasion::VisibilityRefresh, 20));
    // Running scans are not cancelled by a visibility refresh: they fail their revision check.
    window_jobs::add(window_jobs::Job{
        .name = "scan",
        .forget = [](const std::string& label) { directory_scan::forget(label); },
        .cancel_all = {}}.at(Occasion::WindowClosed, 20)
                         .at(Occasion::ProfileSwitch, 10));
    // Indexing runs on in the pool after its command has answered, so these jobs have to end it
    // when its window closes, switches profile or has its visibility refreshed.
    window_jobs::add(
        window_jobs::Job{.name = "exif",
                         .forget = [](const std::string& label) { exif_indexing::forget(label); },
                         .cancel_all = [] { exif_indexing::cancel_all(); }}
            .at(Occasion::WindowClosed, 60)
            .at(Occasion::ProfileSwitch, 80)
            .at(Occasion::VisibilityRefresh, 50));
    // Lets other parts of the shell ask whether a window is indexing. It reads the same status as
    // the progress command, so the two cannot disagree about the source.
    context.set_job_running_probe(BackgroundJob::ExifIndexing, [](const std::string& label) {
        return exif_indexing::status(label).is_running;
    });
}

} // namespace

void bind_scan(CommandTable& t, AppContext& context) {
    install_job_hooks(context);
    // Assigned before the commands below can run. They refer to this member of the context and
    // build their services from it at each call, so the context must outlive the command table.
    context.scan_checks = path_checks::scan_path_checks(access::shared_manager());
    const ScanPathChecks& checks = context.scan_checks;
    bind(t, "prepare_directory_scan", [](Call& c) -> Result<Reply> {
        auto id = directory_scan::prepare(c.window());
        if (!id) return fail(id.error());
        return Reply{Json(*id)};
    });
    bind(t, "cancel_directory_scan", [](Call& c) -> Result<Reply> {
        return Reply{Json(directory_scan::cancel(c.window(), c.uint("scanId")))};
    });
    bind(t, "scan_directory", [&checks](Call& c) -> Result<Reply> {
        // An id that cannot be claimed for this window ends the command before any folder is
        // touched. The claimed job stays in this local until the run is over.
        auto job = directory_scan::claim(c.window(), c.uint("scanId"));
        if (!job) return fail(job.error());
        const ScanServices services = scan_services(checks, c.app());
        const std::string path = c.str("path");
        // The call waits for the run, which is why the body may capture the locals by reference.
        // Turning the result into JSON also happens in there, as a large folder makes a long text.
        auto answer = run_blocking("Der Dateiquellenscan wurde beendet: ", [&]() -> Result<std::string> {
            auto data = scan_directory_work(c.window(), services, path, **job);
            if (!data) return fail(data.error());
            return to_json_text(*data);
        });
        if (!answer) return fail(answer.error());
        // The text is already JSON and goes out as such, without being parsed again.
        return Reply{JsonText{std::move(*answer)}};
    });
    bind(t, "start_folder_watcher", [&checks](Call& c) -> Result<Reply> {
        // The watcher gets the root as the check returned it, not the spelling sent by the page.
        auto root = bound(checks, c.app())(c.str("path"));
        if (!root) return fail(root.error());
        return json_reply(folder_watcher::start(c.window(), text::lossy_utf8(root->native())));
    });
    bind(t, "start_exif_indexing", [&checks](Call& c) -> Result<Reply> {
        const ScanPathChecks& installed = checks;
        const std::string path = c.str("path");
        // Only a refusal matters here, so that the page hears of it at once. The run gets the
        // original path, and its services carry their own authorize_root.
        if (auto root = bound(installed, c.app())(path); !root) return fail(root.error());
        auto job = exif_indexing::begin(c.window(), path);
        // Having no job to start is not an error: the answer is the same null as for a started
        // run, and the page learns the state from the progress command.
        if (!job) return null_reply();
        // Copied out now, because the job is moved into the closure and then into the run, while
        // the failure branch still needs the id.
        const std::uint64_t run_id = job->run_id;
        // The closure owns the services, the label and the job, since the command has answered and
        // its call is gone long before the run ends. It is mutable so that the job can be moved
        // out.
        blocking_pool().post([services = index_services(installed, c.app()), label = c.window(), run_id,
                              job = std::move(*job)]() mutable {
            auto ran = at_task_edge("EXIF-Index wurde beendet: ", [&]() -> Result<void> {
                exif_indexing::exif_indexing_work(services, label, std::move(job));
                return {};
            });
            if (!ran) {
                // A run that died must not read as running for ever.
                spdlog::warn("⚠️ {}", ran.error());
                // Keeps the count reached so far and marks the run as cancelled. The run id goes
                // along with the label to say which run has ended.
                exif_indexing::finish(label, run_id, exif_indexing::status(label).current, "cancelled");
            }
        });
        return null_reply();
    });
    bind(t, "read_video_data", [&checks](Call& c) -> Result<Reply> {
        // Both video reads go through the opener, so the installed check decides before any byte
        // is read.
        return bytes_reply(raw_reads::read_video_data(opener(checks, c.app()), c.str("path")));
    });
    bind(t, "read_video_head", [&checks](Call& c) -> Result<Reply> {
        return bytes_reply(raw_reads::read_video_head(opener(checks, c.app()), c.str("path")));
    });
    bind(t, "get_folder_watch_status", [](Call& c) -> Result<Reply> {
        return Reply{folder_watcher::to_json(folder_watcher::get_status(c.window()))};
    });
    bind(t, "get_exif_indexing_progress", [](Call& c) -> Result<Reply> {
        return Reply{exif_indexing::to_json(exif_indexing::status(c.window()))};
    });
    bind(t, "cancel_exif_indexing", [](Call& c) -> Result<Reply> {
        exif_indexing::cancel(c.window());
        return null_reply();
    });
}

} // namespace kestrova::shell
