#pragma once

// The application menu: a "Fenster" menu with "Neues Fenster öffnen" (Ctrl+N). The accelerator is an
// application accelerator, so it works in every window before the web view sees the key.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace kestrova::gtk {

using MenuHandler = std::function<void(std::string_view item_id)>;

// Call once from the application's "startup" handler.
void install_application_menu(GtkApplication* application, MenuHandler handler);

} // namespace kestrova::gtk
