/*
 * Translates application and window signals into run events. Opened documents and reopen requests
 * are gathered on the GTK thread and posted to the command thread, while focus changes are
 * reported directly from the signal. The signal handlers share one static Target that points at
 * the caller's services and app.
 */
#include "shell/gtk/run_events.hpp"

#include "core/thread_pool.hpp"
#include "shell/run_event_handler.hpp"

#include <string>
#include <vector>

namespace kestrova::gtk {
namespace {

struct Target {
    const shell::WindowServices* services = nullptr;
    const App* app = nullptr;
};

// Checks the show/hide flag, so a minimised window still counts as visible. The list belongs to
// GTK and must not be freed.
bool any_window_visible(GtkApplication* application) {
    for (GList* l = gtk_application_get_windows(application); l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
    return false;
}

// The files belong to the signal's emitter, so their URIs are copied into strings before the task
// is posted.
void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    const auto* target = static_cast<const Target*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
    }
    // Between the synchronous commands, like every other change of the windows' registry entries.
    command_thread().post([target, uris = std::move(uris)] {
        run_events::documents_opened(*target->services, *target->app, uris);
    });
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer data) {
    const auto* target = static_cast<const Target*>(data);
    run_events::focus_changed(*target->services, *target->app, gtk_window_is_active(window) != FALSE);
}

// Windows are connected as they join the application, so connect_run_events has to run before the
// first one is created.
void on_window_added(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), data);
}

} // namespace

void connect_run_events(GtkApplication* application, const shell::WindowServices& services, const App& app) {
    static Target target; // called once; the signals keep pointing at it for the application's life
    target = Target{.services = &services, .app = &app};
    gpointer data = &target;
    g_signal_connect(application, "open", G_CALLBACK(on_open), data);
    g_signal_connect(application, "window-added", G_CALLBACK(on_window_added), data);
    g_application_hold(G_APPLICATION(application));
}

void reopen(GtkApplication* application, const shell::WindowServices& services, const App& app) {
    // Read here because the posted task runs off the GTK thread, where widgets must not be
    // queried.
    bool visible = any_window_visible(application);
    command_thread().post([&services, &app, visible] { run_events::reopen(services, app, visible); });
}

} // namespace kestrova::gtk
