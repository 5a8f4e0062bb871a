#pragma once

// IFC building models in the 3D viewer: the file checks, the STEP index, the element pass (spaces and
// openings skipped, openings subtracted from their elements), and the merge of element meshes into one
// triangle list in the viewer's Y-up frame. No lock: each load has its own reader state.

#include "scene3d/viewer_scene.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrova::ifc_preview {

inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::size_t kHeaderWindow = 4096;
inline constexpr std::size_t kMaxObjects = 2'000'000;
inline constexpr std::size_t kMaxVertices = 8'000'000;
inline constexpr std::size_t kMaxTriangles = 5'000'000;

// An element mesh as the producer hands it over: float positions (three per vertex, Z up) relative to the
// element's origin, the origin in 64 bits, three indices per triangle.
struct ElementMesh {
    std::vector<float> positions;
    std::array<double, 3> offset{0, 0, 0};
    std::vector<std::uint32_t> indices;
};

struct Geometry {
    std::vector<viewer_scene::Vec3> vertices; // Y up
    std::vector<viewer_scene::Triangle32> triangles;
};

// Whether the first non-empty line within the first 4096 bytes is "ISO-10303-21;" (a UTF-8 byte order mark
// directly before it allowed).
bool has_step_header(std::string_view bytes);

// Appends one mesh: the count checks, the vertex limit before the triangle limit, the offset added in 64
// bits, (x, y, z) -> (x, z, -y). Fails with the message that ends the whole load.
Result<void> append_mesh(Geometry& geometry, const ElementMesh& mesh);

Result<viewer_scene::ViewerScene> load_ifc_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::ifc_preview
