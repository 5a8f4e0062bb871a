#pragma once

// Thumbnail files: one JPEG per source file, version and requested size in the profile's flat "thumbnails"
// folder. The name alone identifies it (no index): H_M_Z[suffix].jpg with H the FNV-1a 64 hash of the
// source path text, M its modification second and Z the requested size. Every producer gets its target from
// thumbnail_path_for and writes only through write_jpeg_atomically.

#include "core/host.hpp"
#include "core/result.hpp"
#include "thumbnails/source_file.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::thumbnails {

// An RGB picture ready to be stored: width x height x 3 bytes, row-major, top row first, no alpha.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline constexpr std::string_view kArchiveSuffix = "_archive-1";
inline constexpr std::string_view kGsmSuffix = "_gsm-2";
inline constexpr std::string_view kModelSuffix = "_model-474c42500000000d";
inline constexpr std::string_view kModelFallbackExtension = "model-fallback";
inline constexpr std::string_view kModelFallbackContent = "retry Quick Look later\n";

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// Whole seconds since the epoch; 0 before the epoch.
std::uint64_t source_seconds(std::int64_t mtime_sec);

// The name for given parts: "{hash:016x}_{seconds}_{size}{suffix}.jpg".
std::string thumbnail_name(std::string_view source_path_text, std::uint64_t seconds, std::uint32_t size,
                           std::string_view suffix);
// The same name appended to `out`, so a caller naming many files can reuse one buffer.
void append_thumbnail_name(std::string& out, std::string_view source_path_text, std::uint64_t seconds,
                           std::uint32_t size, std::string_view suffix);
// The kind suffix of a source path (archives, GSM, other 3D/CAD/BIM files; none for the rest).
std::string_view kind_suffix(const std::filesystem::path& source);

// The profile's thumbnail folder below its cache folder, created (with parents) on every call.
Result<std::filesystem::path> thumbs_dir_in(const std::filesystem::path& profile_cache_dir);
// The same for a profile id: "thumbnails" in the profile's cache folder.
Result<std::filesystem::path> thumbs_dir(const App& app, std::string_view profile_id);

// The thumbnail path of source at size, from one metadata lookup (links followed); creates nothing. An
// opened source is named from its own fstat, so the name always belongs to the bytes that were read.
// "Failed to stat file: {}".
Result<std::filesystem::path> thumbnail_path_for(const std::filesystem::path& thumbs_dir,
                                                 const SourceFile& source, std::uint32_t size);

// A thumbnail is present when the file system has metadata for its path (links followed).
bool thumbnail_present(const std::filesystem::path& thumbnail);

// Writes the picture as the thumbnail: JPEG into a unique temporary sibling, then one rename under
// preview_cache::FILE_GATE. No temporary file survives a failure; counters change only on success.
Result<void> write_jpeg_atomically(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                   std::uint32_t height, const std::filesystem::path& thumbnail);
inline Result<void> write_jpeg_atomically(const RgbImage& image, const std::filesystem::path& thumbnail) {
    return write_jpeg_atomically(image.pixels, image.width, image.height, thumbnail);
}

// The sibling paths of a thumbnail: its 3D retry marker and the temporary name of write number n.
std::filesystem::path marker_path(const std::filesystem::path& thumbnail);
std::filesystem::path temporary_path(const std::filesystem::path& thumbnail, std::uint64_t n);

// Final: the 3D preview is real, the marker goes; otherwise the marker is (re)written so a later request
// retries after 300 s. Failures are only logged.
void remember_model_preview_result(const std::filesystem::path& thumbnail, bool final);

// Thumbnails stored by the calling thread (saturating); a worker compares it around a request to tell a
// new thumbnail from a present one.
std::uint64_t thumbnails_written_by_this_thread();

} // namespace kestrova::thumbnails
