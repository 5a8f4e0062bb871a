#pragma once

// The application menu's items of our own and what they do; the GTK menu bar is built from these values.
// The desktop translates no menu of ours, so the texts follow the page's language.

#include "core/host.hpp"
#include "shell/window_services.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace kestrova::app_menu {

inline constexpr std::string_view kNewWindowId = "kestrova-new-window";
inline constexpr std::string_view kNewWindowAccelerator = "<Primary>n"; // Ctrl+N
inline constexpr std::string_view kCloseWindowId = "kestrova-close-window";
inline constexpr std::string_view kCloseWindowAccelerator = "<Primary>w"; // Ctrl+W

// The desktop has no default application menu to extend: the items sit in a window menu of our own.
struct MenuTexts {
    std::string window;       // the menu's title
    std::string new_window;   // "Neues Fenster öffnen"
    std::string close_window; // "Fenster schließen"
};

// German for "de" and anything unknown (the page's default), English for "en", Japanese for "ja".
MenuTexts menu_texts(std::string_view language);

// The GTK layer installs where new texts go; without it a language change only remembers the texts.
void set_menu_text_sink(std::function<void(const MenuTexts&)> sink);
void set_menu_language(std::string_view language);
MenuTexts current_menu_texts();

// A new window beside the focused one (with its folder), or a bare one without a focused window.
void menu_event(const shell::WindowServices& services, const App& app, std::string_view id);

} // namespace kestrova::app_menu
