#pragma once

// Recursive folder watching on inotify: one watch per directory, new subfolders picked up as they appear,
// reports delivered on the watch's own thread. inotify cannot say which attribute changed, so the write
// time of tracked files is remembered and compared on every attribute event; a queue overflow is reported
// as one unspecified event, and running out of watches is reported as an error instead of watching less.

#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::inotify {

enum class EventKind {
    Create,
    Remove,
    ModifyData,          // content written
    ModifyWriteTime,     // attributes changed and the write time with them
    ModifyOtherMetadata, // permissions, owner, access time, extended attributes
    Rename,              // one side of a move
    Other,               // unspecified (a queue overflow)
};

struct Event {
    EventKind kind;
    std::vector<std::filesystem::path> paths;
};

// One report: an event or an error text of the facility.
struct Report {
    std::optional<Event> event;
    std::optional<std::string> error;
};

using Handler = std::function<void(const Report&)>;

struct Options {
    // Whether a subfolder (by name) is watched; every folder is when unset.
    std::function<bool(std::string_view name)> descend;
    // Files whose write time is remembered, so that attribute events can tell a touched time from a chmod.
    std::function<bool(const std::filesystem::path& file)> track_write_time;
    // Stops adding watches after this many, as the kernel does at its limit (0: only the kernel's limit).
    std::size_t max_watches = 0;
};

class RecursiveWatch {
public:
    // Errors are the system's texts.
    static Result<std::unique_ptr<RecursiveWatch>> create(Handler handler, Options options = {});
    ~RecursiveWatch();
    RecursiveWatch(const RecursiveWatch&) = delete;
    RecursiveWatch& operator=(const RecursiveWatch&) = delete;

    // Watches the folder tree below root (a canonical directory) and starts delivering reports.
    Result<void> watch(const std::filesystem::path& root);

    std::size_t watch_count() const;

    struct State;

private:
    explicit RecursiveWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace kestrova::platform::inotify
