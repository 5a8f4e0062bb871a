#include "shell/gtk/menu.hpp"

#include "shell/app_menu.hpp"

#include <string>

namespace kestrova::gtk {

void install_application_menu(GtkApplication* application, MenuHandler handler) {
    const std::string id(app_menu::kNewWindowId);
    GSimpleAction* action = g_simple_action_new(id.c_str(), nullptr);
    auto* stored = new MenuHandler(std::move(handler));
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
            (*static_cast<MenuHandler*>(data))(g_action_get_name(G_ACTION(a)));
        }),
        stored, [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); }, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);

    const std::string detailed = "app." + id;
    const std::string accel(app_menu::kNewWindowAccelerator);
    const gchar* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(application, detailed.c_str(), accels);

    GMenu* window_menu = g_menu_new();
    g_menu_append(window_menu, std::string(app_menu::kNewWindowText).c_str(), detailed.c_str());
    GMenu* bar = g_menu_new();
    g_menu_append_submenu(bar, std::string(app_menu::kWindowMenuText).c_str(), G_MENU_MODEL(window_menu));
    gtk_application_set_menubar(application, G_MENU_MODEL(bar));
    g_object_unref(window_menu);
    g_object_unref(bar);
}

} // namespace kestrova::gtk
