#include "scene3d/triangle_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>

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

TEST(TriangleScene, SmoothEncodingGivesTheBitsOfSeparateNormalsThenEncoding) {
    // Random corners so that another order of the sums shows in the low bits; shared, unused and sliver
    // vertices, a zero-area triangle, a repeated corner, and indices left over after the last triangle.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    std::vector<Vec3> p(400);
    for (auto& q : p)
        q = {coordinate(random), coordinate(random), coordinate(random)};
    p[11] = p[10];
    std::uniform_int_distribution<std::uint32_t> corner(0, 300); // 301..399 unused
    std::vector<std::uint32_t> idx;
    for (int t = 0; t < 3000; ++t)
        for (int k = 0; k < 3; ++k)
            idx.push_back(corner(random));
    idx.insert(idx.end(), {10, 11, 12, 5, 5, 6, 1, 2});
    struct Case {
        std::vector<Vec3> positions;
        std::vector<std::uint32_t> indices;
    };
    const std::vector<Case> cases{{p, idx}, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}}, {p, {4, 4, 4}}};
    for (const auto& c : cases) {
        auto expected = encode_scene("stl", "triangles", std::vector<Vec3>(c.positions),
                                     smooth_normals(c.positions, c.indices),
                                     std::vector<std::uint32_t>(c.indices), 3, 9, true);
        auto got = encode_smooth_triangle_scene("stl", std::vector<Vec3>(c.positions),
                                                std::vector<std::uint32_t>(c.indices), 9, true);
        ASSERT_TRUE(expected && got);
        ASSERT_EQ(got->vertices.size(), expected->vertices.size());
        EXPECT_EQ(std::memcmp(got->vertices.data(), expected->vertices.data(), got->vertices.size() * 4), 0);
        EXPECT_EQ(got->indices, expected->indices);
        EXPECT_EQ(header_json(*got), header_json(*expected));
    }
    for (const auto& short_list : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{0, 1}}) {
        auto refused =
            encode_smooth_triangle_scene("ply", std::vector<Vec3>(p), std::vector(short_list), 0, false);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "PLY enthält keine darstellbaren Primitive.");
    }
    EXPECT_FALSE(encode_smooth_triangle_scene("stl", {}, {0, 1, 2}, 0, false));
}

// Random positions and `triangles` triangles whose corners lie near a point moving through the vertices
// (`window` wide: the locality of a real mesh, 0 for none), with a repeated corner and a shared corner pair
// now and then; the last tenth of the vertices stays unused.
void windowed_mesh(std::size_t vertices, std::size_t triangles, std::size_t window, std::uint32_t seed,
                   std::vector<Vec3>& positions, std::vector<std::uint32_t>& indices) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    positions.resize(vertices);
    for (auto& q : positions)
        q = {coordinate(random), coordinate(random), coordinate(random)};
    const std::size_t used = vertices - vertices / 10;
    for (std::size_t t = 0; t < triangles; ++t) {
        const std::size_t centre = t * used / triangles;
        const std::size_t low = window == 0 || centre < window ? 0 : centre - window;
        const std::size_t high = window == 0 ? used - 1 : std::min(used - 1, centre + window);
        std::uniform_int_distribution<std::size_t> corner(low, high);
        std::uint32_t c[3];
        for (auto& k : c)
            k = static_cast<std::uint32_t>(corner(random));
        if (t % 17 == 5) c[1] = c[0];
        indices.insert(indices.end(), c, c + 3);
    }
}

std::vector<Triangle32> as_triangles(const std::vector<std::uint32_t>& indices) {
    std::vector<Triangle32> t(indices.size() / 3);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = {indices[3 * i], indices[3 * i + 1], indices[3 * i + 2]};
    return t;
}

// A strip whose triangle i is (i, i + 1, i + 2) over positions spread apart: its vertices are first used in
// their own order.
std::vector<Triangle32> strip(std::uint32_t first, std::uint32_t triangles) {
    std::vector<Triangle32> t;
    for (std::uint32_t i = first; i < first + triangles; ++i)
        t.push_back({i, i + 1, i + 2});
    return t;
}

std::vector<Vec3> strip_positions(std::size_t n, float offset) {
    std::vector<Vec3> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = {offset + static_cast<float>(i % 2), offset + static_cast<float>(i) * 0.5f,
                offset + static_cast<float>((i * 7) % 5)};
    return p;
}

TEST(TriangleScene, RemapOnThreadsGivesTheOneThreadNumbering) {
    std::vector<Vec3> p;
    std::vector<std::uint32_t> local, spread;
    windowed_mesh(700, 1000, 12, 3, p, local);
    std::vector<Vec3> q;
    windowed_mesh(700, 1000, 0, 4, q, spread);
    // Vertex 1 is first met in the last part of three, below the numbers the first part meets, and vertex 0
    // in the first and the last only.
    const std::vector<Vec3> few{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {2, 0, 0}};
    const std::vector<std::uint32_t> skipping{0, 2, 3, 3, 4, 5, 4, 6, 5, 2, 4, 6, 6, 5, 1, 0, 1, 5};
    struct Case {
        const char* name;
        const std::vector<Vec3>& positions;
        std::vector<Triangle32> triangles;
        std::vector<PrimitiveRange> ranges;
    };
    // Numbered in their own order, so the remap keeps them as they are, and near misses of that: one vertex
    // more than the triangles use, two vertices first met the other way round late in the list, and a middle
    // part that goes back to the first part's vertices (the last part goes on above the first's).
    const auto own = strip_positions(602, 0.0f), one_more = strip_positions(603, 0.0f),
               longer = strip_positions(902, 0.0f);
    auto swapped = strip(0, 900);
    swapped[700] = {700, 701, 703};
    auto back = strip(0, 300);
    for (std::uint32_t i = 0; i < 300; ++i)
        back.push_back({i % 100, i % 100 + 1, i % 100 + 2});
    const auto after = strip(300, 300);
    back.insert(back.end(), after.begin(), after.end());
    const std::vector<Case> cases{
        {"own order", own, strip(0, 600), {{0, 600}}},
        {"own order, a vertex unused", one_more, strip(0, 600), {{0, 600}}},
        {"two vertices first met the other way round", longer, swapped, {{0, 900}}},
        {"own order, a part going back", own, back, {{0, 900}}},
        {"local, whole", p, as_triangles(local), {{0, 1000}}},
        {"spread, whole", q, as_triangles(spread), {{0, 1000}}},
        {"local, runs and gaps", p, as_triangles(local), {{5, 6}, {10, 10}, {100, 400}, {401, 1000}}},
        {"one triangle", few, {{2, 0, 1}}, {{0, 1}}},
        {"a vertex first met late", few, as_triangles(skipping), {{0, 6}}},
        {"no triangles", few, {{2, 0, 1}}, {}},
    };
    for (const auto& c : cases) {
        const auto one = remap_triangle_ranges(c.positions, c.triangles, c.ranges, 1);
        ASSERT_TRUE(one) << c.name;
        for (const unsigned threads : {2u, 3u, 4u, 7u, 64u}) {
            const auto got = remap_triangle_ranges(c.positions, c.triangles, c.ranges, threads);
            ASSERT_TRUE(got) << c.name << ", " << threads;
            ASSERT_EQ(got->positions.size(), one->positions.size()) << c.name << ", " << threads;
            EXPECT_TRUE(one->positions.empty() || std::memcmp(got->positions.data(), one->positions.data(),
                                                              one->positions.size() * 12) == 0)
                << c.name << ", " << threads;
            EXPECT_EQ(got->indices, one->indices) << c.name << ", " << threads;
        }
    }
    // The one-thread numbering itself: first use, unused vertices gone.
    const auto few_one = remap_triangle_ranges(few, as_triangles(skipping), {{0, 6}}, 1);
    ASSERT_TRUE(few_one);
    EXPECT_EQ(few_one->indices,
              (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 4, 3, 5, 4, 1, 3, 5, 5, 4, 6, 0, 6, 4}));
    EXPECT_EQ(few_one->positions.size(), 7u);
}

TEST(TriangleScene, SmoothEncodingOnThreadsGivesTheOneThreadBits) {
    std::vector<Vec3> p, q;
    std::vector<std::uint32_t> local, spread;
    windowed_mesh(700, 1000, 12, 5, p, local);
    windowed_mesh(700, 1000, 0, 6, q, spread); // too little locality: summed on one thread
    std::vector<std::uint32_t> ragged = local;
    ragged.insert(ragged.end(), {7, 8}); // indices after the last triangle
    // A zero-area triangle at each end of a part and a vertex first met in the last part of three, below the
    // numbers met in the first.
    const std::vector<Vec3> few{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {2, 0, 0}};
    const std::vector<std::uint32_t> skipping{0, 2, 3, 3, 3, 5, 4, 6, 5, 2, 2, 6, 6, 5, 1, 0, 1, 5};
    struct Case {
        const char* name;
        const std::vector<Vec3>& positions;
        std::vector<std::uint32_t> indices;
    };
    const std::vector<Case> cases{
        {"local", p, local},
        {"spread", q, spread},
        {"ragged end", p, ragged},
        {"one triangle", few, {0, 1, 2}},
        {"a vertex first met late", few, skipping},
    };
    for (const auto& c : cases) {
        auto expected = encode_scene("stl", "triangles", std::vector<Vec3>(c.positions),
                                     smooth_normals(c.positions, c.indices),
                                     std::vector<std::uint32_t>(c.indices), 3, 9, true);
        ASSERT_TRUE(expected) << c.name;
        for (const unsigned threads : {1u, 2u, 3u, 4u, 7u, 64u}) {
            auto got = encode_smooth_triangle_scene("stl", std::vector<Vec3>(c.positions),
                                                    std::vector<std::uint32_t>(c.indices), 9, true, threads);
            ASSERT_TRUE(got) << c.name << ", " << threads;
            ASSERT_EQ(got->vertices.size(), expected->vertices.size()) << c.name << ", " << threads;
            EXPECT_EQ(std::memcmp(got->vertices.data(), expected->vertices.data(), got->vertices.size() * 4),
                      0)
                << c.name << ", " << threads;
            EXPECT_EQ(got->indices, expected->indices) << c.name << ", " << threads;
        }
    }
}

// The scene build's checks, bounds, whole-mesh remap and normalisation in parts give the one-thread bytes and
// messages: a mesh numbered in its own order and one that is not, coordinates all above zero, zeros of both
// signs on an axis without extent (the first one met is the box's, and it decides the sign of the centred
// zeros), and faults in several parts, where the kind decides (coordinates, then corners, then the extent).
TEST(TriangleScene, BuildOnThreadsGivesTheOneThreadBytesAndMessages) {
    BudgetGuard guard(1'000'000, true);
    std::vector<Vec3> grid_positions;
    std::vector<Triangle32> grid_triangles;
    grid(30, grid_positions, grid_triangles);
    auto zeros = strip_positions(902, 0.0f);
    for (std::size_t i = 0; i < zeros.size(); ++i)
        zeros[i][0] = i < 300 ? 0.0f : -0.0f;
    const auto nan_late = [] {
        auto q = strip_positions(902, 0.0f);
        q[850][1] = std::numeric_limits<float>::quiet_NaN();
        return q;
    }();
    auto bad_first = strip(0, 900), bad_last = strip(0, 900);
    bad_first[3][1] = 902;
    bad_last[890][2] = 5000;
    struct Case {
        const char* name;
        std::vector<Vec3> positions;
        std::vector<Triangle32> triangles;
        const char* error;
    };
    const std::vector<Case> cases{
        {"grid", grid_positions, grid_triangles, nullptr},
        {"own order above zero", strip_positions(902, 5.0f), strip(0, 900), nullptr},
        {"zeros of both signs", zeros, strip(0, 900), nullptr},
        {"a NaN late, a bad corner early", nan_late, bad_first, "STL enthält ungültige Koordinaten."},
        {"a bad corner late", strip_positions(902, 0.0f), bad_last,
         "STL enthält einen ungültigen Vertexverweis."},
        {"one position", std::vector<Vec3>(902, Vec3{1, 2, 3}), strip(0, 900),
         "STL-Geometrie besitzt keine darstellbare Ausdehnung."},
    };
    for (const auto& c : cases) {
        auto one = triangle_scene_u32("stl", std::vector<Vec3>(c.positions),
                                      std::vector<Triangle32>(c.triangles), 7, 1);
        if (c.error != nullptr) {
            ASSERT_FALSE(one) << c.name;
            EXPECT_EQ(one.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(one) << c.name << ": " << one.error();
        }
        for (const unsigned threads : {2u, 3u, 4u, 7u, 64u}) {
            auto got = triangle_scene_u32("stl", std::vector<Vec3>(c.positions),
                                          std::vector<Triangle32>(c.triangles), 7, threads);
            ASSERT_EQ(got.has_value(), one.has_value()) << c.name << ", " << threads;
            if (!one) {
                EXPECT_EQ(got.error(), one.error()) << c.name << ", " << threads;
                continue;
            }
            EXPECT_EQ(got->vertexCount, one->vertexCount) << c.name << ", " << threads;
            EXPECT_EQ(got->primitiveCount, one->primitiveCount) << c.name << ", " << threads;
            EXPECT_EQ(got->sampled, one->sampled) << c.name << ", " << threads;
            ASSERT_EQ(got->vertices.size(), one->vertices.size()) << c.name << ", " << threads;
            EXPECT_EQ(std::memcmp(got->vertices.data(), one->vertices.data(), one->vertices.size() * 4), 0)
                << c.name << ", " << threads;
            EXPECT_EQ(got->indices, one->indices) << c.name << ", " << threads;
        }
    }
    // The zeros centred: the first zero met was positive, so -0 stays -0.
    auto centred = triangle_scene_u32("stl", std::vector<Vec3>(zeros), strip(0, 900), 7, 4);
    ASSERT_TRUE(centred);
    EXPECT_FALSE(std::signbit(centred->vertices[0]));
    EXPECT_TRUE(std::signbit(centred->vertices[6 * 600]));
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

// One attempt as the corner walk defines it, one triangle at a time with ordered maps.
Attempt plain_attempt(const std::vector<Vec3>& p, const std::vector<Triangle32>& t, const Bounds& b,
                      std::uint32_t resolution, std::optional<ReducedGeometry>& out) {
    std::map<std::uint64_t, std::uint32_t> cells;
    std::vector<std::uint32_t> cluster_of(p.size(), ~0u);
    std::vector<std::array<double, 4>> sums;
    std::set<std::array<std::uint32_t, 3>> kept;
    ReducedGeometry g;
    for (const auto& tri : t) {
        std::array<std::uint32_t, 3> c{};
        for (int k = 0; k < 3; ++k) {
            const auto v = tri[k];
            if (cluster_of[v] == ~0u) {
                std::uint64_t key = 0;
                for (int axis = 0; axis < 3; ++axis)
                    key |= cluster_cell(p[v][axis], b.min[axis], b.max[axis], resolution) << (20 * axis);
                const auto [it, fresh] = cells.try_emplace(key, static_cast<std::uint32_t>(sums.size()));
                if (fresh) sums.push_back({0, 0, 0, 0});
                auto& s = sums[it->second];
                s[0] += p[v][0], s[1] += p[v][1], s[2] += p[v][2], s[3] += 1;
                cluster_of[v] = it->second;
            }
            c[k] = cluster_of[v];
        }
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        auto sorted = c;
        std::sort(sorted.begin(), sorted.end());
        if (!kept.insert(sorted).second) continue;
        if (g.indices.size() / 3 >= PRIMITIVE_BUDGET) return Attempt::TooMany;
        g.indices.insert(g.indices.end(), c.begin(), c.end());
    }
    if (g.indices.empty()) return Attempt::Empty;
    for (const auto& s : sums)
        g.positions.push_back({static_cast<float>(s[0] / s[3]), static_cast<float>(s[1] / s[3]),
                               static_cast<float>(s[2] / s[3])});
    out = std::move(g);
    return Attempt::Fits;
}

TEST(Clustering, AttemptsGiveWhatTheCornerWalkGivesForEveryVertexNumbering) {
    // A bumpy grid of a few thousand triangles, numbered in its rows; the same numbered in the order the
    // triangles first use its vertices (as a weld numbers them); and numbered at random, with unused
    // vertices among them and degenerate triangles.
    std::vector<Vec3> p;
    std::vector<Triangle32> t;
    grid(40, p, t);
    for (auto& v : p)
        v[2] = std::sin(v[0] * 0.3f) * std::cos(v[1] * 0.2f) * 4.0f;
    auto renumbered = [&](const std::vector<std::uint32_t>& number, bool degenerate) {
        std::pair<std::vector<Vec3>, std::vector<Triangle32>> mesh;
        mesh.first.assign(number.size(), Vec3{1e6f, 1e6f, 1e6f});
        for (std::size_t v = 0; v < p.size(); ++v)
            mesh.first[number[v]] = p[v];
        for (std::size_t i = 0; i < t.size(); ++i) {
            mesh.second.push_back({number[t[i][0]], number[t[i][1]], number[t[i][2]]});
            if (degenerate && i % 97 == 0)
                mesh.second.push_back({number[t[i][2]], number[t[i][2]], number[t[i][0]]});
        }
        return mesh;
    };
    std::vector<std::uint32_t> first_used(p.size(), ~0u);
    std::uint32_t next = 0;
    for (const auto& tri : t)
        for (const auto v : tri)
            if (first_used[v] == ~0u) first_used[v] = next++;
    std::vector<std::uint32_t> shuffle(p.size() + 50);
    std::iota(shuffle.begin(), shuffle.end(), 0u);
    std::shuffle(shuffle.begin(), shuffle.end(), std::mt19937(28));
    const Bounds b{{0, 0, -4}, {40, 40, 4}};
    for (const auto& [positions, triangles] :
         {std::pair{p, t}, renumbered(first_used, false), renumbered(shuffle, true)})
        for (const std::size_t budget : {3'000u, 700u, 150u, 20u}) {
            BudgetGuard guard(budget, false);
            const auto plain = search_cluster_resolution<ReducedGeometry>(
                [&](std::uint32_t r, std::optional<ReducedGeometry>& out) {
                    return plain_attempt(positions, triangles, b, r, out);
                });
            // On one thread and with attempts run ahead, whose numbers the result may be made from.
            for (const unsigned threads : {1u, 2u, 3u, 4u}) {
                const auto ours = clustered_triangle_geometry(positions, triangles, b, threads);
                ASSERT_EQ(ours.has_value(), plain.has_value()) << budget << " " << positions.size();
                if (!plain) continue;
                EXPECT_EQ(ours->indices, plain->indices)
                    << budget << " " << positions.size() << " " << threads;
                EXPECT_EQ(ours->positions, plain->positions)
                    << budget << " " << positions.size() << " " << threads;
            }
        }
}

TEST(Clustering, AttemptsOverPartsCountAndNumberAsOneWalkOverTheWholeList) {
    // A bumpy grid whose triangle list comes three times: as is, then with the other winding, then in
    // reverse over copies of its vertices (the same places under new numbers). Parts of the list so meet
    // the same cells and the same triangles, and clusters gain vertices in several parts; unused vertices,
    // degenerate triangles and corners on the box's far faces (fractions of exactly 1) lie among them.
    std::vector<Vec3> p;
    std::vector<Triangle32> t;
    grid(30, p, t);
    for (auto& v : p)
        v[2] = std::sin(v[0] * 0.4f) * std::cos(v[1] * 0.3f) * 3.0f;
    const auto n = static_cast<std::uint32_t>(p.size());
    std::vector<Vec3> positions = p;
    positions.insert(positions.end(), p.begin(), p.end());
    positions.push_back({1e6f, 1e6f, 1e6f});
    std::vector<Triangle32> triangles = t;
    for (const auto& [a, b, c] : t)
        triangles.push_back({b, a, c});
    for (std::size_t i = t.size(); i-- > 0;) {
        triangles.push_back({t[i][2] + n, t[i][0] + n, t[i][1] + n});
        if (i % 101 == 0) triangles.push_back({t[i][0], t[i][0] + n, t[i][1]});
    }
    const Bounds b{{0, 0, -3}, {30, 30, 3}};
    auto reference = [&](std::size_t budget) {
        BudgetGuard guard(budget, false);
        return search_cluster_resolution<ReducedGeometry>(
            [&](std::uint32_t r, std::optional<ReducedGeometry>& out) {
                return plain_attempt(positions, triangles, b, r, out);
            });
    };
    // Each budget, and the chosen grid's count and one less (the limit met on a count exactly); under 400
    // no grid fits.
    std::vector<std::size_t> budgets{100};
    for (const std::size_t budget : {1'500u, 700u, 500u}) {
        const auto fitted = reference(budget);
        ASSERT_TRUE(fitted) << budget;
        budgets.insert(budgets.end(), {budget, fitted->indices.size() / 3, fitted->indices.size() / 3 - 1});
    }
    for (const std::size_t budget : budgets) {
        const auto plain = reference(budget);
        BudgetGuard guard(budget, false);
        for (const unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
            const auto ours = clustered_triangle_geometry(positions, triangles, b, threads);
            ASSERT_EQ(ours.has_value(), plain.has_value()) << budget << " " << threads;
            if (!plain) continue;
            EXPECT_EQ(ours->indices, plain->indices) << budget << " " << threads;
            EXPECT_EQ(ours->positions, plain->positions) << budget << " " << threads;
        }
    }
    // One position: a single cell at every grid, so no triangle and no result on any number of parts.
    const std::vector<Vec3> one(positions.size(), Vec3{2, 2, 2});
    BudgetGuard guard(10, false);
    for (const unsigned threads : {1u, 3u})
        EXPECT_FALSE(clustered_triangle_geometry(one, triangles, Bounds{{2, 2, 2}, {2, 2, 2}}, threads));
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
