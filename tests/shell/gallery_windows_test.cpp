/*
 * Drives window creation, titles, the menu item and the process's run events against in-memory
 * windows, and checks what ends up in the window registry. Creating a window picks a label,
 * settles profile and folder, and passes a spec to the fake host. The hooks for library, folder
 * access and locking are lambdas on the fixture's services, so tests steer them through fixture
 * fields or replace them. Registry, job list and label counter are shared by the whole process,
 * which is why the fixture resets them before each test.
 */
#include "shell/gallery_windows.hpp"

#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fake_desktop.hpp"
#include "shell/app_menu.hpp"
#include "shell/run_event_handler.hpp"
#include "shell/run_events.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <future>

namespace kestrova {
namespace {

// Replaces the whole registry with an empty one inside with(), so profiles, folders and bootstrap
// entries of an earlier test cannot leak into the next.
void clear_registry() {
    (void)window_registry().with([](WindowRegistry& reg) { reg = WindowRegistry{}; });
}

// Only the window position and visibility can be set by a test. The setters report success and
// record nothing, so they cannot be checked through this class.
class FakeFrames : public shell::WindowFrames {
public:
    std::map<std::string, std::pair<int, int>> positions;
    Result<std::pair<int, int>> outer_position(const std::string& label) override {
        auto it = positions.find(label);
        // A label without an entry is an error, not (0, 0). Window creation has to cope with that:
        // CreateCommandChecksTheFolder opens windows from main without giving it a position.
        if (it == positions.end()) return fail("no position");
        return it->second;
    }
    Result<void> set_position(const std::string&, double, double) override { return {}; }
    Result<void> set_size(const std::string&, double, double) override { return {}; }
    Result<void> set_maximized(const std::string&, bool) override { return {}; }
    Result<void> set_fullscreen(const std::string&, bool) override { return {}; }
    Result<void> center(const std::string&) override { return {}; }
    Result<shell::FrameState> frame_state(const std::string&) override { return shell::FrameState{}; }
    Result<void> set_visible_and_decorated(const std::string&, bool, bool) override { return {}; }
    Result<std::vector<Monitor>> monitors(const std::string&) override { return std::vector<Monitor>{}; }
    bool any_visible() override { return visible; }
    Result<void> begin_drag(const std::string&) override { return {}; }
    bool visible = false;
};

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_registry();
        window_jobs::reset_for_test();
        // Makes the first generated label gallery-1, which several tests rely on.
        gallery_windows::window_sequence() = 1;
        app.windows = &windows;
        install();
    }
    // Jobs added by a test may hold references to its local variables, so they are dropped here
    // and not left for the next test.
    void TearDown() override {
        window_jobs::reset_for_test();
        clear_registry();
    }

    // Fills the services with defaults for every test. The lambdas that capture this read the
    // fixture's fields at call time, so a test can change library afterwards and the next call
    // sees it.
    void install() {
        auto& s = services;
        s.main_window_spec = [] {
            return std::optional<WindowSpec>(WindowSpec{.label = "main",
                                                        .title = "Kestrova",
                                                        .width = 1400,
                                                        .height = 900,
                                                        .min_width = 1000,
                                                        .min_height = 700});
        };
        s.frames = &frames;
        s.default_profile_id = [](const App&) -> Result<std::string> { return "default"; };
        s.library_folders = [this](const App&, const std::string&) -> Result<std::vector<std::string>> {
            return library;
        };
        // Independent of the library list: a folder can be listed there and still be refused here,
        // which is how the tests tell the two checks apart.
        s.require_authorized_library_root =
            [this](const std::string& folder) -> Result<std::filesystem::path> {
            if (folder == locked_folder) return fail("Der Zugriff auf den Ordner ist abgelaufen.");
            return std::filesystem::path(folder);
        };
        // Only notes the request. Whether the profile is really unused is not decided in this
        // double.
        s.release_profile_access_if_unused = [this](const App&, const std::string& profile) {
            calls.push_back("release:" + profile);
        };
        s.lock_private_area = [this] { calls.push_back("lock"); };
        // A promise can be set once, so a second focus lock in the same test would throw
        // std::future_error.
        s.schedule_focus_lock = [this](const App&) { focus_lock.set_value(); };
    }

    shell::WindowServices services;
    test::FakeWindows windows;
    FakeFrames frames;
    App app;
    std::vector<std::string> library = {"/photos", "/photos/2024"};
    std::string locked_folder = "/locked";
    std::vector<std::string> calls;
    std::promise<void> focus_lock;
};

TEST_F(WindowsTest, LabelsUseTheProcessCounter) {
    struct Case {
        std::vector<std::string> open;
        std::uint64_t counter;
        std::optional<std::string> requested;
        std::string label;
        std::uint64_t counter_after;
    };
    // The number comes from the counter and not from how many windows are open. With gallery-2
    // already open and the counter at 2, that number is skipped: the label is gallery-3 and the
    // counter ends at 4. A requested label is used when it is free and leaves the counter at 5;
    // when main is already open, the request falls back to gallery-5 and the counter moves to 6.
    const std::vector<Case> cases = {
        {{"main", "gallery-1"}, 2, std::nullopt, "gallery-2", 3},
        {{"main", "gallery-1", "gallery-2"}, 2, std::nullopt, "gallery-3", 4},
        {{"main"}, 5, "main", "gallery-5", 6},
        {{}, 5, "main", "main", 5},
    };
    for (const auto& c : cases) {
        // Overwritten for each case, so windows created by the previous case do not count as open.
        windows.open = c.open;
        gallery_windows::window_sequence() = c.counter;
        auto label = gallery_windows::create_gallery_window_internal(services, app, std::nullopt, false,
                                                                     std::nullopt, c.requested);
        ASSERT_TRUE(label) << label.error();
        EXPECT_EQ(*label, c.label);
        EXPECT_EQ(gallery_windows::window_sequence().load(), c.counter_after) << c.label;
    }
}

TEST_F(WindowsTest, NewWindowCopiesMainRecordAndSitsBesideItsSource) {
    windows.open = {"main"};
    frames.positions["main"] = {100, 200};
    auto label = gallery_windows::create_gallery_window_internal(services, app, "/photos/2024", false, "main",
                                                                 std::nullopt);
    ASSERT_TRUE(label);
    ASSERT_EQ(windows.created.size(), 1u);
    const auto& spec = windows.created[0];
    EXPECT_EQ(spec.label, "gallery-1");
    // Only the last part of the folder path goes into the title.
    EXPECT_EQ(spec.title, "Kestrova \u2014 2024");
    EXPECT_EQ(spec.width, 1400);
    EXPECT_EQ(spec.min_height, 700);
    // The new window is moved by 28 in both directions: 100 + 28 = 128 and 200 + 28 = 228.
    EXPECT_EQ(spec.position, (std::pair{128, 228}));
    // Showing the window is the last thing logged, after any title or script.
    EXPECT_EQ(windows.log.back(), "show:gallery-1");
    // The source had no profile yet: it receives the default, and the new window the same.
    EXPECT_EQ(window_profile("main"), "default");
    EXPECT_EQ(window_profile("gallery-1"), "default");
    auto bootstrap = get_window_bootstrap("gallery-1");
    ASSERT_TRUE(bootstrap);
    EXPECT_EQ(bootstrap->initialFolder, "/photos/2024");
    EXPECT_FALSE(bootstrap->autoOpenLastActive);

    // The offset stops at INT_MAX instead of overflowing. INT_MAX - 27 + 28 would be one too many
    // and is clamped, while INT_MAX - 28 + 28 lands exactly on the limit.
    EXPECT_EQ(gallery_windows::offset_position({INT_MAX - 27, INT_MAX - 28}), (std::pair{INT_MAX, INT_MAX}));
    // Values inside the range are added normally, also from a negative start: -10 + 28 = 18.
    EXPECT_EQ(gallery_windows::offset_position({-10, INT_MAX - 29}), (std::pair{18, INT_MAX - 1}));
}

TEST_F(WindowsTest, FailedBuildLeavesNoRegistryEntries) {
    windows.create_error = "kein Display";
    auto label = gallery_windows::create_gallery_window_internal(services, app, "/photos", false,
                                                                 std::nullopt, std::nullopt);
    ASSERT_FALSE(label);
    EXPECT_EQ(label.error(), "Fenster konnte nicht geöffnet werden: kein Display");
    EXPECT_FALSE(window_profile("gallery-1"));
    // A label without an entry still yields a bootstrap, with no folder and autoOpenLastActive
    // set. The call above passed a folder, so seeing these defaults shows that nothing was left
    // behind.
    auto bootstrap = get_window_bootstrap("gallery-1");
    ASSERT_TRUE(bootstrap);
    EXPECT_FALSE(bootstrap->initialFolder);
    EXPECT_TRUE(bootstrap->autoOpenLastActive);

    shell::WindowServices none;
    // The only hook that is set reports no main window spec, so the error has to come before the
    // other hooks are needed.
    none.main_window_spec = [] { return std::optional<WindowSpec>{}; };
    // Cleared so that the next failure cannot come from the window host.
    windows.create_error.reset();
    auto missing = gallery_windows::create_gallery_window_internal(none, app, std::nullopt, false,
                                                                   std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), gallery_windows::kMainConfigMissing);
}

TEST_F(WindowsTest, CreateCommandChecksTheFolder) {
    windows.open = {"main"};
    // The source window's folder is what a new window inherits when no folder is given.
    remember_window_folder("main", "/photos");
    struct Case {
        std::optional<std::string> initial;
        std::string error;                 // empty: created
        std::optional<std::string> folder; // of the new window
    };
    // Text made only of white space, including a no-break space, counts as no folder and falls
    // back to /photos. Other text is not trimmed: " /photos" keeps its blank and therefore matches
    // no library folder.
    const std::vector<Case> cases = {
        {std::nullopt, "", "/photos"},
        {"   ", "", "/photos"},
        {"\u00A0\t", "", "/photos"},
        {"/photos/2024", "", "/photos/2024"},
        {" /photos", gallery_windows::kFolderNotInLibrary, std::nullopt},
        {"/elsewhere", gallery_windows::kFolderNotInLibrary, std::nullopt},
    };
    for (const auto& c : cases) {
        auto label = gallery_windows::create_gallery_window(services, app, "main", c.initial);
        if (!c.error.empty()) {
            ASSERT_FALSE(label) << c.initial.value_or("-");
            EXPECT_EQ(label.error(), c.error);
            // A refused case has no label, so the bootstrap checks below do not apply.
            continue;
        }
        ASSERT_TRUE(label) << label.error();
        auto bootstrap = get_window_bootstrap(*label);
        EXPECT_EQ(bootstrap->initialFolder, c.folder);
        EXPECT_FALSE(bootstrap->autoOpenLastActive);
    }

    // Listed in the library first, so that the membership check passes and the error comes from
    // the access hook.
    library.push_back(locked_folder);
    auto locked = gallery_windows::create_gallery_window(services, app, "main", locked_folder);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Der Zugriff auf den Ordner ist abgelaufen.");

    // A window without folder opens a bare window without asking the library.
    library.clear();
    // gallery-9 has no remembered folder, so there is nothing to inherit and the empty library
    // does not matter.
    auto bare = gallery_windows::create_gallery_window(services, app, "gallery-9", std::nullopt);
    ASSERT_TRUE(bare);
    auto bootstrap = get_window_bootstrap(*bare);
    EXPECT_FALSE(bootstrap->initialFolder);
    EXPECT_FALSE(bootstrap->autoOpenLastActive);
}

TEST_F(WindowsTest, WindowTitleFollowsTheFolder) {
    ASSERT_TRUE(gallery_windows::set_gallery_window_title(services, app, "main", std::nullopt));
    ASSERT_TRUE(gallery_windows::set_gallery_window_title(services, app, "main", "/photos/2024"));
    auto outside = gallery_windows::set_gallery_window_title(services, app, "main", "/elsewhere");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), gallery_windows::kFolderNotInLibrary);
    // Two entries for three calls: the refused folder left the title alone.
    EXPECT_EQ(windows.log,
              (std::vector<std::string>{"title:main=Kestrova", "title:main=Kestrova \u2014 2024"}));
}

TEST_F(WindowsTest, MenuItemOpensBesideTheFocusedWindow) {
    windows.open = {"main", "gallery-4"};
    // The focused window, not main, serves as the source for position, profile and folder.
    windows.focused = "gallery-4";
    remember_window_folder("gallery-4", "/photos");
    remember_window_profile("gallery-4", "p-2");
    frames.positions["gallery-4"] = {10, 10};

    // Ids other than the new-window item must be ignored without opening anything.
    app_menu::menu_event(services, app, "something-else");
    EXPECT_TRUE(windows.created.empty());

    app_menu::menu_event(services, app, app_menu::kNewWindowId);
    ASSERT_EQ(windows.created.size(), 1u);
    // Refers into created, so it must not be used after the next menu event appends another window
    // and may move the elements.
    const auto& label = windows.created[0].label;
    EXPECT_EQ(windows.created[0].position, (std::pair{38, 38}));
    EXPECT_EQ(window_profile(label), "p-2");
    EXPECT_EQ(get_window_bootstrap(label)->initialFolder, "/photos");

    // Without focus there is no source, so the window opens with neither position nor folder,
    // although gallery-4 still has both.
    windows.focused.reset();
    app_menu::menu_event(services, app, app_menu::kNewWindowId);
    ASSERT_EQ(windows.created.size(), 2u);
    EXPECT_FALSE(windows.created[1].position);
    EXPECT_FALSE(get_window_bootstrap(windows.created[1].label)->initialFolder);
}

TEST_F(WindowsTest, DestroyedWindowForgetsJobsThenContextThenAccess) {
    using window_jobs::Occasion;
    std::vector<std::string> order;
    // Each job keeps its own copy of the name but shares order by reference, so one list shows the
    // sequence across jobs.
    auto job = [&](std::string name) {
        return window_jobs::Job{
            .name = name,
            .forget = [&order, name](const std::string& label) { order.push_back(name + ":" + label); },
            .cancel_all = {}};
    };
    int place = 0;
    for (const char* name : {"watcher", "scan", "tiles", "thumbnails", "duplicates", "exif"})
        window_jobs::add(job(name).at(Occasion::WindowClosed, place += 10));
    // Place 10 is lower than that of most jobs above, yet trips runs last: the occasion counts
    // before the place.
    window_jobs::add(job("trips").at(Occasion::FolderLeft, 10));
    // Access is released only after the registry no longer names the window.
    auto& s = services;
    // Looks up the registry at the moment of the call. If the window were still named there, the
    // suffix would make the comparison below fail.
    s.release_profile_access_if_unused = [&](const App&, const std::string& profile) {
        order.push_back("release:" + profile + (window_profile("gallery-1") ? " (still registered)" : ""));
    };
    s.lock_private_area = [&] { order.push_back("lock"); };

    remember_window_profile("main", "p");
    remember_window_profile("gallery-1", "p");
    windows.open = {"main"};
    // Main still uses profile p, but the release hook is called all the same and has to find out
    // for itself whether p is in use. No lock follows, because a window remains open.
    run_events::window_destroyed(services, app, "gallery-1");
    EXPECT_EQ(order, (std::vector<std::string>{"watcher:gallery-1", "scan:gallery-1", "tiles:gallery-1",
                                               "thumbnails:gallery-1", "duplicates:gallery-1",
                                               "exif:gallery-1", "trips:gallery-1", "release:p"}));

    order.clear();
    // With no window left, the lock has to come after the release.
    windows.open.clear();
    run_events::window_destroyed(services, app, "main");
    // Stops the test before size() - 2 could wrap around on a shorter list.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], "release:p");
    EXPECT_EQ(order.back(), "lock");

    // A window that never registered a profile skips the release.
    order.clear();
    // The open list is still empty, so the lock is expected even though there is no profile to
    // release.
    run_events::window_destroyed(services, app, "gallery-7");
    EXPECT_EQ(order.back(), "lock");
    EXPECT_EQ(std::ranges::count_if(order, [](const std::string& s) { return s.starts_with("release"); }), 0);
}

TEST_F(WindowsTest, ExitAndReopenKeepTheProcessAlive) {
    struct Case {
        std::optional<int> code;
        std::vector<std::string> open;
        run_events::ExitAction action;
        bool locks;
    };
    // A request with an exit code goes through whether or not windows are open. Without a code it
    // is prevented only when no window is left, and that is also the one case that locks the
    // private area.
    const std::vector<Case> cases = {
        {0, {"main"}, run_events::ExitAction::Proceed, false},
        {0, {}, run_events::ExitAction::Proceed, false},
        {std::nullopt, {"main"}, run_events::ExitAction::Proceed, false},
        {std::nullopt, {}, run_events::ExitAction::Prevent, true},
    };
    for (const auto& c : cases) {
        calls.clear();
        windows.open = c.open;
        EXPECT_EQ(run_events::exit_requested(services, app, c.code), c.action);
        // Compares the whole list, so a second lock or an extra release would count as a mismatch.
        EXPECT_EQ(calls == std::vector<std::string>{"lock"}, c.locks);
    }

    windows.open = {"gallery-3", "main"};
    // With true nothing is shown or created, although two windows are in the list.
    run_events::reopen(services, app, true);
    EXPECT_TRUE(windows.log.empty());
    // Shows the first window in the host's order, here gallery-3, and does not prefer main.
    run_events::reopen(services, app, false);
    EXPECT_EQ(windows.log, std::vector<std::string>{"show:gallery-3"});

    windows.open.clear();
    // With nothing to show, the main window is built anew under its own label and plain title.
    run_events::reopen(services, app, false);
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].label, "main");
    EXPECT_EQ(windows.created[0].title, "Kestrova");
    auto bootstrap = get_window_bootstrap("main");
    // The rebuilt main window opens the last active folder, unlike gallery windows from the create
    // command, whose flag is false.
    EXPECT_TRUE(bootstrap->autoOpenLastActive);
    EXPECT_FALSE(bootstrap->initialFolder);
}

TEST_F(WindowsTest, FocusLossStartsTheFocusLock) {
    // Gaining focus must not start the lock. If it did, the next call would set the promise a
    // second time and throw.
    run_events::focus_changed(services, app, true);
    run_events::focus_changed(services, app, false);
    // Returns as soon as the hook has run. The ten seconds are only an upper limit, which leaves
    // room for a hook called from another thread.
    EXPECT_EQ(focus_lock.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// The shell's event routing (also used by the test host) reaches the handler for every kind.
TEST_F(WindowsTest, RoutedRunEventsReachTheHandler) {
    using shell::RunEventKind;
    // Builds an event with no label and no exit code, and the tests below fill in what a kind
    // needs.
    auto event = [](RunEventKind kind) {
        return shell::RunEvent{.kind = kind, .label = "", .urls = {}, .exit_code = std::nullopt};
    };
    // No window is open and there is no code, so the exit is prevented, which the router returns
    // as true.
    EXPECT_TRUE(shell::handle_run_event(services, app, event(RunEventKind::ExitRequested)));
    EXPECT_EQ(calls, std::vector<std::string>{"lock"});

    EXPECT_TRUE(shell::handle_run_event(services, app, event(RunEventKind::Reopen)));
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].label, "main");
    auto quit = event(RunEventKind::ExitRequested);
    quit.exit_code = 0;
    // An exit with code 0 proceeds, which comes back as false.
    EXPECT_FALSE(shell::handle_run_event(services, app, quit));

    EXPECT_TRUE(shell::handle_run_event(services, app, event(RunEventKind::FocusLost)));
    EXPECT_EQ(focus_lock.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    remember_window_profile("main", "p");
    // The reopen above put main on the list. It is taken off so that the destroyed window counts
    // as the last one.
    windows.open.clear();
    auto destroyed = event(RunEventKind::WindowDestroyed);
    destroyed.label = "main";
    EXPECT_TRUE(shell::handle_run_event(services, app, destroyed));
    // The first lock stems from the prevented exit. The quit with code 0 added nothing, and the
    // focus lock goes to its promise and not to this list.
    EXPECT_EQ(calls, (std::vector<std::string>{"lock", "release:p", "lock"}));
}

} // namespace
} // namespace kestrova
