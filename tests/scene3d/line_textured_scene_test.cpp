/*
 * Tests how line, textured and multi-material scenes are built from positions, indices and
 * attributes. The tests compare counts, flags and error texts, which begin with the format name in
 * capitals. Where thinning is wanted, a BudgetGuard lowers the budget first: line scenes then keep
 * runs of segments, while triangle scenes are clustered. Inputs are moved or copied into the
 * calls, so vectors shared between cases stay usable.
 */
#include "scene3d/line_scene.hpp"
#include "scene3d/textured_scene.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrova::viewer_scene {
namespace {

TEST(LineScene, WithinBudgetWholeOverBudgetSixtyFourRuns) {
    std::vector<Vec3> p;
    std::vector<Segment> s;
    for (std::size_t i = 0; i < 11; ++i)
        p.push_back({static_cast<float>(i), static_cast<float>(i % 2), 0});
    for (std::size_t i = 0; i < 10; ++i)
        s.push_back({i, i + 1});
    auto whole = line_scene("dxf", std::move(p), std::move(s), 0);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->sampled);
    EXPECT_EQ(whole->primitiveCount, 10u);
    EXPECT_EQ(whole->primitiveMode, "lines");
    // A vertex is six floats with the position first; the other three must be (0, 0, 1) throughout
    // a line scene.
    for (std::size_t v = 0; v < whole->vertexCount; ++v)
        EXPECT_EQ(
            std::vector<float>(whole->vertices.begin() + v * 6 + 3, whole->vertices.begin() + v * 6 + 6),
            (std::vector<float>{0, 0, 1}));

    // One million segments in 64 chunks are 15,625 per chunk. The budget allows 100,000 / 64 =
    // 1,562 per run, rounded down, so 99,968 segments are drawn and the budget is not exceeded.
    BudgetGuard guard(100'000, true);
    std::vector<Vec3> many(1'000'001);
    std::vector<Segment> segments(1'000'000);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        many[i] = {static_cast<float>(i), 0, 0};
        segments[i] = {i, i + 1};
    }
    many.back() = {1e6f, 1, 0};
    auto runs = line_scene("dwg", std::move(many), std::move(segments), 0);
    ASSERT_TRUE(runs) << runs.error();
    EXPECT_TRUE(runs->sampled);
    EXPECT_EQ(runs->primitiveCount, 64u * 1'562);
    EXPECT_EQ(runs->sourcePrimitiveCount, 1'000'000u);
}

TEST(LineScene, OnlyTheDrawnSegmentsAreCheckedAndBoxed) {
    BudgetGuard guard(1, true); // one run of one segment from each of the 64 chunks: here segment 0 only
    // The drawn segment is a point; the undrawn one is long and its end index is out of range.
    auto point = line_scene("dxf", {{1, 1, 1}, {1, 1, 1}, {9, 9, 9}}, {{0, 1}}, 0);
    // The segment joins two equal points and has no length. The far point (9, 9, 9) belongs to no
    // segment and must not lend the scene an extent.
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error(), "DXF-Geometrie besitzt keine darstellbare Ausdehnung.");
    BudgetGuard two(2, true);
    std::vector<Segment> s(128, Segment{0, 1});
    s[1] = {0, 99}; // never drawn: each chunk of two keeps its first segment
    EXPECT_TRUE(line_scene("dxf", {{0, 0, 0}, {1, 0, 0}}, std::move(s), 0));
    auto bad = line_scene("dxf", {{0, 0, 0}, {1, 0, 0}}, {{0, 2}}, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "DXF enthält einen ungültigen Vertexverweis.");
    // Without points the message speaks of absent geometry and not of the bad reference, so
    // emptiness is tested first.
    EXPECT_EQ(line_scene("dxf", {}, {{0, 1}}, 0).error(), "DXF enthält keine darstellbare Liniengeometrie.");
}

TEST(TexturedScene, ChecksRunInOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Vec3> n(3, Vec3{0, 0, 1});
    const std::vector<Vec2> uv(3, Vec2{0, 0});
    // Each row breaks one rule: two uvs for three points, an infinite normal, an infinite uv, and
    // index 3 where 0 to 2 exist.
    const struct {
        std::vector<Vec3> normals;
        std::vector<Vec2> uvs;
        std::vector<Triangle32> triangles;
        const char* message;
    } cases[] = {
        {n, {{0, 0}, {0, 0}}, {{0, 1, 2}}, "GLB-Materialattribute sind unvollständig."},
        {{{0, 0, inf}, {0, 0, 1}, {0, 0, 1}}, uv, {{0, 1, 2}}, "GLB enthält ungültige Materialattribute."},
        {n, {{0, 0}, {0, inf}, {0, 0}}, {{0, 1, 2}}, "GLB enthält ungültige Materialattribute."},
        {n, uv, {{0, 1, 3}}, "GLB enthält einen ungültigen Vertexverweis."},
    };
    for (const auto& c : cases) {
        auto s = textured_triangle_scene_u32("glb", std::vector<Vec3>(p), std::vector<Vec3>(c.normals),
                                             std::vector<Vec2>(c.uvs), std::vector<Triangle32>(c.triangles),
                                             0, {});
        ASSERT_FALSE(s) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
    auto ok = textured_triangle_scene_u32("glb", std::vector<Vec3>(p), std::vector<Vec3>(n),
                                          std::vector<Vec2>(uv), {{0, 1, 2}}, 0, {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->material.has_value());
    // Three floats for the position, three for the normal and two for the uv.
    EXPECT_EQ(ok->vertexStrideFloats, 8u);
}

// A quad in two triangles with a uv seam along its diagonal: the seam corners keep one vertex per side.
TEST(TexturedScene, ClusteringKeepsUvSeams) {
    std::vector<Vec3> p{
        {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0},
        {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}}; // a third triangle puts the scene over budget 2
    // Entries 0 and 3 share a position, as do 2 and 4, but their uvs differ, for example (0, 0)
    // against (0.5, 0.5). Merging by position alone would give one side of the diagonal the wrong
    // texture coordinates.
    std::vector<Vec2> uv{{0, 0}, {1, 0}, {1, 1}, {0.5f, 0.5f}, {0.7f, 0.7f}, {0, 1}, {0, 0}, {1, 0}, {0, 1}};
    BudgetGuard guard(2, true);
    const Bounds b{{0, 0, 0}, {6, 6, 5}};
    std::vector<Triangle32> quad{{0, 1, 2}, {3, 4, 5}};
    auto g = textured_clustered_triangle_geometry(p, std::vector<Vec3>(9, Vec3{0, 0, 1}), uv, quad, b);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->indices.size(), 6u);
    EXPECT_EQ(g->positions.size(), 6u); // two vertices at each seam corner
    EXPECT_EQ(g->positions[0], g->positions[3]);
    EXPECT_NE(g->uvs[0], g->uvs[3]);
}

TEST(MultiMaterialScene, SameTrianglesWithDifferentMaterialsBothSurviveClustering) {
    std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {3, 3, 3}};
    // The first two triangles have the same corners in opposite winding but materials 1 and 0, so
    // a search for duplicates has to include the material. In the third, points 2 and 4 coincide;
    // it collapses and leaves two primitives.
    std::vector<Triangle32> t{{0, 1, 2}, {3, 4, 5}, {0, 2, 4}};
    BudgetGuard guard(2, true); // three triangles: clustered
    auto s = multi_material_triangle_scene_u32("fbx", std::move(p), std::vector<Vec3>(7, Vec3{0, 0, 1}),
                                               std::vector<Vec2>(7, Vec2{0, 0}), std::move(t), {1, 0, 1}, 3,
                                               std::vector<ViewerMaterial>(2));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->sampled);
    ASSERT_EQ(s->drawRanges.size(), 2u);
    EXPECT_EQ(s->primitiveCount, 2u);
    // Ranges are ordered by material index, although the first input triangle uses material 1.
    EXPECT_EQ(s->drawRanges[0].materialIndex, 0u);
    EXPECT_EQ(s->drawRanges[1].materialIndex, 1u);

    auto bad = multi_material_triangle_scene_u32("fbx", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                                 std::vector<Vec3>(3), std::vector<Vec2>(3), {{0, 1, 2}}, {2},
                                                 1, std::vector<ViewerMaterial>(2));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "FBX enthält einen ungültigen Materialverweis.");
    auto none =
        multi_material_triangle_scene_u32("fbx", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::vector<Vec3>(3),
                                          std::vector<Vec2>(3), {{0, 1, 2}}, {0}, 1, {});
    // Index 0 is out of range for an empty material list too, but the message names the
    // attributes, so that check runs first.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "FBX-Materialattribute sind unvollständig.");
}

} // namespace
} // namespace kestrova::viewer_scene
