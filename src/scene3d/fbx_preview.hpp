#pragma once

// FBX models through our own reader: binary files (versions 7000..7999) through a bounded pull parser,
// text files by a scan for mesh blocks. Every mesh ends in one bounded triangle store, the PreviewGeometry;
// the thumbnail draws it in local coordinates, the neutral viewer scene in world space, reduced to 300,000
// triangles. Only one FBX file is decoded at a time in the process (FBX_PREVIEW_LOCK).

#include "core/guarded.hpp"
#include "scene3d/model_preview.hpp"
#include "scene3d/triangle_scene.hpp"
#include "scene3d/viewer_scene.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace kestrova::fbx_preview {

using viewer_scene::Triangle;
using viewer_scene::Vec3;

inline constexpr std::size_t kMaxPositions = 2'000'000;
inline constexpr std::size_t kMaxStoredTriangles = 2'000'000;
inline constexpr std::uint64_t kMaxSourceTriangles = 5'000'000;
inline constexpr std::size_t kMaxPolygon = 6'000'000;
inline constexpr std::size_t kMaxArrayValues = 6'000'000;
inline constexpr std::uint64_t kMaxNodes = 250'000;
inline constexpr std::uint64_t kMaxDepth = 128;
inline constexpr std::size_t kMaxSceneModels = 250'000;
inline constexpr std::size_t kMaxSceneConnections = 250'000;
inline constexpr std::size_t kMaxBones = 4'096;
inline constexpr std::size_t kMaxSkeletonConnections = 8'192;
inline constexpr std::size_t kThumbnailTriangles = 250'000;
inline constexpr std::size_t kViewerTriangles = 300'000;
inline constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;
inline constexpr std::uint64_t kMaxAsciiBytes = 134'217'728;

// The arrays of one FBX mesh as a reader collects them.
struct GeometryArrays {
    std::optional<std::int64_t> id;
    std::optional<std::vector<double>> vertices;
    std::optional<std::vector<std::int64_t>> polygon_vertex_index;
};

struct PositionRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const PositionRange&, const PositionRange&) = default;
};

struct Appended {
    std::optional<std::int64_t> id;
    PositionRange range;
};

// Meshes of a whole file as one triangle soup, bounded: 2,000,000 positions, 2,000,000 stored triangles
// (deterministic replacement sampling beyond), 5,000,000 source triangles.
struct PreviewGeometry {
    std::vector<Vec3> positions;
    std::vector<Triangle> triangles;
    std::uint64_t source_triangles = 0;

    // Nothing (skipped), the appended range, or the message that ends the read.
    Result<std::optional<Appended>> append(GeometryArrays&& arrays);
    // The store rule for one fan triangle.
    Result<void> store_triangle(const Triangle& triangle);
};

using Matrix3 = std::array<float, 9>; // row-major

struct SceneModel {
    Vec3 translation{0, 0, 0};
    Vec3 rotation{0, 0, 0};
    Vec3 pre_rotation{0, 0, 0};
    Vec3 scaling{1, 1, 1};
    Vec3 geometric_translation{0, 0, 0};
    Vec3 geometric_rotation{0, 0, 0};
    Vec3 geometric_scaling{1, 1, 1};
};

struct SkeletonBone {
    Vec3 translation{0, 0, 0};
    Vec3 rotation{0, 0, 0};
    Vec3 pre_rotation{0, 0, 0};
};

// A local point p lies at position + matrix * p in world space.
struct Pose {
    Vec3 position{0, 0, 0};
    Matrix3 matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
};
using ScenePose = Pose;
using SkeletonPose = Pose;

using Connection = std::pair<std::int64_t, std::int64_t>; // (child, parent)
using ParentMap = std::unordered_map<std::int64_t, std::int64_t>;
using PoseCache = std::unordered_map<std::int64_t, Pose>;
using Visiting = std::unordered_set<std::int64_t>;

struct SceneData {
    std::vector<Connection> connections;
    std::unordered_map<std::int64_t, SceneModel> models;
    std::unordered_map<std::int64_t, std::vector<PositionRange>> geometry_ranges;

    // Moves the recorded ranges into world space; unresolvable models leave their meshes as they are.
    void apply_to_geometry(std::vector<Vec3>& positions) const;
};

struct SkeletonData {
    std::unordered_map<std::int64_t, SkeletonBone> bones;
    std::vector<Connection> connections;

    // A thin box per bone from the parent joint to the child joint; empty when there is nothing to show.
    Result<PreviewGeometry> into_preview_geometry() const;
};

Matrix3 matrix_multiply(const Matrix3& a, const Matrix3& b);
// Rz * Ry * Rx of Euler angles in degrees.
Matrix3 euler_rotation(const Vec3& degrees);
std::optional<ScenePose> resolve_scene_pose(std::int64_t id,
                                            const std::unordered_map<std::int64_t, SceneModel>& models,
                                            const ParentMap& parent_of, PoseCache& cache, Visiting& visiting,
                                            std::uint32_t depth);
std::optional<SkeletonPose> resolve_skeleton_pose(std::int64_t id,
                                                  const std::unordered_map<std::int64_t, SkeletonBone>& bones,
                                                  const ParentMap& parent_of, PoseCache& cache,
                                                  Visiting& visiting, std::uint32_t depth);

// The binary reader's way to add a mesh; in scene mode the range is recorded under the geometry's id.
Result<void> append_geometry(PreviewGeometry& geometry, SceneData& scene, GeometryArrays&& arrays,
                             bool scene_mode);

// Text files.
Result<PreviewGeometry> parse_ascii_fbx(const std::filesystem::path& path);
Result<PreviewGeometry> parse_ascii_fbx_text(std::string_view text);
std::optional<std::size_t> find_ascii_node(std::string_view text, std::string_view name, std::size_t from);
Result<std::string_view> ascii_array_body(std::string_view block, std::string_view name);

// Files of either encoding; `scene_mode` collects models and places meshes in world space.
Result<PreviewGeometry> decode_fbx_with_scene(const std::filesystem::path& path, bool scene_mode);
Result<PreviewGeometry> parse_binary_fbx(const std::filesystem::path& path, bool scene_mode);

// The viewer's grid clustering: the resolution search of the shared clustering and its result, for at most
// `budget` triangles (the viewer's 300,000 at most); nothing when no resolution keeps a triangle or fits.
std::optional<viewer_scene::ReducedGeometry> clustered_viewer_geometry(const std::vector<Vec3>& positions,
                                                                       const std::vector<Triangle>& triangles,
                                                                       const viewer_scene::Bounds& bounds,
                                                                       std::size_t budget);

Guarded<std::monostate>& FBX_PREVIEW_LOCK();

Result<model_preview::RgbImage> render_fbx_thumbnail(const std::filesystem::path& path, std::uint32_t side);
Result<viewer_scene::ViewerScene> load_fbx_viewer_scene(const std::filesystem::path& path);

} // namespace kestrova::fbx_preview
