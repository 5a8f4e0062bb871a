/*
 * Tests the thumbnail and preview cache commands on real files, with the cache placed in a
 * temporary directory. A request goes through the bound handler, which makes or finds the picture
 * and answers with its path; the tests then look at the stored file as well as the answer.
 * Renderers and the writer come from the context, where some tests replace them to observe a write
 * or to change state in the middle of a request. Jobs, windows and folder visibility are shared
 * between tests, so SetUp clears them first.
 */
#include "command_test.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/dispatcher.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/photo_decode.hpp"
#include "thumbnails/preview_cache.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BindThumbnailsTest : public kestrova::test::CommandTest {
protected:
    void SetUp() override {
        window_registry().reset_for_test();
        window_jobs::reset_for_test();
        folder_visibility::reset_for_test();
        profiles::forget_last_selected_profile_for_test();
        access::forget_picks_for_test();
        (void)thumbnails::jobs_handle().with([](thumbnails::ThumbJobs& j) { j.clear(); });
        // Both directories lie under the temporary folder, so each test starts with an empty cache
        // and can name the exact path of a thumbnail.
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        bind_all(table, context);
        fs::create_directories(tmp / "lib");
        root = open_library_root(tmp / "lib");
    }
    void TearDown() override { access::shared_manager().release(root); }

    test::TempDir tmp;
    fs::path root;
};

TEST_F(BindThumbnailsTest, EveryThumbnailCommandIsBound) {
    EXPECT_TRUE(table.unknown_bindings().empty());
    // The check above finds bound names that are no commands; this one finds commands in the list
    // that have no handler.
    for (const char* name : {"get_thumbnail", "get_thumbnail_progress", "cancel_thumbnail_preparation",
                             "pregenerate_thumbnails", "get_preview_cache_status", "inspect_preview_cache",
                             "clean_preview_cache", "set_preview_cache_limit", "cancel_preview_cache_job"})
        EXPECT_NE(table.handler(name), nullptr) << name;
}

TEST_F(BindThumbnailsTest, GetThumbnailAnswersTheStoredPathPerSize) {
    ASSERT_TRUE(test::write_black_jpeg(root / "a.jpg", 400, 300));
    const Json base = {{"basePath", root.string()}, {"imagePath", "a.jpg"}};
    auto r = call("get_thumbnail", base);
    ASSERT_TRUE(r) << r.error();
    const fs::path thumb = std::get<Json>(*r).get<std::string>();
    EXPECT_EQ(thumb.parent_path(), tmp / "cache" / "profiles" / "default" / "thumbnails");
    // Without maxSize the size is 512. It is part of the file name, so the 256 version below is a
    // separate file and does not replace this one.
    EXPECT_TRUE(thumb.filename().string().ends_with("_512.jpg"));
    EXPECT_TRUE(fs::is_regular_file(thumb));
    EXPECT_EQ(window_profile("main"), "default");

    Json small = base;
    small["maxSize"] = 256;
    EXPECT_TRUE(text("get_thumbnail", small).ends_with("_256.jpg\""));

    struct Case {
        Json max;
        std::string starts;
    };
    // The values lie one step outside the allowed range of 1 to 2048 on either side.
    const std::vector<Case> refused = {{0, "error: Thumbnail size must be between 1 and 2048"},
                                       {2049, "error: Thumbnail size must be between 1 and 2048"}};
    for (const auto& c : refused) {
        Json args = base;
        args["maxSize"] = c.max;
        EXPECT_TRUE(text("get_thumbnail", args).starts_with(c.starts)) << c.max;
    }
    // The folder exists but was not opened as a library, so the refusal is about access. It comes
    // before any message about a.jpg, which is not there.
    const auto outside = tmp / "elsewhere";
    fs::create_directories(outside);
    EXPECT_TRUE(text("get_thumbnail", {{"basePath", outside.string()}, {"imagePath", "a.jpg"}})
                    .starts_with("error: Der Zugriff auf „"));
}

// A folder and a link to outside trade places while thumbnails of both names are asked for: no answer and
// no stored thumbnail ever shows the outside picture.
TEST_F(BindThumbnailsTest, FolderSwappedWithAnOutsideLinkNeverYieldsAnOutsideThumbnail) {
    // Solid white inside and solid black outside let a single pixel tell which picture was read,
    // even after JPEG rounding; 128 divides the two.
    const auto white = [](int, int, int) -> std::uint8_t { return 255; };
    const auto black = [](int, int, int) -> std::uint8_t { return 0; };
    fs::create_directories(root / "d");
    fs::create_directories(tmp / "outside");
    ASSERT_TRUE(test::write_picture(root / "d" / "a.jpg", 32, 32, 3, ".jpg", 0, white));
    ASSERT_TRUE(test::write_picture(tmp / "outside" / "a.jpg", 32, 32, 3, ".jpg", 0, black));
    fs::create_symlink(tmp / "outside", root / "dl");
    // Stopped by its destructor too, so a failed assertion cannot leave it running.
    std::jthread swapper([&](std::stop_token stop) {
        // RENAME_EXCHANGE swaps the two names in one step, so neither is ever absent. At a given
        // moment either one may be the real folder or the link to the outside.
        const auto d = root / "d", dl = root / "dl";
        while (!stop.stop_requested())
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, dl.c_str(), RENAME_EXCHANGE);
    });
    int served = 0;
    // The swaps are not synchronised with the requests, so the test relies on numbers: 400 rounds
    // with two names make 800 requests.
    for (int i = 0; i < 400; ++i) {
        for (const char* name : {"d/a.jpg", "dl/a.jpg"}) {
            auto r =
                call("get_thumbnail", {{"basePath", root.string()}, {"imagePath", name}, {"maxSize", 8}});
            // A refusal is a correct result, since the name may be the outside link at that
            // moment.
            if (!r) continue;
            const auto facts = test::read_jpeg(std::get<Json>(*r).get<std::string>());
            ASSERT_TRUE(facts.ok);
            ASSERT_GT(facts.rgb[0], 128) << name << " served the outside picture";
            ++served;
        }
    }
    swapper.request_stop();
    swapper.join();
    // If each request had been refused, the loop would have checked nothing; at least one answer
    // is required.
    EXPECT_GT(served, 0);
    // The stored files are checked as well, because a request could fail and still leave a wrong
    // picture for later ones to find.
    for (const auto& entry : fs::directory_iterator(tmp / "cache" / "profiles" / "default" / "thumbnails")) {
        const auto facts = test::read_jpeg(entry.path());
        EXPECT_TRUE(facts.ok && facts.rgb[0] > 128) << entry.path() << " holds the outside picture";
    }
}

TEST_F(BindThumbnailsTest, VisibilityChangeDuringTheRequestFails) {
    std::ofstream(root / "doc.pdf") << "%PDF";
    // Set after binding, so the handler has to read the renderer from the context at the time of
    // the request. It also spares the test a real PDF.
    context.card_services.kind_renderers.generate = [](const thumbnails::SourceFile&, const fs::path& thumb,
                                                       std::uint32_t, const thumbnails::CardServices&) {
        folder_visibility::lock(); // the private area locks while the file is rendered
        thumbnails::RgbImage card{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 50)};
        // The picture is written successfully, so the expected error can come only from noticing
        // the change of visibility, not from a failed rendering.
        return thumbnails::write_jpeg_atomically(card, thumb);
    };
    EXPECT_EQ(text("get_thumbnail", {{"basePath", root.string()}, {"imagePath", "doc.pdf"}}),
              "error: Folder visibility changed. Please try again.");
}

// A writer set in the context before binding stores every card and 3D picture, and the 3D readers the scene
// subsystem registered in the context draw the model (no substitute marker).
class BindThumbnailsWriterTest : public BindThumbnailsTest {
protected:
    void SetUp() override {
        // Has to be in place before the base SetUp, which does the binding. The lock protects the
        // list in case the writer is called from another thread.
        context.card_services.writer = [this](const thumbnails::RgbCanvas& image,
                                              const fs::path& thumb) -> Result<void> {
            std::lock_guard lock(mutex);
            written.push_back(thumb);
            return thumbnails::write_jpeg_atomically(image.pixels, image.width, image.height, thumb);
        };
        BindThumbnailsTest::SetUp();
    }

    std::mutex mutex;
    std::vector<fs::path> written;
};

TEST_F(BindThumbnailsWriterTest, CardsAndModelsAreStoredThroughTheContextsServices) {
    EXPECT_TRUE(context.card_services.model_readers.renderers.contains("stl"));
    std::ofstream(root / "notes.md") << "# Notes\n";
    std::ofstream(root / "m.stl") << "solid m\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                     "vertex 0 1 0\nendloop\nendfacet\nendsolid m\n";
    std::vector<fs::path> answered;
    for (const char* name : {"notes.md", "m.stl"}) {
        auto r = call("get_thumbnail", {{"basePath", root.string()}, {"imagePath", name}, {"maxSize", 64}});
        ASSERT_TRUE(r) << name << ": " << r.error();
        answered.emplace_back(std::get<Json>(*r).get<std::string>());
        EXPECT_TRUE(fs::is_regular_file(answered.back())) << name;
    }
    // One write for each request, in the same order, and to the very path that was answered.
    EXPECT_EQ(written, answered);
    EXPECT_FALSE(fs::exists(thumbnails::model_marker_path(answered[1])));

    // A present thumbnail is answered without writing again.
    EXPECT_EQ(text("get_thumbnail", {{"basePath", root.string()}, {"imagePath", "m.stl"}, {"maxSize", 64}}),
              Json(answered[1].string()).dump());
    // Still the two writes from the loop, so the repeated request was served from the stored file.
    EXPECT_EQ(written.size(), 2u);
}

TEST_F(BindThumbnailsTest, PregenerationAnswersAtOnceAndReportsProgress) {
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
    EXPECT_EQ(text("cancel_thumbnail_preparation"), "null");
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
    // Marking a start returns a number for this run and makes the job count as running. Cancelling
    // makes the number out of date, which is how a run can tell that it should stop.
    const auto superseded = thumbnails::mark_starting("main");
    EXPECT_TRUE(context.job_running(BackgroundJob::Thumbnails, "main"));
    EXPECT_EQ(text("cancel_thumbnail_preparation"), "null");
    EXPECT_FALSE(thumbnails::is_current("main", superseded));
    EXPECT_FALSE(context.job_running(BackgroundJob::Thumbnails, "main"));

    ASSERT_TRUE(test::write_black_jpeg(root / "a.jpg", 64, 48));
    ASSERT_TRUE(test::write_black_jpeg(root / "b.jpg", 64, 48));
    EXPECT_EQ(text("pregenerate_thumbnails", {{"basePath", root.string()}, {"maxSize", 64}}), "null");
    std::string progress;
    // Waits up to about five seconds. The job must count as running before the command answers;
    // otherwise the first look would find the idle state with 0 of 0, end the loop and fail the
    // check below.
    for (int i = 0; i < 100; ++i) {
        progress = text("get_thumbnail_progress");
        if (progress.find(R"("is_running":false)") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(progress, R"({"is_running":false,"current":2,"total":2,"failed":0})");
    // A bad size is refused in the answer itself and not later in the background.
    EXPECT_TRUE(
        text("pregenerate_thumbnails", {{"basePath", root.string()}, {"maxSize", 0}}).starts_with("error: "));

    // Once the window is forgotten, the number after the cancelled one is not current either.
    window_jobs::forget("thumbnails", "main");
    EXPECT_FALSE(thumbnails::is_current("main", superseded + 1));
}

TEST_F(BindThumbnailsTest, PreviewCacheCommandsReachTheManager) {
    // The binding alone does not create the manager; this setup step does, so it has to run before
    // the commands.
    ASSERT_TRUE(context.run_setup_step(SetupStep::PreviewCache, app));
    EXPECT_TRUE(context.state_available(SharedState::Manager));
    std::string status;
    // The manager may still be busy after the setup, so the status is polled for up to about two
    // seconds.
    for (int i = 0; i < 100; ++i) {
        status = text("get_preview_cache_status");
        if (status.find(R"("running":false)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    // The default limit of 5 GB is above 4294967295, so it does not fit in 32 bits.
    EXPECT_NE(status.find(R"("limitBytes":5000000000)"), std::string::npos) << status;
    EXPECT_EQ(text("clean_preview_cache", {{"mode", "Clear"}, {"profileId", "default"}}),
              "error: Ungültige Vorschau-Bereinigung");
    // The limit is given in bytes, so 999 is far below the minimum of 1 GB.
    EXPECT_EQ(text("set_preview_cache_limit", {{"limitBytes", 999}}),
              "error: Das Vorschau-Limit muss zwischen 1 und 500 GB liegen.");
    EXPECT_EQ(text("cancel_preview_cache_job"), "null");
}

} // namespace
} // namespace kestrova::shell
