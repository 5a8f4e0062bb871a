#include "metadata/image_access.hpp"

#include "core/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::metadata {

Result<std::string> read_image_file(const std::filesystem::path& /*root*/, const std::filesystem::path& file,
                                    std::uint64_t max_bytes) {
    // O_NONBLOCK: a FIFO swapped in for the file must not stall the reader; the type check refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(file_ops::os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(file_ops::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(file_ops::os_error_text(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(file_ops::os_error_text(EFBIG));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_ops::os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace kestrova::metadata
