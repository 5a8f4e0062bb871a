#pragma once

// The JPEG document preview a Cinema 4D file keeps near its start; the file itself is not parsed.

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "scene3d/model_preview.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <variant>

namespace kestrova::c4d_preview {

Guarded<std::monostate>& C4D_PREVIEW_LOCK();

// The stored JPEG as [begin, end) of the bytes read from the start of the file, its dimensions bounded.
Result<std::pair<std::size_t, std::size_t>> extract_preview(std::span<const std::uint8_t> bytes);

// The preview fitted into the effective side (aspect kept, no padding) on an opaque warm grey.
Result<model_preview::RgbImage> render_c4d_thumbnail(const std::filesystem::path& path, std::uint32_t side);

} // namespace kestrova::c4d_preview
