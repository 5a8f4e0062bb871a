#pragma once

// Feeds GApplication and GTK signals into the run-event handler: "open" (documents opened), focus changes of
// the application's windows, and the reopen of a second launch. The application is held, so it stays alive
// windowless after its last window closed until it is quit explicitly. Windows destroyed reach the handler
// through the shell's own window bookkeeping.

#include "core/host.hpp"
#include "shell/window_services.hpp"

#include <gtk/gtk.h>

namespace kestrova::gtk {

// Call once before the application runs. The application must be created with G_APPLICATION_HANDLES_OPEN for
// "open" to arrive; services and app must live as long as the application.
void connect_run_events(GtkApplication* application, const shell::WindowServices& services, const App& app);

// For the shell's "activate" handler once start-up is done (a second launch): shows the first window when
// none is visible, or creates "main" when none exists.
void reopen(GtkApplication* application, const shell::WindowServices& services, const App& app);

} // namespace kestrova::gtk
