/*
 * Checks the geometry kernel on small shapes whose results can be worked out by hand:
 * triangulating polygons with holes, and subtracting one convex solid from another. Both
 * operations take a work budget by reference and fail once it is used up, so the tests run them
 * with ample and with tiny budgets. Triangulations are judged by triangle count and total area
 * together, subtractions by the mesh that is left. A refused subtraction must leave its target as
 * it was.
 */
#include "scene3d/ifc_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrova::ifc_geometry {
namespace {

// Adds up absolute areas, so the winding of a triangle does not matter, while overlapping
// triangles push the sum above the true area. For (0,0), (2,0), (0,2) the cross product is 4 and
// the area 2.
double area_of(const std::vector<D2>& points, const std::vector<std::uint32_t>& tris) {
    double sum = 0;
    for (std::size_t i = 0; i + 2 < tris.size(); i += 3) {
        const D2 &a = points[tris[i]], &b = points[tris[i + 1]], &c = points[tris[i + 2]];
        sum += std::abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2;
    }
    return sum;
}

TEST(IfcGeometry, TriangulationCoversConcaveFacesAndLeavesHolesOpen) {
    struct Case {
        std::string name;
        // The first loop is the outline, the others are holes. Outlines come in either winding.
        std::vector<std::vector<D2>> loops;
        double area;
        // Corners plus two per hole, minus two: the L has 6 - 2 = 4, the square with a hole 8 + 2
        // - 2 = 8, two holes 12 + 4 - 2 = 14. Collinear corners count like any others: 5 - 2 = 3.
        std::size_t triangles;
    };
    const std::vector<Case> cases = {
        {"dart", {{{0, 0}, {2, 1}, {4, 0}, {2, 4}}}, 6, 2},
        {"L, clockwise", {{{0, 0}, {0, 3}, {1, 3}, {1, 1}, {3, 1}, {3, 0}}}, 5, 4},
        {"square with a square hole",
         {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}},
         12,
         8},
        {"two holes",
         {{{0, 0}, {10, 0}, {10, 4}, {0, 4}},
          {{1, 1}, {3, 1}, {3, 3}, {1, 3}},
          {{6, 1}, {8, 1}, {8, 3}, {6, 3}}},
         32,
         14},
        {"collinear corners", {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}}, 4, 3},
    };
    for (const auto& c : cases) {
        // A fresh budget per case, so that no case depends on the work done for the ones before
        // it.
        std::uint64_t budget = kEarClipBudget;
        auto tris = triangulate(c.loops, budget);
        ASSERT_TRUE(tris) << c.name << ": " << tris.error();
        // The returned indices count through all loops laid end to end in order, so the points are
        // joined the same way here.
        std::vector<D2> points;
        for (const auto& l : c.loops)
            points.insert(points.end(), l.begin(), l.end());
        EXPECT_EQ(tris->size() / 3, c.triangles) << c.name;
        EXPECT_NEAR(area_of(points, *tris), c.area, 1e-9) << c.name;
    }
}

TEST(IfcGeometry, TriangulationStopsWhenItsBudgetRunsOut) {
    // A comb of 200 teeth is concave at every other corner; a small budget ends it with a message.
    std::vector<D2> comb;
    // Tooth i adds a foot at (2i, 0) and a tip at (2i + 1, 10). With the two corners of the spine
    // below, the outline has 402 corners.
    for (int i = 0; i < 200; ++i) {
        comb.push_back({i * 2.0, 0});
        comb.push_back({i * 2.0 + 1, 10});
    }
    comb.push_back({400, -5});
    comb.push_back({0, -5});
    std::uint64_t budget = 1000;
    EXPECT_FALSE(triangulate({comb}, budget));
    budget = kEarClipBudget;
    auto full = triangulate({comb}, budget);
    ASSERT_TRUE(full) << full.error();
    // A simple polygon with n corners splits into n - 2 triangles, here 400.
    EXPECT_EQ(full->size() / 3, comb.size() - 2);
}

// Builds a closed box with two triangles per side, 12 in all, wound so that their normals point
// outwards. Keep the winding when changing the index list.
Mesh box(D3 lo, D3 hi) {
    Mesh m;
    // The bits of k choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5, binary
    // 101, has high x, low y and high z.
    for (int k = 0; k < 8; ++k)
        m.positions.push_back({k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2]});
    m.indices = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                 1, 3, 7, 1, 7, 5, 3, 2, 6, 3, 6, 7, 2, 0, 4, 2, 4, 6};
    return m;
}

TEST(IfcGeometry, SubtractionRefusesConcaveCuttersAndSkipsDistantOnes) {
    Mesh wall = box({0, 0, 0}, {4, 0.2, 3});
    Mesh concave = box({1, -1, 1}, {2, 1, 2});
    concave.append(box({1, -1, 1}, {3, 1, 1.2})); // two boxes: their union is not convex
    std::uint64_t budget = kCutBudget;
    EXPECT_FALSE(subtract_convex(wall, concave, budget));
    // Still the 12 triangles of the box: the refusal came before the wall was changed.
    EXPECT_EQ(wall.triangle_count(), 12u);

    // A cutter that does not touch the wall counts as success and changes nothing, not even the
    // triangle count.
    ASSERT_TRUE(subtract_convex(wall, box({10, 10, 10}, {11, 11, 11}), budget));
    EXPECT_EQ(wall.triangle_count(), 12u);

    // A cutter through the whole wall from the top removes the top; the cut faces close the solid.
    std::uint64_t little = 10;
    // Ten units are too few for this cut. It fails as a whole and does not leave the wall half
    // cut.
    EXPECT_FALSE(subtract_convex(wall, box({-1, -1, 2}, {5, 1, 4}), little));
    EXPECT_EQ(wall.triangle_count(), 12u);
    ASSERT_TRUE(subtract_convex(wall, box({-1, -1, 2}, {5, 1, 4}), budget));
    // A completed cut takes its cost from the caller's budget.
    EXPECT_LT(budget, kCutBudget);
    // The loop below reads positions and not indices, so a vertex left over at z = 3 would show up
    // as the old top.
    remove_degenerate(wall);
    double top = 0;
    for (const D3& p : wall.positions)
        top = std::max(top, p[2]);
    EXPECT_NEAR(top, 2, 1e-9);
}

} // namespace
} // namespace kestrova::ifc_geometry
