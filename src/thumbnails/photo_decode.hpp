#pragma once

// Photo decoding for thumbnails (libvips): the loader is chosen by the file's signature, falling back to the
// extension; shrink-on-load where the format offers it; the recorded orientation applied; the picture fitted
// into the requested square and reduced to 8-bit RGB.

#include "core/result.hpp"
#include "platform/vips_image.hpp"
#include "thumbnails/source_file.hpp"
#include "thumbnails/thumbnail_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace kestrova::thumbnails {

using vips_images::ensure_vips_started;
using vips_images::PhotoFormat;
using vips_images::sniff_photo_format;

std::optional<PhotoFormat> photo_format_from_extension(const std::filesystem::path& path);

using vips_images::fit_dimensions;
using vips_images::FitSize;

// Pictures above this many pixels are refused before any pixel is decoded.
inline constexpr std::uint64_t kMaxPhotoPixels = 1'000'000'000;

// Reads only from the source's descriptor (a libvips source made from it). "Failed to open image: {}",
// "Failed to detect image format: {}", "Failed to decode image: {}".
Result<RgbImage> decode_photo_fitted(const SourceFile& source, std::uint32_t size);

} // namespace kestrova::thumbnails
