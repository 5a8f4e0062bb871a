/*
 * Gives each std::function in WindowServices a target, so callers can invoke them without testing
 * for an empty one. The frames pointer is the exception: it stays null until someone sets it, and
 * has to be checked before use. Path serialization, display names and atomic writes default to
 * working functions, so even a default-built set can write files.
 */
#include "shell/window_services.hpp"

#include "core/text.hpp"
#include "library/atomic_write.hpp"
#include "library/file_kinds.hpp"
#include "library/relative_path.hpp"

namespace kestrova::shell {
namespace {

std::optional<std::string> last_component_name(const std::string& folder) {
    const std::filesystem::path path(folder); // the name views into it
    auto name = path_file_name(path);
    // Names that are not valid UTF-8 count as having no name, so callers need only handle the
    // empty optional.
    if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
    return std::string(*name);
}

} // namespace

WindowServices::WindowServices()
    : main_window_spec(
          [] { return std::optional<WindowSpec>(WindowSpec{.label = "main", .title = "Kestrova"}); }),
      default_profile_id([](const App&) -> Result<std::string> { return "default"; }),
      release_profile_access_if_unused([](const App&, const std::string&) {}),
      library_folders([](const App&, const std::string&) -> Result<std::vector<std::string>> {
          // An empty list is a success: callers see a profile without folders, not a failed
          // lookup.
          return std::vector<std::string>{};
      }),
      require_authorized_library_root(
          [](const std::string&) -> Result<std::filesystem::path> { return fail(kHiddenOrLocked); }),
      resolve_gallery_file_under_root(
          [](const std::filesystem::path&, const std::string&) -> Result<std::filesystem::path> {
              return fail(kHiddenOrLocked);
          }),
      has_open_access_root([](const std::filesystem::path&) { return false; }),
      visible([](const std::filesystem::path&, bool) { return false; }), lock_private_area([] {}),
      schedule_focus_lock([](const App&) {}), serialize_relative_path(relative_path::serialize),
      folder_display_name(last_component_name), atomic_write(profiles::atomic_write),
      map_allowed_external_url([](std::string_view) { return false; }) {}

} // namespace kestrova::shell
