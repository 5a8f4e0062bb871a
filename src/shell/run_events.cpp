#include "shell/run_events.hpp"

#include "shell/run_event_handler.hpp"
#include "shell/window_services.hpp"

namespace kestrova::shell {

std::optional<RunEventKind> run_event_kind(std::string_view name) {
    if (name == "exit-requested") return RunEventKind::ExitRequested;
    if (name == "window-destroyed") return RunEventKind::WindowDestroyed;
    if (name == "focus-lost") return RunEventKind::FocusLost;
    if (name == "documents-opened") return RunEventKind::DocumentsOpened;
    if (name == "reopen") return RunEventKind::Reopen;
    return std::nullopt;
}

void window_destroyed(const App& app, const std::string& label) {
    run_events::window_destroyed(app, label);
}

bool handle_run_event(const App& app, const RunEvent& event) {
    switch (event.kind) {
    case RunEventKind::ExitRequested:
        return run_events::exit_requested(app, event.exit_code) == run_events::ExitAction::Prevent;
    case RunEventKind::WindowDestroyed:
        window_destroyed(app, event.label);
        return true;
    case RunEventKind::FocusLost:
        run_events::focus_changed(app, false);
        return true;
    case RunEventKind::DocumentsOpened:
        run_events::documents_opened(app, event.urls);
        return true;
    case RunEventKind::Reopen: {
        auto frames = window_services().frames;
        run_events::reopen(app, frames && frames->any_visible());
        return true;
    }
    }
    return false;
}

} // namespace kestrova::shell
