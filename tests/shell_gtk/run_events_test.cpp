// Needs a display: the given one, or an Xvfb of its own; skipped when neither is there.

#include "core/thread_pool.hpp"
#include "shell/companion.hpp"
#include "shell/gtk/run_events.hpp"

#include "fixtures/temp_dir.hpp"

#include "gtk_fixture.hpp"

namespace kestrova {
namespace {

using namespace gtk_test;

TEST_F(GtkLayers, OpenedDocumentsReachTheCompanionQueue) {
    test::TempDir dir;
    auto project = dir.write("Haus.kavra", "x");
    desktop()->windows.open = {"main"};
    GFile* files[] = {g_file_new_for_path(project.c_str())};
    g_application_open(G_APPLICATION(application), files, 1, "");
    g_object_unref(files[0]);
    // The handler runs on the command thread; wait for it there.
    command_thread().run([] { return 0; });
    auto queued = companion::pending_slot().with(
        [](auto& slot) { return slot ? slot->path : std::filesystem::path(); });
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, std::filesystem::canonical(project));
    EXPECT_EQ(desktop()->windows.log.back(), "script:main=window.handleKestrovaCompanionOpen?.()");
}

} // namespace
} // namespace kestrova
