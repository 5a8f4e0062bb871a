/*
 * Opens and reads image files, beneath a root's descriptor where a root is given and by plain name
 * where it is empty. With a root, the path is first reduced to its remainder below that root, and
 * a file outside it, or the root itself, is refused before any lookup of the file. The metadata
 * readers then fetch only the head of a JPEG where its segments allow it, and the overload that
 * takes a path reduces every failure to one of two fixed messages.
 */
#include "metadata/image_access.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "library/access.hpp"
#include "metadata/container_writers.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>

namespace kestrova::metadata {

namespace {
constexpr const char* kCannotOpen = "Exiv2 konnte die Bilddatei nicht öffnen.";

std::string not_found_text(const std::filesystem::path& file) {
    return fmt::format("Bilddatei nicht gefunden: {}", text::debug_path(file));
}

// An open's error that means the path names no regular file. EISDIR, EINVAL: a folder or another kind of
// file (a FIFO); ENOTDIR: a file on the way.
bool names_no_file(int code) {
    return code == ENOENT || code == ENOTDIR || code == EISDIR || code == EINVAL;
}
} // namespace

Result<std::shared_ptr<const file_access::Root>> root_descriptor(const std::filesystem::path& root) {
    // A held root with another path, say that of a parent folder, is passed over: callers work out
    // the file's remainder against the returned root's path, so it has to be the root they asked
    // for.
    if (auto held = access::shared_manager().held_root_for(root); held && held->path() == root) return held;
    auto opened = file_access::Root::open(root);
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

Result<file_access::Place> place_below(const file_access::Root& root, const std::filesystem::path& file,
                                       bool create_folders) {
    const auto rest = file_access::remainder(root.path(), file);
    // No system call has failed at this point; EXDEV only supplies the text for a path that leaves
    // the root or names the root itself.
    if (!rest || rest->empty()) return fail(file_ops::os_error_text(EXDEV));
    auto place = file_access::open_place(root, *rest, create_folders);
    if (!place) return fail(place.error().text);
    return std::move(*place);
}

Result<HeldImage> open_image(const std::filesystem::path& root, const std::filesystem::path& file,
                             std::uint64_t max_bytes) {
    auto held = root_descriptor(root);
    if (!held) return fail(held.error());
    auto place = place_below(**held, file);
    if (!place) return fail(place.error());
    // Opened through the place just obtained, not by a second walk from the root, so the file
    // comes from the very folder a later replace will use, even if the path has changed meanwhile.
    auto opened = file_access::open_in(*place, {.max_size = max_bytes});
    if (!opened) return fail(opened.error().text);
    return HeldImage{std::move(*held), std::move(*place), std::move(*opened)};
}

Result<void> require_image_file(const std::filesystem::path& root, const std::filesystem::path& file) {
    if (root.empty()) {
        std::error_code ec;
        // With the error_code overload any failed lookup counts as false, so a file hidden by
        // missing permissions is reported as not found here, while the branch with a root lets
        // that case pass.
        if (!std::filesystem::is_regular_file(file, ec)) return fail(not_found_text(file));
        return {};
    }
    auto held = root_descriptor(root);
    if (!held) return fail(kCannotOpen);
    const auto rest = file_access::remainder((*held)->path(), file);
    if (!rest || rest->empty()) return fail(kCannotOpen);
    auto opened = file_access::open_beneath(**held, *rest, {.named = false});
    // Success therefore does not promise a readable file: ENOENT ends in the not-found text, but
    // EACCES returns success, and callers must still handle a failure of their own open.
    if (opened || !names_no_file(opened.error().code)) return {};
    // The reader's own open reports the rest (a link leading out of the root, no permission).
    return fail(not_found_text(file));
}

Result<file_access::OpenedFile> open_for_reading(const std::filesystem::path& root,
                                                 const std::filesystem::path& file, std::uint64_t max_bytes) {
    // Non-blocking, type- and size-checked before a byte is read: a FIFO swapped in cannot stall the reader.
    const file_access::OpenOptions options{.max_size = max_bytes};
    if (root.empty()) {
        auto opened = file_access::open_checked(file, options);
        if (!opened) return fail(opened.error().text);
        return std::move(*opened);
    }
    // Beneath the root's descriptor: a folder swapped for a link after the path checks cannot redirect it.
    auto held = root_descriptor(root);
    if (!held) return fail(held.error());
    const auto rest = file_access::remainder((*held)->path(), file);
    if (!rest || rest->empty()) return fail(file_ops::os_error_text(EXDEV));
    auto opened = file_access::open_beneath(**held, *rest, options);
    if (!opened) return fail(opened.error().text);
    return std::move(*opened);
}

Result<std::string> read_image_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                    std::uint64_t max_bytes) {
    auto opened = open_for_reading(root, file, max_bytes);
    if (!opened) return fail(opened.error());
    // The limit is given again for the read, because the file may have grown since its size was
    // checked at the open.
    return file_access::read_all(*opened, max_bytes);
}

Result<std::string> read_metadata_bytes(const file_access::OpenedFile& file, std::uint64_t max_bytes) {
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    // Tries 64 KiB, then 256 KiB, 1 MiB and so on, each time again from offset 0. A file of 64 KiB
    // or less skips the loop and is read whole, as is one whose next step would reach its size or
    // pass max_bytes.
    for (std::uint64_t want = 64 << 10; want < size && want <= max_bytes; want *= 4) {
        auto head = file_access::read_at(file.fd.get(), 0, want);
        if (!head) return fail(head.error());
        if (picture_format(*head) != PictureFormat::Jpeg) break;
        const auto regions = metadata_regions(*head);
        // Relies on the first region starting at byte 0 and ending at the scan marker; the 4 extra
        // bytes are the marker and its length. In a 65536-byte head, a region of 30000 bytes is
        // cut to 30004 and returned, while one of 65534 would need 65538, so a larger head is
        // read.
        if (regions && regions->front().size() + 4 <= head->size()) {
            head->resize(regions->front().size() + 4);
            return head;
        }
    }
    return file_access::read_all(file, max_bytes);
}

Result<std::string> read_metadata_bytes(const std::filesystem::path& root, const std::filesystem::path& file,
                                        std::uint64_t max_bytes) {
    std::optional<file_access::OpenedFile> opened;
    if (root.empty()) {
        if (auto found = require_image_file(root, file); !found) return fail(found.error());
        // A failed open leaves `opened` empty, and the check after both branches turns that into
        // the fixed message.
        if (auto checked = open_for_reading(root, file, max_bytes)) opened = std::move(*checked);
    } else {
        // One open beneath the held root is both require_image_file's check and the read's open.
        auto held = root_descriptor(root);
        if (!held) return fail(kCannotOpen);
        const auto rest = file_access::remainder((*held)->path(), file);
        if (!rest || rest->empty()) return fail(kCannotOpen);
        auto beneath = file_access::open_beneath(**held, *rest, {.max_size = max_bytes, .named = false});
        if (!beneath) return fail(names_no_file(beneath.error().code) ? not_found_text(file) : kCannotOpen);
        opened = std::move(*beneath);
    }
    if (!opened) return fail(kCannotOpen);
    auto bytes = read_metadata_bytes(*opened, max_bytes);
    // The detailed error is dropped on purpose of the fixed message, so callers cannot tell a
    // failed read from a failed open.
    if (!bytes) return fail(kCannotOpen);
    return bytes;
}

} // namespace kestrova::metadata
