/*
 * Checks how a thumbnail is produced through the helper process: the size arithmetic, the request
 * the helper receives, the handling of its failures and the removal of work files. Most tests run
 * a test build of the helper whose behaviour is picked by environment variables, which the child
 * process reads when it starts. A variable must therefore be set before the call that starts the
 * helper. Results are read back from the writer double, and the helper's log tells which work file
 * and side it was asked for.
 */
#include "thumbnails/representation.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "thumb_fixtures.hpp"

namespace kestrova::thumbnails {
namespace {

// Sets one environment variable of the test helper for the scope of a test.
struct HelperEnv {
    // Overwrites an existing value. Only the pointer to the name is kept, so the name has to
    // outlive the object; the string literals used here do.
    HelperEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    // The variable is removed, not put back to an earlier value, so two nested objects for one
    // name would leave it unset.
    ~HelperEnv() { ::unsetenv(name_); }
    const char* name_;
};

// Looks at the folder itself and not at its subfolders. The tests expect 0 after success and
// failure alike, meaning that each call cleaned up its work file.
size_t work_files_in(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        n += entry.path().filename().string().starts_with(".quicklook-");
    return n;
}

TEST(Representation, FittingKeepsTheAspectRatio) {
    // 300x200 at 512 gives a height of 341.33, stored as 341. 1x4000 at 512 would be 0.128 wide
    // and is raised to 1, as are both sides for a size of 0. Small sources are enlarged: 1024x768
    // becomes 2000x1500.
    const struct {
        PixelSize source;
        uint32_t size;
        PixelSize expected;
    } cases[] = {
        {{1024, 768}, 2000, {2000, 1500}}, {{128, 128}, 64, {64, 64}}, {{4000, 3000}, 512, {512, 384}},
        {{300, 200}, 512, {512, 341}},     {{1, 4000}, 512, {1, 512}}, {{10, 10}, 0, {1, 1}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(fit_within(k.source, k.size), k.expected) << k.source.width << "x" << k.source.height;
    // The side requested from the helper stays within 128 to 1024, whatever size the caller wants.
    const struct {
        uint32_t requested, side;
    } sides[] = {{1, 128}, {64, 128}, {512, 512}, {2000, 1024}, {2048, 1024}};
    for (const auto& s : sides)
        EXPECT_EQ(representation_side(s.requested), s.side) << s.requested;
}

TEST(Representation, BoxResizeAveragesAreas) {
    RgbCanvas source(4, 2);
    fill_rect(source, 0, 0, 2, 2, hex(0xFF0000));
    fill_rect(source, 2, 0, 4, 2, hex(0x0000FF));
    const RgbCanvas halved = box_resize(source, {2, 1});
    EXPECT_EQ(halved.at(0, 0), hex(0xFF0000));
    EXPECT_EQ(halved.at(1, 0), hex(0x0000FF));
    const RgbCanvas one = box_resize(source, {1, 1});
    // Four red and four blue pixels average to 255 / 2 = 127.5 in red and blue, which rounds up to
    // 128.
    EXPECT_EQ(one.at(0, 0), (Colour{128, 0, 128}));
    const RgbCanvas enlarged = box_resize(source, {8, 4});
    // At twice the size, target columns 0 to 3 come from the red source columns 0 and 1, and
    // column 4 is the first blue one. There is no blending across the edge.
    EXPECT_EQ(enlarged.at(3, 3), hex(0xFF0000));
    EXPECT_EQ(enlarged.at(4, 0), hex(0x0000FF));
}

TEST(Representation, HelperIsAskedForTheClampedSideAndTheAnswerIsFitted) {
    test::TempDir dir;
    test::WriterDouble writer;
    test::use_test_helper();
    // The content doesn't matter in answer mode, but the file must exist because the source is
    // opened first.
    const auto source = dir.write("clip.mp4", "not really a video");
    const auto log = dir / "helper.log";
    HelperEnv logging("KESTROVA_TEST_HELPER_LOG", log.string());
    // Size 64 is asked for as 128 and the 128x128 answer is reduced to 64x64. Size 2000 is asked
    // for as 1024 and the 1024x768 answer is enlarged to 2000x1500.
    const struct {
        std::string answer;
        uint32_t size, asked;
        PixelSize stored;
    } cases[] = {
        {"answer=128x128", 64, 128, {64, 64}},
        {"answer=1024x768", 2000, 1024, {2000, 1500}},
        {"answer=300x200", 512, 512, {512, 341}},
    };
    for (const auto& k : cases) {
        HelperEnv mode("KESTROVA_TEST_HELPER_MODE", k.answer);
        // The helper appends to its log, so without this the read below would find the line of the
        // previous case.
        std::filesystem::remove(log);
        const auto thumb = dir / fmt::format("t_{}.jpg", k.size);
        ASSERT_TRUE(generate_quicklook_representation(source, thumb, k.size, false, writer.services()))
            << k.answer;
        const RgbCanvas stored = writer.canvas(thumb);
        EXPECT_EQ((PixelSize{stored.width, stored.height}), k.stored) << k.answer;
        std::ifstream in(log);
        std::string work;
        // Stays 0 if the helper never ran or logged nothing, and then the comparison fails.
        uint32_t asked = 0;
        in >> work >> asked;
        EXPECT_EQ(asked, k.asked) << k.answer;
        EXPECT_EQ(std::filesystem::path(work).parent_path(), dir.path());
        EXPECT_TRUE(std::filesystem::path(work).filename().string().starts_with(".quicklook-"));
        EXPECT_EQ(work_files_in(dir.path()), 0u);
    }
}

TEST(Representation, HangingAndCrashingHelpersAreOrdinaryFailures) {
    test::TempDir dir;
    test::WriterDouble writer;
    const auto source = dir.write("clip.mp4", "x");
    {
        // The shortened limit keeps the test quick; the message checked below has a fixed text
        // that does not follow it.
        test::use_test_helper(std::chrono::milliseconds(700));
        HelperEnv mode("KESTROVA_TEST_HELPER_MODE", "hang");
        const auto started = std::chrono::steady_clock::now();
        const auto result =
            generate_quicklook_representation(source, dir / "t.jpg", 512, false, writer.services());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result.error(), "Native Quick-Look-Vorschau wurde nach 15 Sekunden abgebrochen.");
        // The lower bound shows that the call really waited for the helper, the upper one that it
        // gave up at the limit and did not wait for a process that never ends.
        EXPECT_GE(took, std::chrono::milliseconds(700));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    {
        // Puts back the default limit, so that the failure comes from the crash and not from the
        // 700 ms.
        test::use_test_helper();
        HelperEnv mode("KESTROVA_TEST_HELPER_MODE", "crash");
        const auto result =
            generate_quicklook_representation(source, dir / "t.jpg", 512, false, writer.services());
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
    {
        // A corrupt file with a real back end: the helper reports, nothing is stored.
        test::use_test_helper();
        for (const char* name :
             {"broken.mp4", "broken.pdf", "broken.cr2", "broken.ttf", "broken.docx", "broken.psd"}) {
            const auto result = generate_quicklook_representation(dir.write(name, "garbage"), dir / "t.jpg",
                                                                  512, false, writer.services());
            EXPECT_FALSE(result) << name;
        }
    }
    {
        // The source does not exist, so the error is the one from opening it, worded for a video
        // because of the extension.
        const auto missing =
            generate_quicklook_representation(dir / "gone.mov", dir / "t.jpg", 512, false, writer.services());
        EXPECT_TRUE(missing.error().starts_with("Video konnte nicht geöffnet werden: ")) << missing.error();
    }
    // All blocks share this folder and double, so the checks at the end cover each failure above
    // at once.
    EXPECT_EQ(writer.writes(), 0);
    EXPECT_EQ(work_files_in(dir.path()), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "t.jpg"));
}

TEST(Representation, RefusalsBeforeAnyProcessStarts) {
    test::TempDir dir;
    test::WriterDouble writer;
    test::use_test_helper();
    HelperEnv mode("KESTROVA_TEST_HELPER_MODE", "crash"); // a started helper would fail differently
    const auto zip = dir.write("a.zip", "PK");
    // The same zip is refused with a different message depending on the fourth argument, which is
    // true only here.
    EXPECT_EQ(generate_quicklook_representation(zip, dir / "t.jpg", 512, true, writer.services()).error(),
              "Quick Look lieferte kein Dateisymbol.");
    EXPECT_EQ(generate_quicklook_representation(dir.write("a.md", "# x"), dir / "t.jpg", 512, false,
                                                writer.services())
                  .error(),
              "Native Quick-Look-Vorschau lieferte keine Datei.");
    // A bare file name has an empty parent path, so there is no folder in which a work file could
    // be placed.
    EXPECT_EQ(generate_quicklook_representation(zip, "t.jpg", 512, false, writer.services()).error(),
              "Thumbnail cache has no parent directory");
}

TEST(Representation, ConcurrentCallsUseDistinctWorkFiles) {
    test::TempDir dir;
    test::WriterDouble writer;
    test::use_test_helper();
    const auto source = dir.write("clip.mp4", "x");
    const auto log = dir / "helper.log";
    HelperEnv logging("KESTROVA_TEST_HELPER_LOG", log.string());
    // Both variables are set before the first thread starts, since changing the environment while
    // other threads read it is a data race.
    HelperEnv mode("KESTROVA_TEST_HELPER_MODE", "answer=200x100");
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            EXPECT_TRUE(
                generate_quicklook_representation(source, dir / "same.jpg", 512, false, writer.services()));
        });
    // Destroying the jthreads joins them, so all six calls have ended before the log is read.
    threads.clear();
    std::ifstream in(log);
    std::set<std::string> names;
    for (std::string work, side; in >> work >> side;)
        names.insert(work);
    // The set drops duplicates: six names from six calls mean that no two shared a work file,
    // although they all stored the same thumbnail.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(work_files_in(dir.path()), 0u);
}

} // namespace
} // namespace kestrova::thumbnails
