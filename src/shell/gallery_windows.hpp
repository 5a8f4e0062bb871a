#pragma once

// Every new window goes through create_gallery_window_internal: the menu item, the page's command and the
// run events that bring "main" back. The registry is filled before the window exists, so a page that asks
// for its bootstrap at once finds it.

#include "core/host.hpp"
#include "core/result.hpp"
#include "shell/window_services.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrova::gallery_windows {

inline constexpr const char* kMainConfigMissing = "Die Hauptfenster-Konfiguration fehlt";
inline constexpr const char* kFolderNotInLibrary = "Der Ordner gehört nicht zur aktiven Bibliothek";
inline constexpr int kPositionOffset = 28;

// Source of the numbers in "gallery-<n>"; every candidate uses one up, also one that turns out to be taken.
std::atomic<std::uint64_t>& window_sequence();

// Product name, " — " and the folder's display name; the product name alone without one.
std::string gallery_window_title(const shell::WindowServices& services,
                                 const std::optional<std::string>& folder);
// 28 physical pixels right and down, saturating at the largest signed 32-bit value.
std::pair<int, int> offset_position(std::pair<int, int> source);

Result<std::string> create_gallery_window_internal(const shell::WindowServices& services, const App& app,
                                                   const std::optional<std::string>& folder,
                                                   bool auto_open_last_active,
                                                   const std::optional<std::string>& source_window,
                                                   const std::optional<std::string>& requested_label);

// Command bodies.
Result<std::string> create_gallery_window(const shell::WindowServices& services, const App& app,
                                          const std::string& window,
                                          const std::optional<std::string>& initial_folder);
Result<void> set_gallery_window_title(const shell::WindowServices& services, const App& app,
                                      const std::string& window, const std::optional<std::string>& folder);

} // namespace kestrova::gallery_windows
