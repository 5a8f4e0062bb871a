#pragma once

// The owner of what the shell starts with: the fixed configuration (product, version, the main window record
// every further window copies) and what the subsystems register from bind_all() — start-up steps, the
// library file opener, the shared-state, background-job and analysis probes, the scan's path checks, the
// window services. Built once at start-up and handed down by reference; the registrations are made before any
// window or command thread exists and only read afterwards, so no lock guards them. Tests build their own.

#include "core/file_access.hpp"
#include "core/host.hpp"
#include "core/result.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/window_services.hpp"
#include "thumbnails/card_services.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrova::shell {

// Start-up steps of the subsystems, run in this order after the "profiles" cache folder exists. A step that
// is not registered is skipped; a failing step stops start-up.
enum class SetupStep { FolderVisibility, PreviewCache, Count };

// Whether a shell-supplied state is registered ("manager" exists only after the preview cache's setup).
enum class SharedState { BookmarkAccess, Manager, Count };

// Whether a window's background job is running, for the performance lines ("exif", "thumbs").
enum class BackgroundJob { Thumbnails, ExifIndexing, Count };

// The /__file/ route and the media endpoint serve a file of the profile cache's "profiles" folder, or what
// this opener (open library roots and folder visibility) opens beneath an open root; they stream only from
// the answered descriptor.
using FileOpener =
    std::function<file_access::Opened<file_access::OpenedFile>(const std::filesystem::path& path)>;

// The scan's path checks, as the library builds them (tests register their own).
using ScanPathChecks = path_checks::ScanPathChecks;

template <class E, class T> using PerKind = std::array<T, static_cast<std::size_t>(E::Count)>;

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier; // the single-instance application id
    std::string description;
    WindowSpec main_window;

    // Registered by the subsystems.
    PerKind<SetupStep, std::function<Result<void>(const App&)>> setup_steps{};
    // True when a saved main-window frame was invalid and was reset.
    std::function<Result<bool>(const App&)> restore_main_window;
    FileOpener library_file_opener; // without one only the cache folder is served
    PerKind<SharedState, std::function<bool()>> state_probes{};
    PerKind<BackgroundJob, std::function<bool(const std::string& label)>> job_probes{};
    ScanPathChecks scan_checks;
    // Registered by the analysis subsystem; without it a profile switch finds no analysis running.
    profiles::AnalysisRunningProbe analysis_running = nullptr;
    WindowServices window_services; // filled by bind_windows(), bind_maps() and the desktop shell
    // The 3D readers from bind_scene3d, the kind renderers from bind_thumbnails and the thumbnail writer
    // (tests set a double); handed to every thumbnail request.
    thumbnails::CardServices card_services;

    Result<void> run_setup_step(SetupStep step, const App& app) const; // success when not registered
    // EACCES without a registered opener.
    file_access::Opened<file_access::OpenedFile> open_library_file(const std::filesystem::path& path) const;
    bool library_file_admitted(const std::filesystem::path& path) const;
    bool state_available(SharedState state) const; // false until its owner registered a probe saying true
    bool job_running(BackgroundJob job, const std::string& label) const; // false without a probe

    void set_setup_step(SetupStep step, std::function<Result<void>(const App&)> fn) {
        setup_steps[static_cast<std::size_t>(step)] = std::move(fn);
    }
    void set_state_available(SharedState state, std::function<bool()> available) {
        state_probes[static_cast<std::size_t>(state)] = std::move(available);
    }
    void set_job_running_probe(BackgroundJob job, std::function<bool(const std::string&)> running) {
        job_probes[static_cast<std::size_t>(job)] = std::move(running);
    }
};

// Fails when the version is not a semantic version.
Result<AppContext> build_app_context(std::string version = "6.0.3");

bool is_semantic_version(std::string_view text);

// The config, cache and log folders below the desktop's base folders.
AppPaths app_paths(const std::filesystem::path& config_base, const std::filesystem::path& cache_base);

} // namespace kestrova::shell
