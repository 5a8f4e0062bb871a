#include "scene3d/model_file.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::scene3d {
namespace {

TEST(ModelFileRead, APrefixReadInPiecesIsTheFileFromItsStart) {
    test::TempDir dir;
    std::string content(1000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    const auto path = dir.write("m.bin", content);
    const struct {
        std::size_t size, piece;
        unsigned threads;
    } cases[] = {
        {1000, 1000, 1}, {1000, 7, 3},
        {999, 7, 3},     {1001, 7, 3}, // one byte more than the file ends at it
        {1001, 1, 4},    {5000, 64, 4},
        {1001, 4096, 2}, {0, 7, 3},
    };
    for (const auto& c : cases) {
        const ModelFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), content.size());
        std::vector<std::uint8_t> out(c.size + 1, 0xee);
        auto n = read_prefix(file, out.data(), c.size, c.threads, c.piece);
        ASSERT_TRUE(n) << n.error();
        const std::size_t expected = std::min(c.size, content.size());
        ASSERT_EQ(*n, expected) << c.size << " in pieces of " << c.piece;
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected)),
                  content.substr(0, expected));
        EXPECT_EQ(out[c.size], 0xee) << "nothing is written past the size";
    }
}

TEST(SideBySide, EveryTaskRunsAndAHelpersExceptionReachesTheCaller) {
    std::atomic<int> ran{0};
    const std::function<void()> tasks[] = {
        [&] { ++ran; },
        [&] {
            ++ran;
            throw std::runtime_error("helper");
        },
        [&] { ++ran; },
    };
    EXPECT_THROW(side_by_side(tasks), std::runtime_error);
    EXPECT_EQ(ran, 3); // the others finished before the throw reached here
    side_by_side(std::span(tasks, 1));
    side_by_side({});
    EXPECT_EQ(ran, 4);
}

TEST(HugePageLists, RoomIsAtLeastTheCountAndTheElementsStay) {
    // Counts about the small-list bound, on and beside whole 2 MiB and past the 34 MiB floor, for an element
    // size that divides no page; each list already holds elements that must move over unchanged.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        std::size_t held, count;
    } cases[] = {
        {0, 10},
        {5, 4 * kMiB / 12 - 1},
        {1000, 4 * kMiB / 12 + 1},
        {1000, (6 * kMiB - 32) / 12},
        {1000, (6 * kMiB - 31) / 12 + 1},
        {3, 34 * kMiB / 12},
        {200'000, 40 * kMiB / 12 + 7},
    };
    for (const auto& c : cases) {
        std::vector<std::array<float, 3>> list;
        for (std::size_t i = 0; i < c.held; ++i)
            list.push_back({static_cast<float>(i), 1.5f, -static_cast<float>(i)});
        reserve_in_huge_pages(list, c.count);
        ASSERT_GE(list.capacity(), c.count) << c.count;
        ASSERT_EQ(list.size(), c.held);
        for (std::size_t i = 0; i < c.held; ++i)
            ASSERT_EQ(list[i], (std::array<float, 3>{static_cast<float>(i), 1.5f, -static_cast<float>(i)}))
                << i;
        // Room it already has is kept as it is.
        const auto* data = list.data();
        reserve_in_huge_pages(list, c.count / 2);
        EXPECT_EQ(list.data(), data);
        EXPECT_GE(list.capacity(), c.count);
    }
}

TEST(HugePageLists, FaultingRoomInAheadChangesNoElement) {
    // Room faulted in side by side, its first 2 MiB touched page by page: whether none, part or all of the
    // room is faulted in ahead, on one thread or several, the held elements stay and the room holds what is
    // written. Then a full list faulted in again from its first byte, the touched pages holding elements.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // No byte of an element is zero, so a touch that wrote one would show.
    auto element = [](std::size_t i) {
        const auto b = static_cast<std::uint32_t>(i % 251 + 1) * 0x01010101u;
        return std::array<std::uint32_t, 3>{b, b ^ 0xffffffffu, 0x5a5a5a5au};
    };
    const struct {
        std::size_t held, count, populated;
        unsigned threads;
    } cases[] = {
        {0, 24 * kMiB / 12, 24 * kMiB / 12, 4}, {1000, 24 * kMiB / 12, 12 * kMiB / 12, 3},
        {7, 40 * kMiB / 12 + 5, 0, 4},          {0, 10 * kMiB / 12, 10 * kMiB / 12, 1},
        {0, 3 * kMiB / 12, 3 * kMiB / 12, 4},
    };
    for (const auto& c : cases) {
        std::vector<std::array<std::uint32_t, 3>> list;
        for (std::size_t i = 0; i < c.held; ++i)
            list.push_back(element(i));
        reserve_populated(list, c.count, c.populated, c.threads);
        ASSERT_GE(list.capacity(), c.count) << c.count;
        ASSERT_EQ(list.size(), c.held);
        for (std::size_t i = c.held; i < c.count; ++i)
            list.push_back(element(i));
        populate_in_parts(list.data(), list.size() * sizeof(list[0]), c.threads);
        for (std::size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(list[i], element(i)) << c.count << " " << i;
    }
}

TEST(HugePageLists, UnwrittenArraysHoldEveryElementFromAHugePageBoundary) {
    // Below the small-list bound, on it, and on and beside whole 2 MiB, for an element size that divides no
    // page: every element is written and read back, the large ones starting on a boundary.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    for (const std::size_t count : {std::size_t{1}, kMiB / 12 - 1, kMiB / 12 + 1, 2 * kMiB / 12,
                                    2 * kMiB / 12 + 1, 5 * kMiB / 12 + 3}) {
        HugeArray<std::array<float, 3>> array(count);
        ASSERT_EQ(array.size(), count);
        if (count * 12 >= kMiB) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % (2 * kMiB), 0u) << count;
        }
        for (std::size_t i = 0; i < count; ++i)
            array[i] = {static_cast<float>(i), 0.5f, -static_cast<float>(i)};
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(array[i], (std::array<float, 3>{static_cast<float>(i), 0.5f, -static_cast<float>(i)}))
                << count << " " << i;
    }
}

TEST(HugePageLists, AHugeListGrowsFromTheHeapIntoMappingsWithItsElements) {
    // Grown element by element from heap room into mappings of its own and through several of them, then
    // copied, moved and shrunk: every element stays, and room from a megabyte on starts on a boundary.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t count = 5 * kMiB / 12 + 3;
    auto element = [](std::size_t i) { return std::array<float, 3>{static_cast<float>(i), 2.5f, 1.0f}; };
    HugeList<std::array<float, 3>> list;
    std::size_t rooms = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t capacity = list.capacity();
        list.push_back(element(i));
        if (list.capacity() == capacity) continue;
        ++rooms;
        if (list.capacity() * 12 >= kMiB) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % (2 * kMiB), 0u) << list.capacity();
        }
    }
    EXPECT_GT(rooms, 3u);
    HugeList<std::array<float, 3>> copy = list;
    const HugeList<std::array<float, 3>> moved = std::move(list);
    copy.resize(kMiB / 24);
    copy.shrink_to_fit();
    ASSERT_EQ(moved.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(moved[i], element(i)) << i;
    for (std::size_t i = 0; i < copy.size(); ++i)
        ASSERT_EQ(copy[i], element(i)) << i;
}

} // namespace
} // namespace kestrova::scene3d
