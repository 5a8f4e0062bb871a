#include "scene3d/flat_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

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

// The key whose mix64 is `h`: each step of the finaliser undone.
std::uint64_t unmix64(std::uint64_t h) {
    auto unshift = [](std::uint64_t y, int s) {
        std::uint64_t x = y;
        for (int k = s; k < 64; k += s)
            x = y ^ (x >> s);
        return x;
    };
    auto inverse = [](std::uint64_t c) {
        std::uint64_t inv = c;
        for (int i = 0; i < 6; ++i)
            inv *= 2 - c * inv;
        return inv;
    };
    h = unshift(h, 31);
    h *= inverse(0x94d049bb133111ebull);
    h = unshift(h, 27);
    h *= inverse(0xbf58476d1ce4e5b9ull);
    return unshift(h, 30);
}

TEST(ClusterCells, NumbersCellsAsAnOrderedMapWouldAcrossCollisionsGrowthAndClearing) {
    ASSERT_EQ(mix64(unmix64(0x1234'5678'9abc'def0ull)), 0x1234'5678'9abc'def0ull);
    std::mt19937_64 random(5);
    // Keys sharing their hash's upper half (the stored tag) and their first slot, keys sharing only the first
    // slot, and many random keys met again and again, enough to grow the table several times. The table
    // hashes a key without its lowest three bits, so the keys of a wanted hash are those of the hash undone
    // that end in three zero bits, with the same lowest bits put back.
    auto keys_of = [](auto hash_of, std::uint64_t lowest) {
        std::vector<std::uint64_t> keys;
        for (std::uint64_t i = 0; keys.size() < 6; ++i)
            if (const std::uint64_t key = unmix64(hash_of(i)); (key & 7) == 0) keys.push_back(key | lowest);
        return keys;
    };
    const auto same_tag = keys_of([](std::uint64_t i) { return 0xfeed'beefull << 32 | i << 20 | 8; }, 3);
    const auto same_slot = keys_of([](std::uint64_t i) { return i << 40 | 16; }, 5);
    std::vector<std::uint64_t> spread;
    for (int i = 0; i < 20'000; ++i)
        spread.push_back(random() % 6'000);
    struct Case {
        const char* name;
        std::vector<std::uint64_t> keys;
        std::size_t limit;
    };
    const std::vector<Case> cases{
        {"same tag", {same_tag[0], same_tag[1], same_tag[0], same_tag[2], same_tag[1], same_tag[3]}, 99},
        {"same slot", {same_slot[0], same_slot[1], same_slot[2], same_slot[1], same_slot[0]}, 99},
        {"limit", {same_tag[4], same_tag[5], same_slot[3], same_tag[5], same_slot[4], same_tag[4]}, 2},
        {"growth", spread, 100'000},
        {"growth to a limit", spread, 4'000},
    };
    ClusterCells cells(4);
    // Each case twice on the same table: after a few cells its clearing visits them, after many the table.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            std::map<std::uint64_t, std::uint32_t> reference;
            for (std::size_t i = 0; i < c.keys.size(); ++i) {
                const std::uint64_t key = c.keys[i];
                const bool may_add = reference.size() < c.limit;
                const auto it = reference.find(key);
                const bool fresh = it == reference.end() && may_add;
                std::uint32_t expected = it != reference.end() ? it->second : ClusterCells::kNone;
                if (fresh) expected = reference[key] = static_cast<std::uint32_t>(reference.size());
                bool added = false;
                ASSERT_EQ(cells.find_or_add(key, may_add, added), expected) << c.name << " " << i;
                ASSERT_EQ(added, fresh) << c.name << " " << i;
            }
            ASSERT_EQ(cells.size(), reference.size()) << c.name;
            cells.clear();
            for (const auto& [key, number] : reference) {
                bool added = false;
                ASSERT_EQ(cells.find_or_add(key, false, added), ClusterCells::kNone) << c.name << " " << key;
            }
        }
}

TEST(ClusterCells, TablesFaultedInOnSeveralThreadsAnswerAsPlainOnes) {
    // Large enough to be faulted in, and asked to fault in more than the room reserved: only that room is.
    ClusterCells plain(300'000), faulted(300'000, 4);
    faulted.reserve(200'000);
    faulted.populate(400'000, 4);
    ClusterTriangleSet plain_set, faulted_set;
    faulted_set.reserve(100'000);
    faulted_set.populate(300'000, 4);
    std::mt19937_64 random(9);
    for (int i = 0; i < 400'000; ++i) {
        const std::uint64_t key = random() % 350'000;
        bool plain_added = false, faulted_added = false;
        ASSERT_EQ(faulted.find_or_add(key, true, faulted_added), plain.find_or_add(key, true, plain_added));
        ASSERT_EQ(faulted_added, plain_added);
        if (plain_added) {
            plain_set.add_cluster();
            faulted_set.add_cluster();
        }
        // Triangles over recent clusters, so that many come again.
        if (plain.size() < 32) continue;
        const auto top = static_cast<std::uint32_t>(plain.size() - 1);
        const auto a = static_cast<std::uint32_t>(top - 1 - random() % 30),
                   b = static_cast<std::uint32_t>(top - 1 - random() % 30);
        if (a == b) continue;
        ASSERT_EQ(faulted_set.insert(a, b, top), plain_set.insert(a, b, top)) << i;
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
