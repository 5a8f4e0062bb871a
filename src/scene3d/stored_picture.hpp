#pragma once

// Pictures that CAD and scene files keep of themselves: fitted into the thumbnail square with libvips' fast
// thumbnail sampling and flattened onto an opaque background, as the stored-preview readers share it.

#include "core/result.hpp"
#include "scene3d/model_preview.hpp"

#include <array>
#include <cstdint>

#include <vips/vips.h>

namespace kestrova::stored_picture {

using Rgb = std::array<std::uint8_t, 3>;

// The largest aspect-kept fit into side x side, alpha blended onto `background` in 32-bit floats (halves
// away from zero). The error is libvips' own text.
Result<model_preview::RgbImage> fit_and_flatten(VipsImage* decoded, std::uint32_t side, Rgb background);

} // namespace kestrova::stored_picture
