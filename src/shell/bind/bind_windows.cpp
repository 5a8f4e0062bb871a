// Command bodies of the windows, the companion hand-off, the system actions and support.

#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/library_config.hpp"
#include "library/path_checks.hpp"
#include "library/profiles.hpp"
#include "shell/beta_support.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/command.hpp"
#include "shell/companion.hpp"
#include "shell/gallery_windows.hpp"
#include "shell/native_bridge.hpp"
#include "shell/startup.hpp"
#include "shell/system_actions.hpp"
#include "shell/window_frame.hpp"
#include "shell/window_services.hpp"

namespace kestrova::shell {
namespace {

// The library's profiles, access roots, path checks and visibility rules behind the window services.
void install_library_services(WindowServices& s) {
    // These entries let the window code reach the library through plain function fields. Those
    // that need the shared access manager ask for it at each call instead of keeping a reference
    // from binding time.
    s.default_profile_id = profiles::default_profile_id;
    s.release_profile_access_if_unused = [](const App& app, const std::string& profile_id) {
        access::release_profile_access_if_unused(app, access::shared_manager(), profile_id);
    };
    // Loads the configuration for the given window and hands on its folders alone. A load error is
    // passed through, so an empty list means a library without folders and not a failed load.
    s.library_folders = [](const App& app, const std::string& window) -> Result<std::vector<std::string>> {
        auto config = library_config::load_library_config(app, window);
        if (!config) return fail(config.error());
        return config->folders;
    };
    s.require_authorized_library_root = [](const std::string& folder) {
        return path_checks::require_authorized_library_root(access::shared_manager(), folder);
    };
    // Takes the root as given and consults no access manager; `require_authorized_library_root`
    // above is the step that does. A caller starting from a folder name needs that one first and
    // passes its result here.
    s.resolve_gallery_file_under_root = [](const std::filesystem::path& root, const std::string& file) {
        return path_checks::resolve_gallery_file_under_root(root, file);
    };
    // Reduces the lookup to yes or no: a folder without an authorised root gives false, not an
    // error.
    s.has_open_access_root = [](const std::filesystem::path& folder) {
        return access::shared_manager().authorized_root_for(folder).has_value();
    };
    s.visible = folder_visibility::visible;
    s.lock_private_area = [] { (void)folder_visibility::lock(); };
    s.schedule_focus_lock = folder_visibility::schedule_focus_lock;
}

} // namespace

void bind_windows(CommandTable& table, AppContext& context) {
    // The bodies read the context's services when they run: the desktop shell adds its frames after binding.
    const WindowServices& services = context.window_services;
    // Capturing `services` by reference binds to `context.window_services` itself, not to the
    // local name. The lambdas therefore stay valid after this function returns, for as long as the
    // context lives.
    context.restore_main_window = [&services](const App& app) {
        return window_frame::restore_or_repair_main_window_state(services, app);
    };
    // Fills the same object the lambdas refer to, so its place after the capture above does no
    // harm. A copy taken there would have missed these fields.
    install_library_services(context.window_services);

    // Answers the new window's label as a bare JSON string, which is why it does not go through
    // `json_reply`: that helper calls `to_json` on the value. An absent `initialFolder` is passed
    // on as nullopt.
    bind(table, "create_gallery_window", [&services](Call& c) -> Result<Reply> {
        auto label =
            gallery_windows::create_gallery_window(services, c.app(), c.window(), c.opt_str("initialFolder"));
        if (!label) return fail(label.error());
        return Reply{Json(*label)};
    });
    // An absent or null `folder` reaches the title code as nullopt, which is different from an
    // empty string.
    bind(table, "set_gallery_window_title", [&services](Call& c) -> Result<Reply> {
        return json_reply(
            gallery_windows::set_gallery_window_title(services, c.app(), c.window(), c.opt_str("folder")));
    });
    bind(table, "begin_window_drag", [&services](Call& c) -> Result<Reply> {
        return json_reply(native_bridge::begin_window_drag(services, c.window()));
    });

    // The result has two layers. A failed lookup answers the error, a successful one without a
    // waiting request answers null, and otherwise the request itself is sent, hence the double
    // dereference.
    bind(table, "get_pending_companion_open_request", [&services](Call& c) -> Result<Reply> {
        auto request = companion::get_pending_companion_open_request(services, c.app(), c.window());
        if (!request) return fail(request.error());
        if (!*request) return null_reply();
        return Reply{companion::to_json(**request)};
    });
    bind(table, "dismiss_companion_open_request", [](Call& c) -> Result<Reply> {
        return json_reply(companion::dismiss_companion_open_request(c.uint("requestId")));
    });
    // The status comes back as a plain value and not as a Result, so this body has no error
    // branch.
    bind(table, "get_kavra_studio_companion_status", [](Call& c) -> Result<Reply> {
        return Reply{companion::to_json(companion::get_kavra_studio_companion_status(c.app()))};
    });
    bind(table, "open_file_in_kavra_studio", [&services](Call& c) -> Result<Reply> {
        return json_reply(
            companion::open_file_in_kavra_studio(services, c.app(), c.str("basePath"), c.str("filePath")));
    });

    bind(table, "show_in_finder", [&services](Call& c) -> Result<Reply> {
        return json_reply(
            system_actions::show_in_finder(services, c.app(), c.str("basePath"), c.str("filePath")));
    });
    bind(table, "open_file_default", [&services](Call& c) -> Result<Reply> {
        return json_reply(
            system_actions::open_file_default(services, c.app(), c.str("basePath"), c.str("filePath")));
    });
    // Arguments and window label go on together, and the value that comes back is answered as it
    // is, wrapped in JSON without a record around it.
    bind(table, "open_file_with_application_dialog", [&services](Call& c) -> Result<Reply> {
        auto opened = system_actions::open_file_with_application_dialog(
            services, c.app(), c.window(), c.str("basePath"), c.str("filePath"), c.str("dialogTitle"));
        if (!opened) return fail(opened.error());
        return Reply{Json(*opened)};
    });
    bind(table, "open_kestrova_legal_link", [&services](Call& c) -> Result<Reply> {
        return json_reply(system_actions::open_kestrova_legal_link(services, c.app(), c.str("kind")));
    });
    bind(table, "open_kestrova_support_email", [&services](Call& c) -> Result<Reply> {
        return json_reply(system_actions::open_kestrova_support_email(services, c.app(), c.str("language")));
    });

    // The table lists `request` as `Any`, so its fields are first read here. A bad one is reported
    // through `invalid`, giving "invalid args `request` for command `open_beta_feedback_email`: "
    // and the reason, and no mail is opened.
    bind(table, "open_beta_feedback_email", [&services](Call& c) -> Result<Reply> {
        auto request = beta_support::read_feedback_request(c.value("request"));
        if (!request) return fail(c.invalid("request", request.error()));
        return json_reply(beta_support::open_beta_feedback_email(
            services, system_actions::workspace_of(c.app()), *request));
    });
    // `context` in this body is the diagnostic record sent by the page, not the application
    // context of the enclosing function, which the lambda does not capture.
    bind(table, "export_beta_diagnostics", [&services](Call& c) -> Result<Reply> {
        auto context = beta_support::read_diagnostic_context(c.value("context"));
        if (!context) return fail(c.invalid("context", context.error()));
        // Again two layers: an error fails the command, an empty value answers null so the page
        // can tell that there is no path to show, and a path is sent as a string.
        auto path = beta_support::export_beta_diagnostics(services, c.app(), c.window(), *context);
        if (!path) return fail(path.error());
        if (!*path) return null_reply();
        return Reply{Json(**path)};
    });
}

} // namespace kestrova::shell
