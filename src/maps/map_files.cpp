#include "maps/map_files.hpp"

#include "core/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::map_files {

Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::uint64_t max_bytes) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return std::optional<std::string>{};
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(file_ops::os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The checks run on the descriptor: the entry may have been swapped since the lstat.
    if (::fstat(fd, &st) != 0) return fail(file_ops::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(file_ops::os_error_text(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(file_ops::os_error_text(EFBIG));
    // Read one byte past the bound, so a file that grew after the fstat is still refused.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_ops::os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > max_bytes) return fail(file_ops::os_error_text(EFBIG));
        if (got == bytes.size() && got <= max_bytes)
            bytes.resize(std::min<std::uint64_t>(max_bytes + 1, got * 2));
    }
    bytes.resize(got);
    return std::optional<std::string>{std::move(bytes)};
}

} // namespace kestrova::map_files
