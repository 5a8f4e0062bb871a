#pragma once

// The setup step of start-up, run once the main window exists: logging, the "profiles" cache folder and its
// admission to /__file/, folder visibility, the preview cache, then the main window's saved frame.

#include "core/host.hpp"
#include "core/result.hpp"

#include <functional>

namespace kestrova::shell {

// Installed by the window-frame code: true when a saved frame was invalid and was reset.
void set_main_window_restore(std::function<Result<bool>(const App&)> restore);

// Fails with the error of the first failing step; later steps do not run.
Result<void> setup_step(const App& app);

// The fatal start-up line for a failed setup step.
std::string setup_failure_message(const std::string& error);

} // namespace kestrova::shell
