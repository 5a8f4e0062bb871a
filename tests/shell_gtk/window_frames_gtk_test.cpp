// Needs a display: the given one, or an Xvfb of its own; skipped when neither is there.

#include "core/thread_pool.hpp"
#include "shell/gtk/window_frames_gtk.hpp"
#include "shell/window_frame.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <thread>

#include "gtk_fixture.hpp"

namespace kestrova {
namespace {

using namespace gtk_test;

// Calls the frame functions from a worker thread while this thread runs the loop, then reads the
// new size back on this thread. The worker starts from inside the loop, so its first call finds
// the loop already running.
TEST_F(GtkFrames, FramesFromAnotherThread) {
    gtk::GtkWindowFrames frames(
        [this](const std::string& label) { return label == "main" ? window : nullptr; });
    frames.track(window);

    // Both results start as failures, so a call that never happened cannot pass for a success.
    Result<std::vector<Monitor>> monitors = fail("not asked");
    Result<void> resized = fail("not asked");
    std::atomic<bool> finished{false};
    std::jthread worker;
    when_loop_runs([&] {
        worker = std::jthread([&] {
            monitors = frames.monitors("main");
            resized = frames.set_size("main", 500, 400);
            // Set last, so once the loop sees it both results are already written.
            finished = true;
        });
    });
    run_loop_until([&] { return finished.load(); }, 10000);
    ASSERT_TRUE(finished.load());
    worker.join();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT((*monitors)[0].work_width, 0);
    EXPECT_GT((*monitors)[0].scale, 0);
    ASSERT_TRUE(resized);
    // Lets GTK work through the resize before the state is read; 500 by 400 must come back.
    pump();

    auto state = frames.frame_state("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->width, 500u);
    EXPECT_EQ(state->height, 400u);
    EXPECT_TRUE(state->visible);
    EXPECT_FALSE(state->fullscreen);

    // The lookup gives nullptr for every label but "main", and that must come back as a failed
    // result.
    auto missing = frames.frame_state("gallery-1");
    ASSERT_FALSE(missing);
    // No button is held: the queued drag does nothing and the call still answers.
    EXPECT_TRUE(frames.begin_drag("main"));
    pump(50);
}

// Follows a window size from set_size through closing into the state file, using a temporary
// directory as the configuration directory.
TEST_F(GtkFrames, MainFrameIsSavedWhenTheWindowCloses) {
    test::TempDir dir;
    gtk::GtkWindowFrames frames(
        [this](const std::string& label) { return label == "main" ? window : nullptr; });
    frames.track(window);
    shell::WindowServices services;
    // Only a pointer is stored, so frames has to outlive the close handling that uses services.
    services.frames = &frames;
    App app;
    app.paths.config_dir = dir.path();
    gtk::save_state_on_close(window, services, app);

    ASSERT_TRUE(frames.set_size("main", 520, 410));
    pump();
    gtk_window_close(window);
    pump();
    window = nullptr; // closed and destroyed by GTK

    // Read only after the window is gone. The single entry must carry the 520 by 410 set just
    // before closing.
    auto states = window_frame::parse_state_file(test::read_bytes(dir / ".window-state.json"));
    ASSERT_TRUE(states) << states.error();
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->at(0).first, "main");
    EXPECT_EQ(states->at(0).second.width, 520u);
    EXPECT_EQ(states->at(0).second.height, 410u);
    EXPECT_FALSE(states->at(0).second.maximized);
}

} // namespace
} // namespace kestrova
