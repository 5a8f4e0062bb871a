#pragma once

// The application menu's one item of our own and what it does; the GTK menu bar is built from these values.

#include "core/host.hpp"

#include <string_view>

namespace kestrova::app_menu {

inline constexpr std::string_view kNewWindowId = "kestrova-new-window";
inline constexpr std::string_view kNewWindowText = "Neues Fenster öffnen";
inline constexpr std::string_view kNewWindowAccelerator = "<Primary>n"; // Ctrl+N
// The item goes into the first top-level submenu with exactly this text.
inline constexpr std::string_view kWindowMenuText = "Window";

// A new window beside the focused one (with its folder), or a bare one without a focused window.
void menu_event(const App& app, std::string_view id);

} // namespace kestrova::app_menu
