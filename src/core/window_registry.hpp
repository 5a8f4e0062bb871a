#pragma once

// Per-window context keyed by label: the pending bootstrap, the open folder and the profile id.
// Lives in core, below the library, because the library's own commands (profile switch, folder opening,
// visibility refresh) and the jobs of every subsystem read and change it; in the shell they could reach it
// only through a hook, which is what this layout avoids. It names no subsystem: a folder change fires
// window_jobs' FolderLeft occasion, and the default profile comes from the provider the library registers.

#include "core/guarded.hpp"
#include "core/host.hpp"
#include "core/json.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kestrova {

struct WindowBootstrap {
    std::string label;
    std::optional<std::string> initialFolder;
    bool autoOpenLastActive = true;
};
KESTROVA_JSON_RECORD(WindowBootstrap, label, initialFolder, autoOpenLastActive)

struct WindowRegistry {
    std::map<std::string, WindowBootstrap> bootstraps;
    std::map<std::string, std::optional<std::string>> window_folders;
    std::map<std::string, std::string> window_profiles;
};

inline constexpr const char* kWindowStateDamaged = "Fensterzustand ist beschädigt";

Guarded<WindowRegistry>& window_registry();

std::optional<std::string> window_folder(const std::string& label);
std::optional<std::string> window_profile(const std::string& label);
void remember_window_profile(const std::string& label, const std::string& profile_id);
void set_profile_in_map(std::map<std::string, std::string>& profiles, const std::string& label,
                        const std::string& profile_id);
void remember_window_folder(const std::string& label, const std::optional<std::string>& folder);
void forget_window_context(const std::string& label);

// The profile the window works in, never absent: the recorded one, else the default profile id (recorded for
// the window). The default comes from the caller (the profiles pass their own); its error is answered
// unchanged.
using DefaultProfileProvider = std::function<Result<std::string>(const App& app)>;
Result<std::string> window_profile_id(const App& app, const std::string& label,
                                      const DefaultProfileProvider& default_profile);
Result<WindowBootstrap> get_window_bootstrap(const std::string& label);

} // namespace kestrova
