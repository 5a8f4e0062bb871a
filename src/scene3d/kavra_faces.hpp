#pragma once

// Faces of Kavra meshes: polygons of 3 to 4,096 corners, possibly concave and not quite planar, turned into
// triangles. Triangles pass through, other polygons are flattened onto the plane their Newell normal favours;
// degenerate ones are dropped, convex ones become a fan and concave ones of up to 512 corners are
// ear-clipped.

#include "core/result.hpp"
#include "scene3d/viewer_scene.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova::kavra_preview {

struct Point2 {
    double x = 0;
    double y = 0;
};

using CornerTriangle = std::array<std::uint32_t, 3>;

struct PreviewMesh {
    std::vector<viewer_scene::Vec3> vertices;
    std::vector<viewer_scene::Triangle> triangles;
};

// Ear clipping costs up to k^3 point tests per face; one hostile file must not hold the reader's lock for
// hours, so all faces of a file share this many tests.
inline constexpr std::uint64_t kPointTestBudget = 500'000'000;
inline constexpr std::size_t kMaxTriangles = 2'000'000;
inline constexpr std::size_t kMaxEarClippedCorners = 512;

// What a file's faces share: the ear-clipping budget, and scratch lists reused from face to face.
struct WorkBudget {
    std::uint64_t point_tests_left = kPointTestBudget;
    std::vector<viewer_scene::Vec3> positions;
    std::vector<Point2> points;
};

// The corners seen along the largest component of the Newell normal (ties to x, then y).
std::vector<Point2> project_polygon(std::span<const viewer_scene::Vec3> corners);
void project_polygon(std::span<const viewer_scene::Vec3> corners, std::vector<Point2>& out);
// Ear clipping of a simple polygon with orientation `sign` (+1 counter-clockwise, -1 clockwise).
Result<std::vector<CornerTriangle>> triangulate(std::span<const Point2> points, double sign,
                                                WorkBudget& budget);
// Where a mesh's faces go: its own vertices (its first at `offset` in the file's list) and the file's
// triangles. Apart from PreviewMesh, so that a second thread can turn faces without touching the vertex
// list's header, which the parser writes with every vertex.
struct FaceTarget {
    const viewer_scene::Vec3* positions;
    std::size_t offset;
    std::vector<viewer_scene::Triangle>& triangles;
};

// Triangles and quads, the bulk of most meshes, without lists or messages: a triangle or convex quad becomes
// its fan, a flat quad is dropped. False, with nothing appended, for every other face and for one that would
// pass the triangle limit; parse_face decides those, alike.
bool append_simple_face(std::span<const std::uint32_t> corners, const FaceTarget& target);
bool append_simple_face(std::span<const std::uint32_t> corners, std::size_t offset, PreviewMesh& mesh);
// The triangles of one face appended to `mesh`: `corners` index this mesh's own vertices, whose positions
// start at `offset` in the mesh.
Result<void> parse_face(std::span<const std::uint32_t> corners, const FaceTarget& target, WorkBudget& budget);
Result<void> parse_face(std::span<const std::uint32_t> corners, std::size_t offset, PreviewMesh& mesh,
                        WorkBudget& budget);

} // namespace kestrova::kavra_preview
