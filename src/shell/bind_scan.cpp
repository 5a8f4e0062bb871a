/*
 * Binds commands for directory scans, the folder watcher and EXIF indexing, and hooks these three
 * jobs into the window jobs. The hooks are installed first, then the bodies are attached to their
 * names. State is kept by the library modules under the window's label, so a command, a `forget`
 * hook and the running probe reach the same job through that label.
 */
#include "core/window_jobs.hpp"
#include "library/directory_scan.hpp"
#include "library/exif_indexing.hpp"
#include "library/folder_watcher.hpp"
#include "shell/bind_all.hpp"
#include "shell/hooks.hpp"

namespace kestrova::shell {

namespace {

void install_job_hooks() {
    window_jobs::install(window_jobs::Kind::FolderWatcher,
                         {.forget = [](const std::string& label) { (void)folder_watcher::stop(label); },
                          .cancel_all = [] { (void)folder_watcher::stop_all(); }});
    window_jobs::install(window_jobs::Kind::DirectoryScan,
                         {.forget = [](const std::string& label) { directory_scan::forget(label); },
                          // Running scans are not cancelled by a visibility refresh: they fail their revision check.
                          .cancel_all = [] {}});
    window_jobs::install(window_jobs::Kind::ExifIndexing,
                         {.forget = [](const std::string& label) { exif_indexing::forget(label); },
                          .cancel_all = [] { exif_indexing::cancel_all(); }});
    // Asks the same status as `get_exif_indexing_progress`, so both give one answer about a
    // running index.
    set_job_running_probe(BackgroundJob::ExifIndexing,
                          [](const std::string& label) { return exif_indexing::status(label).is_running; });
}

} // namespace

void bind_scan(CommandTable& t) {
    install_job_hooks();
    // The id answered here is what the page sends back as `scanId` to `scan_directory` and
    // `cancel_directory_scan`, so it has to be fetched first.
    bind(t, "prepare_directory_scan", [](Call& c) -> Result<Reply> {
        auto id = directory_scan::prepare(c.window());
        if (!id) return fail(id.error());
        return Reply{Json(*id)};
    });
    bind(t, "cancel_directory_scan",
         [](Call& c) -> Result<Reply> { return Reply{Json(directory_scan::cancel(c.window(), c.uint("scanId")))}; });
    bind(t, "get_folder_watch_status",
         [](Call& c) -> Result<Reply> { return Reply{folder_watcher::to_json(folder_watcher::get_status(c.window()))}; });
    bind(t, "get_exif_indexing_progress",
         [](Call& c) -> Result<Reply> { return Reply{exif_indexing::to_json(exif_indexing::status(c.window()))}; });
    bind(t, "cancel_exif_indexing", [](Call& c) -> Result<Reply> {
        exif_indexing::cancel(c.window());
        return null_reply();
    });
}

} // namespace kestrova::shell
