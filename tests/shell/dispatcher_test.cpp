/*
 * Sends commands by name through the dispatcher and compares the answers, mostly to the letter, so
 * a reworded error message breaks a test here. Tests bind small lambdas into the fixture's command
 * table, and call() turns the callback answer into a blocking return value. A command runs when
 * its name has both a spec and a bound body, its arguments pass and the shared state it needs is
 * present. The argument test skips the dispatcher and hands specs straight to the checker, so it
 * needs no bodies. The last test measures time to prove that slow commands overlap.
 */
#include "shell/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace kestrova::shell {
namespace {

using namespace std::chrono_literals;

// Blocks until the reply callback has run. The callback holds done by reference, so this frame
// must outlive the reply, and get() makes it wait. A second reply would throw in set_value, and a
// reply that never comes would hang the test.
Result<Reply> call(const Dispatcher& d, std::string command, Json args, std::string window = "main") {
    std::promise<Result<Reply>> done;
    auto answer = done.get_future();
    d.dispatch_or_reject({std::move(command), std::move(window), std::move(args)},
                         [&done](Result<Reply> r) { done.set_value(std::move(r)); });
    return answer.get();
}

class DispatcherTest : public ::testing::Test {
protected:
    // Marks both shared states as present, so that a command depending on them gets past the state
    // check and reaches its body.
    void SetUp() override {
        context.set_state_available(SharedState::BookmarkAccess, [] { return true; });
        context.set_state_available(SharedState::Manager, [] { return true; });
    }
    App app;
    AppContext context;
    CommandTable table;
    // Declared last, so it is built after the table, app and context it is given and destroyed
    // before them.
    Dispatcher dispatcher{table, app, context};
};

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsMode) {
    std::set<std::string_view> names;
    int sync = 0, async = 0;
    for (const CommandSpec& spec : command_specs()) {
        // insert() reports false in second for a name already in the set, which turns a duplicate
        // into a failure that prints the name.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        (spec.mode == Mode::Sync ? sync : async)++;
    }
    EXPECT_EQ(names.size(), 113u);
    // The write preflight reads whole files and must not stall the synchronous commands.
    EXPECT_EQ(sync, 78);
    // 78 + 35 = 113, so a new command changes the total and one of the two mode counts.
    EXPECT_EQ(async, 35);
}

// Lookup is by exact name: wrong case, a trailing blank and a bare prefix all miss the bound
// command. get_profiles has a spec but no body in this test and gets the same message as a name
// that does not exist.
TEST_F(DispatcherTest, UnknownAndUnboundNamesRunNothing) {
    bool ran = false;
    bind(table, "get_app_build_info", [&](Call&) -> Result<Reply> {
        ran = true;
        return null_reply();
    });
    for (std::string name :
         {"Get_App_Build_Info", "get_app_build_info ", "get_app_build", "", "get_profiles"}) {
        auto r = call(dispatcher, name, Json::object());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
    EXPECT_FALSE(ran);
    // bind() takes a name without a spec, and the mismatch shows up in unknown_bindings().
    bind(table, "no_such_command", [](Call&) -> Result<Reply> { return null_reply(); });
    EXPECT_EQ(table.unknown_bindings(), std::vector<std::string>{"no_such_command"});
}

TEST_F(DispatcherTest, ArgumentsAreCheckedInOrderAndOnlyTheFirstFailureIsReported) {
    struct Case {
        const char* command;
        const char* args;
        const char* error; // "" = accepted
    };
    // Limits are tested one past the end: 4294967296 is 2^32 for a u32, and 256 is the same step
    // for a u8. Null is accepted for the optional maxSize but refused for the required name, and
    // the unknown key extra is ignored. The set_image_rating case with only imagePath 7 has a
    // wrong type and missing keys, yet basePath is reported because it is checked first. NUL
    // characters are refused in paths, also inside a list, but not in a profile name.
    const Case cases[] = {
        {"get_thumbnail", R"({"basePath":"/a","imagePath":"b.jpg"})", ""},
        {"get_thumbnail", R"({"basePath":"/a","imagePath":"b.jpg","maxSize":null,"extra":[1]})", ""},
        {"get_thumbnail", R"({"basePath":"/a"})",
         "invalid args `imagePath` for command `get_thumbnail`: command get_thumbnail missing required key "
         "imagePath"},
        {"get_thumbnail", R"({"basePath":"/a","imagePath":"b","maxSize":4294967296})",
         "invalid args `maxSize` for command `get_thumbnail`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"set_image_rating", R"({"basePath":"/a","imagePath":"b","rating":"5"})",
         "invalid args `rating` for command `set_image_rating`: invalid type: string \"5\", expected u8"},
        {"set_image_rating", R"({"basePath":"/a","imagePath":"b","rating":256})",
         "invalid args `rating` for command `set_image_rating`: invalid value: integer `256`, expected u8"},
        {"set_image_rating", R"({"imagePath":7})",
         "invalid args `basePath` for command `set_image_rating`: command set_image_rating missing required "
         "key basePath"},
        {"cancel_directory_scan", R"({"scanId":-1})",
         "invalid args `scanId` for command `cancel_directory_scan`: invalid value: integer `-1`, expected "
         "u64"},
        {"cancel_directory_scan", R"({"scanId":1.5})",
         "invalid args `scanId` for command `cancel_directory_scan`: invalid type: floating point `1.5`, "
         "expected u64"},
        {"create_profile", R"({"name":null})",
         "invalid args `name` for command `create_profile`: invalid type: null, expected a string"},
        {"reauthorize_library_folders", R"({"paths":["/a",3]})",
         "invalid args `paths` for command `reauthorize_library_folders`: invalid type: integer `3`, "
         "expected a string"},
        {"record_lightbox_image", R"({"opened":1,"loadMs":1,"shownMs":1,"megapixels":1})",
         "invalid args `opened` for command `record_lightbox_image`: invalid type: integer `1`, expected a "
         "boolean"},
        {"save_tags", R"({"basePath":"/a","cacheData":[]})",
         "invalid args `cacheData` for command `save_tags`: invalid type: sequence, expected a map"},
        {"start_trip_summary", R"({"profile":"p","runId":"r","model":"m","input":null})",
         "invalid args `input` for command `start_trip_summary`: invalid type: null, expected a value"},
        // A path cut at a NUL byte would name another file.
        {"get_thumbnail", R"({"basePath":"/a","imagePath":"b.jpg\u0000.png"})",
         "Pfad enthält ein Nullzeichen."},
        {"get_thumbnail", R"({"basePath":"/a\u0000","imagePath":"b.jpg"})", "Pfad enthält ein Nullzeichen."},
        {"reauthorize_library_folders", R"({"paths":["/a","/b\u0000"]})", "Pfad enthält ein Nullzeichen."},
        {"create_profile", R"({"name":"a\u0000b"})", ""},
    };
    for (const Case& c : cases) {
        const CommandSpec* spec = table.find(c.command);
        ASSERT_NE(spec, nullptr) << c.command;
        auto r = check_arguments(*spec, Json::parse(c.args), context);
        // Wrapped in std::string to test the text, since comparing the char pointer with a literal
        // would compare addresses.
        if (std::string(c.error).empty())
            EXPECT_TRUE(r) << c.command << " " << c.args << ": " << r.error();
        else
            EXPECT_EQ(r ? "" : r.error(), c.error) << c.args;
    }
}

TEST_F(DispatcherTest, BodiesSeeTheCheckedArgumentsAndAnswersArriveUnchanged) {
    bind(table, "get_thumbnail", [](Call& c) -> Result<Reply> {
        return Reply{Json{{"window", c.window()},
                          {"size", c.opt_uint("maxSize").value_or(0)},
                          {"path", c.str("imagePath")}}};
    });
    // The text given to fail() must reach the caller word for word, with no prefix from the
    // dispatcher.
    bind(table, "set_image_rating", [](Call&) -> Result<Reply> { return fail("Bewertung fehlgeschlagen"); });
    // An empty byte reply has to stay Bytes. If it became JSON null, std::get<Bytes> below would
    // throw.
    bind(table, "read_video_head", [](Call&) -> Result<Reply> { return Reply{Bytes{}}; });
    bind(table, "cancel_exif_indexing", [](Call&) -> Result<Reply> { return null_reply(); });
    // An exception from a body must come back as an error reply. The check looks only for the
    // exception's text, so the words around it may change.
    bind(table, "get_profiles", [](Call&) -> Result<Reply> { throw std::runtime_error("kaputt"); });

    auto thumb = call(dispatcher, "get_thumbnail",
                      {{"basePath", "/a"}, {"imagePath", "x.jpg"}, {"maxSize", 256}}, "gallery-2");
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(std::get<Json>(*thumb), (Json{{"window", "gallery-2"}, {"size", 256}, {"path", "x.jpg"}}));

    auto rating =
        call(dispatcher, "set_image_rating", {{"basePath", "/a"}, {"imagePath", "x"}, {"rating", 3}});
    EXPECT_EQ(rating.error(), "Bewertung fehlgeschlagen");

    auto bytes = call(dispatcher, "read_video_head", {{"path", "/v.mp4"}});
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::get<Bytes>(*bytes).empty());

    // This command takes null in place of an argument object.
    auto none = call(dispatcher, "cancel_exif_indexing", Json());
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::get<Json>(*none).is_null());

    auto thrown = call(dispatcher, "get_profiles", Json::object());
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("kaputt"), std::string::npos);
}

TEST_F(DispatcherTest, MissingSharedStateIsReportedBeforeTheBodyRuns) {
    // Drops the states set in SetUp. The dispatcher was built earlier and still notices, so it
    // must refer to the fixture's context and not to a copy.
    context = {};
    bool ran = false;
    bind(table, "get_preview_cache_status", [&](Call&) -> Result<Reply> {
        ran = true;
        return null_reply();
    });
    auto r = call(dispatcher, "get_preview_cache_status", Json::object());
    EXPECT_EQ(r.error(),
              "state not managed for field `manager` on command `get_preview_cache_status`. You must "
              "call `.manage()` before using this command");
    EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, SlowAsyncCommandsOverlapWhileSyncCommandsAnswerInOrder) {
    std::atomic<int> running{0}, peak{0};
    auto slow = [&](Call&) -> Result<Reply> {
        int now = ++running;
        // Raises peak to now unless another thread already stored as much or more. A failed
        // exchange reloads seen, so with now = 2 and seen = 1 the loop retries until peak is 2.
        for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(300ms);
        --running;
        return null_reply();
    };
    bind(table, "scan_directory", slow);
    std::vector<int> order;
    std::mutex order_mutex;
    bind(table, "cancel_directory_scan", [&](Call& c) -> Result<Reply> {
        std::lock_guard lock(order_mutex);
        order.push_back(static_cast<int>(c.uint("scanId")));
        return Reply{Json(running.load())};
    });

    auto start = std::chrono::steady_clock::now();
    // call() blocks, so each scan needs its own thread. If an assertion leaves the test early, the
    // destructors of a and b wait for the scans before the captured counters go away.
    auto a = std::async(std::launch::async, [&] {
        return call(dispatcher, "scan_directory", {{"path", "/a"}, {"scanId", 1}});
    });
    auto b = std::async(std::launch::async, [&] {
        return call(dispatcher, "scan_directory", {{"path", "/b"}, {"scanId", 2}});
    });
    // Gives both scans time to start. The five cancels then have about 200 ms in which running is
    // still above zero.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) {
        auto r = call(dispatcher, "cancel_directory_scan", {{"scanId", i}});
        ASSERT_TRUE(r);
        EXPECT_GT(std::get<Json>(*r).get<int>(), 0) << "answered while the slow commands ran";
    }
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(peak.load(), 2);
    // Two scans of 300 ms take at least 600 ms one after the other, so staying under 550 ms shows
    // they overlapped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
    // Read without the mutex, since every call that appends has returned by now.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

} // namespace
} // namespace kestrova::shell
