/*
 * Turns the command line into a running application and its end into an exit code. It parses the
 * options, builds the context on a separate thread, then wires up commands, media server, shell,
 * authenticator and workspace before the GTK loop starts. The objects that worker threads may
 * still use are static, and the process leaves through _Exit, so they are not destroyed under a
 * running task. The first activation creates the main window and runs the setup step; later ones
 * are handed to reopen.
 */
#include "shell/gtk/run.hpp"

#include "core/console_log.hpp"
#include "core/thread_pool.hpp"
#include "shell/app_menu.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/media_server.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/password_prompt.hpp"
#include "shell/gtk/run_events.hpp"
#include "shell/gtk/window_frames_gtk.hpp"
#include "shell/gtk/workspace_gtk.hpp"
#include "shell/startup.hpp"
#include "shell/window_services.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace kestrova::shell::gtk {
namespace {

struct Options {
    std::optional<std::filesystem::path> config_dir, cache_dir;
};

// An option given as the last argument has no value and falls through to the unknown-option error.
// Relative folders are resolved against the current directory, and when an option is repeated the
// last value wins.
Result<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if ((a == "--config-dir" || a == "--cache-dir") && i + 1 < argc) {
            std::filesystem::path p = std::filesystem::absolute(argv[++i]);
            (a == "--config-dir" ? o.config_dir : o.cache_dir) = p;
            continue;
        }
        return fail(fmt::format("unbekannte Option {}", a));
    }
    return o;
}

// Carries the result out of the thread: either context is set or error says why not. It lives on
// the waiting thread's stack, which holds because that thread joins before reading it.
struct ContextJob {
    std::optional<AppContext> context;
    std::string error;
};

// Exceptions are turned into an error text here, because one that escaped a thread's start
// function would end the process.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        auto context = build_app_context();
        if (context)
            job->context = std::move(*context);
        else
            job->error = context.error();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

// The context is built on its own thread with an 8 MiB stack; the main thread waits for it.
Result<AppContext> context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8u << 20 is 8 * 1,048,576 = 8,388,608 bytes.
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        console_log::err().error("unable to create thread with 8MiB stack: {}", std::strerror(rc));
        std::exit(1);
    }
    // Linux limits thread names to 15 characters plus the null byte; this one has 14. The handle
    // stays valid even if the thread has already finished, since it is not joined until the next
    // line.
    pthread_setname_np(thread, "kv-app-context");
    pthread_join(thread, nullptr);
    if (!job.context) return fail(job.error);
    return std::move(*job.context);
}

// State for the activate handler. It sits on the stack of run, which outlasts the loop; exit_code
// carries a start-up failure past g_application_run, whose status does not reflect it.
struct Running {
    GtkShell* shell = nullptr;
    const AppContext* context = nullptr;
    const App* app = nullptr;
    const routes::Context* routes = nullptr;
    bool started = false;
    int exit_code = 0;
};

void activate(GtkApplication* application, gpointer data) {
    auto* r = static_cast<Running*>(data);
    if (r->started) {
        ::kestrova::gtk::reopen(application, r->context->window_services, *r->app);
        return;
    }
    // Set before the window is created, so another activation goes to reopen and cannot install
    // the scheme a second time.
    r->started = true;
    r->shell->install_scheme(r->routes);
    if (auto created = r->shell->create_window(r->context->main_window); !created) {
        console_log::err().error("Kestrova: Fenster konnte nicht geöffnet werden: {}", created.error());
        r->exit_code = 1;
        g_application_quit(G_APPLICATION(application));
        return;
    }
    if (GtkWindow* main = ::kestrova::gtk::find_labelled_window(application, "main"))
        ::kestrova::gtk::save_state_on_close(main, r->context->window_services, *r->app);
    if (auto setup = setup_step(*r->app, *r->context); !setup) {
        console_log::err().error("{}", setup_failure_message(setup.error()));
        r->exit_code = 1;
        // The window already exists when setup fails, so it is destroyed before the application
        // quits.
        r->shell->destroy_all_windows();
        g_application_quit(G_APPLICATION(application));
    }
}

} // namespace

// Exit codes: 2 for a bad option, 101 when the context could not be built, 1 for other start-up
// failures, otherwise the status of the GTK loop.
int run(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        console_log::err().error("Kestrova: {}", options.error());
        return 2;
    }

    auto context = context_on_own_thread();
    if (!context) {
        console_log::err().error("the generated application context panicked during creation: {}",
                                 context.error());
        return 101;
    }
    static AppContext app_context = std::move(*context);

    // Assembly: the command table with every subsystem's bodies, registered with the context; the
    // dispatcher and the media endpoint read the context's registrations.
    static CommandTable table;
    bind_all(table, app_context);
    static App app;
    // The two folders are replaced independently. With only --config-dir /tmp/a, the configuration
    // goes to /tmp/a and the cache stays in the kestrova folder below the user's cache directory.
    app.paths =
        app_paths(options->config_dir.value_or(std::filesystem::path(g_get_user_config_dir()) / "kestrova"),
                  options->cache_dir.value_or(std::filesystem::path(g_get_user_cache_dir()) / "kestrova"));
    static Dispatcher dispatcher(table, app, app_context);
    static MediaServer media(app_context);
    // Started before its base and origin are read for routes_context below.
    if (auto started = media.start(); !started) {
        console_log::err().error("Kestrova: {}", started.error());
        return 1;
    }
    static routes::Context routes_context{dispatcher, media.base(), media.origin()};

    // Folders given on the command line make a separate instance (tests run beside a user's session).
    const GApplicationFlags flags = GApplicationFlags(
        G_APPLICATION_HANDLES_OPEN |
        (options->config_dir || options->cache_dir ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
    GtkApplication* application = gtk_application_new(app_context.identifier.c_str(), flags);
    if (application == nullptr) {
        console_log::err().error("Kestrova: building the application failed");
        return 1;
    }
    static GtkShell shell(application, app_context, app);
    app.windows = &shell;
    app.dialogs = &shell;
    static const auto authenticator = make_password_prompt_authenticator();
    app.authenticator = authenticator.get();

    Running running{.shell = &shell, .context = &app_context, .app = &app, .routes = &routes_context};
    g_signal_connect(application, "activate", G_CALLBACK(activate), &running);

    // Windows, menu, run events and the desktop's workspace.
    auto lookup = [application](const std::string& label) {
        return ::kestrova::gtk::find_labelled_window(application, label);
    };
    static ::kestrova::gtk::GtkWindowFrames frames(lookup);
    static ::kestrova::gtk::GtkWorkspace workspace(lookup);
    app.workspace = &workspace;
    // A reference into app_context, so the fields set here are also what activate and the menu
    // handler see.
    auto& services = app_context.window_services;
    services.frames = &frames;
    services.product_name = app_context.product_name;
    services.main_window_spec = [] { return std::optional<WindowSpec>(app_context.main_window); };
    ::kestrova::gtk::connect_run_events(application, services, app);
    // Has to be connected before g_application_run, which emits startup. The lambda becomes a
    // plain function pointer and cannot capture; it reaches app_context and app because they are
    // static. The id is copied since the posted task outlives the view.
    g_signal_connect(application, "startup", G_CALLBACK(+[](GtkApplication* a, gpointer) {
                         ::kestrova::gtk::install_application_menu(a, [](std::string_view id) {
                             command_thread().post([id = std::string(id)] {
                                 app_menu::menu_event(app_context.window_services, app, id);
                             });
                         });
                     }),
                     nullptr);
    // Passes on the program name alone: GApplication parses arguments itself and does not know the
    // two folder options.
    char* gtk_argv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, gtk_argv);
    g_object_unref(application);
    // Worker threads may still hold tasks; the process ends here without waiting for them.
    std::fflush(stdout);
    // _Exit skips static destructors and does not promise to flush stdio, hence the fflush above.
    // A recorded start-up failure takes precedence over the loop's status.
    std::_Exit(running.exit_code != 0 ? running.exit_code : status);
}

} // namespace kestrova::shell::gtk
