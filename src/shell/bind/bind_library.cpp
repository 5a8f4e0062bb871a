// Command bodies of profiles, library folders, folder access and folder visibility.

#include "core/window_registry.hpp"
#include "library/access.hpp"
#include "library/access_recovery.hpp"
#include "library/folder_visibility.hpp"
#include "library/library_commands.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"

#include <fmt/format.h>

namespace kestrova::shell {
namespace {

// Maps a result that may hold nothing to a reply in three ways: an error becomes a failure, an
// empty optional becomes null, and a value becomes JSON. The page can thus tell "nothing there"
// from "went wrong".
template <class T> Result<Reply> optional_reply(const Result<std::optional<T>>& r) {
    if (!r) return fail(r.error());
    if (!*r) return null_reply();
    // Decided at compile time because a string goes into Json directly while other types need a
    // to_json function; the branch not taken is discarded for that type.
    if constexpr (std::is_same_v<T, std::string>)
        return Reply{Json(**r)};
    else
        return Reply{Json(to_json(**r))};
}

// Returns a reference to the shared manager, so all commands below work on the same set of folder
// grants.
access::SecurityScopedAccessManager& manager() {
    return access::shared_manager();
}

// A damaged rules file stops start-up; the user learns which file it is before the process ends.
Result<void> folder_visibility_setup(const App& app) {
    // On success nothing is shown. On failure the same error is returned after the message, so the
    // dialog informs the user but does not clear the failure.
    auto ok = folder_visibility::initialize(app);
    if (ok) return ok;
    const auto file = app.paths.config_dir / "folder-visibility.json";
    // Without a dialog service the message is skipped and the error alone is returned. The
    // dialog's own outcome is ignored, since it cannot change the result of this step.
    if (app.dialogs)
        (void)app.dialogs->message({.title = "Kestrova"},
                                   fmt::format("Die Ordnerschutz-Datei „{}“ konnte nicht geladen werden: {}",
                                               access::path_text(file), ok.error()),
                                   MessageLevel::Error);
    return ok;
}

} // namespace

// Registers the profile, folder, access and visibility commands, then hands the context a setup
// step, a file opener and a state probe. The unqualified command functions in the lambdas come
// from the two namespaces opened here.
void bind_library(CommandTable& table, AppContext& context) {
    using namespace library_commands;
    using namespace access_recovery;

    bind(table, "get_profiles",
         [](Call& c) { return json_reply(profiles::get_profiles(c.app(), c.window())); });
    bind(table, "create_profile",
         [](Call& c) { return json_reply(profiles::create_profile(c.app(), c.window(), c.str("name"))); });
    bind(table, "rename_profile", [](Call& c) {
        return json_reply(profiles::rename_profile(c.app(), c.window(), c.str("profileId"), c.str("name")));
    });
    bind(table, "delete_profile", [](Call& c) {
        return json_reply(profiles::delete_profile(c.app(), c.window(), c.str("profileId")));
    });
    // The context is captured by reference and analysis_running is read only when the command
    // runs. The hook set by bind_ai is therefore found whichever of the two subsystems was bound
    // first, provided the context outlives the table.
    bind(table, "switch_profile", [&context](Call& c) {
        return json_reply(profiles::switch_profile(c.app(), c.window(), context.analysis_running, manager(),
                                                   c.str("profileId")));
    });

    bind(table, "get_library",
         [](Call& c) { return json_reply(get_library(c.app(), c.window(), manager())); });
    // Null means that no conflict was found for the path; a conflict is sent as an object.
    bind(table, "get_library_folder_conflict", [](Call& c) {
        return optional_reply(get_library_folder_conflict(c.app(), c.window(), c.str("path")));
    });
    bind(table, "add_library_folder", [](Call& c) {
        return json_reply(add_library_folder(c.app(), c.window(), manager(), c.str("path")));
    });
    bind(table, "move_library_folder_to_active_profile", [](Call& c) {
        return json_reply(
            move_library_folder_to_active_profile(c.app(), c.window(), manager(), c.str("path")));
    });
    bind(table, "remove_library_folder", [](Call& c) {
        return json_reply(remove_library_folder(c.app(), c.window(), manager(), c.str("path")));
    });
    bind(table, "set_active_library_folder", [](Call& c) {
        return json_reply(set_active_library_folder(c.app(), c.window(), manager(), c.str("path")));
    });

    // An empty optional, meaning that no folder came back from the dialog, reaches the page as
    // null and not as an error.
    bind(table, "open_folder_dialog",
         [](Call& c) { return optional_reply(open_folder_dialog(c.app(), c.window())); });
    bind(table, "open_library_reauthorization_dialog", [](Call& c) -> Result<Reply> {
        auto r = open_library_reauthorization_dialog(c.app(), c.window(), c.strings("expectedPaths"),
                                                     c.str("title"));
        if (!r) return fail(r.error());
        return Reply{Json(*r)};
    });
    // Unlike the dialog command above, this one may come back with nothing, which optional_reply
    // turns into null.
    bind(table, "open_library_collective_access_dialog", [](Call& c) {
        return optional_reply(open_library_collective_access_dialog(
            c.app(), c.window(), c.strings("expectedPaths"), c.str("title")));
    });
    bind(table, "reauthorize_library_folders", [](Call& c) {
        return json_reply(reauthorize_library_folders(c.app(), c.window(), manager(), c.strings("paths")));
    });
    bind(table, "authorize_library_parent", [](Call& c) {
        return json_reply(authorize_library_parent(c.app(), c.window(), manager(), c.str("path")));
    });

    bind(table, "get_folder_visibility",
         [](Call&) { return json_reply(folder_visibility::get_folder_visibility()); });
    bind(table, "set_folder_visibility", [](Call& c) -> Result<Reply> {
        // null removes the folder's rule; anything but the three names is refused before the body runs.
        std::optional<folder_visibility::Mode> mode;
        // Mode stays empty in two cases that must not be confused: null was sent, which is
        // allowed, or the value did not match. For example, the number 3 is no string, so
        // parse_mode is never called, mode stays empty and the call is refused; without the
        // refusal it would pass as a request to remove the rule.
        if (const Json& value = c.value("mode"); !value.is_null()) {
            if (value.is_string()) mode = folder_visibility::parse_mode(value.get<std::string>());
            if (!mode)
                return fail(
                    c.invalid("mode", fmt::format("unknown variant {}, expected one of `session`, `hidden`, "
                                                  "`private`",
                                                  json::describe(value))));
        }
        return json_reply(folder_visibility::set_folder_visibility(c.app(), manager(), c.str("path"), mode,
                                                                   c.str("language")));
    });
    bind(table, "unlock_private_area", [](Call& c) {
        return json_reply(folder_visibility::unlock_private_area(c.app(), c.str("language")));
    });
    bind(table, "lock_private_area", [](Call& c) -> Result<Reply> {
        folder_visibility::lock_private_area(c.app());
        return null_reply();
    });

    // Only stored here, not run: the rules are loaded when start-up reaches its setup step, after
    // all subsystems are bound.
    context.set_setup_step(SetupStep::FolderVisibility, folder_visibility_setup);
    // Code that opens library files through the context goes through the authorisation check with
    // the same manager that the commands above use.
    context.library_file_opener = [](const std::filesystem::path& path) {
        return path_checks::open_authorized_file(manager(), path);
    };
    // This probe answers true without looking at any state.
    context.set_state_available(SharedState::BookmarkAccess, [] { return true; });
}

} // namespace kestrova::shell
