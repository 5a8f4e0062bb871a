#pragma once

// The setup step of start-up, run once the main window exists: logging, the "profiles" cache folder and its
// admission to /__file/, folder visibility, the preview cache, then the main window's saved frame.

#include "core/host.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"

namespace kestrova::shell {

// Fails with the error of the first failing step; later steps do not run. The subsystems' steps and the
// main window's frame check are the ones registered with the context.
Result<void> setup_step(const App& app, const AppContext& context);

// The fatal start-up line for a failed setup step.
std::string setup_failure_message(const std::string& error);

} // namespace kestrova::shell
