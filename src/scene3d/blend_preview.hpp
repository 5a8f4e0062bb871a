#pragma once

// The RGBA thumbnail a Blender file keeps in its "TEST" block, read from the plain, gzip or zstd stream.

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "scene3d/model_preview.hpp"

#include <cstdint>
#include <filesystem>
#include <variant>

namespace kestrova::blend_preview {

Guarded<std::monostate>& BLEND_PREVIEW_LOCK();

// Exactly the effective side on both axes: the stored picture is stretched, not padded.
Result<model_preview::RgbImage> render_blend_thumbnail(const std::filesystem::path& path, std::uint32_t side);

} // namespace kestrova::blend_preview
