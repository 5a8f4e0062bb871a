/*
 * Keeps one process-wide table of callbacks that subsystems fill and the shell queries. Installing
 * replaces a slot under the mutex; a query copies the callable out under the same mutex and runs
 * it after the lock is released. An empty slot has a fixed answer: success for a setup step,
 * EACCES for a file, false for a state or job probe.
 */
#include "shell/hooks.hpp"

#include <mutex>

namespace kestrova::shell {
namespace {

struct Hooks {
    std::mutex mutex;
    std::function<Result<void>(const App&)> folder_visibility, preview_cache;
    FileOpener file_check;
    std::function<bool()> bookmark_access, manager;
    std::function<bool(const std::string&)> thumbnails, exif;
};

// Built on first use, which C++ makes thread-safe, so hooks can be installed without regard to the
// order in which other statics are initialised.
Hooks& hooks() {
    static Hooks h;
    return h;
}

// Copy under the lock, call outside it: a hook may take its own subsystem's locks.
template <class F> F copy(F Hooks::*member) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.*member;
}

// An empty fn clears the slot. The replaced callable is destroyed while the lock is held, so the
// destructors of its captures must not come back into these functions.
template <class F> void store(F Hooks::*member, F fn) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.*member = std::move(fn);
}

} // namespace

void set_setup_step(SetupStep step, std::function<Result<void>(const App&)> fn) {
    store(step == SetupStep::FolderVisibility ? &Hooks::folder_visibility : &Hooks::preview_cache,
          std::move(fn));
}

Result<void> run_setup_step(SetupStep step, const App& app) {
    auto fn = copy(step == SetupStep::FolderVisibility ? &Hooks::folder_visibility : &Hooks::preview_cache);
    if (!fn) return {};
    return fn(app);
}

void set_library_file_opener(FileOpener opener) {
    store(&Hooks::file_check, std::move(opener));
}

file_access::Opened<file_access::OpenedFile> open_library_file(const std::filesystem::path& path) {
    auto opener = copy(&Hooks::file_check);
    if (!opener) return std::unexpected(file_access::OpenError{EACCES, "forbidden"});
    return opener(path);
}

// Performs a real open and drops the result, so the answer holds only for that moment; to read the
// file, use the result of open_library_file.
bool library_file_admitted(const std::filesystem::path& path) {
    return open_library_file(path).has_value();
}

void set_state_available(SharedState state, std::function<bool()> available) {
    store(state == SharedState::BookmarkAccess ? &Hooks::bookmark_access : &Hooks::manager,
          std::move(available));
}

bool state_available(SharedState state) {
    auto fn = copy(state == SharedState::BookmarkAccess ? &Hooks::bookmark_access : &Hooks::manager);
    return fn && fn();
}

void set_job_running_probe(BackgroundJob job, std::function<bool(const std::string&)> running) {
    store(job == BackgroundJob::Thumbnails ? &Hooks::thumbnails : &Hooks::exif, std::move(running));
}

bool job_running(BackgroundJob job, const std::string& label) {
    auto fn = copy(job == BackgroundJob::Thumbnails ? &Hooks::thumbnails : &Hooks::exif);
    return fn && fn(label);
}

// A callable that another thread has already copied out still runs to its end after this.
void reset_hooks_for_test() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.folder_visibility = {};
    h.preview_cache = {};
    h.file_check = {};
    h.bookmark_access = {};
    h.manager = {};
    h.thumbnails = {};
    h.exif = {};
}

} // namespace kestrova::shell
