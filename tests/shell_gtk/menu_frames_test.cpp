// Needs a display: the given one, or an Xvfb of its own; skipped when neither is there.

#include "core/thread_pool.hpp"
#include "shell/app_menu.hpp"
#include "shell/companion.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/run_events.hpp"
#include "shell/gtk/window_frames_gtk.hpp"
#include "shell/gtk/workspace_gtk.hpp"

#include "../shell/fake_desktop.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/window_frame.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace kestrova {
namespace {

// Without a display (ctest on a build machine) the tests bring their own X server, one per process.
class OwnXServer {
public:
    // Xvfb picks a free display number itself and writes it to the pipe, so reading the pipe both
    // learns the number and waits until the server is up.
    OwnXServer() {
        // With a display already given, or no Xvfb installed, pid_ stays -1 and the destructor has
        // nothing to stop.
        if (std::getenv("DISPLAY") || std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive a test that crashed
            // The number of the pipe's write end goes to Xvfb as text; the descriptor itself
            // survives the exec because pipe() does not mark it close-on-exec.
            auto fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                     "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[32] = {};
        // The parent has closed its own write end by now, so if the exec fails and the child
        // exits, the read returns 0 instead of waiting forever. A failed fork gives -1 without
        // reading.
        ssize_t n = pid_ > 0 ? ::read(fds[0], buffer, sizeof buffer - 1) : -1;
        ::close(fds[0]);
        if (n <= 0) return;
        // Xvfb answers with the number and a newline: "99\n" becomes ":99\n" here and ":99" after
        // the trimming.
        std::string display = ":" + std::string(buffer, static_cast<size_t>(n));
        while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
            display.pop_back();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
    }
    ~OwnXServer() {
        // The check matters beyond saving a call: kill with -1 would signal every process this
        // user may signal.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
};

bool display_ready() {
    // Built on the first call and kept until the process ends. It has to come before
    // gtk_init_check, which reads the DISPLAY and GDK_BACKEND the constructor sets.
    static OwnXServer server;
    // Answers false without a display, where gtk_init would end the process, so the tests can
    // skip.
    return gtk_init_check(nullptr, nullptr);
}

// Runs a main loop until done() answers true or the time is up. The loop owns the default context the whole
// time, as the application's loop does, so calls from other threads hop here instead of running where they
// are.
void run_loop_until(const std::function<bool()>& done, int max_ms) {
    // Lives on this function's stack, which is fine because the loop returns only after the timer
    // below has let go of it.
    struct State {
        GMainLoop* loop;
        const std::function<bool()>* done;
        std::chrono::steady_clock::time_point until;
    } state{g_main_loop_new(nullptr, FALSE), &done,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms)};
    g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* st = static_cast<State*>(data);
            // The condition is asked about every 5 ms; the caller is not told whether it came true
            // or the time ran out and has to check for itself.
            if (!(*st->done)() && std::chrono::steady_clock::now() < st->until) return G_SOURCE_CONTINUE;
            g_main_loop_quit(st->loop);
            // Removing the timer here keeps it from firing later with a pointer to a state that is
            // gone.
            return G_SOURCE_REMOVE;
        },
        &state);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
}

void pump(int ms = 200) {
    // The condition never comes true, so the loop runs for the full time and handles whatever GTK
    // has pending.
    run_loop_until([] { return false; }, ms);
}

// Runs fn on the loop's first turn (from where it may start threads that need the loop running).
void when_loop_runs(std::function<void()> fn) {
    // The function is copied to the heap because the caller may return before the loop starts; the
    // last argument deletes the copy once the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One application per process: GIO registers an application only once.
struct Desktop {
    GtkApplication* application = nullptr;
    App app;
    test::FakeWindows windows;
    // Ids of activated menu items, collected for the whole process and not cleared between tests.
    std::vector<std::string> activated;
};

// The static lambda runs once, so a failed registration is remembered as null and not tried again.
Desktop* desktop() {
    static Desktop* d = [] {
        auto* made = new Desktop;
        // NON_UNIQUE keeps the application from handing its work to another running instance, and
        // HANDLES_OPEN is what lets g_application_open deliver files.
        made->application = gtk_application_new(
            nullptr, GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
        made->app.windows = &made->windows;
        // Connected before registering, because registering emits "startup" and a handler added
        // later would miss it.
        gtk::connect_run_events(made->application, made->app);
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(made->application), nullptr, &error)) {
            delete made;
            return static_cast<Desktop*>(nullptr);
        }
        // Registering ran "startup", where the application installs its menu.
        gtk::install_application_menu(made->application,
                                      [made](std::string_view id) { made->activated.emplace_back(id); });
        return made;
    }();
    return d;
}

// A shown window of 640 by 480 for each test.
class GtkWindowTest : public ::testing::Test {
protected:
    // Overridden by GtkLayers, whose tests need a window that belongs to the application.
    virtual GtkWidget* make_window() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
    void SetUp() override {
        // Returns before window is set; TearDown still runs after a skip and relies on the null
        // pointer.
        if (!display_ready()) GTEST_SKIP() << "no display";
        GtkWidget* made = make_window();
        ASSERT_NE(made, nullptr);
        window = GTK_WINDOW(made);
        gtk_window_set_default_size(window, 640, 480);
        gtk_widget_show_all(made);
        // Showing is only requested above; the loop has to turn before the window is really on the
        // screen.
        pump();
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(GTK_WIDGET(window));
        pump(50);
    }
    // A test that closes the window itself must set this to null, or TearDown destroys it a second
    // time.
    GtkWindow* window = nullptr;
};

class GtkFrames : public GtkWindowTest {};

class GtkLayers : public GtkWindowTest {
protected:
    GtkWidget* make_window() override {
        // A null window makes the assertion in SetUp fail, so a failed registration is reported
        // before the test body runs.
        if (!desktop()) return nullptr;
        application = desktop()->application;
        return gtk_application_window_new(application);
    }
    GtkApplication* application = nullptr;
};

// Checks the shortcut in three steps: the accelerator is bound to the action, a made-up key press
// reaches the callback, and the menu bar shows the same action.
TEST_F(GtkLayers, CtrlNActivatesTheNewWindowItem) {
    gchar** actions = gtk_application_get_actions_for_accel(application, "<Control>n");
    ASSERT_NE(actions, nullptr);
    ASSERT_NE(actions[0], nullptr);
    EXPECT_STREQ(actions[0], "app.kestrova-new-window");
    g_strfreev(actions);

    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.keyval = GDK_KEY_n;
    event->key.state = GDK_CONTROL_MASK;
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    // The key code for "n" depends on the display's keyboard map, and GTK translates shortcuts
    // from the key code, so it is looked up instead of fixed.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_n,
                                          &keys, &n_keys) &&
        n_keys > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // GTK asks a key event for its device while dispatching it, so a hand-made event must be given
    // the keyboard.
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // Handed to GTK directly, so the test needs no keyboard focus and no window manager.
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump(50);
    // The whole list is compared, so a shortcut that fires twice fails as well.
    EXPECT_EQ(desktop()->activated, std::vector<std::string>{std::string(app_menu::kNewWindowId)});

    GMenuModel* bar = gtk_application_get_menubar(application);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(g_menu_model_get_n_items(bar), 1);
    gchar* menu_label = nullptr;
    ASSERT_TRUE(g_menu_model_get_item_attribute(bar, 0, G_MENU_ATTRIBUTE_LABEL, "s", &menu_label));
    EXPECT_STREQ(menu_label, "Fenster");
    g_free(menu_label);
    // The link comes with a reference of its own, released at the end, unlike the menu bar, which
    // belongs to the application.
    GMenuModel* window_menu = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
    ASSERT_NE(window_menu, nullptr);
    gchar* item_label = nullptr;
    gchar* item_action = nullptr;
    ASSERT_TRUE(g_menu_model_get_item_attribute(window_menu, 0, G_MENU_ATTRIBUTE_LABEL, "s", &item_label));
    ASSERT_TRUE(g_menu_model_get_item_attribute(window_menu, 0, G_MENU_ATTRIBUTE_ACTION, "s", &item_action));
    EXPECT_STREQ(item_label, "Neues Fenster öffnen");
    EXPECT_STREQ(item_action, "app.kestrova-new-window");
    g_free(item_label);
    g_free(item_action);
    g_object_unref(window_menu);
}

// Follows an opened file from GIO through the command thread into the companion's slot and on to
// the main window's script.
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
    // The queue holds the resolved path, which differs from the written one when the temporary
    // directory sits behind a symbolic link.
    EXPECT_EQ(*queued, std::filesystem::canonical(project));
    EXPECT_EQ(desktop()->windows.log.back(), "script:main=window.handleKestrovaCompanionOpen?.()");
}

// The calls are made on a worker while this thread runs the loop, as happens when a command asks
// for the window from outside the GTK thread.
TEST_F(GtkFrames, FramesFromAnotherThread) {
    gtk::GtkWindowFrames frames(
        [this](const std::string& label) { return label == "main" ? window : nullptr; });
    frames.track(window);

    // Both start as errors, so a call that never answered cannot pass for a success.
    Result<std::vector<Monitor>> monitors = fail("not asked");
    Result<void> resized = fail("not asked");
    std::atomic<bool> finished{false};
    std::jthread worker;
    when_loop_runs([&] {
        worker = std::jthread([&] {
            monitors = frames.monitors("main");
            resized = frames.set_size("main", 500, 400);
            // Set last, so once the loop sees it both results have been written.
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
    // The window system carries out the new size later; without these turns the frame could still
    // be the old 640 by 480.
    pump();

    auto state = frames.frame_state("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->width, 500u);
    EXPECT_EQ(state->height, 400u);
    EXPECT_TRUE(state->visible);
    EXPECT_FALSE(state->fullscreen);

    // The lookup above returns null for any label but "main", and that must come back as an error.
    auto missing = frames.frame_state("gallery-1");
    ASSERT_FALSE(missing);
    // No button is held: the queued drag does nothing and the call still answers.
    EXPECT_TRUE(frames.begin_drag("main"));
    pump(50);
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// Closes a real window and reads the file afterwards, so the whole way from the close event to the
// written state is covered.
TEST_F(GtkFrames, MainFrameIsSavedWhenTheWindowCloses) {
    test::TempDir dir;
    gtk::GtkWindowFrames frames(
        [this](const std::string& label) { return label == "main" ? window : nullptr; });
    frames.track(window);
    shell::WindowServices services;
    services.frames = &frames;
    // Installed for the whole process, and the frames it points to are local to this test.
    shell::install_window_services(services);
    App app;
    app.paths.config_dir = dir.path();
    gtk::save_state_on_close(window, app);

    // Differs from the fixture's 640 by 480, so the file can only match if the current size was
    // saved.
    ASSERT_TRUE(frames.set_size("main", 520, 410));
    pump();
    // GTK only queues the close request here; the pump after it delivers it.
    gtk_window_close(window);
    pump();
    window = nullptr; // closed and destroyed by GTK

    auto states = window_frame::parse_state_file(test::read_bytes(dir / ".window-state.json"));
    // Cleared before the assertions, since a failing one returns at once and would leave a pointer
    // to the destroyed frames installed.
    shell::install_window_services({});
    ASSERT_TRUE(states) << states.error();
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ(states->at(0).first, "main");
    EXPECT_EQ(states->at(0).second.width, 520u);
    EXPECT_EQ(states->at(0).second.height, 410u);
    EXPECT_FALSE(states->at(0).second.maximized);
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// Searches all toplevel windows of the process, because the dialog is created inside the workspace
// and never handed out. The list is freed, but the widgets still belong to GTK.
GtkWidget* open_chooser() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_APP_CHOOSER_DIALOG(l->data)) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

// Plays both sides: a worker waits for the choice while timers on the loop find the dialog and
// cancel it.
TEST_F(GtkFrames, ApplicationChooserAnswersTheWaitingThread) {
    test::TempDir dir;
    const auto file = dir.write("plan.txt", "x");
    gtk::GtkWorkspace ws([this](const std::string& label) { return label == "main" ? window : nullptr; });

    // A running loop owns the context, as in the application; the worker waits while the loop shows the
    // dialog.
    struct Run {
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
            // Must fail at once: waiting here would block the very loop that has to show the
            // dialog.
            r->on_gtk_thread = r->ws->choose_application("main", r->file, "Öffnen mit");
            r->worker = std::jthread([r] {
                r->answer = r->ws->choose_application("main", r->file, "Öffnen mit");
                r->done = true;
            });
            return G_SOURCE_REMOVE;
        },
        &run);
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Run*>(data);
            // The pointer is kept after the first find, so the dialog is answered only once.
            if (!r->chooser && (r->chooser = open_chooser())) {
                // Copied into a string now, because the dialog is gone by the time the checks run.
                r->title = gtk_window_get_title(GTK_WINDOW(r->chooser));
                r->parent = gtk_window_get_transient_for(GTK_WINDOW(r->chooser));
                gtk_dialog_response(GTK_DIALOG(r->chooser), GTK_RESPONSE_CANCEL);
            }
            // Gives up after about 500 ticks of 20 ms, or 10 seconds, so a missing answer ends the
            // loop instead of hanging the run.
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
    // Cancelling is a success without a choice, not an error.
    EXPECT_FALSE(*run.answer);
    EXPECT_EQ(run.title, "Öffnen mit");
    EXPECT_EQ(run.parent, window);
    pump(50);
    // The dialog must be gone after the answer and not merely hidden, since hidden windows are
    // listed too.
    EXPECT_EQ(open_chooser(), nullptr);
}

} // namespace
} // namespace kestrova
