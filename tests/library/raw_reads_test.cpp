/*
 * Drives the whole-file read and the head read of a video through an opener that the test
 * supplies. The opener turns away hidden paths, counts the opens it goes on to attempt, prefixes
 * open errors and stretches one file after opening it. The single test runs its cases in sequence
 * over one temporary folder, and its last step depends on that running count.
 */
#include "library/raw_reads.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrova::raw_reads {
namespace {

namespace fs = std::filesystem;

// Sparse files: the sizes are real, the disk cost is not.
void make_sized(const fs::path& file, std::uint64_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

TEST(RawReads, SizeLimitAndHead) {
    std::signal(SIGPIPE, SIG_IGN);
    test::TempDir dir;
    int touched = 0;
    const OpenExisting authorize = [&](const std::string& p) -> Result<file_access::OpenedFile> {
        // This refusal comes before the counter goes up, so `touched` counts only paths that went
        // on to be opened.
        if (p.find("hidden") != std::string::npos)
            return fail("This folder is hidden or the private area is locked.");
        ++touched;
        auto f = file_access::open_checked(p);
        if (!f) return fail("Videodatei konnte nicht gelesen werden: " + f.error().text);
        // A file that grows between the open and the read.
        if (p.ends_with("growing.mp4") && ::truncate(p.c_str(), off_t{300} << 20) != 0)
            return fail("truncate");
        return std::move(*f);
    };
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string error; // empty: answered in full
    };
    // The limit is inclusive: exactly `kMaxVideoBytes` is answered in full and one byte more is
    // refused. The message rounds to whole megabytes, ties to even: 300 * 1048576 + 524288 bytes
    // is 300.5 MB and is reported as 300, where rounding half up would give 301.
    const std::vector<Case> cases = {
        {"empty.mp4", 0, ""},
        {"exact.mp4", kMaxVideoBytes, ""},
        {"one_more.mp4", kMaxVideoBytes + 1, "Die Datei ist mit 256 MB zu groß für die interne Wiedergabe."},
        {"half_to_even.mp4", 300 * 1048576ull + 524288,
         "Die Datei ist mit 300 MB zu groß für die interne Wiedergabe."},
    };
    for (const auto& c : cases) {
        make_sized(dir / c.name, c.size);
        auto data = read_video_data(authorize, (dir / c.name).string());
        if (c.error.empty()) {
            ASSERT_TRUE(data) << c.name << ": " << data.error();
            EXPECT_EQ(data->size(), c.size) << c.name;
        } else {
            ASSERT_FALSE(data) << c.name;
            EXPECT_EQ(data.error(), c.error) << c.name;
        }
    }

    dir.write("ten.mp4", "0123456789");
    auto head = read_video_head(authorize, (dir / "ten.mp4").string());
    ASSERT_TRUE(head);
    EXPECT_EQ(std::string(head->begin(), head->end()), "0123456789");
    // A head is capped at `kHeadBytes`, while a shorter file such as the ten bytes above comes
    // back whole.
    make_sized(dir / "big.mp4", 5 * kHeadBytes);
    EXPECT_EQ(read_video_head(authorize, (dir / "big.mp4").string())->size(), kHeadBytes);

    auto missing = read_video_data(authorize, (dir / "gone.mp4").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("Videodatei konnte nicht gelesen werden: ", 0), 0u) << missing.error();

    // A file whose size said little but that delivers more is refused at the limit, not read whole.
    dir.write("growing.mp4", "small");
    // The opener has already opened the five-byte file when it stretches it to 300 << 20 bytes, so
    // the 300 in the message comes from a size learned after the open.
    auto grown = read_video_data(authorize, (dir / "growing.mp4").string());
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), "Die Datei ist mit 300 MB zu groß für die interne Wiedergabe.");

    // A FIFO in a video's place answers at once instead of blocking the command.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    for (auto* read : {&read_video_data, &read_video_head})
        EXPECT_FALSE((*read)(authorize, (dir / "pipe.mp4").string()));

    // An unchanged count after both refusals shows that neither read got past the opener's check
    // for hidden paths.
    const int before = touched;
    for (auto* read : {&read_video_data, &read_video_head}) {
        auto refused = (*read)(authorize, (dir / "hidden/clip.mp4").string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "This folder is hidden or the private area is locked.");
    }
    EXPECT_EQ(touched, before);
}

} // namespace
} // namespace kestrova::raw_reads
