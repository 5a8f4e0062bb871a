#pragma once

// Feeds the GApplication and GTK window signals into the run-event handler: "open" (documents opened),
// "activate" (a second launch: reopen), window focus changes and windows removed. The application is held,
// so it stays alive windowless after its last window closed until it is quit explicitly.

#include "core/host.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace kestrova::gtk {

// The label the shell gave a window (none for windows that are not web-view windows).
using LabelOf = std::function<std::optional<std::string>(GtkWindow*)>;

// Call once from "startup". The application must be created with G_APPLICATION_HANDLES_OPEN; app must live
// as long as the application. The shell's WindowHost must have dropped a window from labels() before GTK
// reports it removed.
void connect_run_events(GtkApplication* application, const App& app, LabelOf label_of);

} // namespace kestrova::gtk
