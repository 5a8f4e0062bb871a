/*
 * Runs a real ReadAhead worker over temporary files and checks that the chunks it hands over,
 * joined in order, are the file. One test covers file sizes around the chunk size and the end of
 * the file; the other covers a failing read and destruction while chunks are still waiting. The
 * caller passes the same buffer to next() again and again, and a count of 0 means the end.
 */
#include "scene3d/read_ahead.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kestrova::scene3d {
namespace {

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns one. The ModelFile receives the descriptor; nothing here closes it.
ModelFile open_for_test(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    return ModelFile(fd, static_cast<std::uint64_t>(st.st_size));
}

TEST(ReadAhead, HandsOverTheFileInOrderThenEndsForGood) {
    constexpr std::size_t kChunk = 4096;
    test::TempDir dir;
    for (const std::size_t depth : {std::size_t{2}, std::size_t{5}})
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, kChunk, 3 * kChunk + 5, 9 * kChunk + 1}) {
            std::string content(size, '\0');
            // Without the i / 7 term the pattern would repeat every 256 bytes and each full
            // 4096-byte chunk would look alike, hiding a swapped or doubled chunk.
            for (std::size_t i = 0; i < size; ++i)
                content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
            const auto path = dir.path() / ("f" + std::to_string(size));
            std::ofstream(path, std::ios::binary) << content;

            // One byte of room past the chunk, as the line reader keeps for its closing zero; the first
            // buffer handed in is smaller and must be grown before the worker reads into it.
            ReadAhead ahead(open_for_test(path), kChunk + 1, kChunk, depth);
            std::vector<char> buffer(16);
            std::string got;
            // The largest file needs ten chunks and one call for the end, so 100 rounds only stop
            // a loop whose end never comes.
            for (int round = 0; round < 100; ++round) {
                auto n = ahead.next(buffer);
                ASSERT_TRUE(n) << n.error();
                if (*n == 0) break;
                ASSERT_LE(*n, kChunk);
                ASSERT_GE(buffer.size(), kChunk + 1);
                got.append(buffer.data(), *n);
            }
            EXPECT_EQ(got, content) << size << " bytes, depth " << depth;
            for (int again = 0; again < 2; ++again) {
                auto n = ahead.next(buffer);
                ASSERT_TRUE(n) << n.error();
                EXPECT_EQ(*n, 0u) << size;
            }
        }
}

TEST(ReadAhead, PassesTheReadErrorOnAndStopsWithAChunkNeverTaken) {
    test::TempDir dir;
    // On Linux a folder can be opened for reading but read() on it fails, which gives a dependable
    // read error.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        ReadAhead ahead(ModelFile(folder, 1 << 20), 64, 64);
        std::vector<char> buffer(64);
        auto n = ahead.next(buffer);
        ASSERT_FALSE(n);
        EXPECT_FALSE(n.error().empty());
    }
    // Destroyed while the worker holds filled chunks nobody asked for.
    const auto path = dir.path() / "big";
    // The file holds 64 chunks of 1024 bytes and one is taken, so the worker still has work when
    // ahead is destroyed.
    std::ofstream(path, std::ios::binary) << std::string(1 << 16, 'x');
    ReadAhead ahead(open_for_test(path), 1024, 1024, 4);
    std::vector<char> buffer(1024);
    auto n = ahead.next(buffer);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1024u);
}

} // namespace
} // namespace kestrova::scene3d
