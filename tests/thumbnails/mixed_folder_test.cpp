// A folder of 200 files of every non-photo kind, made here, rendered by three workers at once.
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "library/file_kinds.hpp"
#include "platform/helper_process.hpp"
#include "thumb_fixtures.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/model_thumbs.hpp"
#include "thumbnails/pregeneration.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"

namespace kestrova::thumbnails {
namespace {

using Clock = std::chrono::steady_clock;

// 200 files of every non-photo kind in library (and a nested folder), copied from one original each.
std::vector<std::filesystem::path> build_mixed_library(const test::TempDir& dir,
                                                       const std::filesystem::path& library) {
    // Also creates library itself; files with odd numbers are placed in nested below.
    std::filesystem::create_directories(library / "nested");

    // One original per kind; the folder holds copies under distinct names.
    const auto originals = dir / "originals";
    std::filesystem::create_directories(originals);
    // Two seconds of ffmpeg's test pattern at 320x240 and 10 frames per second. ffmpeg must be on
    // the PATH; if it fails, the expectation reports it and the build goes on.
    EXPECT_EQ(std::system(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=s=320x240:r=10:d=2 "
                                      "-pix_fmt yuv420p '{}'",
                                      (originals / "clip.mp4").string())
                              .c_str()),
              0);
    test::write_two_page_pdf(originals / "doc.pdf");
    // One encoded picture serves twice: as the thumbnail inside the .docx and as the one embedded
    // in the .psd.
    const std::string jpeg = test::encoded(test::solid(160, 120, 0x3366AA), ".jpg");
    test::write_zip(originals / "report.docx",
                    {{"[Content_Types].xml", "<x/>"}, {"docProps/thumbnail.jpeg", jpeg}});
    test::write_zip(originals / "sheet.ods",
                    {{"mimetype", "x"},
                     {"Thumbnails/thumbnail.png", test::encoded(test::solid(64, 64, 0x22AA44), ".png")}});
    test::write_zip(originals / "bundle.zip", {{"a.txt", "a"}});
    std::FILE* psd = std::fopen((originals / "art.psd").c_str(), "wb");
    const std::string psd_bytes = test::psd_with_thumbnail(jpeg);
    std::fwrite(psd_bytes.data(), 1, psd_bytes.size(), psd);
    std::fclose(psd);
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // The font is copied when the system has it. Otherwise a broken .ttf takes its place, so the
    // number of kinds and the names of the copies stay the same on each machine.
    if (std::filesystem::exists(dejavu))
        std::filesystem::copy_file(dejavu, originals / "face.ttf");
    else
        dir.write("originals/face.ttf", "not a font");
    dir.write("originals/shot.cr2", "II*\0 not a raw");
    dir.write("originals/frame.dng", test::linear_dng(64, 48));
    dir.write("originals/main.rs", "fn main() {\n    println!(\"hi\");\n}\n");
    dir.write("originals/wall.gdl", "! wall\nBLOCK 1, 1, 1\n");
    dir.write("originals/Makefile", "all:\n\techo hi\n");
    dir.write("originals/notes.md", "# Notes\n");
    dir.write("originals/page.html", "<p>hi</p>");
    dir.write("originals/box.usdz", "usd");
    dir.write("originals/plan.dwg", std::string(300, 'd'));

    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> kinds;
    for (const auto& entry : std::filesystem::directory_iterator(originals))
        kinds.push_back(entry.path());
    // Directory order is not defined. Sorting ties each index to the same kind on every run, so
    // file names and failures can be compared between runs.
    std::sort(kinds.begin(), kinds.end());
    // Walks round the kinds until 200 files exist. With the 16 originals above, the first 8 kinds
    // in sorted order get 13 copies and the rest 12.
    for (int i = 0; files.size() < 200; ++i) {
        const auto& original = kinds[static_cast<size_t>(i) % kinds.size()];
        // The index keeps the names distinct: 0 gives sub0/Makefile, 1 gives nested/1_art.psd and
        // 2 gives 2_box.usdz. A Makefile has no extension to be known by, so it keeps its full
        // name and the number goes into its folder.
        const std::string name =
            original.filename() == "Makefile"
                ? fmt::format("sub{}/Makefile", i)
                : fmt::format("{}{}_{}", i % 2 ? "nested/" : "", i, original.filename().string());
        const auto target = library / name;
        // Each sub folder for a Makefile is new, and copy_file does not create missing parents.
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(original, target);
        files.push_back(target);
    }

    return files;
}

// Three threads share one set of services and one writer. The test shows that every source
// succeeds and that no thumbnail is written twice, even with renders overlapping.
TEST(MixedFolder, EveryFileGetsExactlyOneThumbnail) {
    test::TempDir dir;
    test::use_test_helper();
    const auto library = dir / "library";
    const std::vector<std::filesystem::path> files = build_mixed_library(dir, library);

    test::WriterDouble writer;
    const CardServices services = writer.services();
    // fetch_add hands each index to exactly one worker, so no file is rendered twice or left out.
    std::atomic<size_t> next{0};
    // Guards timing and failures, which all workers write to.
    std::mutex timing_mutex;
    std::map<std::string, std::pair<Clock::duration, int>> timing;
    std::vector<std::string> failures;
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the code
        // after it can read timing and failures without the lock.
        std::vector<std::jthread> workers;
        for (int w = 0; w < 3; ++w)
            workers.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                    // Numbered thumbnails cannot collide, so the number of written paths must
                    // equal the number of files.
                    const auto thumb = dir / "thumbs" / fmt::format("{}.jpg", i);
                    const auto started = Clock::now();
                    const auto result = generate_by_kind(files[i], thumb, 512, services);
                    // Measured before the lock is taken, so waiting for other workers does not
                    // count as rendering time.
                    const auto took = Clock::now() - started;
                    std::lock_guard lock(timing_mutex);
                    if (!result) failures.push_back(files[i].string() + ": " + result.error());
                    // Files without a card extension are grouped under their own file name.
                    const std::string kind = card_extension(files[i]).value_or(files[i].filename().string());
                    // A kind seen for the first time starts at zero, because operator[]
                    // value-initialises the pair.
                    timing[kind].first += took;
                    ++timing[kind].second;
                }
            });
    }
    // The message is only evaluated when the expectation fails, and then the list has a first
    // element.
    EXPECT_TRUE(failures.empty()) << failures.front();
    const auto counts = writer.counts();
    // The size check finds thumbnails that were never written, the loop below those written more
    // than once.
    EXPECT_EQ(counts.size(), files.size());
    for (const auto& [thumb, n] : counts)
        EXPECT_EQ(n, 1) << thumb;
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(std::filesystem::exists(dir / "thumbs" / fmt::format("{}.jpg", i))) << files[i];

    // Reported, never asserted: how long each kind takes, and what one helper start costs.
    for (const auto& [kind, t] : timing)
        std::printf("[timing] %-8s %3d files, %6.1f ms each\n", kind.c_str(), t.second,
                    std::chrono::duration<double, std::milli>(t.first).count() / t.second);
    // Ten starts are timed together and divided by 10, which evens out single slow ones.
    const auto started = Clock::now();
    for (int i = 0; i < 10; ++i)
        (void)platform::run_helper(KESTROVA_TEST_HELPER, {KESTROVA_TEST_HELPER, "--representation-helper"},
                                   {});
    std::printf("[timing] helper start and exit: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - started).count() / 10);
}

// Runs the whole pregeneration twice over the same folder and counts the writes, so a second run
// that rendered again would show up as a count of 2.
TEST(MixedFolder, PregeneratesCompletelyWithoutRenderingTwice) {
    test::TempDir dir;
    test::use_test_helper();
    const VisibilityCheck all = [](const std::filesystem::path&, bool) { return true; };
    // canonical needs an existing path, so it is applied to the temporary folder and not to
    // library, which is only created on the next line.
    const auto library = std::filesystem::canonical(dir.path()) / "library";
    const std::vector<std::filesystem::path> files = build_mixed_library(dir, library);
    // Pregeneration leaves 3D models out, so the expected total counts the other files; the last
    // loop skips models by the same test.
    const auto pregenerated =
        std::count_if(files.begin(), files.end(), [](const auto& f) { return !is_model_3d_file(f); });

    test::WriterDouble writer;
    const CardServices services = writer.services();
    for (int run = 0; run < 2; ++run) {
        // Each run gets its own generation value and passes it on to pregenerate. Output to stdout
        // is captured around that call and dropped, which keeps the test log readable.
        const auto generation = mark_starting("mixed");
        ::testing::internal::CaptureStdout();
        pregenerate("mixed", generation, dir / "thumbs", library, 512, all, services);
        (void)::testing::internal::GetCapturedStdout();
        const ThumbStatus status = get_status("mixed");
        // The total is the same in both runs: thumbnails already present still count as handled,
        // and current must reach the total with no failures.
        EXPECT_EQ(status.total, static_cast<uint64_t>(pregenerated)) << run;
        EXPECT_EQ(status.current, status.total) << run;
        EXPECT_EQ(status.failed, 0u) << run;
    }
    // The second run finds every thumbnail present, so each file was rendered exactly once.
    const auto counts = writer.counts();
    EXPECT_EQ(counts.size(), static_cast<size_t>(pregenerated));
    for (const auto& [thumb, n] : counts)
        EXPECT_EQ(n, 1) << thumb;
    // Checks the disk as well as the writer's counts, with the path worked out from folder, source
    // and size.
    for (const auto& file : files) {
        if (is_model_3d_file(file)) continue;
        const auto thumb = thumbnail_path_for(dir / "thumbs", file, 512);
        ASSERT_TRUE(thumb) << file;
        EXPECT_TRUE(std::filesystem::is_regular_file(*thumb)) << file;
    }
}

} // namespace
} // namespace kestrova::thumbnails
