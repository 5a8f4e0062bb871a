/*
 * Checks that a folder watcher raises its generation for changes that matter to a library and
 * stays quiet for the rest. Tests start a watcher under a window label, change files in a
 * temporary folder and poll get_status, because events are counted on another thread. The status
 * also carries the watched path and the last error. Watchers and the test limit on watches live in
 * the process, so the fixture resets them after each test. The last test feeds events straight
 * into the filter and needs no watcher.
 */
#include "library/folder_watcher.hpp"

#include "fixtures/temp_dir.hpp"
#include "library/record_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace kestrova::folder_watcher {
namespace {

namespace fs = std::filesystem;

// Returns the last generation seen even when the five seconds run out, so callers must compare the
// result themselves. A value above at_least is returned as it is, which lets an exact comparison
// catch surplus events.
std::uint64_t wait_for_generation(const std::string& label, std::uint64_t at_least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const auto g = get_status(label).generation;
        if (g >= at_least || std::chrono::steady_clock::now() > deadline) return g;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The inotify watches this process holds, over all its descriptors.
std::size_t held_inotify_watches() {
    std::size_t n = 0;
    // Linux lists the state of each open descriptor here, and an inotify descriptor has one
    // "inotify wd:" line per watch. Counting lines rather than descriptors also finds single
    // watches left behind.
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("inotify wd:")) ++n;
    }
    return n;
}

class FolderWatcher : public testing::Test {
protected:
    // Stops what a test left running and keeps the lowered watch limit from reaching the next
    // test.
    void TearDown() override { reset_for_test(); }
};

// Each case runs on a fresh tree and is followed by the creation of a sentinel folder, which
// counts as one. A change that is ignored therefore ends at exactly 1, and one that counts ends at
// 2 or more.
TEST_F(FolderWatcher, WhichChangesRaiseTheGeneration) {
    struct Case {
        std::string name;
        std::function<void(const test::TempDir&)> action;
        bool raises;
    };
    // Moves only the modification time and leaves the access time alone, so the case tests a
    // touched file without any new content.
    const auto set_mtime = [](const fs::path& file) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const std::vector<Case> cases = {
        {"dotfile", [](auto& d) { d.write(".x.jpg", "x"); }, false},
        {"inside_hidden_folder", [](auto& d) { d.write(".hidden/a.jpg", "changed"); }, false},
        {"record_file_save",
         [](auto& d) {
             // Keeps what save_cache may print out of the test output.
             testing::internal::CaptureStdout();
             ASSERT_TRUE(save_cache(d.path(), CacheMap{{"a.jpg", CacheEntry{}}}));
             testing::internal::GetCapturedStdout();
         },
         false},
        {"unknown_type_content", [](auto& d) { d.write("notes.xyz", "changed"); }, false},
        {"chmod_image",
         [](auto& d) { fs::permissions(d / "photo.jpg", fs::perms::owner_read | fs::perms::owner_write); },
         false},
        {"unknown_type_created", [](auto& d) { d.write("new.xyz", "x"); }, true},
        {"unknown_type_renamed", [](auto& d) { fs::rename(d / "notes.xyz", d / "notes2.xyz"); }, true},
        {"image_content", [](auto& d) { d.write("photo.jpg", "changed"); }, true},
        {"image_touched", [&](auto& d) { set_mtime(d / "photo.jpg"); }, true},
        {"subfolder_created", [](auto& d) { fs::create_directory(d / "new"); }, true},
        {"subfolder_removed", [](auto& d) { fs::remove(d / "sub/deep"); }, true},
        {"subfolder_renamed", [](auto& d) { fs::rename(d / "sub", d / "sub2"); }, true},
        {"file_deep_below", [](auto& d) { d.write("sub/deep/n.xyz", "x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        dir.write("photo.jpg", "jpeg");
        dir.write("notes.xyz", "n");
        dir.write(".hidden/a.jpg", "a");
        fs::create_directories(dir / "sub/deep");
        // The tree is complete before the watcher starts, so building it adds nothing to the
        // count. The label is the same in every round, and a new start under it begins again at
        // zero.
        ASSERT_TRUE(start("w", dir.path().string()));
        c.action(dir);
        // A sentinel change behind the action: events arrive in order, so once it is counted the action was
        // seen.
        fs::create_directory(dir / "zz-sentinel");
        if (c.raises) {
            EXPECT_GE(wait_for_generation("w", 2), 2u); // a rename counts once per side
        } else {
            EXPECT_EQ(wait_for_generation("w", 1), 1u);
            // The count has reached 1 by now. The short wait gives a wrongly counted event the
            // chance to push it to 2 before the second look.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(get_status("w").generation, 1u);
        }
        EXPECT_GT(get_status("w").lastChangeMs, 0u);
    }
}

// Creating "new" gives 1. The folder "inner" and the file in it must bring the count to at least
// 3, which needs a watch on "new" and notice of what appears in "inner" soon after its creation.
TEST_F(FolderWatcher, NewSubfoldersAreWatchedToo) {
    test::TempDir dir;
    ASSERT_TRUE(start("w", dir.path().string()));
    fs::create_directory(dir / "new");
    ASSERT_EQ(wait_for_generation("w", 1), 1u);
    dir.write("new/inner/x.xyz", "x"); // a folder and a file inside the folder that appeared after start
    EXPECT_GE(wait_for_generation("w", 3), 3u);
}

TEST_F(FolderWatcher, StatusLifecycle) {
    // An unknown label is no error: it yields an inactive status with empty fields, and stopping
    // it returns the same.
    EXPECT_EQ(json::compact(to_json(get_status("none"))),
              R"({"active":false,"path":null,"generation":0,"lastChangeMs":0,"lastError":null})");
    auto stopped = stop("none");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, FolderWatchStatus{});

    test::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const std::string link_text = (dir / "link").string();
    auto first = start("w", link_text);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (FolderWatchStatus{.active = true, .path = link_text}));
    // The change is made through the real folder while the watcher was started on the link, so it
    // is seen only if the link was followed.
    fs::create_directory(dir / "real/a");
    ASSERT_EQ(wait_for_generation("w", 1), 1u);
    EXPECT_EQ(get_status("w").path, link_text); // the text it was started with, watched at the resolved place

    // Starting again under a label in use replaces the watcher, and the generation drops from 1
    // back to 0.
    auto second = start("w", link_text);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, 0u);
    ASSERT_TRUE(stop("w"));
    EXPECT_FALSE(get_status("w").active);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "Ordner-Watcher benötigt eine Fensterkennung"},
        {"w", "Kein gültiger Ordner für Überwachung: " + (dir / "missing").string()},
    };
    for (const auto& [label, message] : refused) {
        // The empty label gets a folder that exists, so the label alone can be the reason for the
        // refusal.
        auto r = start(label, label.empty() ? dir.path().string() : (dir / "missing").string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
    }
}

// Covers both moments at which watches can run out. At the start the call fails as a whole and
// leaves nothing active; later the watcher goes on and reports the problem in lastError.
TEST_F(FolderWatcher, RunningOutOfWatchesIsReported) {
    test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The root, a and b need three watches, one more than allowed. Once b is gone, the root and a
    // fit exactly, and c is again one too many.
    set_watch_limit_for_test(2);
    const std::size_t held = held_inotify_watches();
    auto refused = start("w", dir.path().string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Ordner konnte nicht überwacht werden: Zu viele Ordner", 0), 0u)
        << refused.error();
    EXPECT_FALSE(get_status("w").active);
    EXPECT_EQ(held_inotify_watches(), held); // the watches added before the refusal went with it

    fs::remove(dir / "b");
    ASSERT_TRUE(start("w", dir.path().string()));
    fs::create_directory(dir / "c"); // one watch too many, while running
    ASSERT_EQ(wait_for_generation("w", 1), 1u);
    // The generation may rise before the failed watch is reported, so the error is polled for
    // separately.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!get_status("w").lastError && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(get_status("w").lastError);
    EXPECT_NE(get_status("w").lastError->find("max_user_watches"), std::string::npos);
}

// Creating, removing and renaming count for any file type, while new content counts only for known
// ones: a.xyz is ignored where a.jpg is not. Changed metadata other than the write time is ignored
// even for an image.
TEST(FolderWatcherFilter, RelevantEvents) {
    using platform::inotify::EventKind;
    const fs::path root = "/lib";
    struct Case {
        EventKind kind;
        std::vector<fs::path> paths;
        bool relevant;
    };
    // One relevant path is enough: in the Create case with two paths, the first lies in a dot
    // folder and the second decides. An event without paths is dropped.
    const std::vector<Case> cases = {
        {EventKind::Other, {"/lib"}, true}, // a queue overflow counts as one change
        {EventKind::Other, {}, false},
        {EventKind::ModifyData, {"/lib/a.xyz"}, false},
        {EventKind::ModifyData, {"/lib/a.jpg"}, true},
        {EventKind::ModifyWriteTime, {"/lib/Makefile"}, true},
        {EventKind::ModifyOtherMetadata, {"/lib/a.jpg"}, false},
        {EventKind::Create, {"/lib/.a/b.jpg", "/lib/c.xyz"}, true},
        {EventKind::Remove, {"/lib/x/.doverizoriv-cache.json"}, false},
        {EventKind::Rename, {"/lib/x.xyz"}, true},
        {EventKind::Create, {"/elsewhere/.git/x"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_relevant_event({c.kind, c.paths}, root), c.relevant)
            << static_cast<int>(c.kind) << " " << (c.paths.empty() ? "" : c.paths.front().string());
}

} // namespace
} // namespace kestrova::folder_watcher
