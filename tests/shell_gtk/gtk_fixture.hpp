#pragma once

// What the GTK layer tests share: a display (the given one, or an Xvfb of their own; the tests skip when
// neither is there), a main loop to pump, the one application of the process and a shown window per test.

#include "shell/app_menu.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/run_events.hpp"

#include "../shell/fake_desktop.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::gtk_test {

// Without a display (ctest on a build machine) the tests bring their own X server, one per process.
class OwnXServer {
public:
    OwnXServer() {
        if (std::getenv("DISPLAY") || std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlive a test that crashed
            auto fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                     "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[32] = {};
        ssize_t n = pid_ > 0 ? ::read(fds[0], buffer, sizeof buffer - 1) : -1;
        ::close(fds[0]);
        if (n <= 0) return;
        std::string display = ":" + std::string(buffer, static_cast<size_t>(n));
        while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
            display.pop_back();
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
    }
    ~OwnXServer() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
};

inline bool display_ready() {
    static OwnXServer server;
    return gtk_init_check(nullptr, nullptr);
}

// Runs a main loop until done() answers true or the time is up. The loop owns the default context the whole
// time, as the application's loop does, so calls from other threads hop here instead of running where they
// are.
inline void run_loop_until(const std::function<bool()>& done, int max_ms) {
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
            if (!(*st->done)() && std::chrono::steady_clock::now() < st->until) return G_SOURCE_CONTINUE;
            g_main_loop_quit(st->loop);
            return G_SOURCE_REMOVE;
        },
        &state);
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
}

inline void pump(int ms = 200) {
    run_loop_until([] { return false; }, ms);
}

// Runs fn on the loop's first turn (from where it may start threads that need the loop running).
inline void when_loop_runs(std::function<void()> fn) {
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
    shell::WindowServices services;
    App app;
    test::FakeWindows windows;
    std::vector<std::string> activated;
};

inline Desktop* desktop() {
    static Desktop* d = [] {
        auto* made = new Desktop;
        made->application = gtk_application_new(
            nullptr, GApplicationFlags(G_APPLICATION_NON_UNIQUE | G_APPLICATION_HANDLES_OPEN));
        made->app.windows = &made->windows;
        gtk::connect_run_events(made->application, made->services, made->app);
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
    virtual GtkWidget* make_window() { return gtk_window_new(GTK_WINDOW_TOPLEVEL); }
    void SetUp() override {
        if (!display_ready()) GTEST_SKIP() << "no display";
        GtkWidget* made = make_window();
        ASSERT_NE(made, nullptr);
        window = GTK_WINDOW(made);
        gtk_window_set_default_size(window, 640, 480);
        gtk_widget_show_all(made);
        pump();
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(GTK_WIDGET(window));
        pump(50);
    }
    GtkWindow* window = nullptr;
};

class GtkFrames : public GtkWindowTest {};

class GtkLayers : public GtkWindowTest {
protected:
    GtkWidget* make_window() override {
        if (!desktop()) return nullptr;
        application = desktop()->application;
        return gtk_application_window_new(application);
    }
    GtkApplication* application = nullptr;
};

} // namespace kestrova::gtk_test
