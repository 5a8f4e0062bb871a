#include "library/raw_reads.hpp"

#include "core/file_ops.hpp"
#include "library/file_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace kestrova::raw_reads {

namespace {

std::string too_large(std::uint64_t size) {
    return fmt::format("Die Datei ist mit {:.0f} MB zu groß für die interne Wiedergabe.",
                       static_cast<double>(size) / 1048576.0);
}

} // namespace

Result<std::vector<std::uint8_t>> read_video_data(const AuthorizeExisting& authorize,
                                                  const std::string& path) {
    auto file = authorize(path);
    if (!file) return fail(file.error());
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0)
        return fail(
            fmt::format("Videodatei konnte nicht gelesen werden: {}", file_ops::os_error_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxVideoBytes) return fail(too_large(size));
    // The limit holds for what is read, not for what the size said: a file that grew since is refused
    // rather than read into memory whole.
    auto bytes = read_file_head(*file, kMaxVideoBytes + 1);
    if (!bytes) return bytes;
    if (bytes->size() > kMaxVideoBytes) {
        struct stat now {};
        const std::uint64_t grown =
            ::stat(file->c_str(), &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
        return fail(too_large(std::max<std::uint64_t>(grown, bytes->size())));
    }
    return bytes;
}

Result<std::vector<std::uint8_t>> read_video_head(const AuthorizeExisting& authorize,
                                                  const std::string& path) {
    auto file = authorize(path);
    if (!file) return fail(file.error());
    return read_file_head(*file, kHeadBytes);
}

} // namespace kestrova::raw_reads
