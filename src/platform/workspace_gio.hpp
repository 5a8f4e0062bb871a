#pragma once

// The desktop's workspace through GIO: default handlers, desktop-file applications and the freedesktop
// FileManager1 service on the session bus. The application chooser needs GTK and is added by the shell.

#include "platform/workspace.hpp"

namespace kestrova::platform {

class GioWorkspace : public Workspace {
public:
    bool launch_default_for_uri(const std::string& uri) override;
    bool show_items(const std::string& file_uri) override;
    std::optional<std::string> application_for_id(const std::string& desktop_id) override;
    bool launch_application(const std::string& desktop_id, const std::string& file_uri) override;
    std::string system_version() override;
    Result<std::optional<std::string>> choose_application(const std::string& window_label,
                                                          const std::filesystem::path& file,
                                                          const std::string& title) override;
};

} // namespace kestrova::platform
