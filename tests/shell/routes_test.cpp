/*
 * Calls the bridge's routes directly and checks what comes back: page assets, files from admitted
 * folders, commands posted under /__ipc/ and the response made from a raw byte reply. File cases
 * first run serve_file on the test's own thread, then go through handle(), where promises and a
 * condition variable collect answers that arrive from worker threads. The admitted folders and the
 * blocking pool live outside the fixtures, so the file fixture resets the folders around each
 * test, and a test that holds pool threads lets them go again. Library files are reached through
 * an opener in the context, set before the first request for them.
 */
#include "core/thread_pool.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/bridge/routes.hpp"
#include "shell/bridge/served_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova::shell {
namespace {

// Returns the value of the first header whose name matches exactly, case included. A missing
// header and one with an empty value both give "", which lets the range cases use "" for "no
// Content-Range expected".
std::string header(const routes::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

TEST(RoutesTest, PageFilesFollowTheLookupOrderAndCarryThePolicy) {
    // The body served for "/" is the yardstick for the cases below. It must mention bridge.js
    // first, otherwise an empty or wrong page could equal itself in every comparison.
    const std::string index = routes::serve_asset("/").body;
    ASSERT_NE(index.find("bridge.js"), std::string::npos);
    struct Case {
        const char* path;
        bool is_index;
        const char* type;
    };
    // A query is cut off before the lookup, "/index" finds the same page as "/index.html", and a
    // path that names no asset gets the index page with status 200 instead of a 404. The missing
    // .js file is also typed as HTML, because the type follows what is served and not what was
    // asked for.
    const Case cases[] = {
        {"", true, "text/html; charset=utf-8"},
        {"/index.html?v=12", true, "text/html; charset=utf-8"},
        {"/index", true, "text/html; charset=utf-8"},
        {"/no/such/file.js", true, "text/html; charset=utf-8"},
        {"/bridge.js?v=3", false, "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        auto r = routes::serve_asset(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        // Compared with the flag in both directions: the index cases must match the page, and
        // bridge.js must not have fallen back to it.
        EXPECT_EQ(r.body == index, c.is_index) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
    }
    EXPECT_NE(routes::serve_asset("/bridge.js").body.find("KestrovaBridge"), std::string::npos);

    const std::string csp = routes::content_security_policy("http://127.0.0.1:4000");
    // The semicolon in the search string closes the directive, so a further source after 'self'
    // would make this search fail. The img-src check below works the same way.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' data: blob:;"), std::string::npos);
    // The origin passed in must turn up under media-src. The img-src text above ends without it,
    // so images do not gain that origin.
    EXPECT_NE(csp.find("media-src 'self' blob: http://127.0.0.1:4000;"), std::string::npos);
}

// Lays out one temporary tree per test: an admitted cache root, a sibling folder whose name starts
// like it, a library that is not admitted yet, and a file outside of both. The tests then differ
// in the path they ask for and in the opener they put into the context.
class FileRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Roots admitted by an earlier test would still count here, so the set is emptied before
        // this test adds its own, and once more in TearDown.
        served_files::reset_for_test();
        cache = dir / "cache/profiles";
        std::filesystem::create_directories(cache);
        ASSERT_TRUE(served_files::allow_cache_root(cache));
        dir.write("cache/profiles/default/thumbs/a.jpg", "0123456789");
        // "profiles2" begins with the admitted path "profiles" as plain text. A check that
        // compared strings without regard to the folder boundary would serve this file.
        dir.write("cache/profiles2/b.jpg", "x");
        dir.write("library/pic.png", "png!");
        dir.write("outside/secret.txt", "secret");
        // The link itself lies inside the admitted root but its target does not, so a check of the
        // path's text alone would serve the secret.
        std::filesystem::create_symlink(dir / "outside/secret.txt", cache / "link.txt");
    }
    void TearDown() override { served_files::reset_for_test(); }
    test::TempDir dir;
    std::filesystem::path cache;
    AppContext context;
};

TEST_F(FileRouteTest, OnlyCanonicalPathsInsideAdmittedFoldersAreServed) {
    const std::string base = dir.path().string();
    struct Case {
        std::string path;
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {base + "/cache/profiles/default/thumbs/a.jpg", "", 200, "0123456789", ""},
        {base + "/cache/profiles/default/thumbs/a.jpg", "bytes=2-4", 206, "234", "bytes 2-4/10"},
        {base + "/cache/profiles/default/thumbs/a.jpg", "bytes=7-", 206, "789", "bytes 7-9/10"},
        {base + "/cache/profiles/default/thumbs/a.jpg", "bytes=-2", 206, "89", "bytes 8-9/10"},
        {base + "/cache/profiles/default/thumbs/a.jpg", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {base + "/cache/profiles/default/thumbs/a.jpg", "bytes=10-", 416, "range not satisfiable",
         "bytes */10"},
        {base + "/cache/profiles/default/thumbs/missing.jpg", "", 404, "not found", ""},
        {base + "/cache/profiles/default/../../outside/secret.txt", "", 403, "forbidden", ""},
        {base + "/cache/profiles/link.txt", "", 403, "forbidden", ""},
        {base + "/cache/profiles2/b.jpg", "", 403, "forbidden", ""},
        {base + "/library/pic.png", "", 403, "forbidden", ""},
        {"relative/a.jpg", "", 403, "forbidden", ""},
    };
    for (const Case& c : cases) {
        // The last argument says whether the request is a HEAD; false asks for the body as well.
        auto r = routes::serve_file(context, c.path, c.range, false);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.range;
        EXPECT_EQ(r.body, c.body) << c.path << " " << c.range;
        EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.path << " " << c.range;
    }
    EXPECT_EQ(
        routes::serve_file(context, base + "/cache/profiles/default/thumbs/a.jpg", "", false).content_type,
        "image/jpeg");
    // An open range of a large file is answered in bounded parts.
    auto film = dir.write("cache/profiles/film.mp4", std::string((8u << 20) + 10, 'f'));
    // The film has 8 MiB + 10 bytes, so 8 MiB + 5 remain from offset 5, more than one answer
    // carries. The part holds exactly 8 MiB and ends at 5 + 8 MiB - 1 = 8 MiB + 4, which the
    // header must state together with the full size.
    auto part = routes::serve_file(context, film.string(), "bytes=5-", false);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 8u << 20);
    EXPECT_EQ(header(part, "Content-Range"), fmt::format("bytes 5-{}/{}", (8u << 20) + 4, (8u << 20) + 10));

    // The library's opener admits its open roots; the answer comes from the descriptor it opened.
    std::filesystem::path seen;
    auto library = *kestrova::file_access::Root::open(dir / "library");
    // The lambda refers to locals of this test, so the context may call it only while this body
    // runs. It notes the path it receives before checking it.
    context.library_file_opener = [&](const std::filesystem::path& p) {
        seen = p;
        auto rest = kestrova::file_access::remainder(library->path(), p);
        // No remainder means the path does not lie below the library root. The EACCES error stands
        // for that case, and the last check of this test expects it to become a 403.
        if (!rest)
            return kestrova::file_access::Opened<kestrova::file_access::OpenedFile>(
                std::unexpected(kestrova::file_access::OpenError{EACCES, "no"}));
        return kestrova::file_access::open_beneath(*library, *rest);
    };
    auto pic = routes::serve_file(context, base + "/library/./pic.png", "", false);
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(pic.body, "png!");
    // The opener must get the path as requested, with its "/./" still in it. Tidying it up first
    // would hide from the opener what was really asked for.
    EXPECT_EQ(seen, base + "/library/./pic.png");
    EXPECT_EQ(routes::serve_file(context, base + "/outside/secret.txt", "", false).status, 403);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. The
// call is made on the test's own thread, so an opening that waits would hang the test instead of
// failing it.
TEST_F(FileRouteTest, AFifoInTheCacheAnswersAtOnce) {
    ASSERT_EQ(::mkfifo((cache / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_EQ(routes::serve_file(context, (cache / "pipe.jpg").string(), "", false).status, 403);
}

// The file route as the app's window thread and the test host call it: through handle(), answered from a
// worker thread.
class FileRouteThreadTest : public FileRouteTest {
protected:
    // The library folder as an open root; `hook` runs on the thread that opens each file.
    void admit_library(std::function<void(const std::filesystem::path&)> hook = {}) {
        // Replaces the context's opener, so it has to run before the first request that needs the
        // library; the opener is then called from worker threads. The root is a member because the
        // lambda reaches it through `this` for as long as requests run.
        library = *kestrova::file_access::Root::open(dir / "library");
        context.library_file_opener = [this, hook](const std::filesystem::path& p) {
            // The hook runs before the file is opened and on the same thread. A hook that waits
            // therefore keeps that reader busy, which the tests below use to hold and count
            // readers.
            if (hook) hook(p);
            auto rest = kestrova::file_access::remainder(library->path(), p);
            if (!rest)
                return kestrova::file_access::Opened<kestrova::file_access::OpenedFile>(
                    std::unexpected(kestrova::file_access::OpenError{EACCES, "no"}));
            return kestrova::file_access::open_beneath(*library, *rest);
        };
    }
    static std::string file_path(const std::filesystem::path& file) {
        return "/__file/" + routes::percent_encode(file.string());
    }
    // Hands the request to handle() and does not wait for the answer; `done` may run on another
    // thread, even after this has returned. The empty third field is the request body, and "main"
    // is the window it comes from.
    void request(std::string method, std::string path, std::string range,
                 std::function<void(routes::Response)> done) {
        routes::handle(routes_context, {std::move(method), std::move(path), "", std::move(range), "main"},
                       std::move(done));
    }
    routes::Response answer(std::string method, std::string path, std::string range = "") {
        // The promise is shared with the callback, so an answer that comes after the 10 s limit
        // still finds it alive. Sharing also makes the lambda copyable, which std::function
        // demands and a captured promise would prevent.
        auto done = std::make_shared<std::promise<routes::Response>>();
        auto answered = done->get_future();
        request(std::move(method), std::move(path), std::move(range),
                [done](routes::Response r) { done->set_value(std::move(r)); });
        if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Records the failure and returns an empty response, so the caller's comparisons go on
            // and fail too instead of the test hanging.
            ADD_FAILURE() << "no answer within 10 s";
            return {};
        }
        return answered.get();
    }

    std::shared_ptr<const kestrova::file_access::Root> library;
    App app;
    // The order of these members matters: the dispatcher is built from the table, the app and the
    // base class's context, and the route context from the dispatcher. Each must be declared after
    // what it is built from.
    CommandTable table;
    Dispatcher dispatcher{table, app, context};
    routes::Context routes_context{dispatcher, "", ""};
};

// The answers through the route are those of serving the file in place, with the page's policy added.
TEST_F(FileRouteThreadTest, AnswersEqualServingInPlace) {
    admit_library();
    const std::string thumb = (cache / "default/thumbs/a.jpg").string();
    const std::string base = dir.path().string();
    struct Case {
        std::string method;
        std::string file;
        std::string range;
    };
    // The list crosses GET and HEAD with no range, a closed, an open and a suffix range, one past
    // the end and a list of two ranges. It then adds a library file, a missing file and paths that
    // are refused.
    const Case cases[] = {
        {"GET", thumb, ""},
        {"GET", thumb, "bytes=2-4"},
        {"GET", thumb, "bytes=-3"},
        {"HEAD", thumb, ""},
        {"HEAD", thumb, "bytes=7-"},
        {"GET", thumb, "bytes=10-"},
        {"HEAD", thumb, "bytes=10-"},
        {"GET", thumb, "bytes=1-2,4-5"},
        {"GET", base + "/library/pic.png", "bytes=1-"},
        {"GET", base + "/cache/profiles/default/thumbs/missing.jpg", ""},
        {"GET", base + "/cache/profiles/default/../../outside/secret.txt", ""},
        {"GET", base + "/cache/profiles/link.txt", ""},
        {"GET", base + "/outside/secret.txt", ""},
        {"GET", "relative/a.jpg", ""},
    };
    const std::string csp = routes::content_security_policy("");
    for (const Case& c : cases) {
        // The expected answer comes from serve_file with the same context, so no case has to spell
        // it out. The two headers are appended because handle() puts them after the file's own,
        // and the header lists are compared in order.
        auto expected = routes::serve_file(context, c.file, c.range, c.method == "HEAD");
        expected.headers.emplace_back("Content-Security-Policy", csp);
        expected.headers.emplace_back("X-Content-Type-Options", "nosniff");
        auto r = answer(c.method, file_path(c.file), c.range);
        EXPECT_EQ(r.status, expected.status) << c.method << " " << c.file << " " << c.range;
        EXPECT_EQ(r.content_type, expected.content_type) << c.file;
        EXPECT_EQ(r.body, expected.body) << c.method << " " << c.file << " " << c.range;
        EXPECT_EQ(r.headers, expected.headers) << c.method << " " << c.file << " " << c.range;
    }
    // The loop above shows that both ways agree; these checks pin down some answers in absolute
    // terms, such as a HEAD without a body.
    EXPECT_EQ(answer("HEAD", file_path(thumb)).body, "");
    EXPECT_EQ(answer("GET", file_path(thumb), "bytes=10-").status, 416);
    auto post = answer("POST", file_path(thumb));
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "method not allowed");
}

// The app calls the route on its window thread and goes back to its events: the body is opened and read
// while that thread is held elsewhere, and the answer comes from another thread.
TEST_F(FileRouteThreadTest, AFileIsReadWhileTheCallingThreadIsHeld) {
    std::promise<void> caller_back;
    // The hook waits for this future, which becomes ready only once request() has returned to the
    // test. The 5 s limit turns a reader that runs inside the call into a false flag rather than a
    // deadlock.
    std::shared_future<void> back = caller_back.get_future().share();
    std::atomic<bool> opened_while_held{false};
    admit_library([&](const std::filesystem::path&) {
        // Served in place, the caller is still inside handle() and this waits in vain.
        opened_while_held = back.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    // The promise carries the id of the answering thread beside the response, so the test can
    // compare it with its own thread afterwards.
    auto done = std::make_shared<std::promise<std::pair<routes::Response, std::thread::id>>>();
    auto answered = done->get_future();
    request("GET", file_path(dir / "library/pic.png"), "", [done](routes::Response r) {
        done->set_value({std::move(r), std::this_thread::get_id()});
    });
    // This has to follow request() directly: it is the sign that the caller got control back while
    // the file was still unopened.
    caller_back.set_value();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [r, thread] = answered.get();
    EXPECT_TRUE(opened_while_held);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "png!");
}

// A burst of thumbnails reads a few bodies at a time, leaves the blocking pool free for the commands' file
// work, and every request of it is answered with its own file; the route serves on afterwards.
TEST_F(FileRouteThreadTest, ABurstReadsOnAFewPoolThreadsAndAnswersEveryRequest) {
    // Every picture has its own text, "picture 0" to "picture 63", so an answer delivered to the
    // wrong request shows up in the final comparison.
    constexpr int kBurst = 64;
    for (int i = 0; i < kBurst; ++i)
        dir.write(fmt::format("library/burst/{}.jpg", i), fmt::format("picture {}", i));
    std::mutex mutex;
    std::condition_variable changed;
    // `reading` counts the openers inside the hook right now and `most` their highest number so
    // far. Both change under `mutex`, as do `released` and the answers.
    int reading = 0, most = 0;
    bool released = false;
    admit_library([&](const std::filesystem::path&) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++reading);
        changed.notify_all();
        // The wait gives up the mutex, so further readers can enter and be counted while this one
        // is held. After the release the predicate is already true and later readers pass straight
        // through; the 10 s limit keeps a failed run from holding them for good.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        --reading;
    });
    std::map<std::string, std::string> answers;
    for (int i = 0; i < kBurst; ++i) {
        const std::string name = fmt::format("{}.jpg", i);
        // The name is copied because the loop variable is gone by the time the answer arrives. The
        // rest is captured by reference, so the test must see all 64 answers before it leaves this
        // scope.
        request("GET", file_path(dir / "library/burst" / name), "", [&, name](routes::Response r) {
            std::lock_guard lock(mutex);
            answers[name] = r.status == 200 ? r.body : fmt::format("status {}", r.status);
            changed.notify_all();
        });
    }
    const int slots = static_cast<int>(routes::kFileReadsAtOnce);
    {
        std::unique_lock lock(mutex);
        // Waits until every read slot is held by the hook. From then on the remaining requests can
        // only queue.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading == slots; }))
            << "reading " << reading << " of " << slots;
    }
    {
        std::promise<void> ran;
        auto other = ran.get_future();
        // Posted while the readers are still held, so this job can run only if the burst has left
        // at least one thread of the blocking pool free.
        blocking_pool().post([&ran] { ran.set_value(); });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "a command's file work waits behind the burst";
    }
    // A reader beyond the limit would need a moment to reach the hook. The pause gives it that
    // time before the peak is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::unique_lock lock(mutex);
        EXPECT_EQ(most, slots);
        // Set under the mutex and then announced, so no reader can check the flag, miss the change
        // and sleep on until its time limit.
        released = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return answers.size() == std::size_t{kBurst}; }))
            << answers.size() << " of " << kBurst << " answered";
    }
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(answers[fmt::format("{}.jpg", i)], fmt::format("picture {}", i));
    // One more request after the burst shows that the read slots were given back.
    EXPECT_EQ(answer("GET", file_path(dir / "library/pic.png")).body, "png!");
}

// Pre-generation and the EXIF index each hold a blocking-pool thread for their whole run; with every one of
// them taken, the pictures in view still arrive.
TEST_F(FileRouteThreadTest, ABodyIsServedWhileEveryBlockingPoolThreadIsTaken) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> taken = 0;
    // Posts as many jobs as the pool has threads, and each job holds its thread until the release.
    // No thread can take a second job meanwhile, so once all have started, no thread is free.
    for (unsigned i = 0; i < blocking_pool().size(); ++i)
        blocking_pool().post([released, &taken] {
            ++taken;
            released.wait();
        });
    // Without this wait the request could be served before the pool is really full, and the test
    // would prove nothing.
    while (taken < blocking_pool().size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    admit_library();
    auto done = std::make_shared<std::promise<routes::Response>>();
    auto answered = done->get_future();
    request("GET", file_path(dir / "library/pic.png"), "",
            [done](routes::Response r) { done->set_value(std::move(r)); });
    const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The result is stored first and the jobs are released before the ASSERT, which may leave the
    // test. The pool threads are thus free again whichever way it ends.
    release.set_value();
    ASSERT_TRUE(in_time) << "the body waited for the blocking pool";
    EXPECT_EQ(answered.get().body, "png!");
}

class IpcRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_context.set_state_available(SharedState::BookmarkAccess, [] { return true; });
        // The label comes from the call's window and not from the arguments, so a body that claims
        // another label must have no effect.
        bind(table, "get_window_bootstrap", [](Call& c) -> Result<Reply> {
            return Reply{Json{{"label", c.window()}}};
        });
        // The reply is as many bytes of value 7 as the path has characters: "abc" gives three.
        // This shows both that the argument arrived and that the bytes came through unchanged.
        bind(table, "read_video_head", [](Call& c) -> Result<Reply> {
            return Reply{Bytes(static_cast<size_t>(c.str("path").size()), 7)};
        });
        bind(table, "cancel_exif_indexing", [](Call&) -> Result<Reply> { return null_reply(); });
        bind(table, "lock_private_area",
             [](Call&) -> Result<Reply> { return fail("Privater Bereich: Fehler „x“"); });
    }
    routes::Response request(std::string method, std::string path, std::string body,
                             std::string window = "main") {
        // The callback may refer to this local promise because get() below does not return before
        // it has been fulfilled. There is no time limit here, so a lost answer would block the
        // test.
        std::promise<routes::Response> done;
        auto answer = done.get_future();
        routes::handle(context, {std::move(method), std::move(path), std::move(body), "", std::move(window)},
                       [&done](routes::Response r) { done.set_value(std::move(r)); });
        return answer.get();
    }
    App app;
    AppContext app_context;
    CommandTable table;
    Dispatcher dispatcher{table, app, app_context};
    routes::Context context{dispatcher, "", ""};
};

TEST_F(IpcRouteTest, CommandsAnswerJsonBytesOrTheirErrorText) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* type;
        std::string answer;
    };
    // An empty body counts as no arguments, while "[]" is valid JSON but no object and is refused,
    // as is an object with a repeated key. The "%20" is decoded before the lookup, so the name
    // ends in a space and the message shows two spaces before "not".
    const Case cases[] = {
        {"POST", "/__ipc/get_window_bootstrap", R"({"label":"evil"})", 200, "application/json",
         R"({"label":"gallery-4"})"},
        {"POST", "/__ipc/cancel_exif_indexing", "", 200, "application/json", "null"},
        {"POST", "/__ipc/read_video_head", R"({"path":"abc"})", 200, "application/octet-stream",
         "\x07\x07\x07"},
        {"POST", "/__ipc/lock_private_area", "{}", 400, "text/plain; charset=utf-8",
         "Privater Bereich: Fehler „x“"},
        {"POST", "/__ipc/get_window_bootstrap%20", "{}", 400, "text/plain; charset=utf-8",
         "Command get_window_bootstrap  not found"},
        {"POST", "/__ipc/cancel_exif_indexing", "{nope", 400, "text/plain; charset=utf-8",
         "Befehlsargumente sind kein gültiges JSON"},
        {"GET", "/__ipc/cancel_exif_indexing", "", 405, "text/plain; charset=utf-8", "method not allowed"},
        {"POST", "/__ipc/cancel_exif_indexing", "[]", 400, "text/plain; charset=utf-8",
         "Befehlsargumente sind kein gültiges JSON"},
        {"POST", "/__ipc/get_window_bootstrap", R"({"a":1,"a":2})", 400, "text/plain; charset=utf-8",
         "Befehlsargumente sind kein gültiges JSON"},
    };
    for (const Case& c : cases) {
        auto r = request(c.method, c.path, c.body, "gallery-4");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        EXPECT_EQ(r.content(), c.answer) << c.path;
        // The policy header is expected on every answer, the 400 and 405 ones included.
        EXPECT_FALSE(header(r, "Content-Security-Policy").empty());
    }
}

// Bodies built to exhaust the parser are refused before they cost memory: too large, too deep, too many
// values.
TEST_F(IpcRouteTest, BodyBombsAreRefusedAtOnce) {
    // Builds 200,000 empty arrays side by side, about 600 kB and hardly nested. The body is
    // refused with the JSON error and not the size error, so it is the number of values that
    // counts.
    std::string many = "[";
    for (int i = 0; i < 200'000; ++i)
        many += i ? ",[]" : "[]";
    many += "]";
    // The first body fails on size alone, the second on a depth of 1000 although it is short and
    // well formed, the third on the number of values.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(50'000'000, '['), "Befehlsargumente sind zu groß"},
        {R"({"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
         "Befehlsargumente sind kein gültiges JSON"},
        {R"({"a":)" + many + "}", "Befehlsargumente sind kein gültiges JSON"},
    };
    for (const auto& [body, answer] : cases) {
        auto r = request("POST", "/__ipc/get_window_bootstrap", body);
        EXPECT_EQ(r.status, 400) << body.size();
        EXPECT_EQ(r.body, answer) << body.size();
    }
}

// A duplicate search sends a path and a capture date for every file of the library. Such commands take a
// whole library; the same body to any other command is still refused at once.
TEST_F(IpcRouteTest, PerFileCommandsTakeAWholeLibrary) {
    std::size_t received = 0;
    bind(table, "start_duplicate_search", [&received](Call& c) -> Result<Reply> {
        received = c.value("files").size();
        return Reply{Json(received)};
    });
    std::string body = R"({"basePath":"/lib","files":[)";
    // The bound is inclusive, so 500,001 entries are written, at 55 bytes each with the comma:
    // about 27 MB. Doubled braces are literal ones in the format string.
    for (int i = 0; i <= 500'000; ++i)
        body += fmt::format(R"({}{{"path":"2024/IMG_{:06}.jpg","capturedAt":1714557600}})", i ? "," : "", i);
    body += "]}";
    // The body must be well above 4 MiB, otherwise the refusal further down would not be put to
    // the test.
    ASSERT_GT(body.size(), 4u << 20);

    auto search = request("POST", "/__ipc/start_duplicate_search", body);
    EXPECT_EQ(search.status, 200) << search.body;
    EXPECT_EQ(received, 500'001u);

    // The body is the one just accepted, so the different result can only come from the command's
    // name.
    auto other = request("POST", "/__ipc/get_window_bootstrap", body);
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.body, "Befehlsargumente sind zu groß");
}

} // namespace
} // namespace kestrova::shell

// A blob answer keeps the command's own buffer: a copy on the way doubles the peak of a 180 MB scene.
TEST(AnswerOfTest, RawBytesAreMovedNotCopied) {
    using namespace kestrova::shell;
    Bytes blob(1 << 20, 7);
    // The address is noted before the move. Moving hands over the same heap buffer, while a copy
    // would have to allocate another one, so equal addresses prove that nothing was copied.
    const auto* storage = blob.data();
    auto r = routes::answer_of(Reply{std::move(blob)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/octet-stream");
    EXPECT_EQ(r.bytes.data(), storage);
    // Raw bytes travel in `bytes` and leave `body` empty; content() must still give the full 1
    // MiB.
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.content().size(), std::size_t{1} << 20);
}
