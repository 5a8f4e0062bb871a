#pragma once

// Hidden and private folders: one process-wide policy, its rules file "folder-visibility.json", the test
// every file-touching command runs, the revision long jobs compare, owner authentication and the refresh of
// all windows after a change.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova::folder_visibility {

enum class Mode : std::uint8_t { Session = 0, Hidden = 1, Private = 2 };

struct Rule {
    std::filesystem::path path;
    Mode mode = Mode::Hidden;
    bool operator==(const Rule&) const = default;
};

struct State {
    std::vector<Rule> rules;
    bool privateView = false;
    bool authenticationAvailable = true;
};

Json to_json(const Rule& rule);
Json to_json(const State& state);
const char* mode_name(Mode mode);
std::optional<Mode> parse_mode(std::string_view text);

inline constexpr const char* kNotVisible = "This folder is hidden or the private area is locked.";
inline constexpr const char* kUnavailable = "Folder protection unavailable";
inline constexpr const char* kVisibilityChanged = "Folder visibility changed. Please try again.";
inline constexpr const char* kAuthCancelled = "Authentication cancelled or unavailable.";
inline constexpr const char* kAuthRunning = "Authentication is already running.";
inline constexpr const char* kAuthExpired = "Authentication expired. Please try again.";

bool visible(const std::filesystem::path& path, bool allow_ancestors);
Result<void> require_visible(const std::filesystem::path& path, bool allow_ancestors);
std::uint64_t revision();
Result<void> require_revision(std::uint64_t expected);
bool lock();

Result<void> initialize(const App& app);
// Called when a window lost the focus; locks the private area 800 ms later unless one of our windows has
// the focus then.
void schedule_focus_lock(const App& app);
void refresh_windows(const App& app);
void set_focus_lock_delay_for_test(std::chrono::milliseconds delay);

// The owner authentication; answers the revision at which the owner was confirmed.
Result<std::uint64_t> authenticate(const App& app, const std::string& language);

// Commands.
Result<State> get_folder_visibility();
Result<void> set_folder_visibility(const App& app, const access::SecurityScopedAccessManager& manager,
                                   const std::filesystem::path& path, std::optional<Mode> mode,
                                   const std::string& language);
Result<void> unlock_private_area(const App& app, const std::string& language);
void lock_private_area(const App& app);

// Tests: back to the state at process start (no rules, no file, revision 0, locked, usable).
void reset_for_test();
void poison_for_test();

} // namespace kestrova::folder_visibility
