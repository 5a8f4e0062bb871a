#pragma once

// The main window's saved frame (".window-state.json", entry "main" only): checked against the monitors that
// exist now and restored, or repaired to the configured start size when it would land off-screen, too small
// or far too large. Gallery windows are never saved or restored.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/window_services.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::window_frame {

inline constexpr std::string_view kStateFileName = ".window-state.json";
inline constexpr std::string_view kMainLabel = "main";

// Physical pixels.
struct PersistedWindowState {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t prev_x = 0;
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool fullscreen = false;
};

struct MonitorBounds {
    double scale = 1.0;
    std::int32_t x = 0, y = 0; // work area, physical pixels
    std::uint32_t width = 0, height = 0;
};
MonitorBounds monitor_bounds(const Monitor& monitor);

// Logical units, from the main window's configuration record.
struct ConfiguredSizes {
    double width = 0, height = 0, min_width = 0, min_height = 0;
};

struct LogicalFrame {
    double x = 0, y = 0, width = 0, height = 0;
};

// The saved states by label; every entry is read strictly (missing required keys, wrong types, duplicates).
Result<std::vector<std::pair<std::string, PersistedWindowState>>> parse_state_file(std::string_view text);

bool persisted_window_state_fits_monitors(const PersistedWindowState& state,
                                          const std::vector<MonitorBounds>& monitors,
                                          const ConfiguredSizes& sizes);
std::optional<LogicalFrame> persisted_window_logical_frame(const PersistedWindowState& state,
                                                           const std::vector<MonitorBounds>& monitors);

// The state facility: which parts of the frame a save or restore touches.
enum StateFlag : unsigned {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
    kAllFlags = 63,
};
Result<void> save_window_state(const shell::WindowServices& services, const App& app, unsigned flags);
Result<void> restore_window_state(const shell::WindowServices& services, const App& app, unsigned flags);

// true: the saved frame was repaired.
Result<bool> restore_or_repair_main_window_state(const shell::WindowServices& services, const App& app);

} // namespace kestrova::window_frame
