#include "scene3d/flat_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>

namespace kestrova::scene3d {
namespace {

TEST(ClusterTriangleSet, TellsNewTrianglesAsAnOrderedSetWould) {
    // Few clusters and many triangles each, so most are held past the clusters' own slots, some only in
    // them; corners come in every order, and a cleared set starts over. With many clusters the corners lie
    // near and far apart, on both sides of the distance a cluster's own slots can hold.
    std::mt19937 random(3);
    ClusterTriangleSet set;
    for (const auto& [clusters, spread] :
         {std::pair{5u, 5u}, {40u, 40u}, {2000u, 2000u}, {200'000u, 70'000u}}) {
        set.clear();
        for (std::uint32_t i = 0; i < clusters; ++i)
            set.add_cluster();
        std::set<std::array<std::uint32_t, 3>> seen;
        std::vector<std::array<std::uint32_t, 3>> asked;
        for (int i = 0; i < 20'000; ++i) {
            std::array<std::uint32_t, 3> t{};
            if (!asked.empty() && random() % 3 == 0) {
                // One asked before, its corners turned.
                t = asked[random() % asked.size()];
                std::rotate(t.begin(), t.begin() + random() % 3, t.end());
                if (random() % 2 == 0) std::swap(t[1], t[2]);
            } else {
                do {
                    const auto base = static_cast<std::uint32_t>(random() % clusters);
                    for (auto& c : t)
                        c = static_cast<std::uint32_t>((base + random() % spread) % clusters);
                } while (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]);
            }
            asked.push_back(t);
            auto sorted = t;
            std::sort(sorted.begin(), sorted.end());
            const bool fresh = seen.insert(sorted).second;
            ASSERT_EQ(set.insert(t[0], t[1], t[2]), fresh)
                << clusters << ": " << t[0] << " " << t[1] << " " << t[2];
        }
    }
}

TEST(ClusterTriangleSet, TrianglesJustWithinAndPastWhatAClustersOwnSlotsHoldStayApart) {
    // A cluster's own slots hold corners up to 65,535 numbers past it; each group starts at a cluster with
    // free slots.
    ClusterTriangleSet set;
    for (std::uint32_t i = 0; i < 70'000; ++i)
        set.add_cluster();
    const struct {
        std::array<std::uint32_t, 3> corners;
        bool fresh;
    } cases[] = {
        {{10, 12, 65'549}, true},      {{10, 13, 65'549}, true},     {{65'549, 13, 10}, false},
        {{20, 21, 65'555}, true},      {{20, 21, 65'556}, true},     {{65'556, 20, 21}, false},
        {{21, 20, 65'555}, false},     {{30, 65'565, 65'566}, true}, {{30, 65'566, 65'567}, true},
        {{65'567, 65'566, 30}, false}, {{40, 41, 42}, true},         {{40, 42, 41}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set.insert(c.corners[0], c.corners[1], c.corners[2]), c.fresh)
            << c.corners[0] << " " << c.corners[1] << " " << c.corners[2];
}

TEST(FlatMap, AClearedMapForgetsEveryKeyAndKeepsWorking) {
    // Enough rounds that entries of earlier rounds would show if clearing missed any, across a growth.
    KeyMap map(4);
    for (std::uint32_t round = 0; round < 300; ++round) {
        const std::uint64_t base = std::uint64_t{round} << 32;
        const std::uint32_t n = round == 7 ? 5000 : 40;
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(map.find(base - (std::uint64_t{1} << 32) + i), nullptr) << round << " " << i;
            bool inserted = false;
            ASSERT_EQ(map.find_or_insert(base + i, i * 3, inserted), i * 3);
            ASSERT_TRUE(inserted);
        }
        ASSERT_EQ(map.size(), n);
        ASSERT_EQ(*map.find(base + n - 1), (n - 1) * 3);
        map.clear();
        ASSERT_EQ(map.find(base), nullptr);
    }
}

} // namespace
} // namespace kestrova::scene3d
