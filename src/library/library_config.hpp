/*
 * Separates what is stored from what is reported. `LibraryConfig` is loaded, edited by the caller
 * and saved as a whole, while `LibraryState` is computed from it on demand and not read back. The
 * functions that take a window resolve its profile first; the `_path` variants let a caller work
 * on another profile's file.
 */
#pragma once

// One profile's library: "library.json" (folders, their bookmarks, grants of common parents, the folder the
// page opened last) and the picture of it the page receives, `LibraryState`.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::access {
// A declaration is enough, since the manager is only passed by reference here.
class SecurityScopedAccessManager;
}

namespace kestrova::library_config {

struct LibraryConfig {
    // The exact text of an entry is its identity and its key in `securityScopedBookmarks`, so
    // renaming one means moving its bookmark as well.
    std::vector<std::string> folders;
    std::unordered_map<std::string, std::string> securityScopedBookmarks;
    std::unordered_map<std::string, std::string> securityScopedAccessGrants;
    // Should name an entry of `folders`; whoever removes that entry has to reset this too.
    std::optional<std::string> lastActive;
    bool operator==(const LibraryConfig&) const = default;
};

struct LibraryFolderInfo {
    std::string path;
    std::string name;
    // Independent of `authorized`: a folder can be present on disk without access having been
    // granted.
    bool exists = false;
    bool authorized = false;
    std::string authorizationStatus; // "active", "unavailable", "needsSelection"
};

// One parent whose selection would cover several folders without access; `folders` holds at least
// two of them.
struct LibraryAccessSuggestion {
    std::string path;
    std::vector<std::string> folders;
};

struct LibraryState {
    std::vector<LibraryFolderInfo> folders;
    std::vector<LibraryAccessSuggestion> accessSuggestions;
    // Empty also when the config names a folder that cannot be opened at the moment.
    std::optional<std::string> lastActive;
};

KESTROVA_JSON_RECORD(LibraryFolderInfo, path, name, exists, authorized, authorizationStatus)
KESTROVA_JSON_RECORD(LibraryAccessSuggestion, path, folders)
KESTROVA_JSON_RECORD(LibraryState, folders, accessSuggestions, lastActive)

std::string serialize(const LibraryConfig& config);
Result<LibraryConfig> parse(std::string_view text); // message without the "Failed to parse" prefix

// Looks up the window's profile on each call, so the answer follows the profile the window has at
// that time.
Result<std::filesystem::path> library_file_path(const App& app, const std::string& window);
Result<LibraryConfig> load_library_config(const App& app, const std::string& window);
Result<LibraryConfig> load_library_config_from_path(const std::filesystem::path& path);
Result<void> save_library_config(const App& app, const std::string& window, const LibraryConfig& config);
Result<void> save_library_config_to_path(const std::filesystem::path& path, const LibraryConfig& config);

LibraryState library_state_from_config(const LibraryConfig& config,
                                       const access::SecurityScopedAccessManager& manager);

std::vector<std::string> configured_folders_under(const std::vector<std::string>& folders,
                                                  const std::filesystem::path& root);
std::optional<std::string> matching_configured_path(const std::vector<std::string>& folders,
                                                    const std::filesystem::path& path);
std::optional<std::filesystem::path> suggested_collective_parent(const std::vector<std::string>& folders);

void sort_folders(std::vector<std::string>& folders); // byte order, adjacent duplicates kept

} // namespace kestrova::library_config
