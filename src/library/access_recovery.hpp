/*
 * Declares pickers that answer with chosen paths and commands that answer with a library state
 * together with the paths concerned. Every call returns a Result, which keeps a failure apart from
 * a picker's answer that holds no folder. The commands also take the access manager by reference,
 * so the caller owns it and must keep it alive for the call.
 */
#pragma once

// The folder pickers and the two commands that reopen lost folder access: re-authorising folders one by
// one, or one collective grant on a common parent.

#include "core/host.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "library/library_config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrova::access {
// A forward declaration is enough while only references to the manager appear here; code that
// calls into it needs the full type.
class SecurityScopedAccessManager;
}

namespace kestrova::access_recovery {

// Three separate lists let a partly successful run come back as a value instead of as a failed
// Result.
struct LibraryReauthorizationResult {
    library_config::LibraryState state;
    std::vector<std::string> restoredPaths;
    std::vector<std::string> unmatchedPaths;
    std::vector<std::string> failedPaths;
};

struct LibraryCollectiveAuthorizationResult {
    library_config::LibraryState state;
    std::string grantPath;
    std::vector<std::string> restoredPaths;
};

// The macro is given the member names one by one, so a member added to either struct has to be
// listed here too.
KESTROVA_JSON_RECORD(LibraryReauthorizationResult, state, restoredPaths, unmatchedPaths, failedPaths)
KESTROVA_JSON_RECORD(LibraryCollectiveAuthorizationResult, state, grantPath, restoredPaths)

Result<std::optional<std::string>> open_folder_dialog(const App& app, const std::string& window);
// Answers a plain list, not an optional: a pick without folders can only show as an empty list or
// as a failure.
Result<std::vector<std::string>>
open_library_reauthorization_dialog(const App& app, const std::string& window,
                                    const std::vector<std::string>& expected_paths, const std::string& title);
Result<std::optional<std::string>>
open_library_collective_access_dialog(const App& app, const std::string& window,
                                      const std::vector<std::string>& expected_paths,
                                      const std::string& title);
Result<LibraryReauthorizationResult> reauthorize_library_folders(const App& app, const std::string& window,
                                                                 access::SecurityScopedAccessManager& manager,
                                                                 const std::vector<std::string>& paths);
Result<LibraryCollectiveAuthorizationResult>
authorize_library_parent(const App& app, const std::string& window,
                         access::SecurityScopedAccessManager& manager, const std::string& path);

} // namespace kestrova::access_recovery
