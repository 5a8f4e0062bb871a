#include "shell/window_services.hpp"

#include "core/text.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/relative_path.hpp"

#include <mutex>

namespace kestrova::shell {
namespace {

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}

WindowServices& stored() {
    static WindowServices s;
    return s;
}

std::optional<std::string> last_component_name(const std::string& folder) {
    const std::filesystem::path path(folder); // the name views into it
    auto name = path_file_name(path);
    if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
    return std::string(*name);
}

} // namespace

void install_window_services(WindowServices services) {
    std::lock_guard lock(services_mutex());
    stored() = std::move(services);
}

void update_window_services(const std::function<void(WindowServices&)>& change) {
    std::lock_guard lock(services_mutex());
    change(stored());
}

WindowServices window_services() {
    WindowServices s;
    {
        std::lock_guard lock(services_mutex());
        s = stored();
    }
    if (!s.main_window_spec)
        s.main_window_spec = [] {
            return std::optional<WindowSpec>(WindowSpec{.label = "main", .title = "Kestrova"});
        };
    if (!s.default_profile_id)
        s.default_profile_id = [](const App&) -> Result<std::string> { return "default"; };
    if (!s.release_profile_access_if_unused)
        s.release_profile_access_if_unused = [](const App&, const std::string&) {};
    if (!s.library_folders)
        s.library_folders = [](const App&, const std::string&) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{};
        };
    if (!s.require_authorized_library_root)
        s.require_authorized_library_root = [](const std::string&) -> Result<std::filesystem::path> {
            return fail(kHiddenOrLocked);
        };
    if (!s.resolve_gallery_file_under_root)
        s.resolve_gallery_file_under_root = [](const std::filesystem::path&,
                                               const std::string&) -> Result<std::filesystem::path> {
            return fail(kHiddenOrLocked);
        };
    if (!s.has_open_access_root) s.has_open_access_root = [](const std::filesystem::path&) { return false; };
    if (!s.visible) s.visible = [](const std::filesystem::path&, bool) { return false; };
    if (!s.lock_private_area) s.lock_private_area = [] {};
    if (!s.schedule_focus_lock) s.schedule_focus_lock = [](const App&) {};
    if (!s.serialize_relative_path) s.serialize_relative_path = relative_path::serialize;
    if (!s.folder_display_name) s.folder_display_name = last_component_name;
    if (!s.atomic_write) s.atomic_write = profiles::atomic_write;
    if (!s.map_allowed_external_url) s.map_allowed_external_url = [](std::string_view) { return false; };
    return s;
}

} // namespace kestrova::shell
