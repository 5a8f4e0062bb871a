#pragma once

// The per-window jobs of the subsystems, reached without core or the library knowing their types. Each
// subsystem adds its jobs once at start-up and states where each job stands on every occasion it takes part
// in; the run events, the profile switch, the folder change and the visibility refresh fire an occasion and
// the jobs stop in that order. A job without a place on an occasion is left alone then.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::window_jobs {

enum class Occasion {
    WindowClosed,      // a window went away (before its registry entries)
    ProfileSwitch,     // the window changes profile
    FolderOpened,      // the window opens another library folder
    FolderLeft,        // the window's recorded folder changed or its context was dropped
    VisibilityRefresh, // the private area locked or unlocked: every window's jobs are cancelled
    Count
};

struct Job {
    std::string name;
    std::function<void(const std::string& label)> forget; // stop and drop the window's job
    std::function<void()> cancel_all;                     // cancel the jobs of every window
    // The job's place on each occasion, lower first; unset: not stopped on that occasion.
    std::array<std::optional<int>, static_cast<std::size_t>(Occasion::Count)> order{};

    Job& at(Occasion occasion, int place) {
        order[static_cast<std::size_t>(occasion)] = place;
        return *this;
    }
};

// Replaces a job of the same name.
void add(Job job);
// Stops the window's jobs of the occasion in their order (`forget`).
void fire(Occasion occasion, const std::string& label);
// Cancels every window's jobs of the occasion in their order (`cancel_all`).
void cancel_all(Occasion occasion);
// Stops one job of the window by name; nothing when no such job exists.
void forget(const std::string& name, const std::string& label);
// The job names of an occasion in the order they stop.
std::vector<std::string> order_of(Occasion occasion);
void reset_for_test();

} // namespace kestrova::window_jobs
