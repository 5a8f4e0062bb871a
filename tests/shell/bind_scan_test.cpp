/*
 * Drives the scan, watcher, video-head and EXIF indexing commands through the command table, as a
 * page would, and compares their replies as text. The first fixture binds the commands and can
 * swap the context's path checks for ones confined to a temporary folder. A scan needs an id from
 * prepare_directory_scan; its reply says how many pictures still await EXIF reading, and
 * start_exif_indexing then works through them in the background while the test polls for progress.
 * The second fixture works on a library folder and swaps a directory between scan and indexing.
 */
#include "command_test.hpp"
#include "core/window_jobs.hpp"
#include "fixtures/exif_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/exif_indexing.hpp"
#include "library/record_file.hpp"
#include "library_command_test.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

class BindScanTest : public kestrova::test::CommandTest {
protected:
    void SetUp() override {
        window_jobs::reset_for_test();
        bind_all(table, context);
    }
    // The context's checks and the indexing state are put back so that nothing from one test's
    // folder reaches the next.
    void TearDown() override {
        context.scan_checks = {};
        exif_indexing::reset_for_test();
    }

    void allow(const fs::path& root) {
        // Captures root by value because the lambda is stored in the context and outlives allow().
        // Both sides are canonical before the prefix test, so a link inside root that leads
        // elsewhere is refused, and so is a path that does not exist, since canonical then sets
        // ec.
        const auto inside = [root](const App&, const std::string& p) -> Result<fs::path> {
            std::error_code ec;
            auto c = fs::canonical(p, ec);
            if (ec || c.native().rfind(fs::canonical(root).native(), 0) != 0)
                return fail("This folder is hidden or the private area is locked.");
            return c;
        };
        // Runs the folder check first and opens the canonical path it returned, not the string the
        // caller passed.
        const auto open = [inside](const App& app, const std::string& p) -> Result<file_access::OpenedFile> {
            auto c = inside(app, p);
            if (!c) return fail(c.error());
            auto f = file_access::open_checked(*c);
            if (!f) return fail(f.error().text);
            return std::move(*f);
        };
        context.scan_checks = ScanPathChecks{.library_root = inside,
                                             .open_existing = open,
                                             .revision = [] { return std::uint64_t{1}; },
                                             .visible = [](const fs::path&, bool) { return true; },
                                             .is_wavefront_obj = [](const fs::path&) { return false; }};
    }
};

TEST_F(BindScanTest, EveryBoundNameIsACommand) {
    EXPECT_TRUE(table.unknown_bindings().empty());
}

// The subsystems' declared places give each occasion the order its callers relied on.
TEST_F(BindScanTest, WindowJobsStopInTheOrderOfEachOccasion) {
    using window_jobs::Occasion;
    using Names = std::vector<std::string>;
    // Whole vectors are compared, so a missing job, an extra one or two in swapped places each
    // fail the occasion.
    const std::pair<Occasion, Names> cases[] = {
        {Occasion::WindowClosed,
         {"watcher", "scan", "map-tiles", "thumbnails", "duplicates", "exif", "analysis"}},
        {Occasion::ProfileSwitch,
         {"scan", "trips", "map-tiles", "native-map", "watcher", "thumbnails", "duplicates", "exif"}},
        {Occasion::FolderOpened, {"map-tiles", "native-map"}},
        {Occasion::FolderLeft, {"trips"}},
        {Occasion::VisibilityRefresh, {"analysis", "watcher", "thumbnails", "duplicates", "exif", "trips"}},
    };
    for (const auto& [occasion, names] : cases)
        EXPECT_EQ(window_jobs::order_of(occasion), names) << static_cast<int>(occasion);
}

TEST_F(BindScanTest, ScanThenIndexThroughTheCommands) {
    test::TempDir dir;
    test::ExifBuilder b;
    b.date_time_original("2021:03:04 05:06:07");
    test::write_bytes(dir / "a.jpg", test::jpeg_with_exif(b.tiff()));
    const std::string folder = dir.path().string();

    // Without installed checks every path command is refused.
    context.set_state_available(SharedState::BookmarkAccess, [] { return true; });
    // The real checks first: no access root is open in this process, so the folder is refused.
    const std::uint64_t refused_id = std::stoull(text("prepare_directory_scan"));
    // rfind with position 0 can match at the very start only, so this tests for the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(text("scan_directory", {{"path", folder}, {"scanId", refused_id}}).rfind("error: ", 0), 0u);
    context.scan_checks = {};
    EXPECT_EQ(text("start_folder_watcher", {{"path", folder}}),
              "error: This folder is hidden or the private area is locked.");
    EXPECT_EQ(text("read_video_head", {{"path", folder + "/a.jpg"}}),
              "error: This folder is hidden or the private area is locked.");

    allow(dir.path());
    const std::string first = text("prepare_directory_scan");
    // Preparing a second id supersedes the first: the scan with the older id answers as cancelled,
    // and the newer one is used for the real scan.
    const std::uint64_t id = std::stoull(text("prepare_directory_scan"));
    EXPECT_EQ(text("scan_directory", {{"path", folder}, {"scanId", std::stoull(first)}}),
              "error: DIRECTORY_SCAN_CANCELLED");
    // What the command prints is captured and dropped to keep it out of the test's own output.
    testing::internal::CaptureStdout();
    const Json answer = Json::parse(text("scan_directory", {{"path", folder}, {"scanId", id}}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer["exifPending"], 1);
    EXPECT_EQ(answer["images"]["/"][0]["name"], "a.jpg");
    // The scan with this id has already ended, so there is nothing left to cancel.
    EXPECT_EQ(text("cancel_directory_scan", {{"scanId", id}}), "false");

    testing::internal::CaptureStdout();
    EXPECT_EQ(text("start_exif_indexing", {{"path", folder}}), "null");
    // start_exif_indexing answers before the work is done, so progress is polled every 10 ms.
    // After 10 seconds the loop gives up and the comparison below fails showing the last state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text("get_exif_indexing_progress").find("finished") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(text("get_exif_indexing_progress"),
              R"({"is_running":false,"current":1,"total":1,"outcome":"finished"})");
    // The rescan takes a fresh id. The picture is no longer pending because the indexing run has
    // recorded its time.
    const Json rescanned = Json::parse(
        text("scan_directory", {{"path", folder}, {"scanId", std::stoull(text("prepare_directory_scan"))}}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rescanned["exifPending"], 0);
    // 2021-03-04 05:06:07 taken as UTC: midnight is 1614816000, plus 5 x 3600 + 6 x 60 + 7 = 18367
    // seconds.
    EXPECT_EQ(rescanned["images"]["/"][0]["createdAt"], 1614834367);

    // Nine characters are the seven of "bytes: " and the two bytes FF D8 that open a JPEG.
    EXPECT_EQ(text("read_video_head", {{"path", folder + "/a.jpg"}}).substr(0, 9), "bytes: \xFF\xD8");
    EXPECT_NE(text("start_folder_watcher", {{"path", folder}}).find(R"("active":true)"), std::string::npos);
    EXPECT_NE(text("get_folder_watch_status").find(R"("active":true)"), std::string::npos);
}

class IndexingSwapTest : public kestrova::test::LibraryCommandTest {
protected:
    // Indexing is reset before the base fixture is torn down, while the library it works on is
    // still set up.
    void TearDown() override {
        exif_indexing::reset_for_test();
        LibraryCommandTest::TearDown();
    }
};

// A folder of the library is replaced by a link to an outside folder between the scan that listed its
// images and the indexing run: the run reads nothing from the outside folder.
TEST_F(IndexingSwapTest, AFolderSwappedForAnOutsideLinkBeforeIndexingReadsNothingOutside) {
    const auto picture = [](const char* taken) {
        test::ExifBuilder b;
        b.date_time_original(taken);
        return test::jpeg_with_exif(b.tiff());
    };
    // Both pictures have the same file name, so the listed path d/b.jpg still resolves after the
    // swap; their different times tell which one was read.
    test::write_bytes(root / "d/b.jpg", picture("2021:03:04 05:06:07"));
    test::write_bytes(tmp / "out/b.jpg", picture("1999:01:02 03:04:05"));
    context.set_state_available(SharedState::BookmarkAccess, [] { return true; });
    testing::internal::CaptureStdout();
    const Json scanned =
        Json::parse(text("scan_directory",
                         {{"path", root.string()}, {"scanId", std::stoull(text("prepare_directory_scan"))}}));
    // Without a pending picture the run would have nothing to read and the final check would pass
    // without proving anything.
    ASSERT_EQ(scanned["exifPending"], 1) << scanned.dump();

    fs::rename(root / "d", root / "d.old");
    fs::create_directory_symlink(tmp / "out", root / "d");
    EXPECT_EQ(text("start_exif_indexing", {{"path", root.string()}}), "null");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the run to stop, whatever its outcome, since a refused folder need not end the
    // same way as a normal run.
    while (text("get_exif_indexing_progress").find("is_running\":false") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testing::internal::GetCapturedStdout();
    const std::string records = test::read_bytes(root / std::string(kCacheFileName));
    // 915246245 is 1999-01-02 03:04:05 as UTC; finding it in the record file would mean the link
    // had been followed.
    EXPECT_EQ(records.find("915246245"), std::string::npos) << records; // the outside picture's time
}

} // namespace
} // namespace kestrova::shell
