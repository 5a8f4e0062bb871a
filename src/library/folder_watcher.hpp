#pragma once

// One recursive folder watch per window. Its only output is a status that the page polls: a generation
// raised by every relevant change, the time of the last one and the facility's last error.

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/inotify.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::folder_watcher {

struct FolderWatchStatus {
    bool active = false;
    std::optional<std::string> path;
    std::uint64_t generation = 0;
    std::uint64_t lastChangeMs = 0;
    std::optional<std::string> lastError;

    bool operator==(const FolderWatchStatus&) const = default;
};

KESTROVA_JSON_RECORD(FolderWatchStatus, active, path, generation, lastChangeMs, lastError)

// Starts or replaces the window's watcher of the folder (an authorised library folder as text).
Result<FolderWatchStatus> start(const std::string& label, const std::string& path);
Result<FolderWatchStatus> stop(const std::string& label);
Result<void> stop_all();
FolderWatchStatus get_status(const std::string& label);

bool is_relevant_event(const platform::inotify::Event& event, const std::filesystem::path& root);
std::uint64_t now_ms();

// Test hook: a watch limit for the next starts (0: the kernel's).
void set_watch_limit_for_test(std::size_t max_watches);
void reset_for_test();

} // namespace kestrova::folder_watcher
