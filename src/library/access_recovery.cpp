/*
 * Lets a user regain access to configured folders that are locked: a dialog offers a choice, the
 * chosen paths go out as text, and later calls turn such texts into tokens, open roots and config
 * entries. The dialogs go through access::pick_folders, which records the picks;
 * reauthorize_library_folders and authorize_library_parent depend on that record, because
 * create_bookmark refuses a folder not picked in this process. Both edit a local copy of the
 * window's config and save it before they build the state they return.
 */
#include "library/access_recovery.hpp"

#include "core/file_access.hpp"
#include "library/access.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova::access_recovery {
namespace fs = std::filesystem;
using library_config::LibraryConfig;

namespace {

// The page would send a lossy text back, naming another folder: such picks are refused here.
Result<std::vector<std::string>> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        // Relative paths are skipped silently, so the list can be empty although the dialog gave
        // an answer. One path with invalid UTF-8, in contrast, fails the whole list.
        if (!p.is_absolute()) continue;
        if (auto ok = access::require_utf8_folder(p); !ok) return fail(ok.error());
        out.push_back(access::path_text(p));
    }
    return out;
}

} // namespace

// Has three outcomes: an error, an empty optional when nothing usable was chosen, or the first
// path.
Result<std::optional<std::string>> open_folder_dialog(const App& app, const std::string& window) {
    auto chosen =
        access::pick_folders(app, {.window_label = window, .title = "Wähle einen Bibliotheksordner"});
    if (!chosen) return fail(chosen.error());
    auto list = texts(*chosen);
    if (!list) return fail(list.error());
    if (list->empty()) return std::optional<std::string>();
    return std::optional<std::string>(list->front());
}

Result<std::vector<std::string>>
open_library_reauthorization_dialog(const App& app, const std::string& window,
                                    const std::vector<std::string>& expected_paths,
                                    const std::string& title) {
    auto config = library_config::load_library_config(app, window);
    if (!config) return fail(config.error());
    DialogRequest request{.window_label = window, .title = title, .multiple = true};
    // Only an expected path that is still configured may steer the dialog. The first such path
    // decides, and the loop ends there even if its parent is missing and no start folder is set.
    for (const auto& expected : expected_paths) {
        if (std::find(config->folders.begin(), config->folders.end(), expected) == config->folders.end())
            continue;
        // Starts in the parent, so that the wanted folder itself is visible and can be selected.
        const fs::path parent = fs::path(expected).parent_path();
        if (access::is_folder(parent)) request.start_folder = parent;
        break;
    }
    auto chosen = access::pick_folders(app, request);
    if (!chosen) return fail(chosen.error());
    return texts(*chosen);
}

Result<std::optional<std::string>>
open_library_collective_access_dialog(const App& app, const std::string& window,
                                      const std::vector<std::string>& expected_paths,
                                      const std::string& title) {
    auto config = library_config::load_library_config(app, window);
    if (!config) return fail(config.error());
    // Keeps only paths that are in the config, so the suggested parent is not derived from
    // anything else the caller sent.
    std::vector<std::string> configured;
    for (const auto& expected : expected_paths)
        if (std::find(config->folders.begin(), config->folders.end(), expected) != config->folders.end())
            configured.push_back(expected);
    const auto suggestion = library_config::suggested_collective_parent(configured);
    DialogRequest request{.window_label = window, .title = title};
    if (suggestion) {
        // The root directory has no filename and leaves the title as it was. For "/data/music" the
        // title gets " — music" appended.
        const fs::path name = suggestion->filename();
        if (!name.empty() && access::is_valid_utf8_path(name))
            request.title = fmt::format("{} — {}", title, name.string());
        if (access::is_folder(*suggestion)) request.start_folder = *suggestion;
    }
    auto chosen = access::pick_folders(app, request);
    if (!chosen) return fail(chosen.error());
    auto list = texts(*chosen);
    if (!list) return fail(list.error());
    if (list->empty()) return std::optional<std::string>();
    return std::optional<std::string>(list->front());
}

// Each path ends in exactly one of three lists: unmatched if it is no folder or not configured,
// failed if a step was refused, restored otherwise. A bad path does not stop the others.
Result<LibraryReauthorizationResult> reauthorize_library_folders(const App& app, const std::string& window,
                                                                 access::SecurityScopedAccessManager& manager,
                                                                 const std::vector<std::string>& paths) {
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    LibraryConfig config = std::move(*loaded);
    LibraryReauthorizationResult result;
    for (const auto& path : paths) {
        if (!access::is_folder(path)) {
            result.unmatchedPaths.push_back(path);
            continue;
        }
        auto real = access::canonicalize(path);
        if (!real) {
            result.failedPaths.push_back(
                fmt::format("{}: Ordnerpfad konnte nicht aufgelöst werden: {}", path, real.error()));
            continue;
        }
        // Matching uses the resolved path, while the entry found may be spelled differently in the
        // config; the renaming below relies on keeping both.
        auto entry = library_config::matching_configured_path(config.folders, *real);
        if (!entry) {
            result.unmatchedPaths.push_back(path);
            continue;
        }
        // Tested before activation, so no root is opened for a folder whose name could not be
        // stored.
        if (auto ok = access::require_utf8_folder(*real); !ok) {
            result.failedPaths.push_back(fmt::format("{}: {}", path, ok.error()));
            continue;
        }
        auto activation = access::activate_selected_library_directory(manager, *real);
        if (!activation) {
            result.failedPaths.push_back(fmt::format("{}: {}", path, activation.error()));
            continue;
        }
        if (auto ok = access::allow_asset_directory(app, activation->root); !ok) {
            // Closes only what this call opened; a root that was already active may be in use
            // elsewhere.
            if (activation->newly_started) manager.release(activation->root);
            result.failedPaths.push_back(fmt::format("{}: {}", path, ok.error()));
            continue;
        }
        const std::string text = access::path_text(activation->root);
        // If the configured "/l" links to "/data/m", the entry becomes "/data/m". The list, the
        // bookmark key and lastActive change together so that none still refers to the old name.
        if (text != *entry) {
            std::replace(config.folders.begin(), config.folders.end(), *entry, text);
            config.securityScopedBookmarks.erase(*entry);
            if (config.lastActive == *entry) config.lastActive = text;
        }
        config.securityScopedBookmarks[text] = activation->bookmark;
        // Done within the loop so the next path is matched against a sorted list without
        // duplicates.
        library_config::sort_folders(config.folders);
        config.folders.erase(std::unique(config.folders.begin(), config.folders.end()), config.folders.end());
        result.restoredPaths.push_back(text);
    }
    // Two given paths can lead to the same folder, which is reported once.
    std::sort(result.restoredPaths.begin(), result.restoredPaths.end());
    result.restoredPaths.erase(std::unique(result.restoredPaths.begin(), result.restoredPaths.end()),
                               result.restoredPaths.end());
    // With nothing restored the config is unchanged and is not written. If saving fails, the roots
    // activated above remain open.
    if (!result.restoredPaths.empty())
        if (auto ok = library_config::save_library_config(app, window, config); !ok) return fail(ok.error());
    result.state = library_config::library_state_from_config(config, manager);
    return result;
}

// Opens one parent folder as a collective grant for the locked library folders beneath it. All
// checks on the choice come before activate, so a refused choice opens no root.
Result<LibraryCollectiveAuthorizationResult>
authorize_library_parent(const App& app, const std::string& window,
                         access::SecurityScopedAccessManager& manager, const std::string& path) {
    if (!access::is_folder(path)) return fail("Der gewählte Oberordner ist nicht verfügbar.");
    auto parent = access::canonicalize(path);
    if (!parent) return fail(fmt::format("Oberordner konnte nicht aufgelöst werden: {}", parent.error()));
    // Only the file system root has no relative part. Testing the canonical path also catches
    // spellings such as "/data/..".
    if (!parent->has_relative_path())
        return fail("Das gesamte Dateisystem kann nicht als Sammelfreigabe gewählt werden.");
    if (auto ok = access::require_utf8_folder(*parent); !ok) return fail(ok.error());
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    LibraryConfig config = std::move(*loaded);

    // Must be gathered before activation: once the parent is open, these folders count as
    // authorized and the list would be empty. Missing folders are left out.
    std::vector<std::string> locked;
    for (const auto& f : library_config::configured_folders_under(config.folders, *parent))
        if (access::is_folder(f) && !manager.authorized_root_for(f)) locked.push_back(f);
    if (locked.empty()) return fail("Dieser Oberordner enthält keinen noch gesperrten Bibliotheksordner.");
    // For a single locked folder the grant must be no wider than its direct parent: with
    // "/data/a/m" locked, "/data/a" is accepted and "/data" is refused. The folder is resolved
    // first because its configured name may be a link.
    if (locked.size() == 1) {
        const fs::path only = access::normalized_path(locked.front());
        if (!only.has_relative_path() || !access::same_path(only.parent_path(), *parent))
            return fail("Für einen einzelnen Ordner bitte dessen direkten Oberordner wählen.");
    }
    auto bookmark = access::create_bookmark(*parent);
    if (!bookmark) return fail(bookmark.error());
    auto activation = manager.activate(*bookmark);
    if (!activation) return fail(activation.error());
    for (const auto& f : locked)
        if (auto ok = access::allow_asset_directory(app, f); !ok) return fail(ok.error());
    const std::string grant = access::path_text(activation->root);
    // Narrower grants are absorbed: a new "/data" replaces one for "/data/a". They are released
    // only after the wider root is open, so their folders stay covered throughout. Keys are
    // collected first because erasing would invalidate the loop's iterator.
    std::vector<std::string> enclosed;
    for (const auto& [root, value] : config.securityScopedAccessGrants)
        if (root != grant && file_access::within(activation->root, root)) enclosed.push_back(root);
    for (const auto& root : enclosed) {
        config.securityScopedAccessGrants.erase(root);
        manager.release(root);
    }
    config.securityScopedAccessGrants[grant] = activation->refreshed_bookmark.value_or(*bookmark);
    if (auto ok = library_config::save_library_config(app, window, config); !ok) return fail(ok.error());
    // restoredPaths holds the configured spellings of the folders that were locked before the
    // call, not their canonical paths.
    return LibraryCollectiveAuthorizationResult{
        .state = library_config::library_state_from_config(config, manager),
        .grantPath = grant,
        .restoredPaths = locked};
}

} // namespace kestrova::access_recovery
