#pragma once

// Handing files and links to the desktop: default applications, the file manager, a chosen application and
// the companion application (a desktop-file id). The wrappers below hold the checks and the user-visible
// messages; a Workspace only performs the raw desktop calls, so tests replace it with a fake.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Hands a file: or other URI to its default handler; false when no application took it.
    virtual bool launch_default_for_uri(const std::string& uri) = 0;
    // Shows the file selected in the file manager (FileManager1.ShowItems); false when no file manager
    // answered.
    virtual bool show_items(const std::string& file_uri) = 0;
    // The desktop file of an installed application, or none.
    virtual std::optional<std::string> application_for_id(const std::string& desktop_id) = 0;
    // Opens the file with the application; false when the launch failed.
    virtual bool launch_application(const std::string& desktop_id, const std::string& file_uri) = 0;
    // Human-readable operating-system version.
    virtual std::string system_version() = 0;
    // Lets the user pick an application for the file. none: cancelled; an error: no dialog could be shown.
    virtual Result<std::optional<std::string>> choose_application(const std::string& window_label,
                                                                  const std::filesystem::path& file,
                                                                  const std::string& title) = 0;
};

// A workspace that launches nothing (no desktop attached).
Workspace& null_workspace();

namespace workspace {

inline constexpr std::string_view kNoDefaultForUrl =
    "Das System konnte kein Standardprogramm für die URL öffnen.";
inline constexpr std::string_view kInvalidUrl = "Die URL für das Standardprogramm ist ungültig.";
inline constexpr std::string_view kCompanionMissing =
    "Brenno Studio ist auf diesem Computer nicht installiert.";

// file:// URI of an absolute or relative path (made absolute), bytes percent-encoded as needed.
Result<std::string> file_uri(std::string_view path);
// The link text has the shape of a URI with a scheme and no blanks or controls.
bool looks_like_url(std::string_view text);

Result<void> open(Workspace& ws, std::string_view path);
Result<void> reveal(Workspace& ws, std::string_view path);
Result<void> open_url(Workspace& ws, std::string_view url);
Result<void> open_with_application(Workspace& ws, std::string_view path, std::string_view desktop_id);
Result<void> open_with_bundle_identifier(Workspace& ws, std::string_view path, std::string_view desktop_id);
std::optional<std::string> application_url_for_bundle_identifier(Workspace& ws, std::string_view desktop_id);
std::string system_version(Workspace& ws);

} // namespace workspace

// Debian's /etc/os-release PRETTY_NAME and the kernel release, e.g. "Debian GNU/Linux 12 (bookworm);
// Linux 6.1.0".
std::string linux_system_version(const std::filesystem::path& os_release = "/etc/os-release");

} // namespace kestrova::platform
