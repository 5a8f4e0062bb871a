#pragma once

// The application menu's one item of our own and what it does; the GTK menu bar is built from these values.

#include "core/host.hpp"

#include <string_view>

namespace kestrova::app_menu {

inline constexpr std::string_view kNewWindowId = "kestrova-new-window";
inline constexpr std::string_view kNewWindowText = "Neues Fenster öffnen";
inline constexpr std::string_view kNewWindowAccelerator = "<Primary>n"; // Ctrl+N
// The desktop has no default application menu to extend: the item sits in a "Fenster" menu of our own.
inline constexpr std::string_view kWindowMenuText = "Fenster";

// A new window beside the focused one (with its folder), or a bare one without a focused window.
void menu_event(const App& app, std::string_view id);

} // namespace kestrova::app_menu
