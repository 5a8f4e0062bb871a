#include "platform/photo_picker.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

namespace kestrova::platform {
namespace {

std::atomic<bool> force_link{false};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// GTK and the portal match file patterns case-sensitively: "[jJ][pP][gG]" admits every letter case.
std::string any_case(std::string_view extension) {
    std::string out;
    for (char c : extension) {
        if (c >= 'a' && c <= 'z') {
            out += '[';
            out += c;
            out += static_cast<char>(c - 32);
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

int publish_by_link(const char* temporary, const char* final_path) {
    if (::link(temporary, final_path) != 0) return errno;
    ::unlink(temporary); // the final name holds the copy now; a temporary left over is removed by the caller
    return 0;
}

} // namespace

bool is_picture_extension(std::string_view extension) {
    const std::string l = lower(extension);
    return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), l) != kPictureExtensions.end();
}

bool kestrova_photos_available(const App& app) {
    return app.dialogs != nullptr;
}

int kestrova_import_photos(const App& app, const std::string& window_label, void* context,
                           PhotoReceive receive, PhotoStop cancelled) {
    if (!app.dialogs || !app.windows) return 0;
    const auto labels = app.windows->labels();
    if (std::find(labels.begin(), labels.end(), window_label) == labels.end()) return 0;
    if (cancelled(context) != 0) return 0;

    DialogRequest request;
    request.window_label = window_label;
    request.title = "Bilder importieren";
    request.multiple = true;
    FileFilter filter{"Bilder", {}};
    for (std::string_view ext : kPictureExtensions)
        filter.extensions.push_back(any_case(ext));
    request.filters.push_back(std::move(filter));
    request.stop = [context, cancelled] { return cancelled(context) != 0; };

    auto picked = app.dialogs->pick_files(request);
    if (!picked) return 0;
    // Closed by the stop test (a cancel, a closed window): not the user picking nothing, so a closed window
    // does not end up reported as cancelled.
    if (picked->empty() && cancelled(context) != 0) return 1;
    const std::size_t total = picked->size();
    receive(context, nullptr, nullptr, nullptr, total);
    for (const std::filesystem::path& file : *picked) {
        if (cancelled(context) != 0) break;
        // The name decides the format later, so a wrong one gets the import's own message.
        const std::string name = file.filename().string();
        receive(context, file.c_str(), name.c_str(), nullptr, total);
    }
    return 1;
}

int kestrova_publish_photo(const char* temporary, const char* final_path) {
    if (force_link.load()) return publish_by_link(temporary, final_path);
    if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, final_path, RENAME_NOREPLACE) == 0) return 0;
    const int code = errno;
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) return publish_by_link(temporary, final_path);
    return code;
}

void force_link_publish_for_test(bool force) {
    force_link.store(force);
}

} // namespace kestrova::platform
