#pragma once

// The test host's desktop hand-off: keeps every URI the program hands to the desktop (links, mails, files
// to open or reveal) instead of launching anything, so tests can check what would have opened. Accepts by
// default; a test can make it refuse, as a desktop without a handler does.

#include "core/json.hpp"
#include "platform/workspace.hpp"

#include <mutex>
#include <vector>

namespace kestrova::test_host {

class RecordingWorkspace : public platform::Workspace {
public:
    Json opened() const; // [{"action": "open"|"reveal"|"application", "uri", "application"?}...]
    void set_accepting(bool accepting);

    bool launch_default_for_uri(const std::string& uri) override;
    bool show_items(const std::string& file_uri) override;
    std::optional<std::string> application_for_id(const std::string& desktop_id) override;
    bool launch_application(const std::string& desktop_id, const std::string& file_uri) override;
    std::string system_version() override;
    Result<std::optional<std::string>> choose_application(const std::string& window_label,
                                                          const std::filesystem::path& file,
                                                          const std::string& title) override;

private:
    bool record(Json entry);
    mutable std::mutex mutex_;
    std::vector<Json> opened_;
    bool accepting_ = true;
};

} // namespace kestrova::test_host
