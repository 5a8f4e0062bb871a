#pragma once

// The material helper's answer: a versioned little-endian record ("KFM1") of the scene's materials, textures
// and mesh instances, already in the Z-up metre frame. The helper writes it; the parent reads it as hostile
// input: every count is checked against the viewer's limits and every index before use.

#include "core/result.hpp"
#include "scene3d/fbx_materials.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova::fbx_material_record {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kNoMaterial = 0xffff'ffff;
inline constexpr std::size_t kMaxVertices = 2'500'000;
inline constexpr std::size_t kMaxTriangles = 5'000'000;
inline constexpr std::size_t kMaxRecordTextures = 64;

struct Vertex {
    std::array<float, 3> position; // Z-up metres, node transform applied
    std::array<float, 3> normal;
    std::array<float, 2> uv; // as the file gives it (v upwards)
};

struct Instance {
    std::uint32_t material = kNoMaterial; // index into `materials`
    std::vector<Vertex> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
};

struct Record {
    std::vector<fbx_material_viewer::MaterialInputs> materials;
    std::vector<fbx_material_viewer::TextureSource> textures;
    std::vector<Instance> instances;
};

std::string encode(const Record& record);
// Refuses a record that breaks its own layout or the limits: the helper may have been subverted.
Result<Record> decode(std::span<const std::uint8_t> bytes);

} // namespace kestrova::fbx_material_record
