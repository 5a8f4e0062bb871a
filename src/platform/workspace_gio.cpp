/*
 * Carries out the raw desktop calls through GIO and D-Bus, blocking the calling thread until each
 * call answers. Failures come back as false or an empty optional, with GLib's text at most logged;
 * the wrappers choose what the user reads. Each call looks up its own GLib objects and releases
 * them through the owning pointers below, so nothing is kept between calls.
 */
#include "platform/workspace_gio.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace kestrova::platform {
namespace {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

} // namespace

bool GioWorkspace::launch_default_for_uri(const std::string& uri) {
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    // Takes ownership at once, so the error is freed on every return; a null pointer is simply
    // never passed to the deleter.
    ErrorPtr error(raw);
    if (!ok && error) spdlog::warn("Standardprogramm nicht gestartet: {}", error->message);
    return ok;
}

bool GioWorkspace::show_items(const std::string& file_uri) {
    GError* raw = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr bus_error(raw);
    if (!bus) return false;
    // The null entry ends the list: "^as" in the format below reads a null-terminated array of C
    // strings, followed by one plain string.
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    ErrorPtr call_error(raw);
    // An absent service, an error and the 5000 ms timeout all end here; false lets reveal fall
    // back to the folder.
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::optional<std::string> GioWorkspace::application_for_id(const std::string& desktop_id) {
    if (desktop_id.empty()) return std::nullopt;
    ObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(desktop_id.c_str()));
    if (!info) return std::nullopt;
    const char* file = g_desktop_app_info_get_filename(info.get());
    // The file name belongs to info, so it is copied before info is released.
    return std::string(file ? file : desktop_id);
}

bool GioWorkspace::launch_application(const std::string& desktop_id, const std::string& file_uri) {
    ObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(desktop_id.c_str()));
    if (!info) return false;
    // A one-element list on the stack is enough, since the launch only reads it during the call.
    GList uris{.data = const_cast<char*>(file_uri.c_str()), .next = nullptr, .prev = nullptr};
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_uris(G_APP_INFO(info.get()), &uris, nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok && error) spdlog::warn("Programm {} nicht gestartet: {}", desktop_id, error->message);
    return ok;
}

std::string GioWorkspace::system_version() {
    return linux_system_version();
}

Result<std::optional<std::string>>
GioWorkspace::choose_application(const std::string&, const std::filesystem::path&, const std::string&) {
    // An error rather than an empty optional, which would read as the user having cancelled.
    return fail("Die Programmauswahl ist ohne Fenster nicht verfügbar.");
}

} // namespace kestrova::platform
