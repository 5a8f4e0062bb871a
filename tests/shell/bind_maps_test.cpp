/*
 * Runs the map commands through the shell's command table against a local HTTPS tile double, fake
 * windows and temporary config and cache folders. The helpers form a chain: settings gives a
 * token, go_online trades it for a newer one along with consent, session turns that into a session
 * id, and tile asks for a picture with the id. Settings, names, sessions and the window registry
 * are held per process, so SetUp resets them before a test begins. The tile double is shared by
 * the suite and keeps its request log, so requests are counted from the length noted in SetUp.
 */
#include "command_test.hpp"
#include "core/window_jobs.hpp"
#include "core/window_registry.hpp"
#include "fake_desktop.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/profiles.hpp"
#include "maps/map_names.hpp"
#include "maps/map_sessions.hpp"
#include "maps/map_settings.hpp"
#include "maps/tile_engine.hpp"
#include "shell/bind/bind_all.hpp"
#include "tile_double/tile_double.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace kestrova {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so two reads can be compared to show that a file was left
// alone. A file that cannot be opened reads as an empty string instead of failing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The base class supplies the command table, the dispatcher, call and text. As the expectations
// show, text gives a reply as JSON text, so a string answer begins with a quote, and a refusal as
// "error: " followed by its code.
class BindMapsTest : public test::CommandTest {
protected:
    static void SetUpTestSuite() {
        // The process id in the folder name keeps test processes that run side by side out of each
        // other's files.
        tiles = new test::TileDouble(fs::temp_directory_path() /
                                     ("kestrova-tiles-" + std::to_string(::getpid())));
    }
    static void TearDownTestSuite() {
        delete tiles;
        // Cleared so that no dangling pointer is left if the suite runs again in this process.
        tiles = nullptr;
    }

    void SetUp() override {
        // These values outlive a test. Without the resets, a token, a session or a window's
        // profile from one test would still count in the next.
        window_registry().reset_for_test();
        profiles::forget_last_selected_profile_for_test();
        map_settings::values().reset_for_test();
        map_names::values().reset_for_test();
        map_tiles::reset_sessions_for_test();
        // Both folders sit below the fixture's own TempDir. They are not created here; a test that
        // plants a file first makes the folders itself.
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        app.windows = &windows;
        app.workspace = &workspace;
        windows.open = {"main"};
        shell::bind_all(table, context);
        tiles->release_held();
        map_tiles::set_tile_source({tiles->url_template(), tiles->ca_file().string()});
        // Taken last, after held answers were released, so that new_requests starts at zero for
        // the test body.
        seen = tiles->requests().size();
    }
    // A test that stopped at a failed ASSERT may leave answers held; releasing them here lets
    // those downloads end.
    void TearDown() override { tiles->release_held(); }

    // The double's log grows over the whole suite: with 7 requests logged at SetUp and 8 now, this
    // gives 1.
    std::size_t new_requests() const { return tiles->requests().size() - seen; }

    // Uses EXPECT because gtest's fatal assertions need a function that returns void. After a
    // failure the caller goes on with a null Json.
    Json settings(const std::string& window = "main") {
        auto r = call("get_map_settings", {{"profileId", "default"}}, window);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::get<Json>(*r) : Json();
    }
    // Consent for the window's profile; answers the new token.
    std::string go_online(const std::string& window = "main") {
        // The current token has to be read first, as a save with an older one is refused. The save
        // itself issues a new token, so calling go_online twice makes the first result stale.
        Json s = settings(window);
        auto r = call("set_map_settings",
                      {{"profileId", "default"},
                       {"expectedToken", s["token"]},
                       {"settings", {{"onlineAllowed", true}, {"provider", "osm-standard"}}}},
                      window);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::get<Json>(*r)["token"].get<std::string>() : "";
    }
    // A second call for the same window retires the id that the first one returned. Tests use this
    // to get a dead session.
    std::string session(const std::string& token, const std::string& window = "main") {
        auto r = call("start_map_session", {{"providerId", "osm-standard"}, {"accessToken", token}}, window);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? std::get<Json>(*r).get<std::string>() : "";
    }
    // Waits for the answer, so a tile that the double is told to hold has to go through
    // tile_later.
    std::string tile(const std::string& id, unsigned z = 3, unsigned x = 1, unsigned y = 2,
                     const std::string& window = "main") {
        return text("get_map_tile", {{"sessionId", id}, {"z", z}, {"x", x}, {"y", y}}, window);
    }
    // Zoom 10 and y 1 are fixed, so x alone tells the tiles apart; it must stay below 1024, the
    // number of columns at zoom 10.
    std::future<std::string> tile_later(const std::string& id, unsigned x,
                                        const std::string& window = "main") {
        // The callback shares ownership of the promise, because this function returns before the
        // answer arrives and a promise on its stack would be gone by then.
        auto done = std::make_shared<std::promise<std::string>>();
        auto f = done->get_future();
        dispatcher.dispatch_or_reject(
            {"get_map_tile", window, Json{{"sessionId", id}, {"z", 10}, {"x", x}, {"y", 1}}},
            [done](Result<shell::Reply> r) { done->set_value(r ? "ok" : "error: " + r.error()); });
        return f;
    }
    // Polls every 5 ms for at most 4000 rounds, about 20 s. The last read decides the result, so a
    // timeout shows up as false and not as a hang.
    static bool wait_permits(int count) {
        for (int i = 0; i < 4000 && map_tiles::QueuePermit::in_use() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return map_tiles::QueuePermit::in_use() == count;
    }

    static inline test::TileDouble* tiles = nullptr;
    test::TempDir tmp;
    test::FakeWindows windows;
    test::FakeWorkspace workspace;
    std::size_t seen = 0;
};

// The refusals all run before one request count of zero near the end, which proves that none of
// them went out. The good tile after it raises the count to 1, which proves that the counter would
// have noticed.
TEST_F(BindMapsTest, NothingReachesTheTileServiceWithoutConsentAndTheCurrentToken) {
    // Before the settings were read in this process, a file that allows online maps does not count.
    const fs::path file = tmp / "config" / "profiles" / "default" / "map-settings-v1.json";
    // Nothing has made the profile folder yet, and an ofstream does not create missing folders.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"onlineAllowed":true,"provider":"osm-standard","token":"t"})";
    EXPECT_EQ(text("start_map_session", {{"providerId", "osm-standard"}, {"accessToken", "t"}}),
              "error: map_online_disabled");
    // With the planted file gone and the process values dropped, the next read starts from the
    // offline default. Otherwise it would find the planted consent.
    fs::remove(file);
    map_settings::values().reset_for_test();

    // Reading the settings is enough to get a token, so holding a current token is not yet
    // consent.
    const std::string offline_token = settings()["token"];
    EXPECT_EQ(text("start_map_session", {{"providerId", "osm-standard"}, {"accessToken", offline_token}}),
              "error: map_online_disabled");
    const std::string token = go_online();
    // A missing, a null, a made-up and a superseded token get the same answer. The last one was
    // current until go_online saved.
    for (const Json& args : {Json{{"providerId", "osm-standard"}},
                             Json{{"providerId", "osm-standard"}, {"accessToken", nullptr}},
                             Json{{"providerId", "osm-standard"}, {"accessToken", "wrong"}},
                             Json{{"providerId", "osm-standard"}, {"accessToken", offline_token}}})
        EXPECT_EQ(text("start_map_session", args), "error: map_online_disabled") << args.dump();
    // The token is the current one here, so the provider alone causes the refusal.
    EXPECT_EQ(text("start_map_session", {{"providerId", "apple"}, {"accessToken", token}}),
              "error: map_online_disabled");

    // Sessions that are not the window's current one.
    const std::string first = session(token);
    const std::string second = session(token);
    // The second window belongs to the same profile, so the token is good there too and the window
    // is all that sets its session apart.
    windows.open = {"main", "other"};
    remember_window_profile("other", "default");
    const std::string foreign = session(token, "other");
    EXPECT_EQ(tile("never-issued"), "error: map_cancelled");
    EXPECT_EQ(tile(first), "error: map_cancelled");
    // This id is alive, but it was issued to "other" and is used here from "main".
    EXPECT_EQ(tile(foreign), "error: map_cancelled");
    EXPECT_TRUE(call("end_map_session", {{"sessionId", second}}));
    EXPECT_EQ(tile(second), "error: map_cancelled");
    const std::string before_save = session(token);
    // The save stores the same values again, yet it still ends the running session and retires the
    // token.
    const std::string newer = go_online();
    EXPECT_EQ(tile(before_save), "error: map_cancelled");
    EXPECT_EQ(text("start_map_session", {{"providerId", "osm-standard"}, {"accessToken", token}}),
              "error: map_online_disabled");
    EXPECT_EQ(new_requests(), 0u);
    EXPECT_TRUE(tile(session(newer)).starts_with("\"data:image/png;base64,"));
    EXPECT_EQ(new_requests(), 1u);
}

// Each step asks for another y, so a tile stored by one step cannot answer the next without a
// connection.
TEST_F(BindMapsTest, OnlyVerifiedHttpsWithoutProxyOrRedirects) {
    const std::string id = session(go_online());
    // Counts bare TCP connections, so the test can tell a refusal before connecting from one that
    // comes after.
    test::CountingListener plain;
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port());
    map_tiles::set_tile_source({plain_url + "/{z}/{x}/{y}.png", ""});
    EXPECT_EQ(tile(id, 3, 0, 0), "error: map_unavailable");
    EXPECT_EQ(plain.connections(), 0);

    map_tiles::set_tile_source({tiles->url_template(), ""}); // system store: the test CA is unknown
    EXPECT_EQ(tile(id, 3, 0, 1), "error: map_unavailable");
    map_tiles::set_tile_source(
        {tiles->url_template("127.0.0.1"), tiles->ca_file().string()}); // not "localhost"
    EXPECT_EQ(tile(id, 3, 0, 2), "error: map_unavailable");
    // The first source was refused for its scheme and the other two failed on the certificate, so
    // not one of the three got as far as an HTTP request.
    EXPECT_EQ(new_requests(), 0u);

    map_tiles::set_tile_source({tiles->url_template(), tiles->ca_file().string()});
    // The redirect leads back to the double itself. A client that followed it would log a second
    // request, so the count of 1 shows that it stopped at the 301.
    tiles->script({.status = 301, .headers = {{"Location", tiles->url_template()}}, .body = "moved"});
    EXPECT_EQ(tile(id, 3, 0, 3), "error: map_unavailable");
    EXPECT_EQ(new_requests(), 1u);

    // The variables are set in both spellings and point at the plain listener; a client that
    // honoured one of them would raise its connection count.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::setenv(name, plain_url.c_str(), 1);
    const std::string answer = tile(id, 3, 0, 4);
    // Unset before anything is checked, so that later tests in this process do not inherit the
    // proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    EXPECT_TRUE(answer.starts_with("\"data:image/png;base64,")) << answer;
    EXPECT_EQ(plain.connections(), 0);
    const auto last = tiles->requests().back();
    // The placeholders z, x and y were filled with 3, 0 and 4.
    EXPECT_EQ(last.path, "/3/0/4.png");
    EXPECT_EQ(last.header("User-Agent"), map_tiles::user_agent());
}

TEST_F(BindMapsTest, QueueOfThirtyTwoAndCancellation) {
    const std::string token = go_online();
    std::string id = session(token);
    // Column and row 0 exist at any zoom, so it is the zoom of 20 that is refused.
    EXPECT_EQ(tile(id, 20, 0, 0), "error: map_unavailable");
    // Zoom 13 has 2^13 = 8192 columns, numbered 0 to 8191, so 8192 is the first one outside.
    EXPECT_EQ(tile(id, 13, 8192, 0), "error: map_unavailable");

    // 32 requests admitted: 4 downloading (held by the double), 28 waiting for the budget.
    for (int i = 0; i < 32; ++i)
        tiles->script({.hold = true});
    std::vector<std::future<std::string>> pending;
    for (unsigned i = 0; i < 32; ++i)
        pending.push_back(tile_later(id, i));
    // Both waits are needed: four held answers show that the download budget is used up, and 32
    // permits show that the other 28 are queued.
    ASSERT_TRUE(tiles->wait_held(4));
    ASSERT_TRUE(wait_permits(32));
    // The 33rd request is turned away at once instead of joining the queue.
    EXPECT_EQ(tile(id, 10, 100, 1), "error: map_busy");
    // One release frees just the answers held at that moment. With four at a time, 32 requests
    // need at least eight rounds. The permit count keeps the loop going in the gaps where nothing
    // is held but requests are still waiting.
    while (tiles->held() > 0 || map_tiles::QueuePermit::in_use() > 0) {
        tiles->release_held();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& f : pending)
        EXPECT_EQ(f.get(), "ok");
    // The tile that was refused as busy now works, so the permits came back and the refusal left
    // nothing behind.
    EXPECT_TRUE(tile(id, 10, 100, 1).starts_with("\"data:"));

    // Each way a session ends answers its held tiles before the double lets them go.
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> end;
    };
    // Closing a window and switching folder or profile are both played by dropping the window's
    // "map-tiles" job.
    const Case cases[] = {
        {"end",
         [&](const std::string& s) {
             (void)call("end_map_session", {{"sessionId", s}});
         }},
        {"replaced", [&](const std::string&) { (void)session(token); }},
        {"window closed", [&](const std::string&) { window_jobs::forget("map-tiles", "main"); }},
        {"folder or profile switch", [&](const std::string&) { window_jobs::forget("map-tiles", "main"); }},
    };
    // Starts clear of the columns used above, 0 to 31 and 100, so no stored tile can answer in
    // place of a held download.
    unsigned x = 200;
    for (const Case& c : cases) {
        // The case before ended its session, so each one needs its own.
        id = session(token);
        // One script for two requests is enough: the second one must not reach the double while
        // the first is held.
        tiles->script({.hold = true});
        // Read before the dispatch, because afterwards the new tile may already be counted.
        const std::size_t before = tiles->held();
        // The same tile twice: the second waits behind the held first on their stripe.
        auto a = tile_later(id, x), b = tile_later(id, x);
        ++x;
        ASSERT_TRUE(tiles->wait_held(before + 1)) << c.what;
        c.end(id);
        // The double still holds the answer here. If ending a session took effect only once the
        // download finished, this get would block.
        EXPECT_EQ(a.get(), "error: map_cancelled") << c.what;
        EXPECT_EQ(b.get(), "error: map_cancelled") << c.what;
        // The ended id is refused for a new tile as well, not just for those already under way.
        EXPECT_EQ(tile(id, 3, 1, 1), "error: map_cancelled") << c.what;
        tiles->release_held();
        // Else the next case counts this answer as still held and waits for one more than will come.
        ASSERT_TRUE(tiles->wait_none_held()) << c.what;
    }
    // The old id after a new session leaves the new one alive.
    const std::string old_id = session(token), current = session(token);
    (void)call("end_map_session", {{"sessionId", old_id}});
    EXPECT_TRUE(tile(current, 4, 1, 1).starts_with("\"data:"));
}

// Tests lifetime, revalidation, no-store and a lost network one after the other. Each part uses
// its own column, so its request count and stored file are its own.
TEST_F(BindMapsTest, CacheAnswersFreshTilesFromDiskAndRevalidatesStaleOnes) {
    const std::string id = session(go_online());
    tiles->script({.headers = {{"Cache-Control", "max-age=600"}}, .body = test::make_png()});
    EXPECT_TRUE(tile(id, 5, 1, 1).starts_with("\"data:"));
    EXPECT_TRUE(tile(id, 5, 1, 1).starts_with("\"data:"));
    // Two answers but one request: the second came from the file, still within its 600 s.
    EXPECT_EQ(new_requests(), 1u);
    const fs::path file = tmp / "cache" / "map-tiles-v1" / "osm-standard-5-1-1.json";
    // Only fixed pieces of the file are compared, because the expiry value moves with the clock.
    EXPECT_TRUE(read_text(file).starts_with(R"({"expires":)"));
    EXPECT_NE(read_text(file).find(R"(,"cache_control":["max-age=600"],"expires_header":null})"),
              std::string::npos);

    // Stale at once (Date 700 s ago), then a 304 without Cache-Control keeps the stored max-age.
    char date[64];
    // With a lifetime of 600 s and a Date 700 s back, the tile is already 100 s past its end when
    // it arrives.
    std::time_t past = std::time(nullptr) - 700;
    std::tm tm;
    gmtime_r(&past, &tm);
    // The HTTP date format needs English day and month names, which %a and %b give in the "C"
    // locale that a program starts in.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    tiles->script({.headers = {{"Cache-Control", "max-age=600"}, {"Date", date}, {"ETag", "\"v1\""}},
                   .body = test::make_png()});
    // Scripts are used in order: the full answer goes to the first request and this 304, which has
    // no body, to the second.
    tiles->script({.status = 304});
    EXPECT_TRUE(tile(id, 5, 2, 1).starts_with("\"data:"));
    // The stored copy is stale, so this call asks the server again and sends the stored ETag
    // along.
    EXPECT_TRUE(tile(id, 5, 2, 1).starts_with("\"data:"));
    EXPECT_EQ(tiles->requests().back().header("If-None-Match"), "\"v1\"");
    // Answered from disk: the 304 began a new 600 s lifetime. That makes one request for the first
    // tile and two for this one, 3 in all.
    EXPECT_TRUE(tile(id, 5, 2, 1).starts_with("\"data:"));
    EXPECT_EQ(new_requests(), 3u);

    // no-store deletes the stored file and still answers.
    tiles->script({.headers = {{"Cache-Control", "no-cache"}}, .body = test::make_png()});
    EXPECT_TRUE(tile(id, 5, 3, 1).starts_with("\"data:"));
    const fs::path stored = tmp / "cache" / "map-tiles-v1" / "osm-standard-5-3-1.json";
    // A no-cache answer is stored but must be revalidated before it is used again, whereas
    // no-store may not stay on disk at all.
    EXPECT_TRUE(fs::exists(stored));
    tiles->script({.headers = {{"Cache-Control", "no-store"}}, .body = test::make_png()});
    EXPECT_TRUE(tile(id, 5, 3, 1).starts_with("\"data:"));
    EXPECT_FALSE(fs::exists(stored));

    // A stale tile without network is not answered and stays as it was.
    tiles->script({.headers = {{"Cache-Control", "no-cache"}}, .body = test::make_png()});
    EXPECT_TRUE(tile(id, 5, 4, 1).starts_with("\"data:"));
    const fs::path stale = tmp / "cache" / "map-tiles-v1" / "osm-standard-5-4-1.json";
    // Kept for the comparison below. The no-cache answer is due for revalidation at once, so the
    // test has no lifetime to wait out.
    const std::string bytes = read_text(stale);
    // Port 1 stands for a server that cannot be reached. The CA file stays the same, so the
    // connection is the one thing that changed.
    map_tiles::set_tile_source({"https://localhost:1/{z}/{x}/{y}.png", tiles->ca_file().string()});
    EXPECT_EQ(tile(id, 5, 4, 1), "error: map_unavailable");
    EXPECT_EQ(read_text(stale), bytes);
}

TEST_F(BindMapsTest, DownloadedBodiesAreBoundedAndChecked) {
    const std::string id = session(go_online());
    struct Case {
        const char* what;
        std::string body;
        bool chunked;
        bool ok;
    };
    std::string truncated = test::make_png();
    // Cutting 40 bytes removes more than the 12-byte IEND chunk that closes a PNG.
    truncated.resize(truncated.size() - 40);
    // The limit is 512 * 1024 = 524288 bytes, inclusive. A chunked answer announces no length, so
    // there the limit has to be kept by counting the bytes as they arrive.
    const Case cases[] = {
        {"524288 bytes", test::make_png(256, 256, 524288), false, true},
        {"524288 bytes, chunked", test::make_png(256, 256, 524288), true, true},
        {"524289 bytes", test::make_png(256, 256, 524289), false, false},
        {"524289 bytes, chunked", test::make_png(256, 256, 524289), true, false},
        {"256 x 255", test::make_png(256, 255), false, false},
        {"truncated", truncated, false, false},
    };
    unsigned x = 0;
    for (const Case& c : cases) {
        tiles->script({.body = c.body, .chunked = c.chunked});
        // A new column per case keeps a stored tile from answering for the next. The answer is cut
        // to 40 characters below, so a failure does not print a whole encoded picture.
        const std::string answer = tile(id, 6, x++, 0);
        EXPECT_EQ(answer.starts_with("\"data:"), c.ok) << c.what << ": " << answer.substr(0, 40);
    }
    // A cache folder that cannot be written turns a good download into a failure.
    fs::remove_all(tmp / "cache" / "map-tiles-v1");
    // A plain file in the folder's place stops the write for root too, which permission bits would
    // not.
    std::ofstream(tmp / "cache" / "map-tiles-v1") << "not a folder";
    EXPECT_EQ(tile(id, 6, 30, 0), "error: map_unavailable");
}

TEST_F(BindMapsTest, SettingsReadSaveAndTeardown) {
    Json first = settings();
    // Comparing the compact text checks the order of the keys and that there are no others, not
    // just the values.
    EXPECT_EQ(json::compact(Json{{"onlineAllowed", false},
                                 {"provider", "osm-standard"},
                                 {"autoLibrary", false},
                                 {"autoPhoto", false},
                                 {"token", first["token"]}}),
              json::compact(first));
    // A read keeps the token. If it issued a new one, two windows reading in turn would spoil each
    // other's saves.
    EXPECT_EQ(settings()["token"], first["token"]);
    const fs::path file = tmp / "config" / "profiles" / "default" / "map-settings-v1.json";
    // Reading answers the defaults without writing them.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(text("get_map_settings", {{"profileId", "other"}}), "error: map_settings_unavailable");

    std::string token = first["token"];
    // An unknown provider does not fail the save. The whole set falls back to the offline
    // defaults, so autoPhoto is false as well although it was sent as true.
    for (const char* provider : {"Apple", "apple", "x"}) {
        auto r = call("set_map_settings",
                      {{"profileId", "default"},
                       {"expectedToken", token},
                       {"settings", {{"onlineAllowed", true}, {"provider", provider}, {"autoPhoto", true}}}});
        ASSERT_TRUE(r) << provider;
        const Json saved = std::get<Json>(*r);
        EXPECT_EQ(saved["provider"], "osm-standard") << provider;
        EXPECT_EQ(saved["onlineAllowed"], false) << provider;
        EXPECT_EQ(saved["autoPhoto"], false) << provider;
        EXPECT_NE(saved["token"], token);
        // Each save retires the token it was given, so the next round must send the new one.
        token = saved["token"];
    }
    const std::string before = read_text(file);
    // This token is three saves old by now.
    EXPECT_EQ(
        text("set_map_settings",
             {{"profileId", "default"}, {"expectedToken", first["token"]}, {"settings", Json::object()}}),
        "error: map_settings_unavailable");
    EXPECT_EQ(read_text(file), before);

    // A save in window 1 ends the sessions of windows 1-3 and asks 2 and 3 to reload; window 4 is another
    // profile's.
    windows.open = {"w1", "w2", "w3", "w4"};
    for (const char* w : {"w1", "w2", "w3"})
        remember_window_profile(w, "default");
    remember_window_profile("w4", "p4");
    // Drops the values held in the process, so that the first read below goes back to the file.
    map_settings::values().reset_for_test();
    const std::string online = go_online("w1");
    // Window 4 has read its settings too, so its absence from the log below is not because it
    // never asked for any.
    ASSERT_TRUE(call("get_map_settings", {{"profileId", "p4"}}, "w4"));
    std::map<std::string, std::string> ids;
    for (const char* w : {"w1", "w2", "w3"})
        ids[w] = session(online, w);
    // Just the scripts sent by the second save matter.
    windows.log.clear();
    (void)go_online("w1");
    std::vector<std::string> scripts;
    // "script:" and a two-letter window name make 9 characters; the rest of the line is the script
    // itself.
    for (const auto& line : windows.log)
        if (line.starts_with("script:")) scripts.push_back(line.substr(0, 9));
    EXPECT_EQ(scripts, (std::vector<std::string>{"script:w2", "script:w3"}));
    // Window 1 made the save and is not asked to reload, but its session is over like the others.
    for (const auto& [w, s] : ids)
        EXPECT_EQ(tile(s, 3, 1, 1, w), "error: map_cancelled") << w;

    // A file that is not JSON fails every read and save and stays as it is.
    map_settings::values().reset_for_test();
    std::ofstream(file, std::ios::trunc) << "not json";
    EXPECT_EQ(text("get_map_settings", {{"profileId", "default"}}, "w1"), "error: map_settings_unavailable");
    EXPECT_EQ(read_text(file), "not json");
}

TEST_F(BindMapsTest, PlaceAndTripNames) {
    // Takes args by value, so the profile can be added without changing the caller's object.
    auto names = [&](const std::string& command, Json args) {
        args["profileId"] = "default";
        return call(command, args);
    };
    auto r = names("get_map_names", {});
    ASSERT_TRUE(r);
    std::string token = std::get<Json>(*r)["token"];
    const std::string first_token = token;
    const fs::path file = tmp / "config" / "profiles" / "default" / "map-names-v1.json";
    EXPECT_FALSE(fs::exists(file));

    std::string u120, u121;
    // "ü" takes two bytes in UTF-8, so this name has 120 characters but 240 bytes. Accepting it
    // shows that the limit counts characters.
    for (int i = 0; i < 120; ++i)
        u120 += "ü";
    u121 = u120 + "ü";
    struct Case {
        std::string name;
        double radius;
        bool ok;
    };
    // Spaces around the name are cut off before counting, so 120 characters and four spaces pass
    // while 121 characters do not. The radius may be 50 to 100000 m, both ends included, and a
    // name of nothing but white space is refused.
    const Case cases[] = {{"  " + u120 + "  ", 50, true}, {u121, 100, false},       {" \t\n", 100, false},
                          {"Ort", 49.99, false},          {"Ort", 100000.5, false}, {"Ort", 100000, true}};
    double lat = 10;
    for (const Case& c : cases) {
        auto a = names("set_place_name", {{"expectedToken", token},
                                          {"name", c.name},
                                          {"latitude", lat},
                                          {"longitude", 11.0},
                                          {"radiusMeters", c.radius}});
        EXPECT_EQ(bool(a), c.ok) << c.name.size() << " " << c.radius;
        // A refused save leaves the token valid, so the next case goes on with the same one.
        if (a) token = std::get<Json>(*a)["token"];
        // Ten degrees of latitude are about 1100 km, far more than the largest radius, so no
        // accepted place replaces another.
        lat += 10;
    }
    EXPECT_EQ(std::get<Json>(*names("get_map_names", {}))["places"][0]["name"], u120);
    // Old token: refused, nothing written.
    const std::string stored = read_text(file);
    EXPECT_EQ(
        text("remove_place_name",
             {{"profileId", "default"}, {"expectedToken", first_token}, {"latitude", 10}, {"longitude", 11}}),
        "error: map_names_unavailable");
    EXPECT_EQ(read_text(file), stored);

    // A point 1 km inside a 2000 m circle replaces it in place.
    auto a = names("set_place_name", {{"expectedToken", token},
                                      {"name", "Gross"},
                                      {"latitude", 48.0},
                                      {"longitude", 11.0},
                                      {"radiusMeters", 2000}});
    ASSERT_TRUE(a);
    token = std::get<Json>(*a)["token"];
    // 0.009 degrees of latitude times about 111 km per degree is 1 km.
    a = names("set_place_name", {{"expectedToken", token},
                                 {"name", "Neu"},
                                 {"latitude", 48.009},
                                 {"longitude", 11.0},
                                 {"radiusMeters", 300}});
    ASSERT_TRUE(a);
    const Json places = std::get<Json>(*a)["places"];
    // The two accepted cases above, at latitudes 10 and 60, plus this one. Four would mean that
    // "Neu" was added beside "Gross".
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[2]["name"], "Neu");
    // The centre moves to the new point; the old one at 48.0 is not kept.
    EXPECT_EQ(places[2]["latitude"], 48.009);
    token = std::get<Json>(*a)["token"];

    // An unmatched remove still rewrites with a new token; trips need a valid day.
    a = names("remove_trip_name",
              {{"expectedToken", token}, {"latitude", 0}, {"longitude", 0}, {"startDay", "2024-05-01"}});
    ASSERT_TRUE(a);
    EXPECT_NE(std::get<Json>(*a)["token"], token);
    token = std::get<Json>(*a)["token"];
    // The date has the right form, but February 2024 has 29 days.
    EXPECT_EQ(text("remove_trip_name", {{"profileId", "default"},
                                        {"expectedToken", token},
                                        {"latitude", 0},
                                        {"longitude", 0},
                                        {"startDay", "2024-02-30"}}),
              "error: map_names_unavailable");

    // After a restart the old token is refused.
    map_names::values().reset_for_test();
    // A place is stored at this point, so the refusal comes from the token and not from a missing
    // place.
    EXPECT_EQ(text("remove_place_name",
                   {{"profileId", "default"}, {"expectedToken", token}, {"latitude", 10}, {"longitude", 11}}),
              "error: map_names_unavailable");

    // A place without a name fails every command, the file untouched.
    map_names::values().reset_for_test();
    std::ofstream(file, std::ios::trunc) << R"({"places":[{"latitude":1,"longitude":2,"radiusMeters":100}]})";
    EXPECT_EQ(text("get_map_names", {{"profileId", "default"}}), "error: map_names_unavailable");
    EXPECT_EQ(text("set_place_name", {{"profileId", "default"},
                                      {"expectedToken", token},
                                      {"name", "x"},
                                      {"latitude", 1},
                                      {"longitude", 2},
                                      {"radiusMeters", 100}}),
              "error: map_names_unavailable");
    EXPECT_EQ(read_text(file), R"({"places":[{"latitude":1,"longitude":2,"radiusMeters":100}]})");
}

TEST_F(BindMapsTest, ProviderLinksAndTheNativeMap) {
    EXPECT_EQ(text("get_map_provider", {{"providerId", "apple"}}), "error: map_unavailable");
    // A null provider id falls back to osm-standard.
    EXPECT_TRUE(text("get_map_provider", {{"providerId", nullptr}})
                    .starts_with(R"({"native":false,"id":"osm-standard")"));
    EXPECT_EQ(text("open_map_link",
                   {{"action", "position"}, {"providerId", "apple"}, {"latitude", 1}, {"longitude", 2}}),
              "error: map_unavailable");
    EXPECT_EQ(
        text("open_map_link", {{"action", "position"}, {"latitude", 48.137154}, {"longitude", 11.576124}}),
        "null");
    // One launch in all, so the refused request above opened nothing.
    ASSERT_EQ(workspace.launched.size(), 1u);
    // The point appears twice, as the marker and as the centre of the view at zoom 13.
    EXPECT_TRUE(workspace.launched[0].ends_with("?mlat=48.137154&mlon=11.576124#map=13/48.137154/11.576124"));

    const Json session = "2f1e8c7a-0d7b-4c53-9d0e-3a2b1c0d9e8f";
    const Json frame = {{"x", 0},       {"y", 0},          {"width", 10},    {"height", 10},
                        {"clipTop", 0}, {"clipBottom", 0}, {"hidden", false}};
    // These requests are complete for their action, so they pass the argument check and then get
    // the answer that there is no native map. Even a session that is not a UUID gets that far.
    const Json requests[] = {
        {{"action", "start"}, {"session", session}, {"points", Json::array()}, {"frame", frame}},
        {{"action", "points"}, {"session", session}, {"points", {{1, 2}}}, {"revision", 1}},
        {{"action", "frame"}, {"session", session}, {"frame", frame}},
        {{"action", "state"}, {"session", session}},
        {{"action", "fit"}, {"session", session}},
        {{"action", "select"}, {"session", session}, {"index", 5}},
        {{"action", "labels"}, {"session", session}, {"labels", Json::array()}},
        {{"action", "tours"}, {"session", session}, {"tours", Json::array()}, {"revision", 1}},
        {{"action", "stop"}, {"session", "not a uuid"}},
    };
    for (const Json& r : requests)
        EXPECT_EQ(text("apple_map", {{"request", r}}), "error: map_unavailable") << r.dump();
    // In turn: no action, an unknown action, and points without the revision that the accepted
    // request above carries. These fail as arguments, before the map is asked for.
    for (const Json& r : {Json{{"session", session}}, Json{{"action", "zoom"}, {"session", session}},
                          Json{{"action", "points"}, {"session", session}, {"points", Json::array()}}})
        EXPECT_TRUE(text("apple_map", {{"request", r}})
                        .starts_with("error: invalid args `request` for command `apple_map`"))
            << r.dump();
    // The request itself is the accepted "state" one, so the number given as accessToken is what
    // fails.
    EXPECT_TRUE(text("apple_map", {{"request", requests[3]}, {"accessToken", 5}})
                    .starts_with("error: invalid args `accessToken`"));
}

} // namespace
} // namespace kestrova
