/*
 * Records for each window label its pending bootstrap, its folder and its profile in one guarded
 * registry shared by the process. A change or removal of the folder through the remember and
 * forget functions fires FolderLeft before the entry is touched, so the hooks run while the old
 * values are still recorded. A failed registry access reads as nullopt in the two getters and is
 * dropped by the writers; get_window_bootstrap passes it on to its caller.
 */
#include "core/window_registry.hpp"

#include "core/window_jobs.hpp"

namespace kestrova {

Guarded<WindowRegistry>& window_registry() {
    static Guarded<WindowRegistry> registry(kWindowStateDamaged);
    return registry;
}

// nullopt covers three cases: no entry for the label, an entry recorded without a folder, and a
// registry that could not be accessed.
std::optional<std::string> window_folder(const std::string& label) {
    auto r = window_registry().with([&](WindowRegistry& reg) -> std::optional<std::string> {
        auto it = reg.window_folders.find(label);
        return it == reg.window_folders.end() ? std::nullopt : it->second;
    });
    return r ? *r : std::nullopt;
}

std::optional<std::string> window_profile(const std::string& label) {
    auto r = window_registry().with([&](WindowRegistry& reg) -> std::optional<std::string> {
        auto it = reg.window_profiles.find(label);
        if (it == reg.window_profiles.end()) return std::nullopt;
        return it->second;
    });
    return r ? *r : std::nullopt;
}

void set_profile_in_map(std::map<std::string, std::string>& profiles, const std::string& label,
                        const std::string& profile_id) {
    profiles.insert_or_assign(label, profile_id);
}

void remember_window_profile(const std::string& label, const std::string& profile_id) {
    (void)window_registry().with(
        [&](WindowRegistry& reg) { set_profile_in_map(reg.window_profiles, label, profile_id); });
}

void remember_window_folder(const std::string& label, const std::optional<std::string>& folder) {
    // An unknown label reads as nullopt, so recording "no folder" for a new window fires nothing,
    // while its first real folder does fire.
    if (window_folder(label) != folder) window_jobs::fire(window_jobs::Occasion::FolderLeft, label);
    (void)window_registry().with(
        [&](WindowRegistry& reg) { reg.window_folders.insert_or_assign(label, folder); });
}

void forget_window_context(const std::string& label) {
    // Unlike remember_window_folder, this fires whether or not a folder was recorded.
    window_jobs::fire(window_jobs::Occasion::FolderLeft, label);
    (void)window_registry().with([&](WindowRegistry& reg) {
        reg.bootstraps.erase(label);
        reg.window_folders.erase(label);
        reg.window_profiles.erase(label);
    });
}

Result<std::string> window_profile_id(const App& app, const std::string& label,
                                      const DefaultProfileProvider& default_profile) {
    if (auto recorded = window_profile(label)) return *recorded;
    if (!default_profile) return fail("Standardprofil ist nicht verfügbar");
    auto id = default_profile(app);
    if (!id) return fail(id.error());
    // Only a successful default is recorded, so after an error the next call asks the provider
    // again. Once recorded, a later change of the default no longer reaches this window.
    remember_window_profile(label, *id);
    return *id;
}

Result<WindowBootstrap> get_window_bootstrap(const std::string& label) {
    return window_registry().with([&](WindowRegistry& reg) {
        // A pending bootstrap is handed out once. Its folder stays recorded, so a second call for
        // the label builds its answer from that folder.
        if (auto it = reg.bootstraps.find(label); it != reg.bootstraps.end()) {
            WindowBootstrap b = std::move(it->second);
            reg.bootstraps.erase(it);
            reg.window_folders.insert_or_assign(label, b.initialFolder);
            return b;
        }
        std::optional<std::string> folder;
        if (auto it = reg.window_folders.find(label); it != reg.window_folders.end())
            folder = it->second;
        else
            reg.window_folders.emplace(label, std::nullopt);
        return WindowBootstrap{
            .label = label, .initialFolder = folder, .autoOpenLastActive = !folder.has_value()};
    });
}

} // namespace kestrova
