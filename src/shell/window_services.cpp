#include "shell/window_services.hpp"

#include "platform/native_lock.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    auto name = std::filesystem::path(folder).filename().native();
    if (name.empty() || name == "." || name == ".." || !native_bridge::valid_utf8(name)) return std::nullopt;
    return name;
}

// Until the library's atomic writer is installed: temporary sibling, fsync, rename.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    auto temp = target;
    temp += fmt::format(".tmp-{}", ::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(errno)));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(e)));
        }
        done += static_cast<size_t>(n);
    }
    // fsync before rename: without it a power loss can leave an empty file under the final name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(e)));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("Datei konnte nicht geschrieben werden: {}", std::strerror(e)));
    }
    return {};
}

} // namespace

void install_window_services(WindowServices services) {
    std::lock_guard lock(services_mutex());
    stored() = std::move(services);
}

WindowServices window_services() {
    WindowServices s;
    {
        std::lock_guard lock(services_mutex());
        s = stored();
    }
    if (!s.main_window_spec)
        s.main_window_spec = [] { return std::optional<WindowSpec>(WindowSpec{.label = "main", .title = "Kestrova"}); };
    if (!s.default_profile_id) s.default_profile_id = [](const App&) -> Result<std::string> { return "default"; };
    if (!s.release_profile_access_if_unused) s.release_profile_access_if_unused = [](const App&, const std::string&) {};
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
    if (!s.serialize_relative_path)
        s.serialize_relative_path = [](const std::filesystem::path&) -> Result<std::string> {
            return fail("Der relative Pfad ist nicht als UTF-8 darstellbar.");
        };
    if (!s.folder_display_name) s.folder_display_name = last_component_name;
    if (!s.atomic_write) s.atomic_write = replace_file;
    if (!s.map_allowed_external_url) s.map_allowed_external_url = [](std::string_view) { return false; };
    return s;
}

} // namespace kestrova::shell
