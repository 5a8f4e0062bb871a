#pragma once

// Triangle scenes: validation, reduction to the thread's PRIMITIVE_BUDGET and encoding.
//
// triangle_scene / triangle_scene_u32, in this order: no positions or triangles; a coordinate not finite; an
// index at or beyond the vertex count; the bounding box without extent. Then, over budget: quadric
// simplification (meshoptimizer; only with QUADRIC_DECIMATION and up to 10,000,000 triangles), else grid
// clustering (resolution search 4096, 3072, ... 8, then bisection), else up to 64 evenly spread runs of
// source triangles. Within budget the mesh is only compacted. The result is centred, scaled into [-1, 1],
// given smooth area-weighted normals and encoded.

#include "scene3d/viewer_scene.hpp"

#include <optional>

namespace kestrova::viewer_scene {

struct Bounds {
    Vec3 min{};
    Vec3 max{};
};

// A mesh after reduction: its own positions and three u32 indices per triangle.
struct ReducedGeometry {
    std::vector<Vec3> positions;
    std::vector<std::uint32_t> indices;
};

// Half-open [start, end) of primitive numbers.
struct PrimitiveRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const PrimitiveRange&, const PrimitiveRange&) = default;
};

Result<ViewerScene> triangle_scene(std::string_view label, std::vector<Vec3>&& positions,
                                   std::vector<Triangle>&& triangles, std::uint64_t source_primitive_count);
Result<ViewerScene> triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                       std::vector<Triangle32>&& triangles,
                                       std::uint64_t source_primitive_count);
// The same with its checks, whole-mesh remap, normalisation and encode on up to `threads` threads (the result
// does not depend on it; the plain overloads choose by the mesh's size).
Result<ViewerScene> triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions,
                                       std::vector<Triangle32>&& triangles,
                                       std::uint64_t source_primitive_count, unsigned threads);

Result<void> validate_vertices(const std::vector<Vec3>& positions, std::string_view label);
Result<Bounds> position_bounds(const std::vector<Vec3>& positions, std::string_view label);
Result<void> normalize_positions_with_bounds(std::vector<Vec3>& positions, const Bounds& bounds,
                                             std::string_view label);
// Area-weighted vertex normals (not unit length): each triangle of three u32 indices adds its cross product
// to its corners, degenerate ones add nothing.
std::vector<Vec3> smooth_normals(const std::vector<Vec3>& positions,
                                 const std::vector<std::uint32_t>& indices);
// The largest side of the box (0 when all sides are 0 or not numbers).
float bounds_extent(const Bounds& bounds);

// One range [0, N) within the thread's budget, else up to 64 runs of max(B / 64, 1) primitives centred in
// 64 equal chunks.
std::vector<PrimitiveRange> coherent_ranges(std::size_t primitive_count);

Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle>& triangles,
                                              const std::vector<PrimitiveRange>& ranges);
Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle32>& triangles,
                                              const std::vector<PrimitiveRange>& ranges);
// The same on up to `threads` threads (the result does not depend on it; the plain ones choose by the size).
Result<ReducedGeometry> remap_triangle_ranges(const std::vector<Vec3>& positions,
                                              const std::vector<Triangle32>& triangles,
                                              const std::vector<PrimitiveRange>& ranges, unsigned threads);

std::optional<ReducedGeometry> decimated_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle>& triangles,
                                                           std::size_t budget);
std::optional<ReducedGeometry> decimated_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           std::size_t budget);

std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle>& triangles,
                                                           const Bounds& bounds);
std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           const Bounds& bounds);
// The same with the search's attempts run ahead on up to `threads` threads (the result does not depend on it;
// the plain overloads choose by the mesh's size).
std::optional<ReducedGeometry> clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                           const std::vector<Triangle32>& triangles,
                                                           const Bounds& bounds, unsigned threads);

// The grid cell number along one axis at resolution R: fraction of the box, clamped, times R - 1.
std::uint64_t cluster_cell(float coordinate, float min, float max, std::uint32_t resolution);
// That fraction: 0.5 on a side without extent.
float cluster_fraction(float coordinate, float min, float max);

// The resolution search shared by the plain and textured clusterings: `attempt(R)` answers fits (a value),
// too many (nullopt with empty = false) or empty (nullopt with empty = true). Unknown ends the search at
// once, as empty does: a dry run that plans attempts ahead stops there.
enum class Attempt { Fits, TooMany, Empty, Unknown };
template <class R, class F> std::optional<R> search_cluster_resolution(F&& attempt) {
    std::optional<R> best;
    auto run = [&](std::uint32_t res) {
        std::optional<R> out;
        const Attempt a = attempt(res, out);
        if (a == Attempt::Fits) best = std::move(out);
        return a;
    };
    Attempt a = run(4096);
    if (a == Attempt::Fits) return best;
    if (a == Attempt::Empty || a == Attempt::Unknown) return std::nullopt;
    std::uint32_t fail_res = 4096, res = 3072;
    for (;;) {
        a = run(res);
        if (a == Attempt::Empty || a == Attempt::Unknown) return std::nullopt;
        if (a == Attempt::Fits) break;
        if (res <= 8) return std::nullopt;
        fail_res = res;
        res = std::max<std::uint32_t>(res * 3 / 4, 8);
    }
    std::uint32_t fit = res;
    while (fit + 1 < fail_res) {
        const std::uint32_t mid = fit + (fail_res - fit) / 2;
        std::optional<R> out;
        const Attempt m = attempt(mid, out);
        if (m == Attempt::Fits) {
            best = std::move(out);
            fit = mid;
        } else if (m == Attempt::TooMany) {
            fail_res = mid;
        } else {
            break;
        }
    }
    return best;
}

} // namespace kestrova::viewer_scene
