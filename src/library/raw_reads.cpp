/*
 * Reads a video through the opener it is given, either whole up to a fixed limit or just its first
 * part, and returns the bytes. Size and content come from the one opened descriptor, so the path
 * is not resolved a second time.
 */
#include "library/raw_reads.hpp"

#include "core/file_ops.hpp"
#include "library/file_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace kestrova::raw_reads {

namespace {

// Divides by 1048576 and rounds, so a file one byte over the limit is reported as 256 MB.
std::string too_large(std::uint64_t size) {
    return fmt::format("Die Datei ist mit {:.0f} MB zu groß für die interne Wiedergabe.",
                       static_cast<double>(size) / 1048576.0);
}

std::vector<std::uint8_t> as_bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace

Result<std::vector<std::uint8_t>> read_video_data(const OpenExisting& open, const std::string& path) {
    auto file = open(path);
    if (!file) return fail(file.error());
    const auto size = static_cast<std::uint64_t>(file->st.st_size);
    if (size > kMaxVideoBytes) return fail(too_large(size));
    // The limit holds for what is read, not for what the size said: a file that grew since is refused
    // rather than read into memory whole.
    auto bytes = file_access::read_all(*file, kMaxVideoBytes);
    if (!bytes) {
        // The size in `st` dates from the opening. Asking again tells a file that has grown past
        // the limit from a real read error, so each gets its own message.
        struct stat now {};
        if (::fstat(file->fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > kMaxVideoBytes)
            return fail(too_large(static_cast<std::uint64_t>(now.st_size)));
        return fail(fmt::format("Videodatei konnte nicht gelesen werden: {}", bytes.error()));
    }
    return as_bytes(*bytes);
}

Result<std::vector<std::uint8_t>> read_video_head(const OpenExisting& open, const std::string& path) {
    auto file = open(path);
    if (!file) return fail(file.error());
    auto bytes = file_access::read_at(file->fd.get(), 0, kHeadBytes);
    if (!bytes) return fail(fmt::format("Videodatei konnte nicht gelesen werden: {}", bytes.error()));
    return as_bytes(*bytes);
}

} // namespace kestrova::raw_reads
