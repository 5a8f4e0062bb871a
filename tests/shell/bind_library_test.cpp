/*
 * Tests the library commands with the complete command table bound to fake dialogs and temporary
 * config and cache folders. The first tests cover profiles, adding and removing folders, and
 * visibility rules. The larger ones take their commands from command_specs(), build arguments with
 * arguments_for and run each command that reads_a_path selects, so a new command with a usual path
 * key is covered without a change here. The last two tests work as a pair: one starts this program
 * again with an open log preloaded, and the disabled one is what that child runs.
 */
#include "command_test.hpp"
#include "core/window_registry.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/dispatcher.hpp"

#include "../library/library_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrova::shell {
namespace {
namespace fs = std::filesystem;

class BindLibraryTest : public kestrova::test::CommandTest {
protected:
    // The window registry, visibility rules, last profile and folder picks are process-wide, so
    // they are cleared here before the commands are bound; otherwise one test's state would reach
    // the next.
    void SetUp() override {
        window_registry().reset_for_test();
        folder_visibility::reset_for_test();
        profiles::forget_last_selected_profile_for_test();
        access::forget_picks_for_test();
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        app.dialogs = &dialogs;
        bind_all(table, context);
    }
    // Roots opened by a test are held by a shared manager that outlives the fixture, so they are
    // released by hand.
    void TearDown() override {
        for (const auto& root : access::shared_manager().open_roots_for_test())
            access::shared_manager().release(root);
    }

    test::TempDir tmp;
    test::FakeDialogs dialogs;
};

TEST_F(BindLibraryTest, ProfilesAnswerTheWindowsProfileState) {
    const auto state = Json::parse(text("get_profiles"));
    EXPECT_EQ(state["activeProfileId"], "default");
    EXPECT_EQ(state["profiles"][0]["name"], "Standardprofil");
    // A name of spaces alone counts as empty.
    EXPECT_EQ(text("create_profile", {{"name", "  "}}), "error: Bitte einen Profilnamen eingeben");
    // With one profile left, the refusal is about the last profile even though the id "other" is
    // not that profile's.
    EXPECT_EQ(text("delete_profile", {{"profileId", "other"}}),
              "error: Das letzte Profil kann nicht gelöscht werden");
}

TEST_F(BindLibraryTest, PickAddServeRemove) {
    fs::create_directories(tmp / "lib/p");
    // The canonical path is used throughout, so comparisons with answers do not fail when the
    // temporary directory is itself reached through a link.
    const auto folder = fs::canonical(tmp / "lib/p");
    std::ofstream(folder / "a.jpg") << "x";
    // A file on disk is not enough: its folder must be in the library before the file is admitted.
    EXPECT_FALSE(context.library_file_admitted(folder / "a.jpg"));
    // The queued entry is what the fake dialog hands back as the user's choice.
    dialogs.folder_answers.push_back({folder});
    EXPECT_EQ(text("open_folder_dialog"), Json(folder.string()).dump());
    const auto state = Json::parse(text("add_library_folder", {{"path", folder.string()}}));
    EXPECT_EQ(state["folders"][0]["authorizationStatus"], "active");
    EXPECT_TRUE(context.library_file_admitted(folder / "a.jpg"));
    EXPECT_EQ(text("set_active_library_folder", {{"path", folder.string()}}), "null");
    EXPECT_EQ(text("get_library_folder_conflict", {{"path", folder.string()}}), "null");
    ASSERT_TRUE(call("remove_library_folder", {{"path", folder.string()}}));
    EXPECT_FALSE(context.library_file_admitted(folder / "a.jpg")) << "a removed folder stops loading at once";
    EXPECT_EQ(text("authorize_library_parent", {{"path", "/"}}),
              "error: Das gesamte Dateisystem kann nicht als Sammelfreigabe gewählt werden.");
}

TEST_F(BindLibraryTest, VisibilityCommandsDecodeTheirModes) {
    ASSERT_TRUE(context.run_setup_step(SetupStep::FolderVisibility, app));
    EXPECT_EQ(text("get_folder_visibility"),
              R"({"rules":[],"privateView":false,"authenticationAvailable":true})");
    // The mode is decoded before the folder is looked at: /x is no library folder, yet the error
    // names the mode. The next call has a valid mode and gets as far as the folder check.
    EXPECT_EQ(
        text("set_folder_visibility", {{"path", "/x"}, {"mode", "secret"}, {"language", "de"}}),
        "error: invalid args `mode` for command `set_folder_visibility`: unknown variant string \"secret\", "
        "expected one of `session`, `hidden`, `private`");
    EXPECT_EQ(text("set_folder_visibility", {{"path", "/x"}, {"mode", "hidden"}, {"language", "de"}}),
              "error: Select an authorized library folder first.");
    // A null mode is accepted for a folder that is not in the library, unlike "hidden" above.
    EXPECT_EQ(text("set_folder_visibility", {{"path", "/gone"}, {"mode", nullptr}, {"language", "de"}}),
              "null");
    EXPECT_EQ(text("unlock_private_area", {{"language", "de"}}),
              "error: Authentication cancelled or unavailable.");
    EXPECT_EQ(text("lock_private_area"), "null");
}

// Every byte below a folder, keyed by relative path: what must come out of the test unchanged.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    // Comparing two such maps shows changed bytes as well as added, removed or renamed files.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders get no entry of their own; they appear only as part of the keys of their files,
        // such as d/b.jpg.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[fs::relative(entry.path(), folder).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Arguments for a command from its table entry: every path names the library folder or a file in it.
Json arguments_for(const CommandSpec& spec, const fs::path& root, const std::string& file) {
    Json args = Json::object();
    // The key picks the value within a type. With file "clip.mp4", path becomes the full path of
    // clip.mp4 and imagePath just "clip.mp4"; with an empty file, path is the library folder
    // itself and imagePath falls back to a.jpg. Strings with no special key get "de", which suits
    // a language.
    for (const auto& arg : spec.args) {
        const std::string key(arg.key);
        switch (arg.type) {
        case ArgType::String:
            if (key == "basePath" || key == "initialFolder")
                args[key] = root.string();
            else if (key == "path")
                args[key] = file.empty() ? root.string() : (root / file).string();
            else if (key == "imagePath" || key == "filePath")
                args[key] = file.empty() ? "a.jpg" : file;
            else
                args[key] = key == "mode" ? "private" : "de";
            break;
        case ArgType::StringList:
            args[key] =
                key == "imagePaths" ? Json::array({"a.jpg", "clip.mp4"}) : Json::array({root.string()});
            break;
        case ArgType::Bool:
            args[key] = false;
            break;
        case ArgType::Object:
            // These two maps get an entry for a.jpg, so the command has a file to work on instead
            // of an empty map.
            args[key] = key == "metadataMap" || key == "cacheData" ? Json{{"a.jpg", {{"rating", 2}}}}
                                                                   : Json::object();
            break;
        case ArgType::Any:
            args[key] = Json::object();
            break;
        // The remaining types take 1. A command that needs a real value, such as a scan id, has it
        // filled in by the caller.
        default:
            args[key] = 1;
        }
    }
    return args;
}

// Commands that take a folder or file path. Removing or moving a folder edits the library list only.
bool reads_a_path(const CommandSpec& spec) {
    // The choice rests on the argument keys alone. A command that takes its path only under some
    // other key is not selected and would need its key added here.
    const bool takes_path = std::any_of(spec.args.begin(), spec.args.end(), [](const ArgSpec& a) {
        return a.key == "basePath" || a.key == "path" || a.key == "paths" || a.key == "initialFolder";
    });
    return takes_path && spec.name != "remove_library_folder" &&
           spec.name != "move_library_folder_to_active_profile";
}

// The library folder is replaced by a link to an outside folder while the program is not running. Neither
// the next get_library, nor a second start, nor any command or route that takes a path reaches the outside
// folder: the grant is not renewed for it, no answer carries its bytes or its path, nothing in it changes.
TEST_F(BindLibraryTest, LibraryFolderSwappedForAnOutsideLinkYieldsNoOutsideByte) {
    // The folder is picked and added while it is still a real one, so a stored grant exists when
    // the swap happens.
    fs::create_directories(tmp / "lib/p");
    const auto folder = fs::canonical(tmp / "lib/p");
    const auto outside = tmp.path() / "out";
    fs::create_directories(outside);
    ASSERT_TRUE(test::write_picture(folder / "a.jpg", 16, 16, 3, ".jpg"));
    std::ofstream(folder / "clip.mp4") << "inside video";
    ASSERT_TRUE(test::write_picture(outside / "a.jpg", 16, 16, 3, ".jpg", 0,
                                    [](int, int, int) -> std::uint8_t { return 7; }));
    // The word OUTSIDE marks content that can come only from the outside folder, so finding it in
    // an answer proves a leak.
    std::ofstream(outside / "clip.mp4") << "OUTSIDE video";
    std::ofstream(outside / ".doverizoriv-cache.json") << R"({"a.jpg":{"rating":5,"text":"OUTSIDE"}})";
    dialogs.folder_answers.push_back({folder});
    ASSERT_EQ(text("open_folder_dialog"), Json(folder.string()).dump());
    ASSERT_EQ(Json::parse(text("add_library_folder",
                               {{"path", folder.string()}}))["folders"][0]["authorizationStatus"],
              "active");
    // Taken before any command runs on the swapped folder, and compared once both starts are over.
    const auto before = contents_of(outside);

    // The swap happens in the first round only. The second round starts from whatever the first
    // one stored, so a grant wrongly renewed for the link's target would show up there.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start after the swap" : "second start");
        // The program ends: access and picks are gone, the stored grant stays.
        for (const auto& root : access::shared_manager().open_roots_for_test())
            access::shared_manager().release(root);
        access::forget_picks_for_test();
        if (start == 0) {
            // The real folder is moved aside to free its name for the link; its files stay on disk
            // under p.old.
            fs::rename(folder, tmp / "lib/p.old");
            fs::create_directory_symlink(outside, folder);
        }
        // Asked before the other commands, as this is where a stored folder would be opened again.
        const std::string library = text("get_library");
        EXPECT_EQ(library.find(outside.string()), std::string::npos) << library;
        // The folder stays in the list, only without the active status.
        EXPECT_NE(Json::parse(library)["folders"][0]["authorizationStatus"], "active") << library;
        EXPECT_TRUE(access::shared_manager().open_roots_for_test().empty());
        // The outside path must not reach any stored file either, or a later start could take it
        // for a granted folder.
        for (const auto& [name, bytes] : contents_of(app.paths.config_dir))
            EXPECT_EQ(bytes.find(outside.string()), std::string::npos) << name;

        // Tries both names through the link and one direct outside path.
        for (const auto& f : {folder / "a.jpg", folder / "clip.mp4", outside / "a.jpg"})
            EXPECT_FALSE(context.library_file_admitted(f)) << f;
        for (const CommandSpec& spec : command_specs()) {
            if (!reads_a_path(spec)) continue;
            // The empty name stands for the folder itself; the other two exist on both sides of
            // the swap.
            for (const std::string file : {"", "a.jpg", "clip.mp4"}) {
                Json args = arguments_for(spec, folder, file);
                // A scan needs an id handed out beforehand, so the generic 1 is replaced by a
                // fresh one.
                if (spec.name == "scan_directory")
                    args["scanId"] = Json::parse(text("prepare_directory_scan"));
                const std::string answer = text(std::string(spec.name), args);
                // This check applies to refusals too: an error text may name a path but never
                // carry file content.
                EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << spec.name << ": " << answer;
                // A refusal may name where the link leads (the resolved path is checked); an answer never.
                if (!answer.starts_with("error: ")) {
                    EXPECT_EQ(answer.find(outside.string()), std::string::npos)
                        << spec.name << ": " << answer;
                }
            }
        }
        // Checked again after the loop, because a command could have opened the root as a side
        // effect.
        EXPECT_TRUE(access::shared_manager().open_roots_for_test().empty());
    }
    EXPECT_EQ(contents_of(outside), before);
}

TEST_F(BindLibraryTest, DamagedRulesFileStopsStartUpAfterNamingIt) {
    fs::create_directories(app.paths.config_dir);
    // The file is valid JSON but not a valid set of rules, and that already counts as damage.
    std::ofstream(app.paths.config_dir / "folder-visibility.json") << "{}";
    auto r = context.run_setup_step(SetupStep::FolderVisibility, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Folder protection configuration is damaged");
    // The user sees exactly one message, with the full path of the file; the error returned to the
    // caller does not name it.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].find((app.paths.config_dir / "folder-visibility.json").string()),
              std::string::npos);
}

// Runs in a child of the next test, with the open log preloaded: picks the watched folder and runs every
// command that takes a path on it, each preceded by a "# name" line in the log.
TEST_F(BindLibraryTest, DISABLED_FileCommandsUnderTheOpenLog) {
    // The parent test sets both variables. Without them the run stops here, which is why the test
    // is disabled for ordinary runs.
    const char* watch = std::getenv("KESTROVA_OPEN_WATCH");
    const char* log = std::getenv("KESTROVA_OPEN_LOG");
    ASSERT_TRUE(watch && log);
    const fs::path folder(watch);
    // The log is opened, appended to and closed on each call, so the line is in the file before
    // the next command runs and the opens that follow are charged to the right name.
    auto mark = [&](std::string_view name) { std::ofstream(log, std::ios::app) << "# " << name << "\n"; };
    // Waits until the log has kept its size for six polls in a row, about 300 ms. Any growth sets
    // the count back to 0, and 200 polls, about 10 seconds, are the limit.
    auto settle = [&] {
        std::error_code ec;
        auto last = fs::file_size(log, ec);
        for (int quiet = 0, i = 0; quiet < 6 && i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto now = fs::file_size(log, ec);
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    };
    // The log itself is proven live by one open by name of our own.
    mark("probe");
    std::ifstream(folder / "a.jpg").close();
    dialogs.folder_answers.push_back({folder});
    mark("open_folder_dialog");
    ASSERT_EQ(text("open_folder_dialog"), Json(folder.string()).dump());
    mark("add_library_folder");
    ASSERT_EQ(Json::parse(text("add_library_folder",
                               {{"path", folder.string()}}))["folders"][0]["authorizationStatus"],
              "active");
    for (const CommandSpec& spec : command_specs()) {
        if (!reads_a_path(spec)) continue;
        // d/b.jpg adds a file in a subfolder, and m.stl a file that is neither picture nor video.
        for (const std::string file : {"", "a.jpg", "d/b.jpg", "clip.mp4", "m.stl"}) {
            Json args = arguments_for(spec, folder, file);
            if (spec.name == "scan_directory") args["scanId"] = Json::parse(text("prepare_directory_scan"));
            // The generic value is not a list of objects with a path, so the search would get no
            // pictures to work on.
            if (spec.name == "start_duplicate_search")
                args["files"] = Json::array({{{"path", "a.jpg"}}, {{"path", "d/b.jpg"}}});
            // Written after the arguments are ready, so opens made by prepare_directory_scan do
            // not count as this command's own.
            mark(spec.name);
            (void)text(std::string(spec.name), args);
            // Work a command leaves running is charged to it: wait until the log stays quiet.
            if (spec.name.starts_with("start_")) settle();
        }
    }
    // The writers only reach their file work with a revision the preflight gave: run them for real.
    const auto revision_of = [&](const std::string& file) {
        const Json map{{file, {{"rating", 3}}}};
        mark("preflight_metadata_write");
        const Json preflight = Json::parse(
            text("preflight_metadata_write", {{"basePath", folder.string()}, {"metadataMap", map}}));
        EXPECT_EQ(preflight["items"].size(), 1u) << preflight.dump();
        // Without an item the expectation above has already failed; the empty object avoids
        // reading an element that is not there.
        return preflight["items"].empty() ? Json::object() : preflight["items"][0]["revision"];
    };
    for (const std::string file : {"a.jpg", "d/b.jpg"}) {
        const Json revision = revision_of(file);
        mark("write_metadata_expert");
        // The revision is passed under the same file name as the metadata, so the two maps must
        // use equal keys.
        const Json written = Json::parse(
            text("write_metadata_expert", {{"basePath", folder.string()},
                                           {"metadataMap", {{file, {{"rating", 3}, {"tags", {"k"}}}}}},
                                           {"expectedRevisions", {{file, revision}}}}));
        EXPECT_EQ(written["successCount"], 1) << written.dump();
        mark("restore_metadata_backup_run");
        (void)text("restore_metadata_backup_run",
                   {{"basePath", folder.string()}, {"backupRun", written.value("backupRun", "")}});
        // The write and the restore may have changed the file since the first preflight, so the
        // rotation asks for a new revision.
        const Json turned = revision_of(file);
        mark("save_image_rotation");
        EXPECT_EQ(text("save_image_rotation", {{"basePath", folder.string()},
                                               {"imagePath", file},
                                               {"quarterTurns", 1},
                                               {"revision", turned}}),
                  "6");
        mark("export_edited_image");
        // The crop covers the whole picture, and the brightness is the only value that differs
        // from a plain copy.
        const Json edit = {{"brightness", 0.2}, {"contrast", 0},   {"saturation", 0},
                           {"shadows", 0},      {"highlights", 0}, {"cropX", 0},
                           {"cropY", 0},        {"cropWidth", 1},  {"cropHeight", 1}};
        EXPECT_FALSE(text("export_edited_image",
                          {{"basePath", folder.string()}, {"imagePath", file}, {"parameters", edit}})
                         .starts_with("error: "));
        mark("export_metadata_copies");
        const Json copies =
            Json::parse(text("export_metadata_copies",
                             {{"basePath", folder.string()}, {"metadataMap", {{file, {{"rating", 1}}}}}}));
        EXPECT_EQ(copies["successCount"], 1) << copies.dump();
    }
    // The runs the commands started end before this process does: the duplicate search runs on a thread
    // nobody joins, and one still updating its job record while the exit destroys the registry crashes the
    // child. The log alone cannot tell, as those runs open nothing by name.
    mark("background runs");
    // Up to 600 polls of 100 ms, about a minute. The two answers spell their running flag
    // differently, and a missing flag counts as not running.
    for (int i = 0; i < 600; ++i) {
        const Json search = Json::parse(text("get_duplicate_search_progress"));
        const Json thumbs = Json::parse(text("get_thumbnail_progress"));
        if (!search.value("isRunning", false) && !thumbs.value("is_running", false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Late lines still belong to the background runs, so the log has to be quiet before the next
    // name is written.
    settle();
    mark("/__file/");
    for (const auto& f : {folder / "a.jpg", folder / "clip.mp4"})
        (void)context.library_file_admitted(f);
    // The parent looks for this line to tell a complete run from one that broke off early.
    mark("end");
}

// What the file commands open by name inside a picked folder, seen from outside the process: every read
// must go through a descriptor opened beneath the held root.
TEST_F(BindLibraryTest, FileCommandsOpenNothingInsideTheLibraryByName) {
    // The child gets this path as the watched folder, so links are resolved before it is handed
    // over.
    const fs::path folder = fs::canonical(tmp.path()) / "lib";
    fs::create_directories(folder / "d");
    ASSERT_TRUE(test::write_picture(folder / "a.jpg", 32, 24, 3, ".jpg"));
    fs::copy_file(folder / "a.jpg", folder / "d/b.jpg");
    std::ofstream(folder / "clip.mp4") << "not really a video";
    std::ofstream(folder / "m.stl") << "solid m\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                       "vertex 0 1 0\nendloop\nendfacet\nendsolid m\n";
    // The log lies beside the library folder, not in it, so writing to it is no open inside the
    // watched folder.
    const fs::path log = tmp / "opens.log";

    const std::string filter = "--gtest_filter=BindLibraryTest.DISABLED_FileCommandsUnderTheOpenLog";
    std::vector<std::string> env_strings;
    // The child inherits the environment except for the two variables set anew below; a leftover
    // copy could otherwise win over the new value.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ASAN_OPTIONS=") &&
            !std::string_view(*e).starts_with("LD_PRELOAD="))
            env_strings.emplace_back(*e);
    env_strings.push_back("LD_PRELOAD=" KESTROVA_OPEN_LOG_SHIM);
    // The shim comes before the sanitizer runtime in the library list; that is harmless here.
    env_strings.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
    env_strings.push_back("KESTROVA_OPEN_WATCH=" + folder.string());
    env_strings.push_back("KESTROVA_OPEN_LOG=" + log.string());
    // Both lists hold pointers into the strings above, so env_strings must be complete by now: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp, argv;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    // posix_spawn finds the end of each list by its null pointer.
    envp.push_back(nullptr);
    // The child is this same test program, told to run the one disabled test.
    std::string self = fs::read_symlink("/proc/self/exe").string(), also = "--gtest_also_run_disabled_tests",
                quiet = "--gtest_brief=1";
    for (std::string* a : {&self, const_cast<std::string*>(&filter), &also, &quiet})
        argv.push_back(a->data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The test program exits with a non-zero status when an expectation fails, so a failure in the
    // child also fails this test.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Commands allowed to open by name while they move beneath the root; none are left.
    const std::set<std::string> still_by_name = {};
    // Paths are kept as a set per command, so a file opened many times is reported once.
    std::map<std::string, std::set<std::string>> opened;
    std::string command;
    std::ifstream in(log);
    bool ended = false;
    for (std::string line; std::getline(in, line);) {
        // A "# " line sets the name that later "open " lines are charged to. After "# probe", the
        // line "open /x/lib/a.jpg" adds /x/lib/a.jpg to the entry for probe.
        if (line.starts_with("# ")) {
            command = line.substr(2);
            ended = ended || command == "end";
        } else if (line.starts_with("open ")) {
            opened[command].insert(line.substr(5));
        }
    }
    EXPECT_TRUE(ended);
    // An empty log would look like a perfect result. The child's deliberate open of a.jpg has to
    // be in it, which shows that the preloaded log works.
    EXPECT_TRUE(opened.contains("probe")) << "the open log recorded nothing";
    for (const auto& [name, files] : opened) {
        // The probe opens by name on purpose, so it is left out; every other entry is a failure
        // with the command and the path.
        if (name == "probe" || still_by_name.contains(name)) continue;
        for (const auto& f : files)
            ADD_FAILURE() << name << " opened " << f << " by name";
    }
}

} // namespace
} // namespace kestrova::shell
