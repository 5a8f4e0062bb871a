#pragma once

// Profiles: separate local workspaces, listed in "profiles.json" in the app config folder, each with its own
// configuration folder (its "library.json", map settings) and cache folder (thumbnails, fingerprints).

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova::profiles {

inline constexpr const char* kDefaultProfileId = "default";
inline constexpr const char* kDefaultProfileName = "Standardprofil";

struct ProfileSummary {
    std::string id;
    std::string name;
    std::uint64_t createdAt = 0;
    std::uint64_t updatedAt = 0;
};

struct ProfileIndex {
    std::uint32_t version = 1;
    std::string activeProfileId;
    std::vector<ProfileSummary> profiles;
};

struct ProfileState {
    std::string activeProfileId;
    std::vector<ProfileSummary> profiles;
};

struct StoredLibraryConfig {
    std::vector<std::string> folders;
};

struct LibraryPathConflict {
    std::string ownerProfileId;
    std::string ownerProfileName;
    std::string configuredPath;
    std::string relation; // "exact", "insideExisting", "containsExisting"
};

KESTROVA_JSON_RECORD(ProfileSummary, id, name, createdAt, updatedAt)
KESTROVA_JSON_RECORD(ProfileState, activeProfileId, profiles)
KESTROVA_JSON_RECORD(LibraryPathConflict, ownerProfileId, ownerProfileName, configuredPath, relation)
std::string serialize_index(const ProfileIndex& index);
Result<ProfileIndex> parse_index(std::string_view text);

// Folders and files.
Result<std::filesystem::path> app_config_dir(const App& app);
Result<std::filesystem::path> profile_index_path(const App& app);
Result<std::filesystem::path> profiles_dir(const App& app);
Result<std::string> profile_path_component(std::string_view id);
Result<std::filesystem::path> profile_config_dir(const App& app, std::string_view id);
Result<std::filesystem::path> profile_cache_dir(const App& app, std::string_view id);
Result<std::filesystem::path> library_file_path_for(const App& app, std::string_view id);

// The index. Read-change-write cycles of "profiles.json" run under one process-wide lock.
Result<ProfileIndex> read_index(const App& app);
Result<void> write_index(const App& app, const ProfileIndex& index);
Result<ProfileState> initialize(const App& app);
ProfileState state_from_index(const ProfileIndex& index);
Result<std::string> default_profile_id(const App& app);
// The window's recorded profile, else the default one (then recorded for the window).
Result<std::string> window_profile_id(const App& app, const std::string& window);
void remember_last_selected_profile(const std::string& id);
void forget_last_selected_profile_for_test();

// Names.
Result<std::string> validate_profile_name(std::string_view name);
Result<void> ensure_unique_name(const std::vector<ProfileSummary>& profiles, std::string_view name,
                                const std::optional<std::string>& except_id);

// Changes of the index.
Result<ProfileState> create(const App& app, std::string_view name);
Result<ProfileState> rename(const App& app, const std::string& id, std::string_view name);
Result<ProfileState> switch_to(const App& app, const std::string& id);
Result<ProfileState> remove(const App& app, const std::string& id);

// Library folders across profiles.
Result<StoredLibraryConfig> load_stored_library(const std::filesystem::path& path);
Result<std::optional<LibraryPathConflict>>
find_library_path_conflict(const App& app, const std::filesystem::path& path,
                           const std::optional<std::string>& except_id);
Result<void> ensure_library_path_available(const App& app, const std::filesystem::path& path,
                                           const std::optional<std::string>& except_id);

// Whether an image analysis runs (the analysis subsystem's probe; none: no analysis runs). The error is its
// damaged-lock text.
using AnalysisRunningProbe = Result<bool> (*)();

// Commands.
Result<ProfileState> get_profiles(const App& app, const std::string& window);
Result<ProfileState> create_profile(const App& app, const std::string& window, std::string_view name);
Result<ProfileState> rename_profile(const App& app, const std::string& window, const std::string& id,
                                    std::string_view name);
Result<ProfileState> delete_profile(const App& app, const std::string& window, const std::string& id);
Result<ProfileState> switch_profile(const App& app, const std::string& window,
                                    AnalysisRunningProbe analysis_running,
                                    access::SecurityScopedAccessManager& manager, const std::string& id);

} // namespace kestrova::profiles
