#include "shell/gtk/run_events.hpp"

#include "core/thread_pool.hpp"
#include "shell/run_event_handler.hpp"

#include <string>
#include <vector>

namespace kestrova::gtk {
namespace {

bool any_window_visible(GtkApplication* application) {
    for (GList* l = gtk_application_get_windows(application); l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
    return false;
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    const App* app = static_cast<const App*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
    }
    // Between the synchronous commands, like every other change of the windows' registry entries.
    command_thread().post([app, uris = std::move(uris)] { run_events::documents_opened(*app, uris); });
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer data) {
    run_events::focus_changed(*static_cast<const App*>(data), gtk_window_is_active(window) != FALSE);
}

void on_window_added(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), data);
}

} // namespace

void connect_run_events(GtkApplication* application, const App& app) {
    gpointer data = const_cast<App*>(&app);
    g_signal_connect(application, "open", G_CALLBACK(on_open), data);
    g_signal_connect(application, "window-added", G_CALLBACK(on_window_added), data);
    g_application_hold(G_APPLICATION(application));
}

void reopen(GtkApplication* application, const App& app) {
    bool visible = any_window_visible(application);
    command_thread().post([&app, visible] { run_events::reopen(app, visible); });
}

} // namespace kestrova::gtk
