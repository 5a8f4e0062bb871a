/*
 * Reads and changes the geometry and state of windows named by label. Most methods go through
 * with_window, which hops to the GTK thread, looks the window up there and fails if it is not
 * open. Positions and sizes read out are in physical pixels, that is GTK's logical pixels times
 * the scale factor, whereas set_position and set_size take logical ones. For tracked windows a
 * configure handler remembers the last normal frame, which frame_state reports while the window is
 * maximised or fullscreen. The main window is tracked when its save-on-close handler is attached.
 */
#include "shell/gtk/window_frames_gtk.hpp"

#include "shell/gtk/gtk_thread.hpp"
#include "shell/window_frame.hpp"

#include <spdlog/spdlog.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cmath>
#include <string>

namespace kestrova::gtk {
namespace {

constexpr const char* kNormalFrameKey = "kestrova-normal-frame";

// The frame a window has when neither maximised nor fullscreen. A width of 0 means that nothing
// has been recorded yet, which frame_state checks for.
struct NormalFrame {
    int x = 0, y = 0, width = 0, height = 0; // logical
};

bool can_place_windows(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
    // Tested at run time because a GDK built with X11 support can still be running on Wayland,
    // where a client neither knows nor sets its position.
    return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
    (void)window;
    return false;
#endif
}

bool is_fullscreen(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that is not realised has no GdkWindow yet and counts as not fullscreen.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

std::string no_window(const std::string& label) {
    return "Fenster „" + label + "“ ist nicht geöffnet.";
}

// Lookup and use happen in one step on the GTK thread, so the window cannot be closed in between.
// Capturing by reference works because on_gtk_thread does not return before fn has run.
template <class T, class F>
Result<T> with_window(const WindowLookup& lookup, const std::string& label, F&& fn) {
    return on_gtk_thread([&]() -> Result<T> {
        GtkWindow* window = lookup(label);
        if (!window) return fail(no_window(label));
        return fn(window);
    });
}

gboolean remember_normal_frame(GtkWidget* widget, GdkEvent*, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    // Skipping these states is what preserves the frame to restore: otherwise maximising would
    // overwrite it with the size of the screen. FALSE lets GTK go on handling the event.
    if (gtk_window_is_maximized(window) || is_fullscreen(window)) return FALSE;
    auto* frame = static_cast<NormalFrame*>(g_object_get_data(G_OBJECT(window), kNormalFrameKey));
    if (!frame) return FALSE;
    gtk_window_get_position(window, &frame->x, &frame->y);
    gtk_window_get_size(window, &frame->width, &frame->height);
    return FALSE;
}

} // namespace

void GtkWindowFrames::track(GtkWindow* window) {
    // The window owns the frame and deletes it when it is finalised or the key is set again.
    g_object_set_data_full(G_OBJECT(window), kNormalFrameKey, new NormalFrame{},
                           [](gpointer p) { delete static_cast<NormalFrame*>(p); });
    g_signal_connect(window, "configure-event", G_CALLBACK(remember_normal_frame), nullptr);
}

Result<std::pair<int, int>> GtkWindowFrames::outer_position(const std::string& label) {
    return with_window<std::pair<int, int>>(lookup_, label, [](GtkWindow* w) -> Result<std::pair<int, int>> {
        // Fails instead of answering a made-up position when the display cannot tell it.
        if (!can_place_windows(w)) return fail("Die Fensterposition ist hier nicht bekannt.");
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        // At scale 2 a window at logical (100, 50) is reported at (200, 100).
        return std::pair{x * scale, y * scale};
    });
}

// Rounds to whole logical pixels, halves away from zero: 99.5 becomes 100. The scale factor is not
// applied, so a value from outer_position must be divided by it first.
Result<void> GtkWindowFrames::set_position(const std::string& label, double x, double y) {
    return with_window<void>(lookup_, label, [&](GtkWindow* w) -> Result<void> {
        // The compositor places windows under Wayland; asking is not an error.
        if (can_place_windows(w))
            gtk_window_move(w, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        return {};
    });
}

Result<void> GtkWindowFrames::set_size(const std::string& label, double width, double height) {
    return with_window<void>(lookup_, label, [&](GtkWindow* w) -> Result<void> {
        // Written as a negated test so that NaN is refused too, since comparisons with it are
        // false. A width of 0.6 is refused although it would round to 1.
        if (!(width >= 1 && height >= 1)) return fail("ungültige Fenstergröße");
        gtk_window_resize(w, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
        return {};
    });
}

// This is a request to the window manager, which may carry it out later or not at all; a
// frame_state read right afterwards can still show the old state. The same holds for
// set_fullscreen.
Result<void> GtkWindowFrames::set_maximized(const std::string& label, bool maximized) {
    return with_window<void>(lookup_, label, [&](GtkWindow* w) -> Result<void> {
        maximized ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
        return {};
    });
}

Result<void> GtkWindowFrames::set_fullscreen(const std::string& label, bool fullscreen) {
    return with_window<void>(lookup_, label, [&](GtkWindow* w) -> Result<void> {
        fullscreen ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
        return {};
    });
}

Result<void> GtkWindowFrames::center(const std::string& label) {
    return with_window<void>(lookup_, label, [](GtkWindow* w) -> Result<void> {
        // For a window that is not realised yet this hint is all that happens; one already on an
        // X11 display is also moved explicitly below.
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gdk || !can_place_windows(w)) return {};
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), gdk);
        if (!monitor) return {};
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        // Everything here is logical, so no scale is applied. A 1200x800 window in a work area of
        // 1920x1053 at (0, 27) goes to x = 720 / 2 = 360 and y = 27 + 253 / 2 = 153. A window
        // wider than the area starts left of it.
        gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

Result<shell::FrameState> GtkWindowFrames::frame_state(const std::string& label) {
    return with_window<shell::FrameState>(lookup_, label, [](GtkWindow* w) -> Result<shell::FrameState> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        NormalFrame now;
        gtk_window_get_position(w, &now.x, &now.y);
        gtk_window_get_size(w, &now.width, &now.height);
        shell::FrameState s{.maximized = gtk_window_is_maximized(w) != FALSE,
                            .visible = gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE,
                            .decorated = gtk_window_get_decorated(w) != FALSE,
                            .fullscreen = is_fullscreen(w)};
        auto* normal = static_cast<NormalFrame*>(g_object_get_data(G_OBJECT(w), kNormalFrameKey));
        // The remembered frame is used only for a maximised or fullscreen window with a recorded
        // width; otherwise the current one is reported. At scale 2, a maximised window remembered
        // as 800x600 at (100, 50) yields 1600x1200 at (200, 100), with maximized still true.
        const NormalFrame& f = (s.maximized || s.fullscreen) && normal && normal->width > 0 ? *normal : now;
        s.x = f.x * scale;
        s.y = f.y * scale;
        // Clamped before the conversion, because a negative int would turn into a huge unsigned
        // value.
        s.width = static_cast<unsigned>(std::max(0, f.width * scale));
        s.height = static_cast<unsigned>(std::max(0, f.height * scale));
        return s;
    });
}

Result<void> GtkWindowFrames::set_visible_and_decorated(const std::string& label, bool visible,
                                                        bool decorated) {
    return with_window<void>(lookup_, label, [&](GtkWindow* w) -> Result<void> {
        // Set before showing, so a hidden window does not appear briefly with the wrong
        // decoration.
        gtk_window_set_decorated(w, decorated);
        visible ? gtk_widget_show(GTK_WIDGET(w)) : gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
}

// The label serves only to find the display; its monitors are all listed, not just the one the
// window is on.
Result<std::vector<Monitor>> GtkWindowFrames::monitors(const std::string& label) {
    return with_window<std::vector<Monitor>>(
        lookup_, label, [](GtkWindow* w) -> Result<std::vector<Monitor>> {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            if (!display) return fail("keine Anzeige");
            std::vector<Monitor> out;
            int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                if (!m) continue;
                GdkRectangle geometry, work;
                gdk_monitor_get_geometry(m, &geometry);
                gdk_monitor_get_workarea(m, &work);
                // Each monitor is multiplied by its own factor: one at logical x = 1920 with scale
                // 2 gets x = 3840.
                int scale = gdk_monitor_get_scale_factor(m);
                // GDK reports application pixels; the saved frames are physical.
                out.push_back(Monitor{.x = geometry.x * scale,
                                      .y = geometry.y * scale,
                                      .width = geometry.width * scale,
                                      .height = geometry.height * scale,
                                      .work_x = work.x * scale,
                                      .work_y = work.y * scale,
                                      .work_width = work.width * scale,
                                      .work_height = work.height * scale,
                                      .scale = static_cast<double>(scale)});
            }
            return out;
        });
}

// Needs no label and therefore bypasses with_window. Without a default GTK application the answer
// is false.
bool GtkWindowFrames::any_visible() {
    return on_gtk_thread([] {
        GApplication* app = g_application_get_default();
        if (!app || !GTK_IS_APPLICATION(app)) return false;
        for (GList* l = gtk_application_get_windows(GTK_APPLICATION(app)); l; l = l->next)
            if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
        return false;
    });
}

// Success means only that the attempt was queued: an unknown label or a released button ends it
// silently in the idle callback. Lookup and label are copied into the job because it runs after
// this call has returned.
Result<void> GtkWindowFrames::begin_drag(const std::string& label) {
    struct Drag {
        WindowLookup lookup;
        std::string label;
    };
    // Runs after the command answered; the drag starts only while the primary button is still down.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* drag = static_cast<Drag*>(data);
            // Looked up when the callback runs rather than when it is queued, as the window may
            // have closed in the meantime.
            GtkWindow* window = drag->lookup(drag->label);
            GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
            if (!gdk) return G_SOURCE_REMOVE;
            GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return G_SOURCE_REMOVE;
            GdkModifierType mask{};
            gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
            if (!(mask & GDK_BUTTON1_MASK)) return G_SOURCE_REMOVE;
            int root_x = 0, root_y = 0;
            gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
            gtk_window_begin_move_drag(window, 1, root_x, root_y, gtk_get_current_event_time());
            return G_SOURCE_REMOVE;
        },
        new Drag{lookup_, label}, [](gpointer data) { delete static_cast<Drag*>(data); });
    return {};
}

// Compares the label stored on the window object; windows without one are skipped and null is
// returned if none matches. It walks GTK's own list, so call it on the GTK thread.
GtkWindow* find_labelled_window(GtkApplication* application, const std::string& label) {
    for (GList* l = gtk_application_get_windows(application); l; l = l->next) {
        const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "kestrova-label"));
        if (own && label == own) return GTK_WINDOW(l->data);
    }
    return nullptr;
}

// Keeps the addresses of services and app, so both must outlive the window.
void save_state_on_close(GtkWindow* main_window, const shell::WindowServices& services, const App& app) {
    struct Target {
        const shell::WindowServices* services;
        const App* app;
    };
    GtkWindowFrames::track(main_window);
    // The delete event arrives while the window still exists, so its frame can still be read. The
    // handler already runs on the GTK thread, where on_gtk_thread calls its function directly
    // instead of waiting.
    g_signal_connect_data(
        main_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            const auto* target = static_cast<const Target*>(data);
            auto saved =
                window_frame::save_window_state(*target->services, *target->app, window_frame::kAllFlags);
            if (!saved) spdlog::warn("Fensterzustand konnte nicht gespeichert werden: {}", saved.error());
            // FALSE lets the window close even when saving failed; the failure is only logged.
            return FALSE;
        }),
        new Target{&services, &app}, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
        GConnectFlags{});
}

} // namespace kestrova::gtk
