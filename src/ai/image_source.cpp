#include "ai/image_source.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::vision {

Result<std::vector<std::uint8_t>> read_image_for_ai(const std::filesystem::path& root,
                                                    const std::filesystem::path& file) {
    // The file was resolved below root by the path checks; root is kept for the descriptor-based open.
    (void)root;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return fail(fmt::format("Die Datei konnte nicht gelesen werden: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("Die Datei konnte nicht gelesen werden: keine reguläre Datei");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytesForAi) {
        ::close(fd);
        return fail(fmt::format("Die Datei ist mit {} MB zu groß für die lokale KI.",
                                (static_cast<std::uint64_t>(st.st_size) + (1u << 20) - 1) >> 20));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

} // namespace kestrova::vision
