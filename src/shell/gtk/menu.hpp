#pragma once

// The application menu: a window menu with "Neues Fenster öffnen" (Ctrl+N) and "Fenster schließen"
// (Ctrl+W), in the page's language. The accelerators are application accelerators, so they work in every
// window before the web view sees the key.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace kestrova::gtk {

using MenuHandler = std::function<void(std::string_view item_id)>;

// Call once from the application's "startup" handler. The handler receives the new-window item; closing
// the window is the GTK layer's own (it closes the active window as its close button would).
void install_application_menu(GtkApplication* application, MenuHandler handler);

} // namespace kestrova::gtk
