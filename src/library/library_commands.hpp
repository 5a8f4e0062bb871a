#pragma once

// The commands with which the page reads and changes the library of the calling window's profile.

#include "core/host.hpp"
#include "core/result.hpp"
#include "library/library_config.hpp"
#include "library/profiles.hpp"

#include <optional>
#include <string>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova::library_commands {

using library_config::LibraryConfig;
using library_config::LibraryState;

Result<LibraryState> get_library(const App& app, const std::string& window,
                                 access::SecurityScopedAccessManager& manager);
Result<std::optional<profiles::LibraryPathConflict>>
get_library_folder_conflict(const App& app, const std::string& window, const std::string& path);
Result<LibraryState> add_library_folder(const App& app, const std::string& window,
                                        access::SecurityScopedAccessManager& manager,
                                        const std::string& path);
Result<LibraryState> move_library_folder_to_active_profile(const App& app, const std::string& window,
                                                           access::SecurityScopedAccessManager& manager,
                                                           const std::string& path);
Result<LibraryState> remove_library_folder(const App& app, const std::string& window,
                                           access::SecurityScopedAccessManager& manager,
                                           const std::string& path);
Result<void> set_active_library_folder(const App& app, const std::string& window,
                                       access::SecurityScopedAccessManager& manager, const std::string& path);

// Moves one folder's entry (and its bookmark) from source to target; answers the text now used in the target.
Result<std::string> transfer_library_config_entry(LibraryConfig& source, LibraryConfig& target,
                                                  const std::filesystem::path& canonical_path);

} // namespace kestrova::library_commands
