#pragma once

// Points where subsystems plug into the shell without the shell naming their types. Their bind_<area>.cpp
// files install them from bind_all() before start-up's setup step runs.

#include "core/file_access.hpp"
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

// The /__file/ route and the media endpoint serve a file of the profile cache's "profiles" folder, or what
// this opener (open library roots and folder visibility) opens beneath an open root; they stream only from
// the answered descriptor. Without an installed opener only the cache folder is served.
using FileOpener =
    std::function<file_access::Opened<file_access::OpenedFile>(const std::filesystem::path& path)>;
void set_library_file_opener(FileOpener opener);
// EACCES without an installed opener.
file_access::Opened<file_access::OpenedFile> open_library_file(const std::filesystem::path& path);
bool library_file_admitted(const std::filesystem::path& path); // whether open_library_file succeeds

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
