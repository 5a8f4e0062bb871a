/*
 * Runs the duplicate search through the command layer: a test writes pictures, starts a search
 * with the file list a page would send, and checks the count or error text that comes back at
 * once. The search itself goes on in the background, so finished_result polls the progress command
 * and asks for the result only after isRunning has turned false.
 */
#include "fixtures/images.hpp"
#include "library_command_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kestrova::shell {
namespace {
namespace fs = std::filesystem;

class BindDuplicatesTest : public test::LibraryCommandTest {
protected:
    // The window's result once its run has ended.
    Json finished_result() {
        // 600 polls of 50 ms give a run about 30 seconds. A failed call or a timeout yields a null
        // Json, which callers catch with is_object.
        for (int i = 0; i < 600; ++i) {
            auto progress = call("get_duplicate_search_progress");
            if (progress && !std::get<Json>(*progress).at("isRunning").get<bool>()) {
                auto result = call("get_duplicate_search_result");
                return result ? std::get<Json>(*result) : Json();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the search did not end";
        return Json();
    }
};

// The page sends every file of the view; the search takes only the pictures inside the library, once each.
TEST_F(BindDuplicatesTest, StartsOnTheLibrarysPicturesAndGroupsTheirCopies) {
    ASSERT_TRUE(test::write_picture(root / "a.jpg", 64, 48, 3, ".jpg"));
    fs::copy_file(root / "a.jpg", root / "b.jpg");
    ASSERT_TRUE(test::write_picture(tmp / "outside.jpg", 64, 48, 3, ".jpg"));
    tmp.write("lib/notes.txt", "not a picture");
    const Json files =
        Json::array({Json{{"path", "a.jpg"}, {"capturedAt", 1714557600u}}, Json{{"path", "b.jpg"}},
                     Json{{"path", "a.jpg"}}, Json{{"path", "../outside.jpg"}}, Json{{"path", "notes.txt"}}});

    // Of the five entries, the second a.jpg, the outside picture and the text file drop out, which
    // leaves a.jpg and b.jpg.
    EXPECT_EQ(text("start_duplicate_search", {{"basePath", root.string()}, {"files", files}}), "2");
    const Json result = finished_result();
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result.at("checked"), 2);
    ASSERT_EQ(result.at("groups").size(), 1u) << result.dump();
    EXPECT_EQ(result.at("groups")[0].at("paths"), Json::array({"a.jpg", "b.jpg"})) << result.dump();
}

// A library of 500,000 files may be searched; one more is refused before anything starts, and the window's
// earlier result stays.
TEST_F(BindDuplicatesTest, FiveHundredThousandFilesStartOneMoreIsRefused) {
    ASSERT_TRUE(test::write_picture(root / "a.jpg", 32, 32, 3, ".jpg"));
    EXPECT_EQ(text("start_duplicate_search",
                   {{"basePath", root.string()}, {"files", Json::array({Json{{"path", "a.jpg"}}})}}),
              "1");
    const Json earlier = finished_result();
    ASSERT_TRUE(earlier.is_object());

    Json many = Json::array();
    // The <= makes 500,001 entries, one above the limit.
    for (int i = 0; i <= 500'000; ++i)
        many.push_back(Json{{"path", "missing.jpg"}});
    EXPECT_EQ(text("start_duplicate_search", {{"basePath", root.string()}, {"files", many}}),
              "error: Zu viele Dateien für eine Duplikatsuche.");
    EXPECT_EQ(text("get_duplicate_search_result"), json::compact(earlier));

    // Exactly 500,000 entries remain. They are accepted, but missing.jpg does not exist, so the
    // search takes 0 pictures.
    many.erase(many.end() - 1);
    EXPECT_EQ(text("start_duplicate_search", {{"basePath", root.string()}, {"files", many}}), "0");
    finished_result();
}

} // namespace
} // namespace kestrova::shell
