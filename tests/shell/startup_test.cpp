/*
 * Checks how the app starts and what happens when a window goes away. The start-up tests put
 * recording steps into the context, run setup_step on a temporary config and cache folder, and
 * read the outcome from the recorded steps, the file route and the log file. Two further tests
 * look at the app's fixed window record with its version check, and at the order in which a
 * destroyed window's jobs and registry entries are dropped. Job list, window registry and admitted
 * folders outlive a single test, so the tests that use them reset them.
 */
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/routes.hpp"
#include "shell/bridge/served_files.hpp"
#include "shell/run_events.hpp"
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

namespace kestrova::shell {
namespace {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        served_files::reset_for_test();
        context.restore_main_window = {};
        app.paths = app_paths(dir / "config", dir / "cache");
        // Both steps note their name in `steps`, which shows afterwards which ones ran and in what
        // order. `visibility_error` is read when the step runs, so a test can still make it fail
        // after SetUp.
        context.set_setup_step(SetupStep::FolderVisibility, [this](const App&) -> Result<void> {
            steps.push_back("visibility");
            if (visibility_error.empty()) return {};
            return fail(visibility_error);
        });
        context.set_setup_step(SetupStep::PreviewCache, [this](const App&) -> Result<void> {
            steps.push_back("preview");
            return {};
        });
    }
    void TearDown() override {
        served_files::reset_for_test();
        context.restore_main_window = {};
    }
    std::string log_text() {
        // Lines still held in the logger's buffer would be missing from the file, so it is flushed
        // before reading. If there is no log file, the result is an empty string.
        spdlog::default_logger()->flush();
        std::ifstream in(app.paths.log_dir / "kestrova.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test::TempDir dir;
    App app;
    AppContext context;
    std::vector<std::string> steps;
    std::string visibility_error;
};

TEST_F(StartupTest, ExistingProfilesFolderIsAdmittedAndStepsRunInOrder) {
    // The file exists before start-up, so the 200 below shows that setup_step itself admitted the
    // profiles folder. The settings file lies outside it and stays refused.
    auto thumb = dir.write("cache/profiles/default/thumbnails/a.jpg", "jpg");
    ASSERT_TRUE(setup_step(app, context));
    EXPECT_EQ(steps, (std::vector<std::string>{"visibility", "preview"}));
    EXPECT_EQ(routes::serve_file(context, thumb.string(), "", false).status, 200);
    auto other = dir.write("config/settings.json", "{}");
    EXPECT_EQ(routes::serve_file(context, other.string(), "", false).status, 403);
}

TEST_F(StartupTest, FailingStepsStopStartUpWithTheirError) {
    // A plain file now sits where the profiles folder belongs. The error must name it, and `steps`
    // stays empty because this fails before the first step.
    dir.write("cache/profiles", "a plain file");
    auto r = setup_step(app, context);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("profiles"), std::string::npos) << r.error();
    EXPECT_TRUE(steps.empty());

    // With the obstacle gone the same call gets as far as the visibility step. Its error comes
    // back unchanged, and "preview" is missing from the list because nothing runs after a failure.
    std::filesystem::remove(dir / "cache/profiles");
    visibility_error = "Sichtbarkeitsregeln sind beschädigt";
    r = setup_step(app, context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sichtbarkeitsregeln sind beschädigt");
    EXPECT_EQ(steps, (std::vector<std::string>{"visibility"}));
}

TEST_F(StartupTest, MainWindowRestoreOnlyWarns) {
    struct Case {
        Result<bool> answer;
        std::string logged; // "" = nothing
    };
    const Case cases[] = {
        {fail("kaputt"), "Fensterzustand konnte nicht geprüft werden: kaputt"},
        {true,
         "Ungültiger gespeicherter Hauptfensterzustand wurde auf die konfigurierte Startgröße zurückgesetzt"},
        {false, ""},
    };
    for (const Case& c : cases) {
        // Each case must read its own messages only, so the old log goes first; setup_step then
        // has to set up the file anew.
        std::filesystem::remove_all(app.paths.log_dir);
        context.restore_main_window = [&](const App&) { return c.answer; };
        ASSERT_TRUE(setup_step(app, context));
        std::string log = log_text();
        // Other lines may well be in the log, so the quiet case looks for the warning level and
        // not for an empty file.
        if (c.logged.empty())
            EXPECT_EQ(log.find("[warning]"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST(AppContextTest, MainWindowRecordAndVersionCheck) {
    auto context = build_app_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Kestrova");
    EXPECT_EQ(context->main_window.label, "main");
    EXPECT_EQ(context->main_window.title, "Kestrova V6.0.3 – DoveRizoriv mit KI");
    EXPECT_EQ(std::tie(context->main_window.width, context->main_window.height), std::make_tuple(1400, 900));
    EXPECT_EQ(std::tie(context->main_window.min_width, context->main_window.min_height),
              std::make_tuple(1000, 700));
    // Refused are two parts, a leading zero, four parts, an empty string and a "v" in front. A
    // pre-release and build suffix is fine, as the next check shows.
    for (const char* bad : {"6.0", "06.0.3", "6.0.3.1", "", "v6.0.3"})
        EXPECT_FALSE(build_app_context(bad)) << bad;
    EXPECT_TRUE(is_semantic_version("1.2.3-beta.1+build.5"));
}

TEST(RunEventsTest, WindowDestroyedForgetsJobsInOrderThenTheRegistryEntries) {
    window_jobs::reset_for_test();
    (void)window_registry().with([](WindowRegistry& r) { r = {}; });
    std::vector<std::string> calls;
    using window_jobs::Occasion;
    // The last job is filed under FolderLeft, yet it must run as well when the window is
    // destroyed, after those filed under WindowClosed. The places 10 to 70 follow the order of
    // this table.
    const std::pair<Occasion, const char*> jobs[] = {
        {Occasion::WindowClosed, "watcher"}, {Occasion::WindowClosed, "scan"},
        {Occasion::WindowClosed, "map"},     {Occasion::WindowClosed, "thumbnails"},
        {Occasion::WindowClosed, "dupes"},   {Occasion::WindowClosed, "exif"},
        {Occasion::FolderLeft, "trips"},
    };
    int place = 0;
    for (auto [occasion, name] : jobs)
        window_jobs::add(window_jobs::Job{
            .name = name,
            .forget =
                [&calls, name = std::string(name)](const std::string& label) {
                    // Notes "+" if the window still has its profile while the job runs. Seven plus
                    // signs below therefore prove that the registry entry is removed only after
                    // the last job.
                    bool registered = window_profile(label).has_value();
                    calls.push_back(name + ":" + label + (registered ? "+" : "-"));
                },
            .cancel_all = {}}.at(occasion, place += 10));
    // The second window is there to show that just the destroyed window's entry disappears.
    remember_window_profile("gallery-2", "default");
    remember_window_profile("main", "default");

    App app;
    EXPECT_TRUE(handle_run_event(WindowServices{}, app,
                                 {.kind = RunEventKind::WindowDestroyed,
                                  .label = "gallery-2",
                                  .urls = {},
                                  .exit_code = std::nullopt}));
    EXPECT_EQ(calls, (std::vector<std::string>{"watcher:gallery-2+", "scan:gallery-2+", "map:gallery-2+",
                                               "thumbnails:gallery-2+", "dupes:gallery-2+", "exif:gallery-2+",
                                               "trips:gallery-2+"}));
    EXPECT_FALSE(window_profile("gallery-2"));
    EXPECT_EQ(window_profile("main"), "default");
    // The jobs hold a reference to the local `calls`, so they have to be removed before it goes
    // out of scope.
    window_jobs::reset_for_test();
}

} // namespace
} // namespace kestrova::shell
