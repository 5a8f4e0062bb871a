#pragma once

// Each profile's map settings ("map-settings-v1.json" in its config folder) in one process-wide table, and
// the online gate: online map work runs only when the profile allows it, for its own provider, and the caller
// presents the profile's current token. Tokens are made when the settings enter the table and at every save;
// the token written to the file is never read back, so every start of the process issues new ones.

#include "core/guarded.hpp"
#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::map_settings {

inline constexpr const char* kSettingsUnavailable = "map_settings_unavailable";
inline constexpr const char* kOnlineDisabled = "map_online_disabled";
inline constexpr const char* kSettingsFile = "map-settings-v1.json";
// A settings document is a few dozen bytes; anything larger is not ours.
inline constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

struct Settings {
    bool onlineAllowed = false;
    std::string provider = "osm-standard";
    bool autoLibrary = false;
    bool autoPhoto = false;
    std::string token;

    static Settings make_default(); // defaults with a fresh token
};
KESTROVA_JSON_RECORD(Settings, onlineAllowed, provider, autoLibrary, autoPhoto, token)

// Reads `onlineAllowed`, `provider`, `autoLibrary`, `autoPhoto` (missing ones default); skips every other
// key, `token` included: the result carries a fresh token.
Result<Settings> from_json(const Json& value);

// "osm-standard" is the only provider this platform can show: any other text (the native "apple" included)
// falls back to it and withdraws the consent; without consent both auto flags are off.
void normalize(Settings& settings);

using Table = std::map<std::string, Settings, std::less<>>;
Guarded<Table>& values();

// Makes sure the table holds the profile's settings (missing file: defaults; a file that cannot be read or
// parsed: "map_settings_unavailable", left as it is). Called with the table lock held.
Result<void> load(const App& app, const std::string& profile_id, Table& table);

Result<Settings> get_map_settings(const App& app, const std::string& window, const std::string& profile_id);

// Writes the normalized settings with a new token, then ends the map work of every window of the profile and
// asks the other windows to reload their settings. `teardown` runs per window of the profile, under the lock.
Result<Settings> set_map_settings(const App& app, const std::string& window, const std::string& profile_id,
                                  const std::string& expected_token, const Json& settings,
                                  const std::function<void(const std::string& label)>& teardown);

// The gate with its lock held: `step` runs under the settings lock only when the window's profile allows
// online maps for `provider` and `access_token` is its current token; otherwise "map_online_disabled" (or the
// profile look-up's error). A profile whose settings were not read in this process is offline.
Result<std::string> with_access(const App& app, const std::string& window,
                                const std::optional<std::string>& access_token, std::string_view provider,
                                const std::function<Result<std::string>()>& step);

} // namespace kestrova::map_settings
