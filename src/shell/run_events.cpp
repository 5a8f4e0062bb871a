#include "shell/run_events.hpp"

#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"

namespace kestrova::shell {

std::optional<RunEventKind> run_event_kind(std::string_view name) {
    if (name == "exit-requested") return RunEventKind::ExitRequested;
    if (name == "window-destroyed") return RunEventKind::WindowDestroyed;
    if (name == "focus-lost") return RunEventKind::FocusLost;
    if (name == "documents-opened") return RunEventKind::DocumentsOpened;
    if (name == "reopen") return RunEventKind::Reopen;
    return std::nullopt;
}

void window_destroyed(const App&, const std::string& label) {
    using window_jobs::Kind;
    for (Kind kind : {Kind::FolderWatcher, Kind::DirectoryScan, Kind::MapSession, Kind::ThumbnailJob,
                      Kind::DuplicateSearch, Kind::ExifIndexing})
        window_jobs::forget(kind, label);
    forget_window_context(label);
}

bool handle_run_event(const App& app, const RunEvent& event) {
    if (event.kind != RunEventKind::WindowDestroyed) return false;
    window_destroyed(app, event.label);
    return true;
}

} // namespace kestrova::shell
