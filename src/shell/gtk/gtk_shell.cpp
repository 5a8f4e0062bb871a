/*
 * Runs the application's windows on GTK, each holding one WebKitGTK view that loads the page from
 * a private URI scheme answered in-process. Two maps guarded by one mutex tie labels to windows
 * and views to labels; creating a window fills both and its destruction empties both. GTK calls
 * are made on the GTK thread: callers either wait there for a result or post a job and go on. The
 * scheme has to be installed before the first window is created, because every view is built on
 * the web context made there. A page's request travels from the view through the routes and
 * returns to the GTK thread as a response.
 */
#include "shell/gtk/gtk_shell.hpp"

#include "core/thread_pool.hpp"
#include "shell/gtk/gtk_thread.hpp"
#include "shell/run_events.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrova::shell::gtk {
namespace {

// The closing slash matters in the prefix tests: without it a longer host name that merely begins
// with "localhost" would pass as well.
constexpr const char* kOrigin = "kestrova://localhost/";

using kestrova::gtk::is_gtk_thread;
using kestrova::gtk::on_gtk_thread;

// Posts fn to the GTK thread without waiting.
template <class F> void post_gtk(F fn) {
    // The job moves to the heap because it outlives this call. It deletes itself after its single
    // run, and G_SOURCE_REMOVE keeps GLib from calling it again.
    auto* job = new F(std::move(fn));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* f = static_cast<F*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        job);
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body has no stream and yields an empty string.
    if (stream == nullptr) return body;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        // Appending with an explicit length keeps zero bytes inside a binary body intact.
        body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// The body's storage goes to GLib as it is; it is freed with the last reference to the bytes.
GBytes* take_bytes(routes::Response& r) {
    // Binary content takes precedence over the text body. A response with neither goes out as an
    // empty string through the second branch. Only the content is moved out of r, so finish can
    // still read the status, type and headers.
    if (!r.bytes.empty()) {
        auto* held = new Bytes(std::move(r.bytes));
        return g_bytes_new_with_free_func(
            held->data(), held->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, held);
    }
    auto* held = new std::string(std::move(r.body));
    return g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
}

// Must run on the GTK thread. Stream, response and request take their own references to what they
// are given, so the three releases at the end drop only the local ones and the content lives until
// WebKit has read it.
void finish(WebKitURISchemeRequest* request, routes::Response r) {
    GBytes* bytes = take_bytes(r);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers)
        soup_message_headers_append(headers, k.c_str(), v.c_str());
    // Replacing after the loop leaves exactly one Content-Type, even if the route's own headers
    // already contained one.
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void refuse(WebKitURISchemeRequest* request) {
    finish(request,
           {.status = 403, .content_type = "text/plain; charset=utf-8", .body = "forbidden", .headers = {}});
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    // Returning TRUE tells WebKit the decision has been made here; the FALSE at the end leaves it
    // to the default handling. Requests for a new window are dropped whatever their target.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Our page only: no other origin, no dropped files, no links opening in the window.
        if (uri == nullptr || !g_str_has_prefix(uri, kOrigin)) {
            spdlog::warn("Navigation abgelehnt: {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A null answer to the "create" signal means that no view is made, so a script's attempt to open a
// window comes to nothing here too.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// WebKitGTK gives the page the C library's locale as its language, which is "C" when the user's locale was
// never generated; the desktop's language list (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) is what the user chose.
// "ja_JP.UTF-8" becomes "ja-JP"; "C" and "POSIX" say nothing.
std::vector<std::string> desktop_languages() {
    std::vector<std::string> languages;
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
        std::string tag(*name);
        // Cutting the encoding and modifier makes entries coincide, hence the duplicate test
        // below. The list "en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C" becomes "en-GB", "en",
        // with the order of preference kept. "C.UTF-8" is cut to "C" and skipped as well.
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(languages.begin(), languages.end(), tag) == languages.end()) languages.push_back(tag);
    }
    return languages;
}

} // namespace

GtkShell::GtkShell(GtkApplication* application, const AppContext& context, const App& app)
    : application_(application), context_(context), app_(app) {}

// Builds the web context that all windows share and routes the scheme's requests to serve. The
// shell is handed over as a bare pointer without a reference, so it has to outlive the context;
// the same goes for the routes kept here.
void GtkShell::install_scheme(const routes::Context* routes) {
    routes_ = routes;
    const auto data = app_.paths.config_dir / "web-data";
    const auto cache = app_.paths.cache_dir / "web-cache";
    // Persistent website data: the page's localStorage survives restarts.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so the local one can go.
    g_object_unref(manager);
    if (const auto languages = desktop_languages(); !languages.empty()) {
        // The array only borrows the strings' storage, so languages has to live until the call is
        // done. GLib string arrays end with a null pointer. With no usable language the context
        // keeps WebKit's default.
        std::vector<const gchar*> list;
        for (const auto& language : languages)
            list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(web_context_, list.data());
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // As a secure scheme the page is treated like one loaded over HTTPS, without mixed-content
    // blocking; the CORS registration lets cross-origin requests be made to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, "kestrova");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrova");
    webkit_web_context_register_uri_scheme(
        web_context_, "kestrova",
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); },
        this, nullptr);
}

// Returns a copy made under the lock, so the label stays valid even if the window goes away right
// afterwards. Must not be called with mutex_ held.
std::optional<std::string> GtkShell::label_of(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    return it->second;
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The label comes from the view map and not from anything the page sent. A request without a
    // view, or from one whose window is already gone, has no label and is refused.
    auto label = view ? label_of(view) : std::nullopt;
    const gchar* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Only our own views, showing our own page, may load from the scheme or call commands.
    if (!label || view_uri == nullptr || !g_str_has_prefix(view_uri, kOrigin) || !uri.starts_with(kOrigin) ||
        routes_ == nullptr)
        return refuse(request);

    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    std::string range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* r = soup_message_headers_get_one(headers, "Range")) range = r;
    routes::Request req{method ? method : "GET", uri.substr(std::string_view(kOrigin).size() - 1),
                        read_body(request), range, *label};
    // Commands and file bodies answer from worker threads, possibly after the view closed: the reference
    // keeps the request alive until its answer is handed over here on the GTK thread.
    g_object_ref(request);
    // The callback has to be called exactly once. Each call finishes the request and drops the one
    // reference taken above; without a call the page would wait for ever and the request would
    // never be freed.
    routes::handle(*routes_, std::move(req), [request](routes::Response r) {
        post_gtk([request, r = std::move(r)]() mutable {
            finish(request, std::move(r));
            g_object_unref(request);
        });
    });
}

std::vector<std::string> GtkShell::labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // The map is keyed by view, so the second element, called view here, is the label string.
    for (const auto& [label, view] : views_)
        out.push_back(view);
    return out;
}

// The whole construction runs on the GTK thread while the caller waits, which is why the lambda
// may capture spec by reference.
Result<void> GtkShell::create_window(const WindowSpec& spec) {
    return on_gtk_thread([&]() -> Result<void> {
        // A second window under the same label would overwrite the first one's map entry and leave
        // that window out of reach for every later call by label.
        if (window_of(spec.label)) return fail(fmt::format("Fenster {} existiert bereits", spec.label));
        GtkWidget* window = gtk_application_window_new(application_);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        if (spec.position) {
            // Positions are physical pixels; GTK moves windows in its scaled units.
            const int scale = std::max(1, gtk_widget_get_scale_factor(window));
            // At scale 2 a position of 128 becomes 64 units. The integer division drops a
            // remainder, so 129 gives 64 as well.
            gtk_window_move(GTK_WINDOW(window), spec.position->first / scale, spec.position->second / scale);
        }

        // The web context can be set only while a view is being constructed, hence g_object_new
        // with the property instead of a later setter.
        GtkWidget* view =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
#ifdef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        // Development builds print the page's console (WebKit writes it to standard error); the smoke test
        // reads it.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
        // This stops scripts from opening windows without a user's action; attempts that follow a
        // click are turned down by the two handlers connected below.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), this);
        g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer self) {
                             auto label = static_cast<GtkShell*>(self)->label_of(v);
                             const gchar* title = webkit_web_view_get_title(v);
                             spdlog::info("Seite {}: {}", label.value_or("?"), title ? title : "");
                         }),
                         this);
        // The handler only logs. The window stays open and keeps its entries in both maps.
        g_signal_connect(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
                auto label = static_cast<GtkShell*>(self)->label_of(v);
                spdlog::error("Seitenprozess von {} beendet ({})", label.value_or("?"),
                              static_cast<int>(reason));
            }),
            this);
        gtk_container_add(GTK_CONTAINER(window), view);
        {
            // Both entries have to exist before the page is loaded, because serve refuses views it
            // cannot find. The block ends the lock before further GTK calls, whose handlers may
            // take the same mutex.
            std::lock_guard lock(mutex_);
            windows_[spec.label] = window;
            views_[WEBKIT_WEB_VIEW(view)] = spec.label;
        }
        // The destroy handler is a plain function that receives only the widget and the shell, so
        // the label travels with the window. The copy belongs to the window and is freed along
        // with it.
        g_object_set_data_full(G_OBJECT(window), "kestrova-label", g_strdup(spec.label.c_str()), g_free);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                             const char* l =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(w), "kestrova-label"));
                             static_cast<GtkShell*>(self)->window_gone(l ? l : "");
                         }),
                         this);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kestrova://localhost/index.html");
        gtk_widget_show_all(window);
        return {};
    });
}

// Runs inside the window's destroy signal. Once the entries are gone, jobs still queued for this
// label find no window and do nothing.
void GtkShell::window_gone(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        // The view map has to be searched by value, since only the label is known here. Going on
        // with the iterator that erase returns keeps the loop valid.
        for (auto it = views_.begin(); it != views_.end();)
            it = it->second == label ? views_.erase(it) : std::next(it);
    }
    // Between the synchronous commands, like every change of a window's registry entries.
    command_thread().post([this, label] {
        // The job owns a copy of the label, because the window that held the original may be freed
        // before the command thread gets to it.
        RunEvent event{.kind = RunEventKind::WindowDestroyed, .label = label, .urls = {}, .exit_code = {}};
        handle_run_event(context_.window_services, app_, event);
    });
}

// The pointer is handed out after the lock is released, so it may be used only on the GTK thread,
// where windows are destroyed and none can vanish in between. An unknown label gives null, which
// the dialogs below take as having no parent.
GtkWindow* GtkShell::window_of(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : GTK_WINDOW(it->second);
}

void GtkShell::set_title(const std::string& label, const std::string& title) {
    // The strings are copied because the caller may be gone when the job runs. The window is
    // looked up only then, so one closed in the meantime is passed over silently.
    post_gtk([this, label, title] {
        if (GtkWindow* w = window_of(label)) gtk_window_set_title(w, title.c_str());
    });
}

void GtkShell::eval_script(const std::string& label, PageScript script) {
    post_gtk([this, label, script] {
        GtkWindow* w = window_of(label);
        if (!w) return;
        // The view is the window's only child, added in create_window. The length -1 marks
        // zero-terminated text, and without a callback the script's result and errors are dropped.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), page_script_source(script), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkShell::emit_event(const std::string& label, const std::string& event,
                          const std::string& json_payload) {
    // Only JSON goes into the script text: the name as a JSON string, the payload re-serialised.
    Json payload = Json::parse(json_payload, nullptr, false);
    // Parsing without exceptions yields a discarded value for invalid input, and the raw text is
    // then sent as a JSON string. So {"a":1} reaches the page as an object, while hello arrives as
    // "hello".
    if (payload.is_discarded()) payload = json_payload;
    // The optional chaining turns delivery into a no-op while the page has not set up its bridge;
    // such an event is not kept for later. The last argument of dump escapes everything outside
    // ASCII, so the script text does not depend on an encoding.
    const std::string source = fmt::format("window.KestrovaBridge?.deliver({})",
                                           Json{{"event", event}, {"payload", payload}}.dump(-1, ' ', true));
    post_gtk([this, label, source] {
        GtkWindow* w = window_of(label);
        if (!w) return;
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), source.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void GtkShell::show_and_focus(const std::string& label) {
    post_gtk([this, label] {
        if (GtkWindow* w = window_of(label)) {
            gtk_widget_show(GTK_WIDGET(w));
            gtk_window_present(w);
        }
    });
}

// Gives no label when another application has the focus, and also while one of this shell's own
// dialogs is active, since dialogs are not in windows_.
std::optional<std::string> GtkShell::focused_label() {
    return on_gtk_thread([this]() -> std::optional<std::string> {
        std::lock_guard lock(mutex_);
        for (const auto& [label, w] : windows_)
            if (gtk_window_is_active(GTK_WINDOW(w))) return label;
        return std::nullopt;
    });
}

std::vector<Monitor> GtkShell::monitors() {
    return on_gtk_thread([] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        // GDK reports geometry in scaled units. Multiplying by the monitor's factor gives physical
        // pixels, the unit that create_window expects for positions: 1920 by 1080 at scale 2
        // becomes 3840 by 2160. Without a display the list stays empty.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g, w;
            gdk_monitor_get_geometry(m, &g);
            gdk_monitor_get_workarea(m, &w);
            const int s = gdk_monitor_get_scale_factor(m);
            out.push_back({.x = g.x * s,
                           .y = g.y * s,
                           .width = g.width * s,
                           .height = g.height * s,
                           .work_x = w.x * s,
                           .work_y = w.y * s,
                           .work_width = w.width * s,
                           .work_height = w.height * s,
                           .scale = static_cast<double>(s)});
        }
        return out;
    });
}

Result<std::vector<std::filesystem::path>> GtkShell::run_chooser(const DialogRequest& request,
                                                                 GtkFileChooserAction action) {
    // The caller has to be on another thread, which stays blocked until the dialog closes. The
    // refusal comes before any dialog object exists, so nothing needs releasing.
    if (is_gtk_thread()) return fail("Dialog kann nicht auf dem Fensterthread gewartet werden");
    return on_gtk_thread([&]() -> Result<std::vector<std::filesystem::path>> {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.c_str(), window_of(request.window_label), action, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        // GTK does not allow multiple selection in save mode, so the caller's wish is ignored
        // there.
        gtk_file_chooser_set_select_multiple(fc, request.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
        if (request.start_folder) gtk_file_chooser_set_current_folder(fc, request.start_folder->c_str());
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            if (!request.suggested_name.empty())
                gtk_file_chooser_set_current_name(fc, request.suggested_name.c_str());
        }
        for (const FileFilter& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Extensions are expected without a dot: "png" becomes the pattern "*.png".
            for (const auto& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
        std::vector<std::filesystem::path> picked;
        // A caller's stop (a cancelled import, a closed window) closes the open dialog as if dismissed.
        struct StopPoll {
            const std::function<bool()>* stop;
            GtkNativeDialog* dialog;
        } poll{&request.stop, GTK_NATIVE_DIALOG(chooser)};
        guint poll_source = 0;
        if (request.stop)
            poll_source = g_timeout_add(
                200,
                [](gpointer data) -> gboolean {
                    auto* p = static_cast<StopPoll*>(data);
                    // Called on the GTK thread about every 200 milliseconds, so the caller's stop
                    // function has to be quick and must not wait for that thread.
                    if (!(*p->stop)()) return G_SOURCE_CONTINUE;
                    gtk_native_dialog_hide(p->dialog);
                    // The timer goes on even after hiding the dialog, so that its id is still
                    // valid when it is removed below.
                    return G_SOURCE_CONTINUE;
                },
                &poll);
        // This runs a nested main loop, in which the timer and the other windows keep working.
        // Hiding the dialog ends the loop with a response other than ACCEPT, so a stop returns an
        // empty list just like a cancel.
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        // Has to happen before poll leaves the scope, because the timer holds a pointer to it.
        if (poll_source != 0) g_source_remove(poll_source);
        if (response == GTK_RESPONSE_ACCEPT) {
            // The caller owns both the list and each name in it. The names are copied into paths
            // first, then freed one by one before the list itself.
            GSList* files = gtk_file_chooser_get_filenames(fc);
            for (GSList* it = files; it; it = it->next) {
                picked.emplace_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
        }
        // A native chooser is not a widget, so it is released by dropping its reference and not by
        // gtk_widget_destroy.
        g_object_unref(chooser);
        return picked;
    });
}

Result<std::vector<std::filesystem::path>> GtkShell::pick_folders(const DialogRequest& request) {
    return run_chooser(request, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

Result<std::vector<std::filesystem::path>> GtkShell::pick_files(const DialogRequest& request) {
    return run_chooser(request, GTK_FILE_CHOOSER_ACTION_OPEN);
}

Result<std::optional<std::filesystem::path>> GtkShell::save_file(const DialogRequest& request) {
    auto picked = run_chooser(request, GTK_FILE_CHOOSER_ACTION_SAVE);
    if (!picked) return fail(picked.error());
    // A dismissed dialog is a success without a path, distinct from the error above.
    if (picked->empty()) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(picked->front());
}

Result<void> GtkShell::message(const DialogRequest& request, const std::string& text, MessageLevel level) {
    if (is_gtk_thread()) return fail("Dialog kann nicht auf dem Fensterthread gewartet werden");
    on_gtk_thread([&] {
        GtkMessageType type = level == MessageLevel::Error     ? GTK_MESSAGE_ERROR
                              : level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
        // The text is passed as an argument to "%s" so that percent signs in it are shown and not
        // read as format directives.
        GtkWidget* dialog = gtk_message_dialog_new(window_of(request.window_label), GTK_DIALOG_MODAL, type,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    });
    return {};
}

Result<bool> GtkShell::confirm(const DialogRequest& request, const std::string& text) {
    if (is_gtk_thread()) return fail("Dialog kann nicht auf dem Fensterthread gewartet werden");
    return on_gtk_thread([&]() -> Result<bool> {
        GtkWidget* dialog =
            gtk_message_dialog_new(window_of(request.window_label), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // Only the OK button counts as consent; Cancel, Escape and closing the dialog all give
        // false.
        return response == GTK_RESPONSE_OK;
    });
}

void GtkShell::destroy_all_windows() {
    on_gtk_thread([this] {
        // The windows are collected first and destroyed after the lock is released. Each
        // destruction calls window_gone at once, which takes the same mutex and erases from
        // windows_, so doing it inside the loop would deadlock.
        std::vector<GtkWidget*> all;
        {
            std::lock_guard lock(mutex_);
            for (auto& [label, w] : windows_)
                all.push_back(w);
        }
        for (GtkWidget* w : all)
            gtk_widget_destroy(w);
    });
}

} // namespace kestrova::shell::gtk
