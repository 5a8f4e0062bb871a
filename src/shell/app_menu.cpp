#include "shell/app_menu.hpp"

#include "core/window_registry.hpp"
#include "shell/gallery_windows.hpp"

#include <spdlog/spdlog.h>

namespace kestrova::app_menu {

void menu_event(const App& app, std::string_view id) {
    if (id != kNewWindowId || !app.windows) return;
    auto focused = app.windows->focused_label();
    std::optional<std::string> folder = focused ? window_folder(*focused) : std::nullopt;
    auto created = gallery_windows::create_gallery_window_internal(app, folder, false, focused, std::nullopt);
    if (!created) spdlog::error("Neues Fenster konnte nicht geöffnet werden: {}", created.error());
}

} // namespace kestrova::app_menu
