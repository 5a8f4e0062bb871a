#include "scene3d/line_feeds.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrova::scene3d {
namespace {

std::vector<std::size_t> breaks_of(const std::string& text, std::size_t from, std::size_t to) {
    std::vector<std::size_t> out;
    LineFeeds feeds(text.data() + from, text.data() + to);
    while (const char* lf = feeds.next())
        out.push_back(static_cast<std::size_t>(lf - text.data()));
    return out;
}

TEST(LineFeeds, AnswersEveryBreakInTheRangeOnceAndInOrder) {
    // Ranges starting off block alignment and ending inside, on and just past 64-byte blocks, with breaks
    // right outside them that must not be answered.
    std::mt19937 random(7);
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
        for (std::size_t offset : {0u, 1u, 17u, 63u}) {
            std::string text(offset + length + 70, '\n');
            for (std::size_t i = offset; i < offset + length; ++i)
                text[i] = random() % 5 == 0 ? '\n' : static_cast<char>('a' + random() % 26);
            std::vector<std::size_t> expected;
            for (std::size_t i = offset; i < offset + length; ++i)
                if (text[i] == '\n') expected.push_back(i);
            EXPECT_EQ(breaks_of(text, offset, offset + length), expected) << length << " at " << offset;
        }
    }
}

} // namespace
} // namespace kestrova::scene3d
