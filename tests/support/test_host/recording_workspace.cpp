/*
 * Turns links, reveals and application launches into JSON entries in one list, in the order they
 * arrive. The launch calls return what record() returns, so while the switch is off the caller
 * gets false and no entry is kept. The list and the switch share one mutex, and opened() hands out
 * a copy.
 */
#include "test_host/recording_workspace.hpp"

namespace kestrova::test_host {

Json RecordingWorkspace::opened() const {
    std::lock_guard lock(mutex_);
    return Json(opened_);
}

void RecordingWorkspace::set_accepting(bool accepting) {
    std::lock_guard lock(mutex_);
    accepting_ = accepting;
}

// The check and the append share one lock, so a set_accepting() call falls entirely before or
// after an entry.
bool RecordingWorkspace::record(Json entry) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    opened_.push_back(std::move(entry));
    return true;
}

bool RecordingWorkspace::launch_default_for_uri(const std::string& uri) {
    return record({{"action", "open"}, {"uri", uri}});
}

bool RecordingWorkspace::show_items(const std::string& file_uri) {
    return record({{"action", "reveal"}, {"uri", file_uri}});
}

std::optional<std::string> RecordingWorkspace::application_for_id(const std::string&) {
    return std::nullopt; // no application is installed here
}

bool RecordingWorkspace::launch_application(const std::string& desktop_id, const std::string& file_uri) {
    return record({{"action", "application"}, {"uri", file_uri}, {"application", desktop_id}});
}

std::string RecordingWorkspace::system_version() {
    return platform::linux_system_version();
}

Result<std::optional<std::string>>
RecordingWorkspace::choose_application(const std::string&, const std::filesystem::path&, const std::string&) {
    return std::optional<std::string>{}; // as if the user cancelled
}

} // namespace kestrova::test_host
