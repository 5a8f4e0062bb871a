/*
 * Passes the page's drag request to the window frames and puts the same German prefix before both
 * failures, missing frames and a refused begin_drag.
 */
#include "shell/native_bridge.hpp"

#include <fmt/format.h>

namespace kestrova::native_bridge {

Result<void> begin_window_drag(const shell::WindowServices& services, const std::string& window) {
    auto* frames = services.frames;
    if (!frames) return fail("Fenster konnte nicht gezogen werden: kein Fensterzugriff");
    if (auto queued = frames->begin_drag(window); !queued)
        return fail(fmt::format("Fenster konnte nicht gezogen werden: {}", queued.error()));
    return {};
}

} // namespace kestrova::native_bridge
