/*
 * Publishes two application actions, opening a window and closing the active one, and a menu bar
 * whose items name them. Installation adds the actions first, fills the menu with the current
 * texts and then registers a sink for later text changes. The sink copies the texts and queues a
 * refill on the GTK thread without waiting for it. The two menu models sit in function-local
 * statics that are touched from that thread alone.
 */
#include "shell/gtk/menu.hpp"

#include "shell/app_menu.hpp"

#include <string>

namespace kestrova::gtk {
namespace {

// Takes over data when destroy is given: the signal closure calls it once the handler is gone. The
// id is copied into a std::string because a string_view need not end in a null byte, which GLib
// expects.
void add_action(GtkApplication* application, std::string_view id, std::string_view accelerator,
                GCallback activate, gpointer data, GClosureNotify destroy) {
    const std::string name(id);
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect_data(action, "activate", activate, data, destroy, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    // The action map holds its own reference, so the one from g_simple_action_new is dropped here.
    g_object_unref(action);
    const std::string detailed = "app." + name;
    const std::string accel(accelerator);
    const gchar* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(application, detailed.c_str(), accels);
}

// The menu models live as long as the application; a language change refills them in place, which the
// windows' menu bars follow (they watch the models' item changes).
void set_menubar(GtkApplication* application, const app_menu::MenuTexts& texts) {
    static GMenu* bar = nullptr;
    static GMenu* window_menu = nullptr;
    const bool first = bar == nullptr;
    if (first) {
        bar = g_menu_new();
        window_menu = g_menu_new();
    }
    const std::string new_window = "app." + std::string(app_menu::kNewWindowId);
    const std::string close_window = "app." + std::string(app_menu::kCloseWindowId);
    // Emptied before the items are appended, otherwise a language change would add a second pair
    // below the first.
    g_menu_remove_all(window_menu);
    g_menu_append(window_menu, texts.new_window.c_str(), new_window.c_str());
    g_menu_append(window_menu, texts.close_window.c_str(), close_window.c_str());
    g_menu_remove_all(bar);
    g_menu_append_submenu(bar, texts.window.c_str(), G_MENU_MODEL(window_menu));
    if (first) gtk_application_set_menubar(application, G_MENU_MODEL(bar));
}

} // namespace

void install_application_menu(GtkApplication* application, MenuHandler handler) {
    add_action(application, app_menu::kNewWindowId, app_menu::kNewWindowAccelerator,
               G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                   (*static_cast<MenuHandler*>(data))(g_action_get_name(G_ACTION(a)));
               }),
               new MenuHandler(std::move(handler)),
               [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); });
    add_action(application, app_menu::kCloseWindowId, app_menu::kCloseWindowAccelerator,
               G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                   // The same path as the window's close button: the delete event runs first.
                   if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app)))
                       gtk_window_close(window);
               }),
               application, nullptr);
    set_menubar(application, app_menu::current_menu_texts());

    // Texts arrive from the command thread; the menu bar is rebuilt on the GTK thread.
    g_object_ref(application);
    // The sink keeps a bare application pointer, which the reference taken above keeps valid. The
    // texts are copied into the job because it may run after this call has returned.
    app_menu::set_menu_text_sink([application](const app_menu::MenuTexts& texts) {
        auto* job = new std::pair<GtkApplication*, app_menu::MenuTexts>(application, texts);
        g_main_context_invoke_full(
            g_main_context_default(), G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<std::pair<GtkApplication*, app_menu::MenuTexts>*>(data);
                set_menubar(j->first, j->second);
                return G_SOURCE_REMOVE;
            },
            job,
            [](gpointer data) {
                delete static_cast<std::pair<GtkApplication*, app_menu::MenuTexts>*>(data);
            });
    });
}

} // namespace kestrova::gtk
