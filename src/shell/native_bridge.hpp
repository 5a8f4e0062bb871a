#pragma once

// The page's window drag: the page cannot move its own window, so it asks the native side while the
// primary button is still down. The imaging frame itself lives in platform/native_lock.hpp.

#include "core/result.hpp"
#include "shell/window_services.hpp"

#include <string>

namespace kestrova::native_bridge {

// Queues a move drag for the window on the GTK thread; the drag starts only if the button is still held then.
Result<void> begin_window_drag(const shell::WindowServices& services, const std::string& window);

} // namespace kestrova::native_bridge
