#pragma once

// Scenes that keep the reader's normals and texture coordinates (stride 8): one material, or several drawn as
// one index range each. Over budget they are clustered on a grid like plain triangle scenes, but an output
// vertex is made per (cell, input vertex), so texture seams survive; there is no quadric step and no
// coherent-range fallback.

#include "scene3d/triangle_scene.hpp"

namespace kestrova::viewer_scene {

// A reduced or compacted textured mesh; `materials` has one entry per triangle for multi-material meshes.
struct TexturedGeometry {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> uvs;
    std::vector<std::uint32_t> indices;
    std::vector<std::size_t> materials;
};

Result<ViewerScene> textured_triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                                std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                                std::vector<Triangle32>&& triangles,
                                                std::uint64_t source_primitive_count,
                                                ViewerMaterial&& material);

Result<ViewerScene> multi_material_triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                                      std::vector<Vec3>&& normals, std::vector<Vec2>&& uvs,
                                                      std::vector<Triangle32>&& triangles,
                                                      std::vector<std::size_t>&& triangle_materials,
                                                      std::uint64_t source_primitive_count,
                                                      std::vector<ViewerMaterial>&& materials);

// Every triangle kept, unused vertices dropped, indices in first-use order.
Result<TexturedGeometry> remap_textured_triangles(const std::vector<Vec3>& positions,
                                                  const std::vector<Vec3>& normals,
                                                  const std::vector<Vec2>& uvs,
                                                  const std::vector<Triangle32>& triangles);

std::optional<TexturedGeometry> textured_clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                                     const std::vector<Vec3>& normals,
                                                                     const std::vector<Vec2>& uvs,
                                                                     const std::vector<Triangle32>& triangles,
                                                                     const Bounds& bounds);
std::optional<TexturedGeometry> multi_material_clustered_triangle_geometry(
    const std::vector<Vec3>& positions, const std::vector<Vec3>& normals, const std::vector<Vec2>& uvs,
    const std::vector<Triangle32>& triangles, const std::vector<std::size_t>& triangle_materials,
    const Bounds& bounds);

} // namespace kestrova::viewer_scene
