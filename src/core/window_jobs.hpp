#pragma once

// The per-window jobs of the subsystems, reached without the shell knowing their types: each subsystem
// installs its hooks once at start-up; the run events, the profile switch and the visibility refresh call
// them in the orders they need. A kind without a hook does nothing.

#include <functional>
#include <string>

namespace kestrova::window_jobs {

enum class Kind {
    FolderWatcher,
    DirectoryScan,
    MapSession,
    NativeMap,
    ThumbnailJob,
    DuplicateSearch,
    ExifIndexing,
    TripSummaries,
    Analysis,
    Count
};

struct Hooks {
    std::function<void(const std::string& label)> forget; // stop and drop the window's job
    std::function<void()> cancel_all;                     // cancel the jobs of every window
};

void install(Kind kind, Hooks hooks);
void forget(Kind kind, const std::string& label);
void cancel_all(Kind kind);
void reset_for_test();

} // namespace kestrova::window_jobs
