// Needs a display: the given one, or an Xvfb of its own; skipped when neither is there.

#include "core/thread_pool.hpp"
#include "shell/gtk/workspace_gtk.hpp"

#include "fixtures/temp_dir.hpp"

#include <thread>

#include "gtk_fixture.hpp"

namespace kestrova {
namespace {

using namespace gtk_test;

// Finds an application chooser among the toplevel windows, or gives nullptr when there is none.
// The list is freed but its widgets are not, since only the list itself belongs to the caller.
GtkWidget* open_chooser() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_APP_CHOOSER_DIALOG(l->data)) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Asks for an application twice: once on the loop's own thread, where the call must fail, and once
// from a worker, which must get its answer after the dialog is cancelled. An idle callback makes
// both calls, while a timer finds the dialog, cancels it and ends the loop.
TEST_F(GtkFrames, ApplicationChooserAnswersTheWaitingThread) {
    test::TempDir dir;
    const auto file = dir.write("plan.txt", "x");
    gtk::GtkWorkspace ws([this](const std::string& label) { return label == "main" ? window : nullptr; });

    // A running loop owns the context, as in the application; the worker waits while the loop shows the
    // dialog.
    struct Run {
        // The callbacks are plain C function pointers and cannot capture, so everything they share
        // travels in this struct through the data pointer.
        gtk::GtkWorkspace* ws;
        std::filesystem::path file;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        Result<std::optional<std::string>> on_gtk_thread = fail("not asked");
        Result<std::optional<std::string>> answer = fail("not answered");
        std::atomic<bool> done{false};
        std::jthread worker;
        GtkWidget* chooser = nullptr;
        std::string title;
        GtkWindow* parent = nullptr;
        int ticks = 0;
    } run{.ws = &ws, .file = file};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Run*>(data);
            r->on_gtk_thread = r->ws->choose_application("main", r->file, "Öffnen mit");
            r->worker = std::jthread([r] {
                r->answer = r->ws->choose_application("main", r->file, "Öffnen mit");
                // Set after the answer is stored, so the timer cannot end the loop before the
                // result is there.
                r->done = true;
            });
            return G_SOURCE_REMOVE;
        },
        &run);
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Run*>(data);
            // Once found, the chooser is remembered, so title and parent are read and the cancel
            // is sent a single time.
            if (!r->chooser && (r->chooser = open_chooser())) {
                r->title = gtk_window_get_title(GTK_WINDOW(r->chooser));
                r->parent = gtk_window_get_transient_for(GTK_WINDOW(r->chooser));
                gtk_dialog_response(GTK_DIALOG(r->chooser), GTK_RESPONSE_CANCEL);
            }
            // The tick limit ends the test even without an answer: 500 ticks of 20 ms are about 10
            // seconds.
            if (r->done || ++r->ticks > 500) {
                g_main_loop_quit(r->loop);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &run);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    ASSERT_TRUE(run.done) << "the waiting thread got no answer";
    run.worker.join();

    EXPECT_FALSE(run.on_gtk_thread);
    ASSERT_TRUE(run.answer) << run.answer.error();
    // Cancelling is a success without a choice: the outer result holds a value, the inner optional
    // is empty.
    EXPECT_FALSE(*run.answer);
    EXPECT_EQ(run.title, "Öffnen mit");
    EXPECT_EQ(run.parent, window);
    // Gives GTK time to finish closing the dialog before checking that none is left.
    pump(50);
    EXPECT_EQ(open_chooser(), nullptr);
}

} // namespace
} // namespace kestrova
