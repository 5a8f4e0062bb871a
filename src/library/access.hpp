#pragma once

// Folder access grants. A folder becomes reachable only through a bookmark: our own opaque token (base64 of a
// versioned record with the canonical path and the folder's device and inode). Tokens are minted only for
// folders the user picked in one of our folder dialogs in this process; tokens stored in a profile's
// "library.json" carry consent given earlier. The manager's set of open roots is what every path check, the
// /__file/ route and the media endpoint consult.

#include "core/file_access.hpp"
#include "core/guarded.hpp"
#include "core/host.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::library_config {
struct LibraryConfig;
}

namespace kestrova::access {

// --- paths -------------------------------------------------------------------------------------------------

// Canonical form (absolute, links resolved); the error is the system's text.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);
// Canonical form, or the path unchanged when it cannot be resolved.
std::filesystem::path normalized_path(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_folder(const std::filesystem::path& path); // follows links
// Path text for documents and answers, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
bool is_valid_utf8_path(const std::filesystem::path& path);
// Refuses folder paths that cannot be stored without loss.
Result<void> require_utf8_folder(const std::filesystem::path& path);

// --- bookmarks
// -----------------------------------------------------------------------------------------------

// A token for a folder picked in this process. Refuses other folders, empty paths and NUL bytes.
Result<std::string> create_bookmark(const std::filesystem::path& folder);

struct ResolvedBookmark {
    std::filesystem::path path; // canonical folder now
    bool stale = false;         // the folder's identity or canonical path changed since the token was made
    // Another folder (device or inode differ) answers to the stored path: a folder swapped for another or
    // for a link. Such a token is never renewed; the folder waits for access until it is picked again.
    bool replaced = false;
    std::uint64_t device = 0, inode = 0; // the identity the token holds
};
Result<ResolvedBookmark> resolve_bookmark(const std::string& bookmark);

// The folder picks of this process. Only these folders may get a new bookmark.
void remember_picked_folder(const std::filesystem::path& folder);
bool was_picked(const std::filesystem::path& canonical_folder);
void forget_picks_for_test();
// App.dialogs->pick_folders, remembering every answered folder.
Result<std::vector<std::filesystem::path>> pick_folders(const App& app, const DialogRequest& request);

// --- the manager
// ---------------------------------------------------------------------------------------------

struct BookmarkActivation {
    std::filesystem::path root;
    std::optional<std::string> refreshed_bookmark;
    bool newly_started = false;
};

struct SelectedDirectoryActivation {
    std::filesystem::path root;
    std::optional<std::string> refreshed_bookmark;
    bool newly_started = false;
    std::string bookmark; // refreshed if present, else the one just made
};

inline constexpr const char* kManagerUnavailable = "Bookmark-Zugriffsverwaltung ist nicht verfügbar";

class SecurityScopedAccessManager {
public:
    SecurityScopedAccessManager();
    ~SecurityScopedAccessManager();
    SecurityScopedAccessManager(const SecurityScopedAccessManager&) = delete;
    SecurityScopedAccessManager& operator=(const SecurityScopedAccessManager&) = delete;

    Result<BookmarkActivation> activate(const std::string& bookmark);
    void release(const std::filesystem::path& path);
    bool is_active(const std::filesystem::path& path) const;
    // The deepest open root at or above the canonical form of an existing path.
    std::optional<std::filesystem::path> authorized_root_for(const std::filesystem::path& path) const;
    // The held descriptor of the deepest open root at or above `canonical` (compared as given, nothing is
    // resolved): files below it are opened beneath this descriptor, never again by name.
    std::shared_ptr<const file_access::Root> held_root_for(const std::filesystem::path& canonical) const;

    std::vector<std::filesystem::path> open_roots_for_test() const;
    void poison_for_test() { roots_.poison_for_test(); }

private:
    struct OpenRoot {
        std::filesystem::path path;
        std::shared_ptr<const file_access::Root> held;
    };
    mutable Guarded<std::vector<OpenRoot>> roots_;
};

// The process-wide manager (the shell's `bookmarkAccess` state).
SecurityScopedAccessManager& shared_manager();

// --- library operations
// --------------------------------------------------------------------------------------

Result<SelectedDirectoryActivation> activate_selected_library_directory(SecurityScopedAccessManager& manager,
                                                                        const std::filesystem::path& folder);
// The /__file/ route consults the open roots directly, so nothing needs widening here; kept so the
// library commands keep one place where a folder is admitted for display.
Result<void> allow_asset_directory(const App& app, const std::filesystem::path& folder);
void prune_unused_access_grants(library_config::LibraryConfig& config, SecurityScopedAccessManager& manager);
Result<library_config::LibraryConfig> restore_library_access(const App& app, const std::string& window,
                                                             SecurityScopedAccessManager& manager);
void release_profile_access_if_unused(const App& app, SecurityScopedAccessManager& manager,
                                      const std::string& profile_id);

} // namespace kestrova::access
