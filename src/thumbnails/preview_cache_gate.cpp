/*
 * Defines the process-wide gate and flags, and the file-time helpers on which the eviction order
 * rests: record_access writes a new access time, and last_use reads it back from a later stat.
 */
#include "thumbnails/preview_cache_gate.hpp"

#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrova::preview_cache {

std::mutex FILE_GATE;
std::atomic<std::uint64_t> WRITTEN_BYTES{0};
std::atomic<bool> BUDGET_PAUSED{false};
std::atomic<bool> MAINTENANCE_RUNNING{false};

std::string io_error(const std::error_code& error) {
    return fmt::format("Vorschau-Speicher: {}", error.message());
}

std::string io_error(int errno_value) {
    return fmt::format("Vorschau-Speicher: {}", std::strerror(errno_value));
}

Result<void> record_access(const std::filesystem::path& thumbnail) {
    std::lock_guard gate(FILE_GATE);
    struct stat st;
    if (::lstat(thumbnail.c_str(), &st) != 0) return fail(io_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("Ungültige Vorschau-Datei");
    // O_NOFOLLOW: the file was checked without following links; a link swapped in since must not be stamped.
    Fd fd(::open(thumbnail.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_error(errno));
    // The first slot is the access time, the second the modification time. The latter must stay,
    // because a removal compares it with the value from its scan.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW},
                                      {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    if (::futimens(fd.get(), times) != 0) return fail(io_error(errno));
    return {};
}

Stamp modified(const struct stat& st) {
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

Stamp last_use(const struct stat& st) {
    Stamp m = modified(st);
    Stamp a{st.st_atim.tv_sec, st.st_atim.tv_nsec};
    // A file not served since it was written may have the older access time; it then ranks by its
    // write time.
    return a > m ? a : m;
}

} // namespace kestrova::preview_cache
