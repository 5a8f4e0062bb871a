#include "shell/native_bridge.hpp"

#include "shell/window_services.hpp"

#include <fmt/format.h>

namespace kestrova::native_bridge {

Result<void> begin_window_drag(const std::string& window) {
    auto frames = shell::window_services().frames;
    if (!frames) return fail("Fenster konnte nicht gezogen werden: kein Fensterzugriff");
    if (auto queued = frames->begin_drag(window); !queued)
        return fail(fmt::format("Fenster konnte nicht gezogen werden: {}", queued.error()));
    return {};
}

} // namespace kestrova::native_bridge
