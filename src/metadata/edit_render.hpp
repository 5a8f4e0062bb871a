#pragma once

// Our own CPU renderer of edited copies. Every output pixel is mapped back to the source (crop, perspective
// homography, inverse fine rotation, inverse recorded orientation), sampled bilinearly and toned through a
// 32x32x32 colour cube, so the picture is never turned or resampled as a whole. Rows are rendered on a few
// threads and streamed to the encoder. Every size check runs on header sizes before a pixel is decoded.

#include "core/file_access.hpp"
#include "core/result.hpp"
#include "metadata/image_editing.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrova::edit_render {

inline constexpr int kCubeSize = 32;

// 32^3 entries of (red, green, blue, alpha) floats; red varies fastest. Computed in 32-bit floats.
std::vector<std::array<float, 4>> create_tone_cube(double brightness, double contrast, double saturation,
                                                   double shadows, double highlights);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
// The largest rectangle of the same aspect ratio inside width x height turned by `degrees` about its centre.
Size fine_rotation_size(std::uint32_t width, std::uint32_t height, double degrees);

// The sizes the steps produce for an upright picture: after rotation, after perspective, and the crop.
struct Geometry {
    Size rotated;
    Size corrected;
    double inset = 0; // fraction of the width per side
    double cropLeft = 0, cropTop = 0, cropWidth = 0, cropHeight = 0;
    Size output;
};
// The geometry of an edit of an upright width x height picture, or the renderer's size message.
Result<Geometry> plan_geometry(std::uint32_t width, std::uint32_t height,
                               const image_editing::ImageEditParameters& p);

// Writes the edited copy of `source` to `output`, which must not exist; never changes the source.
Result<void> export_edited_image(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const image_editing::ImageEditParameters& p);
// The same from a source opened beneath its root into a place opened there: only the descriptors are used.
Result<void> export_edited_image(const file_access::OpenedFile& source, const file_access::Place& output,
                                 const image_editing::ImageEditParameters& p);

} // namespace kestrova::edit_render
