#pragma once

// FBX files in the viewer with their own materials and base-colour textures. Assimp reads the file in a
// helper child of our executable (fbx_material_helper.hpp) under resource limits; this side checks the
// helper's record, resolves textures (never the helper) and builds the multi-material scene. Any failure is
// one message, after which the caller uses the neutral preview.

#include "core/result.hpp"
#include "scene3d/fbx_material_record.hpp"
#include "scene3d/viewer_scene.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kestrova::fbx_material_viewer {

struct MaterialHelper {
    std::filesystem::path executable; // empty: this process's own executable
    std::uint64_t address_space_bytes = std::uint64_t{2} << 30;
    std::uint64_t cpu_seconds = 120;
    std::chrono::milliseconds deadline{120'000};
};
void configure_material_helper(MaterialHelper helper);

// The vertex store of one load, in the viewer's Y-up frame.
struct MaterialGeometry {
    std::vector<viewer_scene::Vec3> positions;
    std::vector<viewer_scene::Vec3> normals;
    std::vector<viewer_scene::Vec2> uvs;
    std::vector<viewer_scene::Triangle32> triangles;
    std::vector<std::size_t> triangle_materials;
};

// Appends one instance: (x, y, z) stored as (x, z, -y), UV (u, v) as (u, 1 - v); collapsed triangles dropped.
Result<void> append_mesh(MaterialGeometry& geometry, const fbx_material_record::Instance& instance,
                         std::size_t material_index);

// What the helper answered, checked: the record, or the cause. `peak_rss` receives the helper's peak.
Result<fbx_material_record::Record> read_with_helper(const std::filesystem::path& path,
                                                     std::uint64_t* peak_rss = nullptr);

Result<viewer_scene::ViewerScene> load_fbx_material_viewer_scene(const std::filesystem::path& path,
                                                                 const std::filesystem::path& root);
// The scene of a checked record (the part after the helper).
Result<viewer_scene::ViewerScene> scene_of_record(fbx_material_record::Record&& record,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& root);

} // namespace kestrova::fbx_material_viewer
