#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/bind_all.hpp"
#include "shell/dispatcher.hpp"
#include "shell/hooks.hpp"
#include "thumbnails/preview_cache.hpp"
#include "thumbnails/thumbnail_jobs.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::shell {
namespace {

using namespace std::chrono_literals;

class BindThumbnailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_hooks_for_test();
        window_registry().reset_for_test();
        window_jobs::reset_for_test();
        (void)thumbnails::jobs_handle().with([](thumbnails::ThumbJobs& j) { j.clear(); });
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        bind_all(table);
    }
    void TearDown() override { reset_hooks_for_test(); }
    Result<Reply> call(std::string command, Json args = Json::object(), std::string window = "main") {
        std::promise<Result<Reply>> done;
        auto answer = done.get_future();
        dispatcher.dispatch_or_reject({std::move(command), std::move(window), std::move(args)},
                                      [&done](Result<Reply> r) { done.set_value(std::move(r)); });
        return answer.get();
    }
    std::string text(std::string command, Json args = Json::object(), std::string window = "main") {
        auto r = call(std::move(command), std::move(args), std::move(window));
        if (!r) return "error: " + r.error();
        return json::compact(std::get<Json>(*r));
    }

    test::TempDir tmp;
    App app;
    CommandTable table;
    Dispatcher dispatcher{table, app};
};

TEST_F(BindThumbnailsTest, EveryThumbnailCommandIsBound) {
    EXPECT_TRUE(table.unknown_bindings().empty());
    for (const char* name : {"get_thumbnail_progress", "cancel_thumbnail_preparation",
                             "get_preview_cache_status", "inspect_preview_cache", "clean_preview_cache",
                             "set_preview_cache_limit", "cancel_preview_cache_job"})
        EXPECT_NE(table.handler(name), nullptr) << name;
}

TEST_F(BindThumbnailsTest, ProgressCancelAndWindowHooks) {
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
    EXPECT_EQ(text("cancel_thumbnail_preparation"), "null");
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":false,"current":0,"total":0,"failed":0})");

    const auto g = thumbnails::mark_starting("main");
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":true,"current":0,"total":0,"failed":0})");
    EXPECT_EQ(text("cancel_thumbnail_preparation"), "null");
    EXPECT_FALSE(thumbnails::is_current("main", g));
    EXPECT_FALSE(job_running(BackgroundJob::Thumbnails, "main"));
    thumbnails::mark_starting("main");
    EXPECT_TRUE(job_running(BackgroundJob::Thumbnails, "main"));

    window_jobs::forget(window_jobs::Kind::ThumbnailJob, "main");
    EXPECT_EQ(text("get_thumbnail_progress"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
}

TEST_F(BindThumbnailsTest, PreviewCacheCommandsReachTheManager) {
    ASSERT_TRUE(run_setup_step(SetupStep::PreviewCache, app));
    EXPECT_TRUE(state_available(SharedState::Manager));
    std::string status;
    for (int i = 0; i < 100; ++i) {
        status = text("get_preview_cache_status");
        if (status.find(R"("running":false)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(status.find(R"("limitBytes":5000000000)"), std::string::npos) << status;
    EXPECT_EQ(text("clean_preview_cache", {{"mode", "Clear"}, {"profileId", "default"}}),
              "error: Ungültige Vorschau-Bereinigung");
    EXPECT_EQ(text("set_preview_cache_limit", {{"limitBytes", 999}}),
              "error: Das Vorschau-Limit muss zwischen 1 und 500 GB liegen.");
    EXPECT_EQ(text("cancel_preview_cache_job"), "null");
}

} // namespace
} // namespace kestrova::shell
