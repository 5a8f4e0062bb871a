#pragma once

// The application-level events of the event loop. The window's jobs are forgotten in a fixed order when a
// window goes away, so that no job of a closed window keeps running or writes into its registry entries.

#include "core/host.hpp"
#include "shell/window_services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrova::shell {

enum class RunEventKind { ExitRequested, WindowDestroyed, FocusLost, DocumentsOpened, Reopen };

struct RunEvent {
    RunEventKind kind;
    std::string label;             // WindowDestroyed, FocusLost
    std::vector<std::string> urls; // DocumentsOpened
    std::optional<int> exit_code;  // ExitRequested
};

// "window-destroyed", "focus-lost", "documents-opened", "reopen", "exit-requested".
std::optional<RunEventKind> run_event_kind(std::string_view name);

// Folder watcher, directory scan, map session, thumbnail job, duplicate search, EXIF indexing, then the
// window's registry entries (and with them its trip summaries).
void window_destroyed(const WindowServices& services, const App& app, const std::string& label);

// Hands the event to the run-event handler. Answers whether it was acted on (an exit request: whether the
// exit was prevented).
bool handle_run_event(const WindowServices& services, const App& app, const RunEvent& event);

} // namespace kestrova::shell
