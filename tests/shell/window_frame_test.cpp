/*
 * Checks how a saved window frame is judged, converted and put back, using a recording fake in
 * place of real windows. The first tests feed tables of frames, monitors and file texts straight
 * to the functions of window_frame. The restore tests write .window-state.json into a temporary
 * directory, run the restore, and then read the order of calls from the fake and the result from
 * the file. Saved frames and monitor bounds count physical pixels while configured sizes and the
 * calls on the fake are logical, so on the scale 2 monitor the numbers halve on the way through.
 */
#include "shell/window_frame.hpp"

#include "fake_desktop.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/native_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kestrova {
namespace {

using window_frame::ConfiguredSizes;
using window_frame::MonitorBounds;
using window_frame::PersistedWindowState;

// Leaves maximized, prev_x and prev_y at their defaults, so the frame is judged by x and y.
PersistedWindowState frame(std::uint32_t w, std::uint32_t h, int x, int y) {
    return PersistedWindowState{.width = w, .height = h, .x = x, .y = y};
}

// Takes the state by value, so the frame passed in stays as it was and calls can be nested as
// maximized(frame(...), ...).
PersistedWindowState maximized(PersistedWindowState s, int prev_x, int prev_y) {
    s.maximized = true;
    s.prev_x = prev_x;
    s.prev_y = prev_y;
    return s;
}

// Each row pairs one rule with the value that just passes or just fails it, so a shifted limit
// shows up under the name of the row.
TEST(WindowFrameFit, Rules) {
    // The order is width, height, minimum width, minimum height, in logical units; a saved frame
    // is divided by the monitor's scale before it is held against them.
    const ConfiguredSizes standard{1400, 900, 1000, 700};
    // These bounds describe the work area: it begins 50 rows down and ends at 50 + 1914 = 1964.
    const MonitorBounds retina{.scale = 2, .x = 0, .y = 50, .width = 3024, .height = 1914};
    const MonitorBounds plain{.scale = 1, .x = 0, .y = 0, .width = 1920, .height = 1080};
    // The same screen as plain with 50 rows taken off the top, 50 + 1030 = 1080, which lets the
    // rows on visible height tell the work area from the whole screen.
    const MonitorBounds menu_bar{.scale = 1, .x = 0, .y = 50, .width = 1920, .height = 1030};
    // Begins at x 3024, exactly where retina ends, so a frame at x 3100 lies on this monitor alone
    // and is judged with scale 1.
    const MonitorBounds right{.scale = 1, .x = 3024, .y = 25, .width = 1920, .height = 1055};
    // Comparisons with NaN come out false, so a plain "too small" or "too large" test would let it
    // through; the rows using it demand an explicit refusal.
    const double nan = std::nan("");
    struct Case {
        std::string name;
        PersistedWindowState state;
        std::vector<MonitorBounds> monitors;
        ConfiguredSizes sizes;
        bool fits;
    };
    // At scale 2 a saved 2800 by 1800 becomes 1400 by 900 and fits, while 1400 by 900 becomes 700
    // by 450 and misses the minimum of 1000 by 700. With the top at -831 the window ends at 169,
    // which is 119 rows below the work area's start at 50; one row lower makes 120 and passes. A
    // window 1500 by 900 fills 94 and 90 percent of 1600 by 1000 and is refused, but only 75
    // percent of a width of 2000, and then 90 percent of the height alone does not refuse it.
    const std::vector<Case> cases = {
        {"scale 2 restored", frame(2800, 1800, 200, 200), {retina}, standard, true},
        {"scale 2 too small", frame(1400, 900, 200, 200), {retina}, standard, false},
        {"monitor unplugged", frame(2800, 1800, 3000, 200), {retina}, standard, false},
        {"work area offset: 119 rows inside", frame(1500, 1000, 100, -831), {menu_bar}, standard, false},
        {"work area offset: 120 rows inside", frame(1500, 1000, 100, -830), {menu_bar}, standard, true},
        {"second monitor with offset", frame(1500, 1000, 3100, 60), {retina, right}, standard, true},
        {"narrow window, minimum 62", frame(60, 500, 10, 10), {plain}, {1400, 900, 62, 0}, true},
        {"narrow window, minimum 63", frame(60, 500, 10, 10), {plain}, {1400, 900, 63, 0}, false},
        {"1.8 times configured", frame(1800, 1080, 0, 0), {{1, 0, 0, 4000, 3000}}, {1000, 600, 0, 0}, false},
        {"1.8 times configured, maximized",
         maximized(frame(1800, 1080, -9999, -9999), 0, 0),
         {{1, 0, 0, 4000, 3000}},
         {1000, 600, 0, 0},
         true},
        {"1.5 times, over 80 percent",
         frame(1500, 900, 0, 0),
         {{1, 0, 0, 1600, 1000}},
         {1000, 600, 0, 0},
         false},
        {"1.5 times, under 80 percent wide",
         frame(1500, 900, 0, 0),
         {{1, 0, 0, 2000, 1000}},
         {1000, 600, 0, 0},
         true},
        {"maximized judged by prev position",
         maximized(frame(500, 400, 5000, 5000), 10, 10),
         {plain},
         standard,
         true},
        {"maximized prev position off-screen",
         maximized(frame(500, 400, 10, 10), 5000, 5000),
         {plain},
         standard,
         false},
        {"larger than the work area", frame(1921, 800, 0, 0), {plain}, standard, false},
        {"zero width", frame(0, 800, 0, 0), {plain}, standard, false},
        {"no monitor", frame(1400, 900, 0, 0), {}, standard, false},
        {"configured width 0", frame(1400, 900, 0, 0), {plain}, {0, 900, 0, 0}, false},
        {"configured height not finite", frame(1400, 900, 0, 0), {plain}, {1400, nan, 0, 0}, false},
        {"negative minimum", frame(1400, 900, 0, 0), {plain}, {1400, 900, -1, 0}, false},
        {"scale 0 passed over", frame(1400, 900, 0, 0), {{0, 0, 0, 1920, 1080}}, standard, false},
        {"scale NaN passed over, next accepts",
         frame(1400, 900, 0, 0),
         {{nan, 0, 0, 1920, 1080}, plain},
         standard,
         true},
    };
    // A failed row prints its name and the loop goes on, so one run shows every broken rule.
    for (const auto& c : cases)
        EXPECT_EQ(window_frame::persisted_window_state_fits_monitors(c.state, c.monitors, c.sizes), c.fits)
            << c.name;
}

// The frame is divided by the scale of the monitor it overlaps most, and the result is empty when
// it touches none.
TEST(WindowFrameFit, LogicalFrame) {
    const MonitorBounds retina{.scale = 2, .x = 0, .y = 50, .width = 3024, .height = 1914};
    // The position is divided like the size, 200 / 2 = 100, and the work area's offset of 50 is
    // not subtracted from y.
    auto f = window_frame::persisted_window_logical_frame(frame(2800, 1800, 200, 200), {retina});
    ASSERT_TRUE(f);
    EXPECT_DOUBLE_EQ(f->x, 100);
    EXPECT_DOUBLE_EQ(f->y, 100);
    EXPECT_DOUBLE_EQ(f->width, 1400);
    EXPECT_DOUBLE_EQ(f->height, 900);

    // The same overlap on two monitors: the later one's scale counts.
    const MonitorBounds a{.scale = 1, .x = 0, .y = 0, .width = 1000, .height = 1000};
    const MonitorBounds b{.scale = 2, .x = 1000, .y = 0, .width = 1000, .height = 1000};
    // The frame covers x 800 to 1200, so 200 columns lie on each monitor; b comes later and its
    // scale gives 400 / 2 = 200.
    auto tie = window_frame::persisted_window_logical_frame(frame(400, 400, 800, 0), {a, b});
    ASSERT_TRUE(tie);
    EXPECT_DOUBLE_EQ(tie->width, 200);
    // Covering x 700 to 1100 puts 300 columns on a and 100 on b, so scale 1 applies and the width
    // stays 400.
    auto larger_first = window_frame::persisted_window_logical_frame(frame(400, 400, 700, 0), {a, b});
    EXPECT_DOUBLE_EQ(larger_first->width, 400);
    EXPECT_FALSE(window_frame::persisted_window_logical_frame(frame(400, 400, 5000, 0), {a, b}));
    // A maximized frame is placed by its prev position: x 5000 would touch no monitor, but 1100
    // lies on b and gives 1100 / 2 = 550.
    EXPECT_DOUBLE_EQ(
        window_frame::persisted_window_logical_frame(maximized(frame(400, 400, 5000, 0), 1100, 0), {a, b})->x,
        550);
}

// Unlike a lenient reader, the parser must refuse doubled fields, wrong types, numbers out of
// range and text after the document, and say which rule was broken.
TEST(WindowFrameFile, EntriesReadStrictly) {
    struct Case {
        std::string text;
        std::string error; // empty: valid
    };
    const std::vector<Case> cases = {
        {R"({"main":{"width":1,"height":2,"x":-3,"y":4,"visible":true,"decorated":false}})", ""},
        {R"({"main":{"width":1,"height":2,"y":4}})", "missing field `x`"},
        {R"({"main":{"width":-1,"height":2,"x":0,"y":4}})", "invalid value: integer `-1`, expected u32"},
        {R"({"main":{"width":1,"height":2,"x":2147483648,"y":4}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"main":{"width":1.5,"height":2,"x":0,"y":4}})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"main":{"width":1,"height":2,"x":0,"y":4,"maximized":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"main":{"width":1,"width":2,"height":2,"x":0,"y":4}})", "duplicate field `width`"},
        {R"({"main":{"width":1,"height":2,"x":0,"y":4}} x)", "?"},
        {R"([1])", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        // The result keeps label and state as pairs in a sequence, which is why the checks below
        // use at(0) and second.
        auto r = window_frame::parse_state_file(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            // prev_x is absent from the valid text, so a missing optional field reads as 0,
            // whereas a missing x is an error.
            EXPECT_EQ(r->at(0).second.prev_x, 0);
            // A position may be negative, as for a monitor left of the main one; a width of -1 is
            // refused because it is unsigned.
            EXPECT_EQ(r->at(0).second.x, -3);
        } else {
            ASSERT_FALSE(r) << c.text;
            // The "?" row only requires a failure, because the wording for trailing text is not
            // fixed here.
            if (c.error != "?") {
                EXPECT_EQ(r.error(), c.error) << c.text;
            }
        }
    }
}

// Stands in for the windowing layer: it writes down each changing call as a short text, in order,
// and can refuse one kind of call. Labels are ignored except for a drag.
class RecordingFrames : public shell::WindowFrames {
public:
    std::vector<std::string> calls;
    // Compared as a prefix, so "size" refuses a call such as "size 1400 900" while "maximize"
    // leaves "unmaximize" alone.
    std::string failing; // name of a call that fails
    // Returned unchanged by frame_state whatever sizes or positions were set before, so a test
    // that cares about the saved frame assigns it first.
    shell::FrameState state{.x = 10, .y = 20, .width = 2800, .height = 1800};
    // Held as a Result so that a test can swap in an error and play a desktop that reports no
    // monitors.
    Result<std::vector<Monitor>> monitor_answer = std::vector<Monitor>{Monitor{.x = 0,
                                                                               .y = 0,
                                                                               .width = 3024,
                                                                               .height = 1964,
                                                                               .work_x = 0,
                                                                               .work_y = 50,
                                                                               .work_width = 3024,
                                                                               .work_height = 1914,
                                                                               .scale = 2}};

    Result<void> record(std::string call) {
        // Every string starts with the empty string, so without the second condition an unset name
        // would refuse all calls. The answer is worked out before the text is moved away on the
        // next line.
        bool fails = call.starts_with(failing) && !failing.empty();
        calls.push_back(std::move(call));
        // Callers put their own sentence in front of this text, and the tests compare the two
        // joined.
        if (fails) return fail("abgelehnt");
        return {};
    }
    Result<std::pair<int, int>> outer_position(const std::string&) override { return std::pair{0, 0}; }
    Result<void> set_position(const std::string&, double x, double y) override {
        // Whole numbers print without a decimal point, so 100.0 is logged as "position 100 100".
        return record(fmt::format("position {} {}", x, y));
    }
    Result<void> set_size(const std::string&, double w, double h) override {
        return record(fmt::format("size {} {}", w, h));
    }
    Result<void> set_maximized(const std::string&, bool on) override {
        return record(on ? "maximize" : "unmaximize");
    }
    Result<void> set_fullscreen(const std::string&, bool on) override {
        return record(on ? "fullscreen" : "windowed");
    }
    Result<void> center(const std::string&) override { return record("center"); }
    Result<shell::FrameState> frame_state(const std::string&) override {
        // Logged as "save" because reading the frame is the visible sign of a save; it bypasses
        // record, so the failing name cannot make it fail.
        calls.push_back("save");
        return state;
    }
    Result<void> set_visible_and_decorated(const std::string&, bool v, bool d) override {
        return record(fmt::format("visible {} decorated {}", v, d));
    }
    Result<std::vector<Monitor>> monitors(const std::string&) override { return monitor_answer; }
    bool any_visible() override { return true; }
    Result<void> begin_drag(const std::string& label) override { return record("drag " + label); }
};

// The drag must go to the frames with the label unchanged, and a refusal must come back with the
// bridge's own message in front.
TEST(WindowDrag, QueuedThroughTheFrames) {
    RecordingFrames frames;
    shell::WindowServices s;
    s.frames = &frames;
    EXPECT_TRUE(native_bridge::begin_window_drag(s, "gallery-2"));
    EXPECT_EQ(frames.calls, std::vector<std::string>{"drag gallery-2"});
    frames.failing = "drag";
    auto r = native_bridge::begin_window_drag(s, "main");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fenster konnte nicht gezogen werden: abgelehnt");
}

// Gives each test an open main window, a logical default size of 1400 by 900 and a directory of
// its own, so state files cannot leak between tests.
class WindowFrameRestore : public ::testing::Test {
protected:
    void SetUp() override {
        app.paths.config_dir = dir.path();
        app.windows = &windows;
        windows.open = {"main"};
        auto& s = services;
        s.frames = &frames;
        // Supplies the configured sizes the restore measures against; a repair falls back to this
        // 1400 by 900.
        s.main_window_spec = [] {
            return std::optional<WindowSpec>(WindowSpec{
                .label = "main", .width = 1400, .height = 900, .min_width = 1000, .min_height = 700});
        };
    }

    void write_state(const std::string& text) { dir.write(".window-state.json", text); }
    Json saved() { return Json::parse(test::read_bytes(dir / ".window-state.json")); }

    shell::WindowServices services;
    test::TempDir dir;
    test::FakeWindows windows;
    RecordingFrames frames;
    App app;
};

// No file, a file without "main" and a file without an open window all count as success with
// nothing done.
TEST_F(WindowFrameRestore, NothingToDo) {
    // Compared with false on purpose: EXPECT_FALSE on the Result itself would also accept an
    // error.
    EXPECT_EQ(window_frame::restore_or_repair_main_window_state(services, app), false);
    write_state(R"({"gallery-1":{"width":1,"height":1,"x":0,"y":0}})");
    EXPECT_EQ(window_frame::restore_or_repair_main_window_state(services, app), false);
    // This frame would fit, so the empty window list alone has to stop the restore.
    write_state(R"({"main":{"width":2800,"height":1800,"x":200,"y":200}})");
    windows.open.clear();
    EXPECT_EQ(window_frame::restore_or_repair_main_window_state(services, app), false);
    EXPECT_TRUE(frames.calls.empty());
}

// Size and position are halved for scale 2, and fullscreen comes last, after the normal frame is
// in place.
TEST_F(WindowFrameRestore, FittingFrameIsRestoredInLogicalUnits) {
    write_state(
        R"({"main":{"width":2800,"height":1800,"x":200,"y":200,"visible":true,"decorated":true,"fullscreen":true}})");
    auto r = window_frame::restore_or_repair_main_window_state(services, app);
    ASSERT_TRUE(r) << r.error();
    // False reports that the saved frame was used as it stood; true is kept for a repair.
    EXPECT_FALSE(*r);
    EXPECT_EQ(frames.calls, (std::vector<std::string>{"visible true decorated true", "size 1400 900",
                                                      "position 100 100", "fullscreen"}));
}

// The saved size is 700 by 450 in logical units, below the minimum, and the prev position lies
// off-screen, so the frame is given up but the wish to be maximized is kept.
TEST_F(WindowFrameRestore, RepairSavesTheCorrectedFrameThenTheDisplayMode) {
    const std::string original =
        R"({"main":{"width":1400,"height":900,"x":200,"y":200,"prev_x":9000,"prev_y":9000,"maximized":true}})";
    write_state(original);
    frames.state = shell::FrameState{.x = 812, .y = 532, .width = 2800, .height = 1800, .maximized = false};
    auto r = window_frame::restore_or_repair_main_window_state(services, app);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // The window leaves the maximized state before it is sized and centred, and the first save
    // comes before maximizing again, so the file receives the normal frame and not the maximized
    // one.
    EXPECT_EQ(frames.calls, (std::vector<std::string>{"unmaximize", "size 1400 900", "center", "save",
                                                      "maximize", "save"}));
    auto doc = saved();
    // The second save wrote the display mode only; the frame of the first stays. (The fake reports the same
    // frame both times, so the maximized flag shows the second save happened.)
    EXPECT_EQ(doc["main"]["width"], 2800);
    EXPECT_EQ(doc["main"]["x"], 812);
    EXPECT_EQ(doc["main"]["maximized"], false);

    // Without a saved maximized flag there is nothing to undo or bring back, so one save is
    // enough.
    frames.calls.clear();
    write_state(R"({"main":{"width":100,"height":100,"x":9000,"y":9000}})");
    ASSERT_TRUE(window_frame::restore_or_repair_main_window_state(services, app));
    EXPECT_EQ(frames.calls, (std::vector<std::string>{"size 1400 900", "center", "save"}));
}

// Each step that can fail has its own message, followed by the reason from below; the restore must
// stop there and return it.
TEST_F(WindowFrameRestore, Failures) {
    struct Case {
        std::string name;
        std::string file;
        std::string failing;
        bool monitors_fail;
        std::string error;
    };
    // 100 pixels are 50 logical ones at scale 2, far below the minimum, so this text takes the
    // repair path.
    const std::string small = R"({"main":{"width":100,"height":100,"x":0,"y":100}})";
    // This one fits at its prev position and takes the restore path, with maximized set so that
    // the last step is reached as well.
    const std::string fits =
        R"({"main":{"width":2800,"height":1800,"x":200,"y":200,"maximized":true,"prev_x":200,"prev_y":200}})";
    const std::vector<Case> cases = {
        {"missing x", R"({"main":{"width":1,"height":1,"y":0}})", "", false,
         "Gespeicherter Fensterzustand ist ungültig: missing field `x`"},
        {"monitors", small, "", true, "Bildschirme konnten nicht ermittelt werden: kein Bildschirm"},
        {"center", small, "center", false, "Fenster konnte nicht zentriert werden: abgelehnt"},
        {"repair size", small, "size", false, "Fenstergröße konnte nicht korrigiert werden: abgelehnt"},
        {"restore size", fits, "size", false, "Fenstergröße konnte nicht gesetzt werden: abgelehnt"},
        {"restore position", fits, "position", false,
         "Fensterposition konnte nicht gesetzt werden: abgelehnt"},
        {"restore maximize", fits, "maximize", false,
         "Maximierung konnte nicht wiederhergestellt werden: abgelehnt"},
    };
    // One row replaces the monitor answer with an error, so the good answer is kept and put back
    // for the rows after it.
    const auto one_monitor = frames.monitor_answer;
    for (const auto& c : cases) {
        write_state(c.file);
        frames.calls.clear();
        frames.failing = c.failing;
        if (c.monitors_fail)
            frames.monitor_answer = fail("kein Bildschirm");
        else
            frames.monitor_answer = one_monitor;
        auto r = window_frame::restore_or_repair_main_window_state(services, app);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // An invalid file is reported and left as it was.
    write_state(R"({"main":{"width":1,"height":1,"y":0}})");
    // The name "maximize" from the last row is still set, but frame_state ignores it, so the
    // refusal comes from the file's missing x.
    EXPECT_FALSE(window_frame::save_window_state(services, app, window_frame::kAllFlags));
    EXPECT_EQ(test::read_bytes(dir / ".window-state.json"), R"({"main":{"width":1,"height":1,"y":0}})");
}

} // namespace
} // namespace kestrova
