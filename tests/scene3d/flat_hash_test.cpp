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
    // them; corners come in every order, and a cleared set starts over.
    std::mt19937 random(3);
    ClusterTriangleSet set;
    for (const std::uint32_t clusters : {5u, 40u, 2000u}) {
        set.clear();
        for (std::uint32_t i = 0; i < clusters; ++i)
            set.add_cluster();
        std::set<std::array<std::uint32_t, 3>> seen;
        for (int i = 0; i < 20'000; ++i) {
            std::array<std::uint32_t, 3> t{};
            do {
                for (auto& c : t)
                    c = static_cast<std::uint32_t>(random() % clusters);
            } while (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]);
            auto sorted = t;
            std::sort(sorted.begin(), sorted.end());
            const bool fresh = seen.insert(sorted).second;
            ASSERT_EQ(set.insert(t[0], t[1], t[2]), fresh)
                << clusters << ": " << t[0] << " " << t[1] << " " << t[2];
        }
    }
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
