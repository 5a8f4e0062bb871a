#pragma once

// Photo decoding for thumbnails (libvips): the loader is chosen by the file's signature, falling back to the
// extension; shrink-on-load where the format offers it; the recorded orientation applied; the picture fitted
// into the requested square and reduced to 8-bit RGB.

#include "core/result.hpp"
#include "thumbnails/thumbnail_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kestrova::thumbnails {

enum class PhotoFormat { Jpeg, Png, Gif, Webp };

std::optional<PhotoFormat> sniff_photo_format(std::span<const std::uint8_t> head);
std::optional<PhotoFormat> photo_format_from_extension(const std::filesystem::path& path);

struct FitSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FitSize&) const = default;
};

// The aspect-preserving fit into a square of side size: each side round(side x ratio) (half away from
// zero), at least 1. Smaller pictures are enlarged.
FitSize fit_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Pictures above this many pixels are refused before any pixel is decoded.
inline constexpr std::uint64_t kMaxPhotoPixels = 1'000'000'000;

// "Failed to open image: {}", "Failed to detect image format: {}", "Failed to decode image: {}".
Result<RgbImage> decode_photo_fitted(const std::filesystem::path& source, std::uint32_t size);

// Starts libvips once: untrusted loaders blocked, operation cache off.
void ensure_vips_started();

} // namespace kestrova::thumbnails
