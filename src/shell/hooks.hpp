#pragma once

// Points where subsystems plug into the shell without the shell naming their types. Their bind_<area>.cpp
// files install them from bind_all() before start-up's setup step runs.

#include "core/host.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>

namespace kestrova::shell {

// Setup steps that belong to other subsystems, run by start-up in this order after the "profiles" cache
// folder exists. A step that is not installed is skipped. A failing step stops start-up.
enum class SetupStep { FolderVisibility, PreviewCache };
void set_setup_step(SetupStep step, std::function<Result<void>(const App&)> fn);

// The /__file/ route and the media endpoint admit a canonical, link-resolved path when it lies inside the
// profile cache's "profiles" folder, or when this check (open library roots and folder visibility) admits it.
// Without an installed check only the cache folder is served.
using FileCheck = std::function<bool(const std::filesystem::path& canonical)>;
void set_library_file_check(FileCheck check);

// Whether a shell-supplied state is registered ("manager" exists only after the preview cache's setup).
enum class SharedState { BookmarkAccess, Manager };
void set_state_available(SharedState state, std::function<bool()> available);

} // namespace kestrova::shell
