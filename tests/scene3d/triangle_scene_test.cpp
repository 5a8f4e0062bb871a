#include "scene3d/triangle_scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrova::viewer_scene {
namespace {

// n x n quads in the plane z = 0, corners shared: 2 n^2 triangles.
void grid(unsigned n, std::vector<Vec3>& positions, std::vector<Triangle32>& triangles) {
    for (unsigned y = 0; y <= n; ++y)
        for (unsigned x = 0; x <= n; ++x)
            positions.push_back(
                {static_cast<float>(x), static_cast<float>(y), static_cast<float>((x * y) % 3)});
    for (unsigned y = 0; y < n; ++y)
        for (unsigned x = 0; x < n; ++x) {
            const std::uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            triangles.push_back({a, b, d});
            triangles.push_back({a, d, c});
        }
}

TEST(TriangleScene, AMeshAtTheBudgetIsWholeAndOneMoreTriangleIsSampled) {
    for (const bool quadric : {true, false}) {
        std::vector<Vec3> p;
        std::vector<Triangle32> t;
        grid(10, p, t); // 200 triangles
        {
            BudgetGuard guard(200, quadric);
            auto whole = triangle_scene_u32("stl", std::vector<Vec3>(p), std::vector<Triangle32>(t), 0);
            ASSERT_TRUE(whole) << whole.error();
            EXPECT_FALSE(whole->sampled);
            EXPECT_EQ(whole->primitiveCount, 200u);
            EXPECT_EQ(whole->sourcePrimitiveCount, 200u);
        }
        BudgetGuard guard(199, quadric);
        auto reduced = triangle_scene_u32("stl", std::move(p), std::move(t), 500);
        ASSERT_TRUE(reduced) << reduced.error();
        EXPECT_TRUE(reduced->sampled);
        EXPECT_LE(reduced->primitiveCount, 199u);
        EXPECT_GT(reduced->primitiveCount, 0u);
        EXPECT_EQ(reduced->sourcePrimitiveCount, 500u); // the reader's larger count wins
        for (const auto i : reduced->indices)
            EXPECT_LT(i, reduced->vertexCount);
    }
}

TEST(TriangleScene, WithinBudgetUnusedVerticesGoAndIndicesFollowFirstUse) {
    std::vector<Vec3> p{{9, 9, 9}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
    auto s = triangle_scene("obj", std::move(p), {{3, 1, 2}}, 0);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->vertexCount, 3u);
    EXPECT_EQ(s->indices, (std::vector<std::uint32_t>{0, 1, 2}));
    // Normalised with the bounds of the input, unused vertex included: centre (4.5, 4.5, 4.5), scale 2/9.
    EXPECT_FLOAT_EQ(s->vertices[0], (0 - 4.5f) * (2.0f / 9));
    EXPECT_FLOAT_EQ(s->vertices[1], (2 - 4.5f) * (2.0f / 9));
    EXPECT_EQ(s->format, "obj");
}

TEST(TriangleScene, InvalidMeshesGiveTheirMessages) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        std::vector<Vec3> positions;
        std::vector<Triangle> triangles;
        const char* message;
    } cases[] = {
        {{}, {{0, 1, 2}}, "PLY enthält keine darstellbare Geometrie."},
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, "PLY enthält keine darstellbare Geometrie."},
        {{{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}, {{0, 1, 2}}, "PLY enthält ungültige Koordinaten."},
        {{{0, 0, 0}, {1, 0, std::numeric_limits<float>::infinity()}, {0, 1, 0}},
         {{0, 1, 2}},
         "PLY enthält ungültige Koordinaten."},
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}, "PLY enthält einen ungültigen Vertexverweis."},
        {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         {{0, 1, 2}},
         "PLY-Geometrie besitzt keine darstellbare Ausdehnung."},
        {{{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 1, 0}},
         {{0, 1, 2}},
         "PLY-Geometrie besitzt keine darstellbare Ausdehnung."},
    };
    for (const auto& c : cases) {
        auto s = triangle_scene("ply", std::vector<Vec3>(c.positions), std::vector<Triangle>(c.triangles), 0);
        ASSERT_FALSE(s) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
}

TEST(TriangleScene, AFlatMeshIsAcceptedAndADegenerateTriangleAddsNoNormal) {
    // The third triangle is a sliver with zero area; vertex 4 is used only by it.
    std::vector<Vec3> p{{0, 0, 5}, {2, 0, 5}, {0, 2, 5}, {2, 2, 5}, {4, 0, 5}};
    auto s = triangle_scene("stl", std::move(p), {{0, 1, 2}, {1, 3, 2}, {0, 1, 4}}, 0);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FLOAT_EQ(s->vertices[2], 0.0f); // the flat axis maps to 0
    // Vertex 4 (new index 4): normal (0, 1, 0).
    EXPECT_EQ(std::vector<float>(s->vertices.begin() + 4 * 6 + 3, s->vertices.begin() + 4 * 6 + 6),
              (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(std::vector<float>(s->vertices.begin() + 3, s->vertices.begin() + 6),
              (std::vector<float>{0, 0, 1}));
}

TEST(CoherentRanges, OverBudgetGivesSixtyFourCentredRuns) {
    BudgetGuard guard(100, true);
    EXPECT_EQ(coherent_ranges(100), (std::vector<PrimitiveRange>{{0, 100}}));
    const auto ranges = coherent_ranges(1000);
    ASSERT_EQ(ranges.size(), 64u);
    for (std::size_t j = 0; j < 64; ++j) {
        const std::size_t start = j * 1000 / 64;
        EXPECT_EQ(ranges[j], (PrimitiveRange{start + 7, start + 8})) << j;
    }
    BudgetGuard big(100'000, true);
    const auto runs = coherent_ranges(1'000'000);
    ASSERT_EQ(runs.size(), 64u);
    for (const auto& r : runs)
        EXPECT_EQ(r.end - r.start, 1'562u);
    // Fewer primitives than chunks: empty chunks give no range.
    BudgetGuard one(1, true);
    EXPECT_EQ(coherent_ranges(3).size(), 3u);
}

TEST(Clustering, OppositeWindingsOverOneClusterTripleCountOnceWithTheFirstWinding) {
    std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    std::vector<Triangle32> t{{0, 1, 2}, {3, 4, 5}};
    BudgetGuard guard(1, true);
    const Bounds b{{0, 0, 0}, {1, 1, 0}};
    auto g = clustered_triangle_geometry(p, t, b);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->indices, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(g->positions.size(), 3u);
}

TEST(Clustering, AnEmptyFinestGridGivesNoneAndAFittingOneServesTheBuilder) {
    // A tiny triangle collapses into one cell at 4096; with the large one beside it the grid still fits.
    std::vector<Vec3> p{{0, 0, 0},          {1e-6f, 0, 0}, {0, 1e-6f, 0},
                        {1000, 1000, 1000}, {1000, 0, 0},  {0, 1000, 0}};
    std::vector<Triangle32> t{{0, 1, 2}, {3, 4, 5}};
    BudgetGuard guard(1, false);
    auto only_tiny = clustered_triangle_geometry(p, std::vector<Triangle32>{{0, 1, 2}},
                                                 Bounds{{0, 0, 0}, {1000, 1000, 1000}});
    EXPECT_FALSE(only_tiny); // empty at 4096: nothing, coarser grids are not tried
    auto s = triangle_scene_u32("stl", std::move(p), std::move(t), 0);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->sampled);
    EXPECT_EQ(s->primitiveCount, 1u);
}

TEST(Clustering, AttemptsRunAheadOnThreadsGiveTheOneByOneResult) {
    // A bumpy grid and budgets that end the search in each of its phases: at once, after coarsening and a
    // bisection, and with no grid fitting at all.
    std::vector<Vec3> p;
    std::vector<Triangle32> t;
    grid(120, p, t);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i][2] = std::sin(p[i][0] * 0.3f) * std::cos(p[i][1] * 0.2f) * 4.0f;
    const Bounds b{{0, 0, -4}, {120, 120, 4}};
    for (const std::size_t budget : {30'000u, 5'000u, 2'000u, 700u}) {
        BudgetGuard guard(budget, false);
        const auto one = clustered_triangle_geometry(p, t, b, 1);
        ASSERT_EQ(one.has_value(), budget != 700) << budget;
        for (const unsigned threads : {2u, 4u}) {
            const auto ahead = clustered_triangle_geometry(p, t, b, threads);
            ASSERT_EQ(ahead.has_value(), one.has_value()) << budget << " " << threads;
            if (!one) continue;
            EXPECT_EQ(ahead->indices, one->indices) << budget << " " << threads;
            EXPECT_EQ(ahead->positions, one->positions) << budget << " " << threads;
        }
    }
}

TEST(Clustering, ResolutionSearchBisectsBetweenTheFitAndTheLastFailure) {
    std::vector<std::uint32_t> tried;
    auto best =
        search_cluster_resolution<std::uint32_t>([&](std::uint32_t r, std::optional<std::uint32_t>& out) {
            tried.push_back(r);
            if (r > 1000) return Attempt::TooMany;
            out = r;
            return Attempt::Fits;
        });
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, 1000u);
    EXPECT_EQ(std::vector<std::uint32_t>(tried.begin(), tried.begin() + 7),
              (std::vector<std::uint32_t>{4096, 3072, 2304, 1728, 1296, 972, 1134}));

    tried.clear();
    EXPECT_FALSE(
        search_cluster_resolution<std::uint32_t>([&](std::uint32_t r, std::optional<std::uint32_t>&) {
            return tried.push_back(r), Attempt::TooMany;
        }));
    EXPECT_EQ(tried.back(), 8u);
    EXPECT_EQ(tried.size(), 23u);
}

TEST(Decimation, QuadricSimplificationServesWhenAllowedAndStaysWithinTheTarget) {
    std::vector<Vec3> p;
    std::vector<Triangle32> t;
    grid(40, p, t); // 3,200 triangles
    QUADRIC_DECIMATION = true;
    auto g = decimated_triangle_geometry(p, t, 500);
    ASSERT_TRUE(g);
    EXPECT_LE(g->indices.size(), 1500u);
    EXPECT_GE(g->indices.size(), 3u);
    BudgetGuard coarse(500, false);
    EXPECT_FALSE(decimated_triangle_geometry(p, t, 500)); // a coarse request skips it
}

} // namespace
} // namespace kestrova::viewer_scene
