/*
 * Carries out the library operations of one window's profile, from reporting the library to
 * adding, moving, removing or activating a folder. A changing command loads a config, edits the
 * copy in memory and writes it back; add, move and remove then answer a `LibraryState` built from
 * that same copy. Add and move open the folder before they save, and undo the opening when a later
 * step fails. The access manager comes from the caller by reference and outlives each command, so
 * what is opened or released here affects later calls.
 */
#include "library/library_commands.hpp"

#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova::library_commands {
namespace fs = std::filesystem;

namespace {

// Turns the text of a pick into the resolved path that add and move work with. The folder test
// runs on the raw text, the UTF-8 test on the resolved path, since a link may lead to a
// differently named folder.
Result<fs::path> picked_directory(const std::string& path) {
    if (!access::is_folder(path)) return fail(fmt::format("Kein gültiger Ordner: {}", path));
    auto real = access::canonicalize(path);
    if (!real) return fail(fmt::format("Ordnerpfad konnte nicht aufgelöst werden: {}", real.error()));
    if (auto ok = access::require_utf8_folder(*real); !ok) return fail(ok.error());
    return *real;
}

// `newly_started` tells whether this activation opened the root. A root that was open before stays
// open, because releasing it would end access the window had before the command ran.
void release_if_new(access::SecurityScopedAccessManager& manager,
                    const access::SelectedDirectoryActivation& a) {
    if (a.newly_started) manager.release(a.root);
}

// Opens a picked folder and admits it for display; when the admission fails nothing this call opened stays
// open.
Result<access::SelectedDirectoryActivation>
open_picked(const App& app, access::SecurityScopedAccessManager& manager, const fs::path& pick) {
    auto activation = access::activate_selected_library_directory(manager, pick);
    if (!activation) return activation;
    // The root answered by the activation is admitted, not `pick`, so a failed admission also
    // releases exactly that root.
    if (auto ok = access::allow_asset_directory(app, activation->root); !ok) {
        release_if_new(manager, *activation);
        return fail(ok.error());
    }
    return activation;
}

// Compares the exact text, not the path: "/srv/a" and "/srv/a/" count as different entries.
// Callers that need path equality resolve the entries first.
bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

} // namespace

Result<LibraryState> get_library(const App& app, const std::string& window,
                                 access::SecurityScopedAccessManager& manager) {
    // Restoring comes first because the state reports each folder's authorization from what the
    // manager holds at that moment.
    auto config = access::restore_library_access(app, window, manager);
    if (!config) return fail(config.error());
    return library_config::library_state_from_config(*config, manager);
}

// An empty optional inside a successful result means that no conflict exists; a failed result
// means that the question could not be answered. No config is written here.
Result<std::optional<profiles::LibraryPathConflict>>
get_library_folder_conflict(const App& app, const std::string& window, const std::string& path) {
    if (!access::is_folder(path)) return fail(fmt::format("Kein gültiger Ordner: {}", path));
    auto profile = profiles::window_profile_id(app, window);
    if (!profile) return fail(profile.error());
    return profiles::find_library_path_conflict(app, path, *profile);
}

// Adds a folder, or renews the access of one already listed: its bookmark is replaced and it
// becomes the last active folder either way. Nothing is written until the folder has been opened
// and admitted.
Result<LibraryState> add_library_folder(const App& app, const std::string& window,
                                        access::SecurityScopedAccessManager& manager,
                                        const std::string& path) {
    auto pick = picked_directory(path);
    if (!pick) return fail(pick.error());
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    LibraryConfig config = std::move(*loaded);

    std::optional<std::string> existing;
    // Looks for an entry that resolves to the picked folder. Entries that cannot be resolved are
    // passed over. The stored text is kept, not the resolved path, because the erasing below needs
    // the exact key.
    for (const auto& f : config.folders) {
        auto c = access::canonicalize(f);
        if (c && access::same_path(*c, *pick)) {
            existing = f;
            break;
        }
    }
    // Only a folder new to this profile has to be free in the others; picking a listed one again
    // just renews it.
    if (!existing) {
        auto profile = profiles::window_profile_id(app, window);
        if (!profile) return fail(profile.error());
        if (auto ok = profiles::ensure_library_path_available(app, *pick, *profile); !ok)
            return fail(ok.error());
    }
    auto activation = open_picked(app, manager, *pick);
    if (!activation) return fail(activation.error());
    auto undo = [&] { release_if_new(manager, *activation); };
    const std::string entry = access::path_text(activation->root);
    // The entry takes the spelling of the opened root. If the config lists the link "/srv/m" and
    // the root is "/data/m", the old text and its bookmark go and "/data/m" is inserted below, so
    // the folder is not listed twice.
    if (existing && *existing != entry) {
        std::erase(config.folders, *existing);
        config.securityScopedBookmarks.erase(*existing);
    }
    if (!contains(config.folders, entry)) {
        config.folders.push_back(entry);
        library_config::sort_folders(config.folders);
    }
    config.securityScopedBookmarks[entry] = activation->bookmark;
    config.lastActive = entry;
    // Until this write succeeds the stored config is unchanged, so closing a newly opened root is
    // all there is to undo.
    if (auto ok = library_config::save_library_config(app, window, config); !ok) {
        undo();
        return fail(ok.error());
    }
    return library_config::library_state_from_config(config, manager);
}

// Works on the two configs in memory only; the caller has to save both. The source entry is looked
// up before anything is changed, so on failure both configs are as they were.
Result<std::string> transfer_library_config_entry(LibraryConfig& source, LibraryConfig& target,
                                                  const fs::path& canonical_path) {
    auto from = library_config::matching_configured_path(source.folders, canonical_path);
    if (!from) return fail("Quellprofil enthält den Bibliotheksordner nicht mehr");
    std::erase(source.folders, *from);
    if (source.lastActive == *from) source.lastActive.reset();
    // The bookmark is copied out before the erase, which invalidates the iterator and the string
    // it refers to.
    std::optional<std::string> bookmark;
    if (auto it = source.securityScopedBookmarks.find(*from); it != source.securityScopedBookmarks.end()) {
        bookmark = it->second;
        source.securityScopedBookmarks.erase(it);
    }
    // If the target already lists the folder, its own spelling is reused as the key; otherwise the
    // canonical text is added. This prevents a second entry for the same folder.
    const std::string entry = library_config::matching_configured_path(target.folders, canonical_path)
                                  .value_or(access::path_text(canonical_path));
    if (!contains(target.folders, entry)) {
        target.folders.push_back(entry);
        library_config::sort_folders(target.folders);
    }
    // Without a bookmark in the source, one that the target already has stays in place.
    if (bookmark) target.securityScopedBookmarks[entry] = *bookmark;
    target.lastActive = entry;
    return entry;
}

// Moves a folder from the profile that owns it to the window's profile. Two files change, so
// everything that can be checked or loaded comes before the first write, and the source's earlier
// content is kept for putting back.
Result<LibraryState> move_library_folder_to_active_profile(const App& app, const std::string& window,
                                                           access::SecurityScopedAccessManager& manager,
                                                           const std::string& path) {
    auto pick = picked_directory(path);
    if (!pick) return fail(pick.error());
    auto target_id = profiles::window_profile_id(app, window);
    if (!target_id) return fail(target_id.error());
    auto conflict = profiles::find_library_path_conflict(app, *pick, *target_id);
    if (!conflict) return fail(conflict.error());
    if (!*conflict) return fail("Keine andere Profilzuordnung gefunden");
    // With "/srv/a" in the other profile and "/srv/a/b" picked, the two overlap but there is no
    // entry for the pick itself that could change hands.
    if ((*conflict)->relation != "exact")
        return fail(
            fmt::format("Nur ein exakt zugeordneter Bibliotheksordner kann verschoben werden. Die Auswahl "
                        "überschneidet sich mit „{}“ im Profil „{}“.",
                        (*conflict)->configuredPath, (*conflict)->ownerProfileName));
    auto source_file = profiles::library_file_path_for(app, (*conflict)->ownerProfileId);
    if (!source_file) return fail(source_file.error());
    auto target_file = library_config::library_file_path(app, window);
    if (!target_file) return fail(target_file.error());
    // `backup` stays untouched as the content to restore; the edits go to the copy `source`.
    auto backup = library_config::load_library_config_from_path(*source_file);
    if (!backup) return fail(backup.error());
    LibraryConfig source = *backup;
    auto loaded_target = library_config::load_library_config_from_path(*target_file);
    if (!loaded_target) return fail(loaded_target.error());
    LibraryConfig target = std::move(*loaded_target);

    // Done before the folder is opened, so a missing source entry fails with nothing to release.
    auto entry = transfer_library_config_entry(source, target, *pick);
    if (!entry) return fail(entry.error());
    auto activation = open_picked(app, manager, *pick);
    if (!activation) return fail(activation.error());
    auto undo = [&] { release_if_new(manager, *activation); };
    // Replaces the bookmark carried over from the source with the one from this activation.
    target.securityScopedBookmarks[*entry] = activation->bookmark;
    access::prune_unused_access_grants(source, manager);
    // The source is written before the target. The availability check that follows receives
    // neither config, so it can see that the folder was given up only once this is stored.
    if (auto ok = library_config::save_library_config_to_path(*source_file, source); !ok) {
        undo();
        return fail(ok.error());
    }
    if (auto ok = profiles::ensure_library_path_available(app, *pick, *target_id); !ok) {
        (void)library_config::save_library_config_to_path(*source_file, *backup);
        undo();
        return fail(ok.error());
    }
    // If this write fails, the source gets its entry back, otherwise the folder would belong to
    // neither profile. When restoring fails too, the message carries both errors.
    if (auto ok = library_config::save_library_config_to_path(*target_file, target); !ok) {
        auto restored = library_config::save_library_config_to_path(*source_file, *backup);
        undo();
        if (!restored)
            return fail(fmt::format("{}; Rücksicherung fehlgeschlagen: {}", ok.error(), restored.error()));
        return fail(ok.error());
    }
    return library_config::library_state_from_config(target, manager);
}

// Matches `path` by exact text, so it must be spelled as in the config. A path that is not listed
// is no error: the config is saved without that change.
Result<LibraryState> remove_library_folder(const App& app, const std::string& window,
                                           access::SecurityScopedAccessManager& manager,
                                           const std::string& path) {
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    LibraryConfig config = std::move(*loaded);
    std::erase(config.folders, path);
    config.securityScopedBookmarks.erase(path);
    if (config.lastActive == path) config.lastActive.reset();
    // Runs after the erasing, so that grants are judged by the folders that remain.
    access::prune_unused_access_grants(config, manager);
    if (auto ok = library_config::save_library_config(app, window, config); !ok) return fail(ok.error());
    // Released only after the save, so a failed write does not close a folder that is still
    // listed.
    manager.release(path);
    return library_config::library_state_from_config(config, manager);
}

// Records an already opened folder as the last active one. It does not open anything itself: a
// listed folder without active access is refused, and the user has to pick it again.
Result<void> set_active_library_folder(const App& app, const std::string& window,
                                       access::SecurityScopedAccessManager& manager,
                                       const std::string& path) {
    auto loaded = library_config::load_library_config(app, window);
    if (!loaded) return fail(loaded.error());
    LibraryConfig config = std::move(*loaded);
    if (!contains(config.folders, path))
        return fail(fmt::format("Ordner gehört nicht zur Bibliothek des aktiven Profils: {}", path));
    if (!manager.is_active(path))
        return fail(
            fmt::format("Der Zugriff auf „{}“ muss über die Ordnerauswahl erneut bestätigt werden", path));
    // Placed after both checks, so a refused folder starts no jobs.
    window_jobs::fire(window_jobs::Occasion::FolderOpened, window);
    config.lastActive = path;
    if (auto ok = library_config::save_library_config(app, window, config); !ok) return fail(ok.error());
    // Reached only when the config was saved, so the window does not remember a folder the command
    // failed to record.
    remember_window_folder(window, path);
    return {};
}

} // namespace kestrova::library_commands
