/*
 * Builds viewer scenes from triangle meshes that carry normals, texture coordinates and one or
 * several materials. The two scene functions check the input, measure its bounds and then choose a
 * path by triangle count: within the budget the mesh is merely compacted, above it vertices are
 * merged on a grid whose resolution is searched for. Both paths yield the same geometry type,
 * which is normalised with the bounds of the source mesh and encoded. The checks must come first,
 * because compaction and clustering use the vertex indices without testing them.
 */
#include "scene3d/textured_scene.hpp"

#include "scene3d/flat_hash.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace kestrova::viewer_scene {

namespace {

// Marks a vertex that has no new number yet. The size checks below stop before a real number could
// reach this value.
constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();

// Running sum of the source positions that fall into one grid cell, in double so that many small
// additions lose little precision.
struct Accumulator {
    double x = 0, y = 0, z = 0;
    std::uint32_t count = 0;
};

// The cluster numbers supply the position and decide which triangles are equal; the source vertex
// at the same corner supplies the normal and texture coordinate.
struct KeptTriangle {
    std::uint32_t cluster[3];
    std::uint32_t vertex[3];
    std::size_t material;
};

// One attempt at resolution R; `materials` is empty for single-material meshes.
Attempt textured_attempt(const std::vector<Vec3>& positions, const std::vector<Vec3>& normals,
                         const std::vector<Vec2>& uvs, const std::vector<Triangle32>& triangles,
                         const std::vector<std::size_t>* materials, const Bounds& bounds,
                         std::uint32_t resolution, std::optional<TexturedGeometry>& out) {
    const std::size_t budget = PRIMITIVE_BUDGET;
    // With per-triangle materials the shorter list sets the limit, so neither is read past its
    // end.
    const std::size_t count = materials ? std::min(triangles.size(), materials->size()) : triangles.size();
    // Remembers the cluster of a source vertex, so its cell is computed once and its position is
    // added once, however many triangles share it. Vertices that no triangle uses never shift a
    // centre.
    std::vector<std::uint32_t> cell_of(positions.size(), kUnset);
    std::vector<Accumulator> clusters;
    scene3d::KeyMap cells(std::min<std::size_t>(positions.size(), 1u << 20));
    scene3d::TripleSet seen(std::min(count, budget));
    std::vector<KeptTriangle> kept;
    kept.reserve(std::min(count, budget));

    for (std::size_t i = 0; i < count; ++i) {
        const Triangle32& t = triangles[i];
        const std::size_t material = materials ? (*materials)[i] : 0;
        std::uint32_t c[3];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = t[k];
            if (cell_of[v] == kUnset) {
                const Vec3& p = positions[v];
                // Packs the three cell numbers into one key: x from bit 0, y from bit 20, z from
                // bit 40. Cells (3, 5, 7) become 3 + 5 * 2^20 + 7 * 2^40. The fields stay apart as
                // long as a cell number is below 2^20.
                const std::uint64_t key = cluster_cell(p[0], bounds.min[0], bounds.max[0], resolution) |
                                          cluster_cell(p[1], bounds.min[1], bounds.max[1], resolution) << 20 |
                                          cluster_cell(p[2], bounds.min[2], bounds.max[2], resolution) << 40;
                bool inserted = false;
                // When the numbers are used up, a vertex in a known cell may still join it; a new
                // cell ends the attempt.
                if (clusters.size() >= kUnset && !cells.find(key)) return Attempt::TooMany;
                const std::uint32_t id =
                    cells.find_or_insert(key, static_cast<std::uint32_t>(clusters.size()), inserted);
                // A new cluster's number is the vector's size before this line, so the append must
                // follow the insertion at once to keep numbers and slots in step.
                if (inserted) clusters.emplace_back();
                // Taken after the append, which may move the vector's storage and leave an earlier
                // reference dangling.
                Accumulator& a = clusters[id];
                a.x += p[0], a.y += p[1], a.z += p[2];
                // Stops at the largest value instead of wrapping to zero, which would spoil the
                // average.
                if (a.count != kUnset) ++a.count;
                cell_of[v] = id;
            }
            c[k] = cell_of[v];
        }
        // Two corners in one cell leave a line or a point, so the triangle is dropped. Its
        // vertices have already been added to their clusters and still count towards the centres.
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        bool inserted = false;
        // The cluster numbers are sorted, so (4, 9, 2) and (9, 4, 2) are the same triangle
        // whatever their winding, and the first one met is kept. The material is part of the key,
        // so equal triangles in different materials both remain.
        seen.find_or_insert(scene3d::sorted_triple(c[0], c[1], c[2], static_cast<std::uint32_t>(material)), 0,
                            inserted);
        if (!inserted) continue;
        // Tested after collapsed and repeated triangles are gone, so exactly the budget still fits
        // and one more distinct triangle fails the attempt.
        if (kept.size() >= budget) return Attempt::TooMany;
        kept.push_back({{c[0], c[1], c[2]}, {t[0], t[1], t[2]}, material});
    }
    if (kept.empty()) return Attempt::Empty;

    std::vector<Vec3> centres;
    centres.reserve(clusters.size());
    for (const auto& a : clusters) {
        // A cluster's position is the mean of its members: x values 1 and 2 give 1.5. It need not
        // coincide with a source vertex or the middle of the cell.
        const double n = std::max<std::uint32_t>(a.count, 1);
        centres.push_back(
            {static_cast<float>(a.x / n), static_cast<float>(a.y / n), static_cast<float>(a.z / n)});
    }
    TexturedGeometry g;
    // Output vertices are shared by cluster and source vertex together, not by cluster alone. If
    // vertices 10 and 11 both lie in cluster 3, they become two output vertices at the same
    // position, each with its own normal and texture coordinate, so texture seams survive the
    // merge.
    scene3d::KeyMap emitted(kept.size() * 2);
    g.indices.reserve(kept.size() * 3);
    for (const auto& k : kept) {
        for (int j = 0; j < 3; ++j) {
            const std::uint64_t key = std::uint64_t{k.cluster[j]} << 32 | k.vertex[j];
            if (const std::uint32_t* hit = emitted.find(key)) {
                g.indices.push_back(*hit);
                continue;
            }
            if (g.positions.size() >= kUnset) return Attempt::TooMany;
            bool inserted = false;
            // The new index is the vertex count before the three appends below, so positions,
            // normals and texture coordinates must grow together.
            const auto index =
                emitted.find_or_insert(key, static_cast<std::uint32_t>(g.positions.size()), inserted);
            g.positions.push_back(centres[k.cluster[j]]);
            g.normals.push_back(normals[k.vertex[j]]);
            g.uvs.push_back(uvs[k.vertex[j]]);
            g.indices.push_back(index);
        }
        // One entry per triangle, that is per three indices. For a single-material mesh the list
        // stays empty.
        if (materials) g.materials.push_back(k.material);
    }
    // The output is written on success alone; an attempt that ends earlier leaves it untouched.
    out = std::move(g);
    return Attempt::Fits;
}

// Works for lists of two or three floats alike; an empty list passes.
bool finite(const auto& values) {
    for (const auto& v : values)
        for (const float f : v)
            if (!std::isfinite(f)) return false;
    return true;
}

// Hands the resolution search a callback that makes one full attempt from the unchanged source
// mesh, so attempts do not build on each other. A null material list means a single material; no
// value comes back when the search finds no usable geometry.
std::optional<TexturedGeometry> cluster(const std::vector<Vec3>& positions, const std::vector<Vec3>& normals,
                                        const std::vector<Vec2>& uvs,
                                        const std::vector<Triangle32>& triangles,
                                        const std::vector<std::size_t>* materials, const Bounds& bounds) {
    return search_cluster_resolution<TexturedGeometry>(
        [&](std::uint32_t resolution, std::optional<TexturedGeometry>& out) {
            return textured_attempt(positions, normals, uvs, triangles, materials, bounds, resolution, out);
        });
}

} // namespace

// Numbers vertices in the order triangles first use them and drops the unused ones: (7, 2, 9) and
// (2, 7, 4) become (0, 1, 2) and (1, 0, 3). Triangle order and count stay the same, and materials
// are left empty. The indices must be valid and the normals and texture coordinates as many as the
// positions.
Result<TexturedGeometry> remap_textured_triangles(const std::vector<Vec3>& positions,
                                                  const std::vector<Vec3>& normals,
                                                  const std::vector<Vec2>& uvs,
                                                  const std::vector<Triangle32>& triangles) {
    TexturedGeometry g;
    std::vector<std::uint32_t> new_index(positions.size(), kUnset);
    g.indices.reserve(triangles.size() * 3);
    for (const auto& t : triangles)
        for (const std::uint32_t v : t) {
            // A reference into the table, so the number assigned below is remembered for later
            // uses of the same vertex.
            std::uint32_t& slot = new_index[v];
            if (slot == kUnset) {
                if (g.positions.size() >= kUnset) return fail("3D-Modell besitzt zu viele Viewer-Vertices.");
                slot = static_cast<std::uint32_t>(g.positions.size());
                g.positions.push_back(positions[v]);
                g.normals.push_back(normals[v]);
                g.uvs.push_back(uvs[v]);
            }
            g.indices.push_back(slot);
        }
    return g;
}

// Does not check the mesh: indices must be in range, and normals and texture coordinates must
// cover every vertex used.
std::optional<TexturedGeometry> textured_clustered_triangle_geometry(const std::vector<Vec3>& positions,
                                                                     const std::vector<Vec3>& normals,
                                                                     const std::vector<Vec2>& uvs,
                                                                     const std::vector<Triangle32>& triangles,
                                                                     const Bounds& bounds) {
    return cluster(positions, normals, uvs, triangles, nullptr, bounds);
}

// Same demands on the mesh as the single-material variant. Triangles beyond the end of the
// material list are ignored.
std::optional<TexturedGeometry> multi_material_clustered_triangle_geometry(
    const std::vector<Vec3>& positions, const std::vector<Vec3>& normals, const std::vector<Vec2>& uvs,
    const std::vector<Triangle32>& triangles, const std::vector<std::size_t>& triangle_materials,
    const Bounds& bounds) {
    return cluster(positions, normals, uvs, triangles, &triangle_materials, bounds);
}

Result<ViewerScene> textured_triangle_scene_u32(std::string_view label, std::vector<Vec3>&& positions_in,
                                                std::vector<Vec3>&& normals_in, std::vector<Vec2>&& uvs_in,
                                                std::vector<Triangle32>&& triangles_in,
                                                std::uint64_t source_primitive_count,
                                                ViewerMaterial&& material_in) {
    // The parameters are mere references, so moving into locals is what takes the data over. The
    // caller's vectors are emptied even if a check below fails, and the buffers are freed on
    // return.
    const auto positions = std::move(positions_in);
    const auto normals = std::move(normals_in);
    const auto uvs = std::move(uvs_in);
    const auto triangles = std::move(triangles_in);
    auto material = std::move(material_in);
    const std::string upper = label_upper(label);
    if (normals.size() != positions.size() || uvs.size() != positions.size())
        return fail(fmt::format("{}-Materialattribute sind unvollständig.", upper));
    if (auto valid = validate_vertices(positions, label); !valid) return fail(valid.error());
    if (!finite(normals) || !finite(uvs))
        return fail(fmt::format("{} enthält ungültige Materialattribute.", upper));
    // Both paths below index with these values directly, so a single bad index would read outside
    // the vectors.
    for (const auto& t : triangles)
        for (const auto v : t)
            if (v >= positions.size())
                return fail(fmt::format("{} enthält einen ungültigen Vertexverweis.", upper));
    if (positions.empty()) return fail(fmt::format("{} enthält keine darstellbare Geometrie.", upper));
    // Covers all source vertices, including ones no triangle uses. The grid and the normalisation
    // share these bounds.
    auto bounds = position_bounds(positions, label);
    if (!bounds) return fail(bounds.error());
    const std::size_t count = triangles.size(), budget = PRIMITIVE_BUDGET;
    TexturedGeometry g;
    // A mesh of exactly the budget is kept in full.
    if (count > budget) {
        auto clustered = cluster(positions, normals, uvs, triangles, nullptr, *bounds);
        if (!clustered) return fail(fmt::format("{} enthält keine darstellbare Geometrie.", upper));
        g = std::move(*clustered);
    } else {
        auto remapped = remap_textured_triangles(positions, normals, uvs, triangles);
        if (!remapped) return fail(remapped.error());
        g = std::move(*remapped);
    }
    // Uses the source bounds rather than those of the reduced mesh, so merging vertices does not
    // change the model's scale or placement.
    if (auto n = normalize_positions_with_bounds(g.positions, *bounds, label); !n) return fail(n.error());
    // The count reported is the one before reduction, and never below what the caller states: 500
    // triangles from 800 source primitives report 800. The flag after it tells that the mesh was
    // clustered.
    return encode_textured_scene(label, std::move(g.positions), std::move(g.normals), std::move(g.uvs),
                                 std::move(g.indices), std::max<std::uint64_t>(count, source_primitive_count),
                                 count > budget, std::move(material));
}

Result<ViewerScene> multi_material_triangle_scene_u32(
    std::string_view label, std::vector<Vec3>&& positions_in, std::vector<Vec3>&& normals_in,
    std::vector<Vec2>&& uvs_in, std::vector<Triangle32>&& triangles_in,
    std::vector<std::size_t>&& triangle_materials_in, std::uint64_t source_primitive_count,
    std::vector<ViewerMaterial>&& materials_in) {
    const auto positions = std::move(positions_in);
    const auto normals = std::move(normals_in);
    const auto uvs = std::move(uvs_in);
    const auto triangles = std::move(triangles_in);
    const auto per_triangle = std::move(triangle_materials_in);
    auto materials = std::move(materials_in);
    const std::string upper = label_upper(label);
    // Unlike the single-material scene, this also needs one material number per triangle and at
    // least one material to refer to.
    if (normals.size() != positions.size() || uvs.size() != positions.size() ||
        per_triangle.size() != triangles.size() || materials.empty())
        return fail(fmt::format("{}-Materialattribute sind unvollständig.", upper));
    // Checked here because the clustering and the compaction carry the material numbers along
    // without looking at them.
    for (const auto m : per_triangle)
        if (m >= materials.size())
            return fail(fmt::format("{} enthält einen ungültigen Materialverweis.", upper));
    if (auto valid = validate_vertices(positions, label); !valid) return fail(valid.error());
    if (!finite(normals) || !finite(uvs))
        return fail(fmt::format("{} enthält ungültige Materialattribute.", upper));
    for (const auto& t : triangles)
        for (const auto v : t)
            if (v >= positions.size())
                return fail(fmt::format("{} enthält einen ungültigen Vertexverweis.", upper));
    const std::size_t count = triangles.size(), budget = PRIMITIVE_BUDGET;
    auto bounds = position_bounds(positions, label);
    if (!bounds) return fail(bounds.error());
    TexturedGeometry g;
    if (count > budget) {
        // The material list goes along because clustering drops triangles; the attempt writes a
        // new list that matches the ones kept.
        auto clustered = cluster(positions, normals, uvs, triangles, &per_triangle, *bounds);
        if (!clustered) return fail(fmt::format("{} enthält keine darstellbare Geometrie.", upper));
        g = std::move(*clustered);
    } else {
        auto remapped = remap_textured_triangles(positions, normals, uvs, triangles);
        if (!remapped) return fail(remapped.error());
        g = std::move(*remapped);
        // Compaction keeps triangles one for one and in order, so the source list still fits
        // unchanged.
        g.materials = per_triangle;
    }
    if (auto n = normalize_positions_with_bounds(g.positions, *bounds, label); !n) return fail(n.error());
    return encode_multi_material_scene(label, std::move(g.positions), std::move(g.normals), std::move(g.uvs),
                                       std::move(g.indices), std::move(g.materials),
                                       std::max<std::uint64_t>(count, source_primitive_count), count > budget,
                                       std::move(materials));
}

} // namespace kestrova::viewer_scene
