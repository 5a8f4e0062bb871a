// Needs a display: the given one, or an Xvfb of its own; skipped when neither is there.

#include "shell/gtk/menu.hpp"

#include "gtk_fixture.hpp"

namespace kestrova {
namespace {

using namespace gtk_test;

// Checks the shortcut at three points: the accelerator registered with the application, a
// synthetic key press that has to reach the desktop double, and the menu model with its labels and
// action name.
TEST_F(GtkLayers, CtrlNActivatesTheNewWindowItem) {
    gchar** actions = gtk_application_get_actions_for_accel(application, "<Control>n");
    ASSERT_NE(actions, nullptr);
    ASSERT_NE(actions[0], nullptr);
    EXPECT_STREQ(actions[0], "app.kestrova-new-window");
    g_strfreev(actions);

    // The event is built by hand, so each field GTK matches on must be filled in. The window gets
    // its own reference because gdk_event_free drops one.
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.keyval = GDK_KEY_n;
    event->key.state = GDK_CONTROL_MASK;
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    // GTK 3 translates accelerators from the hardware key code, so the code for n is looked up in
    // the current keymap. If the keymap has no entry, the code stays 0.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_n,
                                          &keys, &n_keys) &&
        n_keys > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump(50);
    EXPECT_EQ(desktop()->activated, std::vector<std::string>{std::string(app_menu::kNewWindowId)});

    GMenuModel* bar = gtk_application_get_menubar(application);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(g_menu_model_get_n_items(bar), 1);
    gchar* menu_label = nullptr;
    ASSERT_TRUE(g_menu_model_get_item_attribute(bar, 0, G_MENU_ATTRIBUTE_LABEL, "s", &menu_label));
    EXPECT_STREQ(menu_label, "Fenster");
    g_free(menu_label);
    // Unlike the menu bar above, which stays owned by the application, the linked submenu comes
    // with a reference that the test must give back.
    GMenuModel* window_menu = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
    ASSERT_NE(window_menu, nullptr);
    gchar* item_label = nullptr;
    gchar* item_action = nullptr;
    ASSERT_TRUE(g_menu_model_get_item_attribute(window_menu, 0, G_MENU_ATTRIBUTE_LABEL, "s", &item_label));
    ASSERT_TRUE(g_menu_model_get_item_attribute(window_menu, 0, G_MENU_ATTRIBUTE_ACTION, "s", &item_action));
    EXPECT_STREQ(item_label, "Neues Fenster öffnen");
    EXPECT_STREQ(item_action, "app.kestrova-new-window");
    g_free(item_label);
    g_free(item_action);
    g_object_unref(window_menu);
}

} // namespace
} // namespace kestrova
