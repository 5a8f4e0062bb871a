#pragma once

// COLLADA (.dae) documents as one triangle mesh, streamed with the XML pull tokenizer: only geometry
// elements, their float sources, "vertices" and the triangles / polylist / polygons primitives are read;
// nodes, transforms, materials, normals and texture coordinates are not. Reading stops after a complete
// geometry once 100,000 triangles are held, and never goes past the first 256 MiB. Shares MESH_PARSE_LOCK
// with STL.

#include "scene3d/mesh_preview.hpp"
#include "scene3d/ply_preview.hpp"

#include <string>
#include <unordered_map>

namespace kestrova::mesh_preview {

using ply_preview::PreviewMesh;

inline constexpr std::uint64_t kDaeMinBytes = 32;
inline constexpr std::uint64_t kDaeMaxBytes = std::uint64_t{1} << 34;
inline constexpr std::uint64_t kDaeReadBytes = 268'435'456; // one byte more is read to see the cut
inline constexpr std::uint64_t kDaeMaxEvents = 12'000'000;
inline constexpr std::size_t kDaeMaxDepth = 256;
inline constexpr std::size_t kDaeMaxGeometries = 100'000;
inline constexpr std::size_t kDaeMaxText = 134'217'728;
inline constexpr std::size_t kDaeMaxFloats = 7'500'000;
inline constexpr std::size_t kDaeMaxIndices = 12'000'000;
inline constexpr std::size_t kDaeMaxPositions = 2'500'000;
inline constexpr std::size_t kDaeMaxTriangles = 2'000'000;
inline constexpr std::size_t kDaeEarlyStopTriangles = 100'000;

struct ColladaSource {
    std::vector<float> floats;
    std::size_t stride = 1;
};

enum class PrimitiveKind { Triangles, Polylist, Polygons };

struct PrimitiveInput {
    std::string semantic;
    std::string source; // without "#"
    std::size_t offset = 0;
};

struct PrimitiveBuilder {
    PrimitiveKind kind = PrimitiveKind::Triangles;
    std::vector<PrimitiveInput> inputs;
    std::vector<std::vector<std::size_t>> index_lists;
    std::vector<std::size_t> vcount;
};

struct GeometryBuilder {
    std::unordered_map<std::string, ColladaSource> sources;
    std::unordered_map<std::string, std::string> vertices; // vertices id -> position source id
    std::vector<PrimitiveBuilder> primitives;
};

std::string_view strip_reference(std::string_view text);
Result<std::vector<float>> parse_floats(std::string_view text);
Result<std::vector<std::size_t>> parse_indices(std::string_view text);
Result<void> append_geometry(PreviewMesh& mesh, const GeometryBuilder& geometry);

// The caller holds MESH_PARSE_LOCK.
Result<PreviewMesh> parse_dae(const std::filesystem::path& path);

Result<viewer_scene::ViewerScene> load_dae_viewer_scene(const std::filesystem::path& path);
Result<model_preview::RgbImage> render_dae_thumbnail(const std::filesystem::path& path, std::uint32_t side);

} // namespace kestrova::mesh_preview
