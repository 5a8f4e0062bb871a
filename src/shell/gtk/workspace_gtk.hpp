#pragma once

// The GIO workspace plus the one part that needs GTK: the application chooser.

#include "platform/workspace_gio.hpp"
#include "shell/gtk/window_frames_gtk.hpp"

namespace kestrova::gtk {

class GtkWorkspace final : public platform::GioWorkspace {
public:
    explicit GtkWorkspace(WindowLookup lookup) : lookup_(std::move(lookup)) {}

    // GtkAppChooserDialog for the file's content type; answers the chosen application's desktop-file id.
    // Never call on the GTK thread: it waits for the user.
    Result<std::optional<std::string>> choose_application(const std::string& window_label,
                                                          const std::filesystem::path& file,
                                                          const std::string& title) override;

private:
    WindowLookup lookup_;
};

} // namespace kestrova::gtk
