#pragma once

// Points where subsystems plug into the shell without the shell naming their types. Their bind_<area>.cpp
// files install them from bind_all() before start-up's setup step runs.

#include "core/host.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace kestrova::shell {

// Setup steps that belong to other subsystems, run by start-up in this order after the "profiles" cache
// folder exists. A step that is not installed is skipped. A failing step stops start-up.
enum class SetupStep { FolderVisibility, PreviewCache };
void set_setup_step(SetupStep step, std::function<Result<void>(const App&)> fn);
Result<void> run_setup_step(SetupStep step, const App& app); // success when not installed

// The /__file/ route and the media endpoint admit a canonical, link-resolved path when it lies inside the
// profile cache's "profiles" folder, or when this check (open library roots and folder visibility) admits it.
// Without an installed check only the cache folder is served.
using FileCheck = std::function<bool(const std::filesystem::path& canonical)>;
void set_library_file_check(FileCheck check);
bool library_file_admitted(const std::filesystem::path& canonical); // false without an installed check

// Whether a shell-supplied state is registered ("manager" exists only after the preview cache's setup).
enum class SharedState { BookmarkAccess, Manager };
void set_state_available(SharedState state, std::function<bool()> available);
bool state_available(SharedState state); // false until its owner installed a probe that says true

// Whether a window's background job is running, for the performance lines ("exif", "thumbs").
enum class BackgroundJob { Thumbnails, ExifIndexing };
void set_job_running_probe(BackgroundJob job, std::function<bool(const std::string& label)> running);
bool job_running(BackgroundJob job, const std::string& label); // false without a probe

// Drops every installed hook (tests).
void reset_hooks_for_test();

} // namespace kestrova::shell
