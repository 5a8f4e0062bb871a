#pragma once

// What the headless core needs of the desktop around it. The GTK shell implements these for the real
// application; the test host implements them with scripted answers. Calls may come from any thread; the
// implementations hop to the GTK thread themselves.

#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

namespace platform {
class Workspace;
}

struct AppPaths {
    std::filesystem::path config_dir; // e.g. ~/.config/kestrova
    std::filesystem::path cache_dir;  // e.g. ~/.cache/kestrova
    std::filesystem::path log_dir;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // without dots
};

struct DialogRequest {
    std::string window_label; // the window the dialog belongs to ("" = none)
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::string suggested_name; // save dialogs
    std::vector<FileFilter> filters;
    bool multiple = false;
    // Polled while the dialog is open (every 200 ms in the desktop shell); true closes it as cancelled.
    std::function<bool()> stop;
};

enum class MessageLevel { Info, Warning, Error };

// Native dialogs. Blocking: they wait for the user's answer (the GTK implementation runs the dialog on the
// GTK thread and waits; never call them from the GTK thread). An error is a dialog that could not be shown.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual Result<std::vector<std::filesystem::path>>
    pick_folders(const DialogRequest& request) = 0; // empty: cancelled
    virtual Result<std::vector<std::filesystem::path>> pick_files(const DialogRequest& request) = 0;
    virtual Result<std::optional<std::filesystem::path>> save_file(const DialogRequest& request) = 0;
    virtual Result<void> message(const DialogRequest& request, const std::string& text,
                                 MessageLevel level) = 0;
    virtual Result<bool> confirm(const DialogRequest& request, const std::string& text) = 0;
};

// The fixed scripts the native side may evaluate in a page, and the one event it emits.
enum class PageScript { CompanionOpen, MapSettingsChanged, WipeAndReload, NativeMapEscape };
const char* page_script_source(PageScript script);

struct Monitor {
    int x = 0, y = 0, width = 0, height = 0; // physical pixels
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    double scale = 1.0;
};

struct WindowSpec {
    std::string label;
    std::string title;
    int width = 1400, height = 900, min_width = 1000, min_height = 700;
    std::optional<std::pair<int, int>> position; // physical pixels
};

// Windows of the process, addressed by label.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual std::vector<std::string> labels() = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual void set_title(const std::string& label, const std::string& title) = 0;
    virtual void eval_script(const std::string& label, PageScript script) = 0;
    virtual void emit_event(const std::string& label, const std::string& event,
                            const std::string& json_payload) = 0;
    virtual void show_and_focus(const std::string& label) = 0;
    virtual std::optional<std::string> focused_label() = 0;
    virtual std::vector<Monitor> monitors() = 0;
};

// Owner authentication for the private area (PAM behind a password prompt in the application; scripted in
// the test host). Blocking; never called on the GTK thread. true: approved; false: refused or cancelled;
// an error: no authentication could be asked.
class OwnerAuthenticator {
public:
    virtual ~OwnerAuthenticator() = default;
    virtual Result<bool> authenticate(const std::string& reason) = 0;
};

// Everything a command body may need of the process, handed over by the shell (never read from JSON).
// Subsystems that add a desktop facility (owner authentication, workspace launching) add a pointer here.
struct App {
    AppPaths paths;
    WindowHost* windows = nullptr;
    Dialogs* dialogs = nullptr;
    OwnerAuthenticator* authenticator = nullptr;
    platform::Workspace* workspace = nullptr;
};

} // namespace kestrova
