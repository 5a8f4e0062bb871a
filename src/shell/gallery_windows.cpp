/*
 * Opens further windows of the application and sets their titles from the folder they show. A
 * page's request first has its folder checked, then goes to one creation routine that picks a free
 * label, copies the main window's specification, settles the profile, fills the registry and only
 * then asks the host for a window. Labels are checked against the host's current list and numbered
 * from a process-wide counter. Failures come back as results, and a window the host refuses loses
 * its registry context again.
 */
#include "shell/gallery_windows.hpp"

#include "core/text.hpp"
#include "core/window_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace kestrova::gallery_windows {
namespace {

bool has_window(const std::vector<std::string>& labels, const std::string& label) {
    return std::ranges::find(labels, label) != labels.end();
}

// A requested label is honoured only while no window bears it; otherwise numbering takes over.
// With "main" open and the counter at 1, a request for "main" yields "gallery-1", or "gallery-2"
// if the first is taken as well.
std::string choose_label(WindowHost& windows, const std::optional<std::string>& requested) {
    auto labels = windows.labels();
    if (requested && !has_window(labels, *requested)) return *requested;
    for (;;) {
        auto candidate = fmt::format("gallery-{}", window_sequence().fetch_add(1));
        if (!has_window(labels, candidate)) return candidate;
    }
}

// The folder is compared as an exact string, so another spelling of the same path is not a member.
// If the list cannot be read, its own error is passed on instead of the not-in-library message.
Result<void> require_library_member(const shell::WindowServices& services, const App& app,
                                    const std::string& window, const std::string& folder) {
    auto folders = services.library_folders(app, window);
    if (!folders) return fail(folders.error());
    if (std::ranges::find(*folders, folder) == folders->end()) return fail(kFolderNotInLibrary);
    return {};
}

} // namespace

std::atomic<std::uint64_t>& window_sequence() {
    static std::atomic<std::uint64_t> sequence{1};
    return sequence;
}

std::string gallery_window_title(const shell::WindowServices& services,
                                 const std::optional<std::string>& folder) {
    if (!folder) return services.product_name;
    auto name = services.folder_display_name(*folder);
    if (!name) return services.product_name;
    return fmt::format("{} \u2014 {}", services.product_name, *name);
}

std::pair<int, int> offset_position(std::pair<int, int> source) {
    // The test comes before the addition because signed overflow is undefined. 100 becomes 128,
    // 2147483619 still becomes exactly 2147483647, and larger values are held there.
    auto shift = [](int v) { return v > INT_MAX - kPositionOffset ? INT_MAX : v + kPositionOffset; };
    return {shift(source.first), shift(source.second)};
}

Result<std::string> create_gallery_window_internal(const shell::WindowServices& services, const App& app,
                                                   const std::optional<std::string>& folder,
                                                   bool auto_open_last_active,
                                                   const std::optional<std::string>& source_window,
                                                   const std::optional<std::string>& requested_label) {
    if (!app.windows) return fail("Fenster konnte nicht geöffnet werden: keine Fensterverwaltung");
    auto label = choose_label(*app.windows, requested_label);

    auto main_spec = services.main_window_spec();
    if (!main_spec) return fail(kMainConfigMissing);
    WindowSpec spec = *main_spec;
    spec.label = label;
    spec.title = gallery_window_title(services, folder);
    // A position copied from the main window's specification must not carry over; one is set
    // further down only if the source window's frame is known.
    spec.position.reset();

    WindowBootstrap bootstrap{
        .label = label, .initialFolder = folder, .autoOpenLastActive = auto_open_last_active};

    std::string profile_id;
    if (source_window) {
        if (auto known = window_profile(*source_window)) {
            profile_id = *known;
        } else {
            auto fallback = services.default_profile_id(app);
            if (!fallback) return fail(fallback.error());
            // The source had no profile on record, so the default is recorded for it too and both
            // windows use the same one.
            remember_window_profile(*source_window, *fallback);
            profile_id = *fallback;
        }
    } else {
        auto fallback = services.default_profile_id(app);
        if (!fallback) return fail(fallback.error());
        profile_id = *fallback;
    }

    auto registered = window_registry().with([&](WindowRegistry& reg) {
        reg.bootstraps.insert_or_assign(label, bootstrap);
        set_profile_in_map(reg.window_profiles, label, profile_id);
    });
    if (!registered) return fail(kWindowStateDamaged);

    // The new window sits just below and right of the one that asked; without a position it is left to the
    // host.
    if (source_window && services.frames)
        if (auto position = services.frames->outer_position(*source_window))
            spec.position = offset_position(*position);

    if (auto built = app.windows->create_window(spec); !built) {
        // The label was registered before the window existed, so a failed creation has to withdraw
        // its context here.
        forget_window_context(label);
        return fail(fmt::format("Fenster konnte nicht geöffnet werden: {}", built.error()));
    }
    app.windows->show_and_focus(label);
    return label;
}

Result<std::string> create_gallery_window(const shell::WindowServices& services, const App& app,
                                          const std::string& window,
                                          const std::optional<std::string>& initial_folder) {
    std::optional<std::string> folder;
    // Blank text counts as no choice, and the calling window's own folder is used. Trimming serves
    // only this test; the folder is passed on with its spaces intact.
    if (initial_folder && !text::trim(*initial_folder).empty())
        folder = *initial_folder;
    else
        folder = window_folder(window);
    if (!folder)
        return create_gallery_window_internal(services, app, std::nullopt, false, window, std::nullopt);

    if (auto member = require_library_member(services, app, window, *folder); !member)
        return fail(member.error());
    if (auto root = services.require_authorized_library_root(*folder); !root) return fail(root.error());
    return create_gallery_window_internal(services, app, folder, false, window, std::nullopt);
}

Result<void> set_gallery_window_title(const shell::WindowServices& services, const App& app,
                                      const std::string& window, const std::optional<std::string>& folder) {
    // Clearing the folder needs no membership check and leads back to the plain product name.
    if (folder)
        if (auto member = require_library_member(services, app, window, *folder); !member)
            return fail(member.error());
    if (!app.windows) return fail("Fenstertitel konnte nicht aktualisiert werden: keine Fensterverwaltung");
    app.windows->set_title(window, gallery_window_title(services, folder));
    return {};
}

} // namespace kestrova::gallery_windows
