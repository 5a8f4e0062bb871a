#include "shell/gtk/run_events.hpp"

#include "shell/run_event_handler.hpp"

#include <string>
#include <vector>

namespace kestrova::gtk {
namespace {

struct Context {
    const App* app;
    LabelOf label_of;
};

bool any_window_visible(GtkApplication* application) {
    for (GList* l = gtk_application_get_windows(application); l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
    return false;
}

void on_open(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* ctx = static_cast<Context*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri) uris.emplace_back(uri);
        g_free(uri);
    }
    run_events::documents_opened(*ctx->app, uris);
}

void on_activate(GApplication* application, gpointer data) {
    auto* ctx = static_cast<Context*>(data);
    run_events::reopen(*ctx->app, any_window_visible(GTK_APPLICATION(application)));
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer data) {
    auto* ctx = static_cast<Context*>(data);
    run_events::focus_changed(*ctx->app, gtk_window_is_active(window) != FALSE);
}

void on_window_added(GtkApplication*, GtkWindow* window, gpointer data) {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), data);
}

void on_window_removed(GtkApplication*, GtkWindow* window, gpointer data) {
    auto* ctx = static_cast<Context*>(data);
    auto label = ctx->label_of(window);
    if (label) run_events::window_destroyed(*ctx->app, *label);
}

} // namespace

void connect_run_events(GtkApplication* application, const App& app, LabelOf label_of) {
    // Lives as long as the process: the signals may fire until the very end.
    auto* ctx = new Context{&app, std::move(label_of)};
    g_signal_connect(application, "open", G_CALLBACK(on_open), ctx);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), ctx);
    g_signal_connect(application, "window-added", G_CALLBACK(on_window_added), ctx);
    g_signal_connect(application, "window-removed", G_CALLBACK(on_window_removed), ctx);
    g_application_hold(G_APPLICATION(application));
}

} // namespace kestrova::gtk
