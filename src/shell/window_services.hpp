#pragma once

// What the windows, the companion hand-off and the system actions need of the library, access and map
// subsystems and of the GTK window layer. The application context owns one set: bind_windows() and
// bind_maps() fill in the real functions at start-up and the desktop shell its frames; tests build their own
// and hand it to the functions they call. A default-built set refuses every check (nothing is opened or
// revealed unchecked) and does nothing on a notification.

#include "core/host.hpp"
#include "core/result.hpp"
#include "library/folder_visibility.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::shell {

// Window operations beyond WindowHost: frame, display mode and the drag, in physical pixels.
struct FrameState {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

class WindowFrames {
public:
    virtual ~WindowFrames() = default;
    virtual Result<std::pair<int, int>> outer_position(const std::string& label) = 0;
    virtual Result<void> set_position(const std::string& label, double x, double y) = 0; // logical units
    virtual Result<void> set_size(const std::string& label, double width, double height) = 0;
    virtual Result<void> set_maximized(const std::string& label, bool maximized) = 0;
    virtual Result<void> set_fullscreen(const std::string& label, bool fullscreen) = 0;
    virtual Result<void> center(const std::string& label) = 0;
    virtual Result<FrameState> frame_state(const std::string& label) = 0;
    virtual Result<void> set_visible_and_decorated(const std::string& label, bool visible,
                                                   bool decorated) = 0;
    virtual Result<std::vector<Monitor>> monitors(const std::string& label) = 0;
    virtual bool any_visible() = 0;
    // Starts a move drag when the primary button is still held; false when it was already released.
    virtual Result<void> begin_drag(const std::string& label) = 0;
};

struct WindowServices {
    WindowServices(); // the refusing defaults

    std::string product_name = "Kestrova";
    std::function<std::optional<WindowSpec>()> main_window_spec;
    WindowFrames* frames = nullptr;

    // Profiles and access.
    std::function<Result<std::string>(const App&)> default_profile_id;
    std::function<void(const App&, const std::string& profile_id)> release_profile_access_if_unused;
    // The library folders of the window's profile, as "library.json" lists them.
    std::function<Result<std::vector<std::string>>(const App&, const std::string& label)> library_folders;
    std::function<Result<std::filesystem::path>(const std::string& folder)> require_authorized_library_root;
    std::function<Result<std::filesystem::path>(const std::filesystem::path& root, const std::string& file)>
        resolve_gallery_file_under_root;
    std::function<bool(const std::filesystem::path& canonical_folder)> has_open_access_root;

    // Folder visibility.
    std::function<bool(const std::filesystem::path& path, bool allow_ancestors)> visible;
    std::function<void()> lock_private_area;
    std::function<void(const App&)> schedule_focus_lock; // runs as a detached runtime task

    // Paths and files.
    std::function<Result<std::string>(const std::filesystem::path& relative)> serialize_relative_path;
    std::function<std::optional<std::string>(const std::string& folder)> folder_display_name;
    std::function<Result<void>(const std::filesystem::path& target, std::string_view bytes)> atomic_write;

    // Maps: a link the map feature builds itself.
    std::function<bool(std::string_view url)> map_allowed_external_url;
};

inline constexpr const char* kHiddenOrLocked = folder_visibility::kNotVisible;

} // namespace kestrova::shell
