// kestrova-test-host --config-dir DIR --cache-dir DIR [--port N] [--lmstudio-url URL] [--ollama-url URL]
//                    [--tile-template URL --tile-ca FILE]
//
// --lmstudio-url (for example http://127.0.0.1:PORT/v1) and --ollama-url point the local AI clients at a
// protocol double, with short time-outs so that a silent double fails a page test quickly.
//
// Serves the page and its routes over HTTP on 127.0.0.1 for browser tests. Prints one line with the base URL
// http://127.0.0.1:PORT/TOKEN/ once it listens; every request outside BASE is refused. Runs until standard
// input closes or SIGTERM arrives.
//   BASE/w/LABEL/...        the page and the command route of the window LABEL
//   BASE/w/LABEL/__events   the scripts and events for that window, polled with ?after=N
//   BASE/__test/dialogs     POST one scripted dialog answer; GET the dialogs asked so far
//   BASE/__test/run-event   POST {"event": "window-destroyed", "label": ...} and the other run events
//   BASE/__test/events      server-sent events: every script, event and window change, from the start
//   BASE/__test/eval-script POST {"label": ..., "script": "CompanionOpen"|...} evaluates a fixed page script
//   BASE/__test/workspace   GET {"opened": [...]}: what was handed to the desktop (links, mails, files);
//                           POST {"accepting": false} makes the desktop refuse, as one without handlers

#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "core/thread_pool.hpp"
#include "core/window_registry.hpp"
#include "maps/tile_engine.hpp"
#include "platform/text_recognition.hpp"
#include "scene3d/fbx_material_helper.hpp"
#include "shell/app_context.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/media_server.hpp"
#include "shell/bridge/routes.hpp"
#include "shell/run_events.hpp"
#include "shell/startup.hpp"
#include "test_host/recording_workspace.hpp"
#include "test_host/scripted_desktop.hpp"
#include "thumbnails/representation.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

namespace kestrova::test_host {
namespace {

struct Options {
    std::string config_dir, cache_dir;
    int port = 0;
    std::string lmstudio_url, ollama_url;
    std::string tile_template, tile_ca; // the tile double's template and CA; only ever from here
};

Result<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) return fail(fmt::format("missing value for {}", a));
        if (a == "--config-dir")
            o.config_dir = argv[++i];
        else if (a == "--cache-dir")
            o.cache_dir = argv[++i];
        else if (a == "--port")
            o.port = std::atoi(argv[++i]);
        else if (a == "--lmstudio-url")
            o.lmstudio_url = argv[++i];
        else if (a == "--ollama-url")
            o.ollama_url = argv[++i];
        else if (a == "--tile-template")
            o.tile_template = argv[++i];
        else if (a == "--tile-ca")
            o.tile_ca = argv[++i];
        else
            return fail(fmt::format("unknown option {}", a));
    }
    if (o.config_dir.empty() || o.cache_dir.empty()) return fail("--config-dir and --cache-dir are required");
    return o;
}

// Written from the answer's own buffer as it is, the way the app's scheme handler hands it over. Given as
// content, httplib would copy it and compress it for any browser that accepts br, at brotli's slowest
// quality: 27 s for the 10.7 MB scan answer of 50,000 files, on a connection that never leaves the machine.
template <typename Buffer> void send_as_is(httplib::Response& res, Buffer body, const std::string& type) {
    if (body.empty()) return res.set_content("", type);
    auto held = std::make_shared<Buffer>(std::move(body));
    res.set_content_provider(
        held->size(), type, [held](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(reinterpret_cast<const char*>(held->data()) + offset, length);
        });
}

void set_response(httplib::Response& res, shell::routes::Response r) {
    res.status = r.status;
    for (const auto& [k, v] : r.headers)
        res.set_header(k, v);
    if (!r.bytes.empty()) return send_as_is(res, std::move(r.bytes), r.content_type);
    send_as_is(res, std::move(r.body), r.content_type);
}

void stream_events(httplib::Response& res, EventHub& hub) {
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [&hub, next = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            if (hub.closed()) return false;
            auto batch = hub.wait_after(next, 10000);
            std::string out;
            for (auto& [number, message] : batch) {
                next = number;
                out += fmt::format("id: {}\ndata: {}\n\n", number, message.dump());
            }
            if (out.empty()) out = ": idle\n\n";
            return sink.write(out.data(), out.size());
        });
}

// Short bounds: a page test waits on a double that holds its answer for no longer than this.
Result<void> configure_local_ai(const Options& o) {
    using namespace std::chrono_literals;
    const auto bounded = [](std::string url) {
        return vision::ServerConfig{.base_url = std::move(url),
                                    .connect_timeout = 1s,
                                    .total_timeout = 5s,
                                    .list_timeout = 2s,
                                    .probe_timeout = 1s};
    };
    if (!o.lmstudio_url.empty())
        if (auto r = vision::configure_lmstudio_client(bounded(o.lmstudio_url)); !r) return r;
    if (!o.ollama_url.empty())
        if (auto r = vision::configure_ollama_client(bounded(o.ollama_url)); !r) return r;
    return {};
}

int run(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "kestrova-test-host: " << options.error() << "\n";
        return 2;
    }
    if (auto r = configure_local_ai(*options); !r) {
        std::cerr << "kestrova-test-host: " << r.error() << "\n";
        return 2;
    }
    auto context = shell::build_app_context();
    if (!context) {
        std::cerr << context.error() << "\n";
        return 101;
    }

    map_tiles::set_tile_source({.url_template = options->tile_template, .ca_file = options->tile_ca});

    EventHub hub;
    ScriptedDesktop desktop(hub);
    RecordingWorkspace workspace;
    App app{.paths = shell::app_paths(options->config_dir, options->cache_dir),
            .windows = &desktop,
            .dialogs = &desktop,
            .authenticator = &desktop,
            .workspace = &workspace};
    shell::CommandTable table;
    shell::bind_all(table, *context);
    shell::Dispatcher dispatcher(table, app, *context);
    (void)desktop.create_window(context->main_window);
    if (auto r = shell::setup_step(app, *context); !r) {
        std::cerr << shell::setup_failure_message(r.error()) << "\n";
        return 1;
    }

    httplib::Server server;
    // Every open page holds an event stream and slow commands hold their request: room for both.
    server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    const int port = options->port > 0
                         ? (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1)
                         : server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "kestrova-test-host: cannot listen on 127.0.0.1\n";
        return 1;
    }
    const std::string token = shell::random_token_hex();
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    const std::string prefix = "/" + token + "/";
    shell::routes::Context routes_context{dispatcher, "", ""};

    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with(prefix)) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        // A page of another origin never reaches a route with side effects.
        if (req.method == "POST" && req.has_header("Origin") && req.get_header_value("Origin") != origin) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        const std::string rest = req.path.substr(prefix.size());
        if (rest == "__test/dialogs") {
            if (req.method == "GET") return res.set_content(desktop.asked().dump(), "application/json");
            auto body = Json::parse(req.body, nullptr, false);
            if (auto r = desktop.queue_answer(body); !r) {
                res.status = 400;
                return res.set_content(r.error(), "text/plain; charset=utf-8");
            }
            return res.set_content("null", "application/json");
        }
        if (rest == "__test/run-event") {
            auto body = Json::parse(req.body, nullptr, false);
            auto kind = body.is_object() ? shell::run_event_kind(body.value("event", "")) : std::nullopt;
            if (!kind) {
                res.status = 400;
                return res.set_content("unknown run event", "text/plain; charset=utf-8");
            }
            shell::RunEvent event{
                .kind = *kind, .label = body.value("label", ""), .urls = {}, .exit_code = {}};
            if (body.contains("urls") && body["urls"].is_array())
                for (const auto& u : body["urls"])
                    if (u.is_string()) event.urls.push_back(u.get<std::string>());
            if (body.contains("exitCode") && body["exitCode"].is_number_integer())
                event.exit_code = body["exitCode"].get<int>();
            if (*kind == shell::RunEventKind::WindowDestroyed) desktop.forget_window(event.label);
            // Run events belong to the event loop: they go in between the synchronous commands.
            bool handled = command_thread().run(
                [&] { return shell::handle_run_event(context->window_services, app, event); });
            return res.set_content(Json{{"handled", handled}}.dump(), "application/json");
        }
        if (rest == "__test/events") return stream_events(res, hub);
        if (rest == "__test/workspace") {
            if (req.method == "GET")
                return res.set_content(Json{{"opened", workspace.opened()}}.dump(), "application/json");
            auto body = Json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.value("accepting", Json()).is_boolean()) {
                res.status = 400;
                return res.set_content("expected {\"accepting\": true|false}", "text/plain; charset=utf-8");
            }
            workspace.set_accepting(body["accepting"].get<bool>());
            return res.set_content("null", "application/json");
        }
        if (rest == "__test/eval-script") {
            // What a subsystem does through the window host, for tests of the page's side.
            auto body = Json::parse(req.body, nullptr, false);
            static const std::map<std::string, PageScript> scripts = {
                {"CompanionOpen", PageScript::CompanionOpen},
                {"MapSettingsChanged", PageScript::MapSettingsChanged},
                {"WipeAndReload", PageScript::WipeAndReload},
                {"NativeMapEscape", PageScript::NativeMapEscape}};
            auto it = body.is_object() ? scripts.find(body.value("script", "")) : scripts.end();
            if (it == scripts.end() || !body.value("label", Json()).is_string()) {
                res.status = 400;
                return res.set_content("unknown script", "text/plain; charset=utf-8");
            }
            desktop.eval_script(body["label"].get<std::string>(), it->second);
            return res.set_content("null", "application/json");
        }
        if (!rest.starts_with("w/")) {
            res.status = 404;
            return res.set_content("not found", "text/plain");
        }
        const auto slash = rest.find('/', 2);
        const std::string label = shell::routes::percent_decode(
            rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
        if (label.empty() || slash == std::string::npos) {
            res.status = 302;
            return res.set_redirect(fmt::format("{}{}w/{}/", origin, prefix, rest.substr(2)));
        }
        std::string page_path = rest.substr(slash);
        if (page_path == "/__events") {
            // Polled, not streamed: a browser allows only six open connections to one origin.
            Json answer{{"next", hub.next()}, {"messages", Json::array()}};
            if (req.has_param("after")) {
                const size_t after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
                answer["next"] = after;
                for (auto& [number, message] : hub.wait_after(after, 0)) {
                    answer["next"] = number;
                    if (message.value("label", "") == label) answer["messages"].push_back(message);
                }
            }
            res.set_header("Cache-Control", "no-store");
            return send_as_is(res, answer.dump(), "application/json");
        }
        // httplib drops the body of a HEAD answer itself and reports its length.
        shell::routes::Request request{req.method == "HEAD" ? "GET" : req.method, page_path, req.body,
                                       req.get_header_value("Range"), label};
        std::promise<shell::routes::Response> done;
        auto answer = done.get_future();
        shell::routes::handle(routes_context, std::move(request),
                              [&done](shell::routes::Response r) { done.set_value(std::move(r)); });
        // File answers are already cut to their range; httplib must not cut them again.
        const_cast<httplib::Request&>(req).ranges.clear();
        set_response(res, answer.get());
    };
    server.Get(".*", handler);
    server.Post(".*", handler);

    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%s%s\n", origin.c_str(), prefix.c_str());
    std::fflush(stdout);

    // Ends on SIGTERM or when standard input closes, whichever comes first.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    std::thread([set] {
        int sig = 0;
        sigwait(&set, &sig);
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    hub.close();
    std::fflush(stdout);
    // Pending commands and event streams are abandoned with the process.
    std::_Exit(0);
}

} // namespace
} // namespace kestrova::test_host

int main(int argc, char** argv) {
    kestrova::text_recognition::restart_with_engine_thread_limit(argv);
    // Thumbnails of foreign formats start this executable again as their helper.
    if (argc > 1 && argv[1] == kestrova::thumbnails::kRepresentationHelperSwitch)
        return kestrova::thumbnails::run_representation_helper(argc, argv);
    if (argc > 1 && argv[1] == std::string_view(kestrova::fbx_material_viewer::kMaterialHelperSwitch))
        return kestrova::fbx_material_viewer::run_fbx_material_helper(argc, argv);
    // Block the stop signals before any thread starts, so that only the waiting thread receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return kestrova::test_host::run(argc, argv);
}
