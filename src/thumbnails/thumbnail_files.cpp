/*
 * Works out where the thumbnail of a source belongs and stores pictures and retry markers there.
 * The name is built from the source's path text, modification second, size and kind, so a changed
 * source leads to a new name instead of an overwrite. Pictures are encoded into a temporary
 * sibling first and only the final rename takes preview_cache::FILE_GATE; markers are written or
 * removed under the same gate. A process-wide write number keeps temporary names apart, and a
 * per-thread counter records successful stores.
 */
#include "thumbnails/thumbnail_files.hpp"

#include "core/console_log.hpp"
#include "core/fd.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/profiles.hpp"
#include "thumbnails/jpeg_writer.hpp"
#include "thumbnails/preview_cache_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::thumbnails {
namespace {

// Shared by all threads, so two of them writing the same thumbnail get different temporary names.
// Only uniqueness matters, hence the relaxed increment.
std::atomic<std::uint64_t> THUMB_WRITE_ID{0};
thread_local std::uint64_t THUMBNAILS_WRITTEN = 0;

std::string errno_text(int e) {
    return std::strerror(e);
}

// Swaps the last extension: "x_512.jpg" with "model-fallback" becomes "x_512.model-fallback". The
// dot is added when the given extension lacks it.
std::filesystem::path with_extension(const std::filesystem::path& thumbnail, std::string_view extension) {
    std::filesystem::path p = thumbnail;
    p.replace_extension(std::string(extension));
    return p;
}

} // namespace

// XOR first, then multiply, wrapping modulo 2^64; empty input returns the start value. Stored file
// names depend on the exact result, so any change here makes existing thumbnails unfindable.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::uint64_t source_seconds(std::int64_t mtime_sec) {
    // Without the clamp a time before the epoch, such as -5, would wrap to a huge unsigned number.
    return mtime_sec < 0 ? 0 : static_cast<std::uint64_t>(mtime_sec);
}

// Appends without clearing out, so a caller reusing the buffer has to empty it between names.
// Seconds 1700000000, size 512 and the GSM suffix give 16 hex digits, zero-padded, followed by
// "_1700000000_512_gsm-2.jpg".
void append_thumbnail_name(std::string& out, std::string_view source_path_text, std::uint64_t seconds,
                           std::uint32_t size, std::string_view suffix) {
    // Valid names are hashed in place: a search names every one of its files, and most are valid.
    const std::uint64_t hash = text::is_valid_utf8(source_path_text)
                                   ? fnv1a64(source_path_text)
                                   : fnv1a64(text::lossy_utf8(source_path_text));
    fmt::format_to(std::back_inserter(out), "{:016x}_{}_{}{}.jpg", hash, seconds, size, suffix);
}

std::string thumbnail_name(std::string_view source_path_text, std::uint64_t seconds, std::uint32_t size,
                           std::string_view suffix) {
    std::string out;
    append_thumbnail_name(out, source_path_text, seconds, size, suffix);
    return out;
}

std::string_view kind_suffix(const std::filesystem::path& source) {
    if (is_archive_file(source)) return kArchiveSuffix;
    // Asked before the general 3D test, so a gsm file gets its own suffix whatever
    // is_model_3d_file says about it.
    if (lowercase_extension(source) == "gsm") return kGsmSuffix;
    if (is_model_3d_file(source)) return kModelSuffix;
    return {};
}

Result<std::filesystem::path> thumbs_dir_in(const std::filesystem::path& profile_cache_dir) {
    auto dir = profile_cache_dir / "thumbnails";
    std::error_code ec;
    // An existing folder is no error here, which is what allows the call on every request.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Failed to create thumbnail dir: {}", ec.message()));
    return dir;
}

Result<std::filesystem::path> thumbs_dir(const App& app, std::string_view profile_id) {
    auto cache = profiles::profile_cache_dir(app, profile_id);
    if (!cache) return fail(cache.error());
    return thumbs_dir_in(*cache);
}

// The hash covers the path text as given: one file reached through two spellings gets two
// thumbnails. Changing the source's modification second changes the answer too.
Result<std::filesystem::path> thumbnail_path_for(const std::filesystem::path& thumbs_dir,
                                                 const SourceFile& source, std::uint32_t size) {
    struct stat st;
    if (source.st)
        st = *source.st;
    else if (::stat(source.path.c_str(), &st) != 0)
        return fail(fmt::format("Failed to stat file: {}", errno_text(errno)));
    return thumbs_dir / thumbnail_name(source.path.native(), source_seconds(st.st_mtim.tv_sec), size,
                                       kind_suffix(source.path));
}

// Any failed lookup counts as absent, and the content is not examined.
bool thumbnail_present(const std::filesystem::path& thumbnail) {
    struct stat st;
    return ::stat(thumbnail.c_str(), &st) == 0;
}

std::filesystem::path marker_path(const std::filesystem::path& thumbnail) {
    return with_extension(thumbnail, kModelFallbackExtension);
}

// Write 3 of process 4711 turns "x_512.jpg" into "x_512.tmp4711-3". The process id keeps processes
// sharing the folder apart, and staying in that folder lets rename replace the target in one step.
std::filesystem::path temporary_path(const std::filesystem::path& thumbnail, std::uint64_t n) {
    return with_extension(thumbnail, fmt::format("tmp{}-{}", ::getpid(), n));
}

Result<void> write_jpeg_atomically(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                   std::uint32_t height, const std::filesystem::path& thumbnail) {
    if (thumbnail.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(thumbnail.parent_path(), ec);
        if (ec) return fail(fmt::format("Failed to create thumbnail directory: {}", ec.message()));
    }
    const auto temp = temporary_path(thumbnail, THUMB_WRITE_ID.fetch_add(1, std::memory_order_relaxed));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(fmt::format("Failed to create thumbnail: {}", errno_text(errno)));
    // The slow encoding runs before the gate is taken, so other users of the gate do not wait for
    // it.
    auto encoded = encode_jpeg(fd.get(), rgb, width, height);
    // A failed close can be a lost delayed write: the file would be incomplete.
    if (const int closed = fd.close(); closed != 0 && encoded) encoded = fail(errno_text(closed));
    if (!encoded) {
        ::unlink(temp.c_str());
        return fail(fmt::format("Failed to encode thumbnail: {}", encoded.error()));
    }
    // From here the rename and the byte count form one step for everyone who holds the gate. When
    // two threads store the same thumbnail, the later rename wins and both files were complete.
    std::lock_guard gate(preview_cache::FILE_GATE);
    if (::rename(temp.c_str(), thumbnail.c_str()) != 0) {
        // The message is built before unlink, which may overwrite errno.
        std::string message = fmt::format("Failed to store thumbnail: {}", errno_text(errno));
        ::unlink(temp.c_str());
        return fail(message);
    }
    struct stat st;
    // Counts the size of the stored JPEG, not of the pixels; if the lookup fails the write still
    // succeeds and adds 0.
    std::uint64_t size = ::stat(thumbnail.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    preview_cache::WRITTEN_BYTES.fetch_add(size, std::memory_order_relaxed);
    if (THUMBNAILS_WRITTEN != std::numeric_limits<std::uint64_t>::max()) ++THUMBNAILS_WRITTEN;
    return {};
}

void remember_model_preview_result(const std::filesystem::path& thumbnail, bool final) {
    std::lock_guard gate(preview_cache::FILE_GATE);
    const auto marker = marker_path(thumbnail);
    // A marker that does not exist is the normal case here, so the result of unlink is ignored.
    if (final) {
        ::unlink(marker.c_str());
        return;
    }
    // An existing marker is truncated and written again, which also renews its modification time.
    Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    int error = 0;
    if (!fd) {
        error = errno;
    } else {
        const char* data = kModelFallbackContent.data();
        std::size_t left = kModelFallbackContent.size();
        // write may take only part of the data, so the loop goes on from where it stopped; an
        // interrupted call is repeated.
        while (left > 0) {
            ssize_t n = ::write(fd.get(), data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // A close error is reported only when no earlier write error explains the failure.
        if (const int closed = fd.close(); closed != 0 && error == 0) error = closed;
    }
    if (error != 0)
        console_log::err().warn("⚠️ 3D-Vorschau-Wiederholung konnte nicht vorgemerkt werden: {} ({})",
                                errno_text(error), thumbnail.string());
}

// The counter is thread-local: a thumbnail stored by another thread on behalf of this one does not
// show up here.
std::uint64_t thumbnails_written_by_this_thread() {
    return THUMBNAILS_WRITTEN;
}

} // namespace kestrova::thumbnails
