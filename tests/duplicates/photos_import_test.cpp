/*
 * Tests how picked photos get into a library folder. copy_resource copies one file under a free
 * name, asks a stop function between its steps and returns an error text on refusal or cancel.
 * receive is the callback that runs for each picked item: it returns 1 to continue and 0 to stop,
 * and keeps the counts in a shared Job. It stops when the window has closed or its profile has
 * changed, so the test steers it through a small window host and the window registry.
 */
#include "duplicates/photos_import.hpp"
#include "platform/photo_picker.hpp"

#include "core/window_registry.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrova::photos_import {
namespace {

bool never() {
    return false;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    return test::file_names(folder);
}

TEST(CopyResource, TakesTheFirstFreeNameAndNeverChangesAnExistingFile) {
    // Runs the same expectations over both ways of publishing the finished copy, since neither may
    // overwrite a file that is already there.
    for (bool linked : {false, true}) {
        platform::force_link_publish_for_test(linked);
        test::TempDir dir;
        const auto folder = dir / "lib";
        dir.write("lib/IMG_0001.HEIC", "first");
        dir.write("lib/IMG_0001_1.HEIC", "second");
        const auto source = dir.write("picked/IMG_0001.HEIC", "new picture");
        auto copied = copy_resource(source, folder, "IMG_0001.HEIC", never);
        ASSERT_TRUE(copied) << copied.error();
        // The plain name and the one ending in _1 are taken, so numbering goes on to _2.
        EXPECT_EQ(copied->filename(), "IMG_0001_2.HEIC");
        EXPECT_EQ(test::read_bytes(*copied), "new picture");
        EXPECT_EQ(test::read_bytes(folder / "IMG_0001.HEIC"), "first");
        EXPECT_EQ(test::read_bytes(folder / "IMG_0001_1.HEIC"), "second");
        EXPECT_EQ(names_in(folder).size(), 3u) << "no temporary left";
        EXPECT_EQ(test::read_bytes(source), "new picture");
    }
    // The switch outlives this test, so it is put back for the ones that follow.
    platform::force_link_publish_for_test(false);
}

TEST(CopyResource, RefusesBadNamesAndResourcesWithTheirMessages) {
    test::TempDir dir;
    const auto folder = dir / "lib";
    std::filesystem::create_directories(folder);
    const auto source = dir.write("picked/a.jpg", "bytes");
    const auto fifo = dir / "picked" / "pipe.jpg";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::filesystem::path source;
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {source, ".hidden.jpg", "Invalid photo filename"},
        {source, "photo.jpe", "Unsupported photo format"},
        {source, "noextension", "Unsupported photo format"},
        {fifo, "pipe.jpg", "Invalid photo resource"}, // a FIFO must fail, not hang
    };
    for (const auto& c : cases) {
        auto r = copy_resource(c.source, folder, c.name, never);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // The extension is matched without regard to case and the name is kept as given. The exact
    // listing also shows that the refused attempts left nothing behind.
    auto upper = copy_resource(source, folder, "PHOTO.JPG", never);
    ASSERT_TRUE(upper);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"PHOTO.JPG"});
}

TEST(CopyResource, ACancelAtAnyStopPointLeavesNoTemporaryAndNoCopy) {
    test::TempDir dir;
    const auto folder = dir / "lib";
    dir.write("lib/kept.jpg", "kept");
    // Three chunks of 1,048,576 bytes and a remainder of 5, so that a short read takes place as
    // well.
    const auto source = dir.write("picked/big.jpg", std::string(3 * 1'048'576 + 5, 'p'));
    // Five reads (three full chunks, a short one, the ending one), then the first publish attempt.
    for (int stop_at = 1; stop_at <= 6; ++stop_at) {
        int calls = 0;
        // Returns true from call number stop_at onwards. With 4, three full chunks have been
        // copied when the cancel arrives, so a partly written temporary has to be removed.
        auto r = copy_resource(source, folder, "big.jpg", [&] { return ++calls >= stop_at; });
        ASSERT_FALSE(r) << stop_at;
        EXPECT_EQ(r.error(), "cancelled");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.jpg"}) << stop_at;
    }
}

// Only labels() matters to this test; emptying open stands for the window being closed. The other
// overrides exist because the interface requires them.
struct OneWindow : WindowHost {
    std::vector<std::string> open = {"main"};
    std::vector<std::string> labels() override { return open; }
    Result<void> create_window(const WindowSpec&) override { return {}; }
    void set_title(const std::string&, const std::string&) override {}
    void eval_script(const std::string&, PageScript) override {}
    void emit_event(const std::string&, const std::string&, const std::string&) override {}
    void show_and_focus(const std::string&) override {}
    std::optional<std::string> focused_label() override { return std::nullopt; }
    std::vector<Monitor> monitors() override { return {}; }
};

TEST(Receive, CountsFailuresKeepsTenTextsAndStopsWithItsWindow) {
    OneWindow windows;
    App app;
    app.windows = &windows;
    // The registry must name the same profile as the context below, otherwise the import would
    // count as cancelled from the start.
    remember_window_profile("main", "p1");
    auto job = std::make_shared<Job>();
    job->label = "main";
    job->progress.running = true;
    Context context{&app, "/nowhere", "p1", job};

    EXPECT_EQ(receive(&context, nullptr, nullptr, nullptr, 12), 1); // the total alone
    // Each text is a temporary that is gone after the call, so receive has to copy it. Eleven
    // failures are counted but only the first ten texts are kept, which drops "failure 10".
    for (int i = 0; i < 11; ++i)
        receive(&context, nullptr, nullptr, ("failure " + std::to_string(i)).c_str(), 12);
    EXPECT_EQ(job->progress.total, 12u);
    EXPECT_EQ(job->progress.failed, 11u);
    EXPECT_EQ(job->progress.errors.size(), 10u);
    EXPECT_EQ(job->progress.errors.front(), "failure 0");

    remember_window_profile("main", "p2"); // a profile switch stops the import like a cancel
    EXPECT_TRUE(cancelled(context));
    // Once stopped, the callback answers 0 and ignores what it is given, so the failure count
    // stays at 11.
    EXPECT_EQ(receive(&context, nullptr, nullptr, "late", 12), 0);
    EXPECT_EQ(job->progress.failed, 11u);
    // Restores the profile so that the closed window is the only remaining reason to stop.
    remember_window_profile("main", "p1");
    windows.open.clear(); // a closed window as well
    EXPECT_TRUE(cancelled(context));
    EXPECT_FALSE(job->cancel.load()); // so the import ends with `cancelled` false

    // The window is still closed and would give 0 by itself; the raised flag is what marks an
    // empty pick as a cancel.
    EXPECT_EQ(receive(&context, nullptr, nullptr, nullptr, 0), 0); // nothing picked
    EXPECT_TRUE(job->cancel.load());
}

} // namespace
} // namespace kestrova::photos_import
