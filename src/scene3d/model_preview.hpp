#pragma once

// The software rasterizer of model thumbnails: a triangle mesh as a flat-shaded, depth-buffered solid, or a
// line drawing as glowing strokes, both seen from a fixed 35 degree yaw and 22 degree pitch (flat drawings
// from above), on a dark blue-grey gradient. Square RGB images of side min(max(requested, 128), 768).
//
// MODEL_RENDER_LOCK serialises all rasterizing; a reader's own lock is always taken before it.

#include "core/guarded.hpp"
#include "scene3d/viewer_scene.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kestrova::model_preview {

using Vec3 = viewer_scene::Vec3;

// Rows top to bottom, three bytes R, G, B per pixel, no padding.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The preview mesh; normals and texture coordinates are for the readers that fill them and are not read here.
struct Mesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<std::array<float, 2>> uvs;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::size_t triangle_count = 0; // pushed so far, saturating
    // glTF only: the first material a primitive names, and whether one textured material can show it all.
    std::optional<std::size_t> material_index;
    bool single_material = true;

    // Counts first, so a model over the limit fails on the first triangle too many.
    Result<void> push_triangle(std::uint64_t a, std::uint64_t b, std::uint64_t c);
};

inline constexpr std::size_t kMaxPreviewVertices = 2'500'000;
inline constexpr std::size_t kMaxPreviewPrimitives = 5'000'000;

Guarded<std::monostate>& MODEL_RENDER_LOCK();

constexpr std::uint32_t effective_side(std::uint32_t requested) {
    return requested < 128 ? 128 : (requested > 768 ? 768 : requested);
}

Result<RgbImage> render_indexed_triangle_mesh(std::vector<Vec3>&& positions,
                                              std::vector<viewer_scene::Triangle>&& triangles,
                                              std::uint32_t side);
Result<RgbImage> render_indexed_line_mesh(std::vector<Vec3>&& positions,
                                          std::vector<viewer_scene::Segment>&& segments, std::uint32_t side);
// The caller holds MODEL_RENDER_LOCK and guarantees a vertex and valid indices.
Result<RgbImage> render_mesh(const Mesh& mesh, std::uint32_t side);

RgbImage draw_background(std::uint32_t side);
// A segment as a chain of filled discs; colour 0x00BBGGRR.
void paint_line(RgbImage& image, std::int32_t radius, std::uint32_t colour, float x0, float y0, float x1,
                float y1);

} // namespace kestrova::model_preview
