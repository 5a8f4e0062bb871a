/*
 * Condenses a file's stat into a size and a millisecond time that compare by equality, reads such
 * a pair back from JSON, and restores an image from its backup. The path and the place overload
 * both end in revision_of, so they convert alike. The restore fills a temporary sibling first and
 * touches the image only in its last step.
 */
#include "metadata/file_revision.hpp"

#include "core/file_ops.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>

namespace kestrova::metadata {
namespace {

// Fractions of a millisecond are cut off: 12 s and 345678901 ns give 12345, so two changes within
// one millisecond yield the same time.
std::uint64_t modified_ms(const struct stat& st) {
    const auto sec = st.st_mtim.tv_sec;
    if (sec < 0) return 0;
    const auto whole = static_cast<std::uint64_t>(sec);
    const auto sub_ms = static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1'000'000);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested by division before multiplying, because whole * 1000 could already wrap round and
    // make a far future time look like an early one.
    if (whole > (kMax - sub_ms) / 1000) return kMax;
    return whole * 1000 + sub_ms;
}

} // namespace

Result<FileRevision> file_revision_from_json(const Json& value) {
    static constexpr std::array<std::string_view, 2> kFields = {"sizeBytes", "modifiedMs"};
    auto object = json::record_object(value, "FileRevision", kFields, kFields.size());
    if (!object) return fail(object.error());
    // The bound is the full 64-bit range, so the saturated time modified_ms can return is not
    // ruled out here.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    auto size = json::get_unsigned(*object, "sizeBytes", kMax);
    if (!size) return fail(size.error());
    auto modified = json::get_unsigned(*object, "modifiedMs", kMax);
    if (!modified) return fail(modified.error());
    return FileRevision{.sizeBytes = *size, .modifiedMs = *modified};
}

FileRevision revision_of(const struct stat& st) {
    return FileRevision{.sizeBytes = static_cast<std::uint64_t>(st.st_size), .modifiedMs = modified_ms(st)};
}

Result<FileRevision> file_revision(const std::filesystem::path& file) {
    struct stat st {};
    // stat follows links, so a link yields the revision of its target, unlike the overload for a
    // place.
    if (::stat(file.c_str(), &st) != 0)
        return fail(
            fmt::format("Dateistand konnte nicht gelesen werden: {}", file_ops::os_error_text(errno)));
    return revision_of(st);
}

Result<FileRevision> file_revision(const file_access::Place& place) {
    struct stat st {};
    // The name is looked up in the open folder descriptor, so moving the folder does not matter; a
    // link yields its own size and time.
    if (::fstatat(place.folder.fd.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(
            fmt::format("Dateistand konnte nicht gelesen werden: {}", file_ops::os_error_text(errno)));
    return revision_of(st);
}

Result<std::filesystem::path> temporary_image_sibling(const std::filesystem::path& target) {
    // Turns away an empty path and a bare "/", which have no file name to put a sibling beside.
    if (!target.has_relative_path()) return fail("Zieldatei hat keinen übergeordneten Ordner.");
    const auto extension = path_extension(target);
    if (!extension || !text::is_valid_utf8(*extension)) return fail("Zieldatei hat keine Endung.");
    return target.parent_path() / fmt::format(".kestrova-metadata-{}.{}", ids::new_uuid_v4(), *extension);
}

Result<void> restore_file_atomically(const std::filesystem::path& backup,
                                     const std::filesystem::path& image) {
    auto temporary = temporary_image_sibling(image);
    if (!temporary) return fail(temporary.error());
    // The image is still untouched here. The unlink's result is ignored, as a failed copy may have
    // left no file to remove.
    if (auto copied = file_ops::copy_file_synced(backup, *temporary); !copied) {
        ::unlink(temporary->c_str());
        return fail(fmt::format("Sicherung konnte nicht vorbereitet werden: {}", copied.error()));
    }
    if (auto replaced = file_ops::replace_keeping_attributes(*temporary, image); !replaced) {
        ::unlink(temporary->c_str());
        return fail(fmt::format("Original konnte nicht wiederhergestellt werden: {}", replaced.error()));
    }
    return {};
}

} // namespace kestrova::metadata
