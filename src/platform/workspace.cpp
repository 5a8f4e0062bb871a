/*
 * Turns paths and link texts into checked URIs, passes them to a Workspace and translates its bare
 * yes or no into the German messages shown to the user. Paths go through file_uri before any
 * desktop call and links through looks_like_url, so refused input never reaches the desktop. The
 * wrappers keep no state between calls.
 */
#include "platform/workspace.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <fstream>

namespace kestrova::platform {
namespace {

class NullWorkspace final : public Workspace {
public:
    bool launch_default_for_uri(const std::string&) override { return false; }
    bool show_items(const std::string&) override { return false; }
    std::optional<std::string> application_for_id(const std::string&) override { return std::nullopt; }
    bool launch_application(const std::string&, const std::string&) override { return false; }
    std::string system_version() override { return linux_system_version(); }
    Result<std::optional<std::string>> choose_application(const std::string&, const std::filesystem::path&,
                                                          const std::string&) override {
        // A success holding an empty optional means cancelled, so a caller sees no error when no
        // desktop is attached.
        return std::optional<std::string>{};
    }
};

std::string file_url_failure(std::string_view path) {
    return fmt::format("Der Dateipfad kann nicht als Datei-URL geöffnet werden: {}", path);
}

// Bytes that enter the URI unchanged. The slash is among them because it must go on separating the
// folders.
bool unreserved_in_path(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

} // namespace

Workspace& null_workspace() {
    static NullWorkspace ws;
    return ws;
}

namespace workspace {

Result<std::string> file_uri(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return fail(file_url_failure(path));
    std::error_code ec;
    // A relative path is joined to the current directory; the file need not exist and symbolic
    // links stay unresolved.
    auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (ec) return fail(file_url_failure(path));
    std::string uri = "file://";
    for (unsigned char c : absolute.native()) {
        if (unreserved_in_path(c))
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    return uri;
}

bool looks_like_url(std::string_view text) {
    auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(text[0])) return false;
    for (char c : text.substr(0, colon))
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    // Unsigned again: as signed values the bytes of "ü" would compare below 0x20 and the link
    // would be refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

Result<void> open(Workspace& ws, std::string_view path) {
    auto uri = file_uri(path);
    if (!uri) return fail(uri.error());
    if (!ws.launch_default_for_uri(*uri))
        return fail(fmt::format("Das System konnte kein Standardprogramm für „{}“ öffnen.", path));
    return {};
}

Result<void> reveal(Workspace& ws, std::string_view path) {
    auto uri = file_uri(path);
    if (!uri) return fail(uri.error());
    if (ws.show_items(*uri)) return {};
    // Without a FileManager1 service the folder holding the file is the closest we can show.
    auto parent = std::filesystem::absolute(std::filesystem::path(std::string(path))).parent_path();
    // The answer is dropped, so reveal returns an error only when the path cannot become a URI,
    // not when the folder fails to open.
    if (auto parent_uri = file_uri(parent.native())) (void)ws.launch_default_for_uri(*parent_uri);
    return {};
}

Result<void> open_url(Workspace& ws, std::string_view url) {
    if (!looks_like_url(url)) return fail(std::string(kInvalidUrl));
    if (!ws.launch_default_for_uri(std::string(url))) return fail(std::string(kNoDefaultForUrl));
    return {};
}

Result<void> open_with_application(Workspace& ws, std::string_view path, std::string_view desktop_id) {
    auto uri = file_uri(path);
    if (!uri) return fail(uri.error());
    // Looked up before the launch because an unknown id is the one application problem the user is
    // told about.
    if (!ws.application_for_id(std::string(desktop_id)))
        return fail(fmt::format("„{}“ ist kein gültiges Programm.", desktop_id));
    // Like the platform's own hand-over, what the application does with the file is not reported back.
    (void)ws.launch_application(std::string(desktop_id), *uri);
    return {};
}

Result<void> open_with_bundle_identifier(Workspace& ws, std::string_view path, std::string_view desktop_id) {
    auto uri = file_uri(path);
    if (!uri) return fail(uri.error());
    if (!ws.application_for_id(std::string(desktop_id))) return fail(std::string(kCompanionMissing));
    (void)ws.launch_application(std::string(desktop_id), *uri);
    return {};
}

std::optional<std::string> application_url_for_bundle_identifier(Workspace& ws, std::string_view desktop_id) {
    return ws.application_for_id(std::string(desktop_id));
}

std::string system_version(Workspace& ws) {
    return ws.system_version();
}

} // namespace workspace

std::string linux_system_version(const std::filesystem::path& os_release) {
    std::string name;
    std::ifstream in(os_release);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        name = line.substr(12);
        // The size check keeps a lone quote, which is both front and back, from making size() - 2
        // wrap around.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
        break;
    }
    // Covers an unreadable file, an absent key and an empty value alike; the kernel part is still
    // appended.
    if (name.empty()) name = "Linux";
    struct utsname u {};
    if (::uname(&u) == 0) name += fmt::format("; {} {}", u.sysname, u.release);
    return name;
}

} // namespace kestrova::platform
