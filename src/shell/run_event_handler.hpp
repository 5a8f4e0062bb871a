#pragma once

// The application-level events of the desktop session: exit requests, windows destroyed, focus changes,
// documents opened and the reopen of a second launch. Everything here is delegation; the order of the
// calls is what matters.

#include "core/host.hpp"
#include "shell/window_services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrova::run_events {

enum class ExitAction { Proceed, Prevent };

// No exit code and no window left: the process stays alive windowless with the private area locked.
ExitAction exit_requested(const shell::WindowServices& services, const App& app,
                          std::optional<int> exit_code);
// The label must already be gone from the host's window list.
void window_destroyed(const shell::WindowServices& services, const App& app, const std::string& label);
void focus_changed(const shell::WindowServices& services, const App& app, bool focused);
void documents_opened(const shell::WindowServices& services, const App& app,
                      const std::vector<std::string>& urls);
void reopen(const shell::WindowServices& services, const App& app, bool any_window_visible);

} // namespace kestrova::run_events
