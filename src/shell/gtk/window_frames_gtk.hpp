#pragma once

// Frame, display mode and drag of the GTK windows. Positions reach the window only where the windowing
// system lets a client place itself (X11); under Wayland size and display mode are applied and the position
// is left to the compositor.

#include "shell/window_services.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace kestrova::gtk {

// The shell's window for a label (nullptr when there is none), asked on the GTK thread.
using WindowLookup = std::function<GtkWindow*(const std::string& label)>;

class GtkWindowFrames final : public shell::WindowFrames {
public:
    explicit GtkWindowFrames(WindowLookup lookup) : lookup_(std::move(lookup)) {}

    Result<std::pair<int, int>> outer_position(const std::string& label) override;
    Result<void> set_position(const std::string& label, double x, double y) override;
    Result<void> set_size(const std::string& label, double width, double height) override;
    Result<void> set_maximized(const std::string& label, bool maximized) override;
    Result<void> set_fullscreen(const std::string& label, bool fullscreen) override;
    Result<void> center(const std::string& label) override;
    Result<shell::FrameState> frame_state(const std::string& label) override;
    Result<void> set_visible_and_decorated(const std::string& label, bool visible, bool decorated) override;
    Result<std::vector<Monitor>> monitors(const std::string& label) override;
    bool any_visible() override;
    Result<void> begin_drag(const std::string& label) override;

    // Tracks the frame the window has while neither maximized nor fullscreen, so a save of a maximized
    // window still records where it came from. Connect once per window.
    static void track(GtkWindow* window);

private:
    WindowLookup lookup_;
};

// The application's window that the shell labelled (object data "kestrova-label"); GTK thread only.
GtkWindow* find_labelled_window(GtkApplication* application, const std::string& label);

// Tracks the main window's frame and saves it into the state file when the window is about to close (the only
// window whose frame is kept). app must outlive the window.
void save_state_on_close(GtkWindow* main_window, const shell::WindowServices& services, const App& app);

} // namespace kestrova::gtk
