/*
 * Translates event names into kinds and routes an event to the run_events function for its kind,
 * reading only the fields that kind needs.
 */
#include "shell/run_events.hpp"

#include "shell/run_event_handler.hpp"

namespace kestrova::shell {

// The match is exact and case-sensitive; an unknown name gives nullopt, leaving the caller to
// decide.
std::optional<RunEventKind> run_event_kind(std::string_view name) {
    if (name == "exit-requested") return RunEventKind::ExitRequested;
    if (name == "window-destroyed") return RunEventKind::WindowDestroyed;
    if (name == "focus-lost") return RunEventKind::FocusLost;
    if (name == "documents-opened") return RunEventKind::DocumentsOpened;
    if (name == "reopen") return RunEventKind::Reopen;
    return std::nullopt;
}

void window_destroyed(const WindowServices& services, const App& app, const std::string& label) {
    run_events::window_destroyed(services, app, label);
}

bool handle_run_event(const WindowServices& services, const App& app, const RunEvent& event) {
    switch (event.kind) {
    case RunEventKind::ExitRequested:
        // True tells the event loop to stay alive. With an exit code, even 0, the handler answers
        // Proceed and this is false.
        return run_events::exit_requested(services, app, event.exit_code) == run_events::ExitAction::Prevent;
    case RunEventKind::WindowDestroyed:
        window_destroyed(services, app, event.label);
        return true;
    case RunEventKind::FocusLost:
        run_events::focus_changed(services, app, false);
        return true;
    case RunEventKind::DocumentsOpened:
        run_events::documents_opened(services, app, event.urls);
        return true;
    case RunEventKind::Reopen:
        // Without a frames service no window counts as visible, so reopen goes on to focus or
        // create one.
        run_events::reopen(services, app, services.frames && services.frames->any_visible());
        return true;
    }
    return false;
}

} // namespace kestrova::shell
