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

namespace kestrova::shell {
namespace {
namespace fs = std::filesystem;

class BindLibraryTest : public kestrova::test::CommandTest {
protected:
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
    EXPECT_EQ(text("create_profile", {{"name", "  "}}), "error: Bitte einen Profilnamen eingeben");
    EXPECT_EQ(text("delete_profile", {{"profileId", "other"}}),
              "error: Das letzte Profil kann nicht gelöscht werden");
}

TEST_F(BindLibraryTest, PickAddServeRemove) {
    fs::create_directories(tmp / "lib/p");
    const auto folder = fs::canonical(tmp / "lib/p");
    std::ofstream(folder / "a.jpg") << "x";
    EXPECT_FALSE(context.library_file_admitted(folder / "a.jpg"));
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
    EXPECT_EQ(
        text("set_folder_visibility", {{"path", "/x"}, {"mode", "secret"}, {"language", "de"}}),
        "error: invalid args `mode` for command `set_folder_visibility`: unknown variant string \"secret\", "
        "expected one of `session`, `hidden`, `private`");
    EXPECT_EQ(text("set_folder_visibility", {{"path", "/x"}, {"mode", "hidden"}, {"language", "de"}}),
              "error: Select an authorized library folder first.");
    EXPECT_EQ(text("set_folder_visibility", {{"path", "/gone"}, {"mode", nullptr}, {"language", "de"}}),
              "null");
    EXPECT_EQ(text("unlock_private_area", {{"language", "de"}}),
              "error: Authentication cancelled or unavailable.");
    EXPECT_EQ(text("lock_private_area"), "null");
}

// Every byte below a folder, keyed by relative path: what must come out of the test unchanged.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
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
            args[key] = key == "metadataMap" || key == "cacheData" ? Json{{"a.jpg", {{"rating", 2}}}}
                                                                   : Json::object();
            break;
        case ArgType::Any:
            args[key] = Json::object();
            break;
        default:
            args[key] = 1;
        }
    }
    return args;
}

// The library folder is replaced by a link to an outside folder while the program is not running. Neither
// the next get_library, nor a second start, nor any command or route that takes a path reaches the outside
// folder: the grant is not renewed for it, no answer carries its bytes or its path, nothing in it changes.
TEST_F(BindLibraryTest, LibraryFolderSwappedForAnOutsideLinkYieldsNoOutsideByte) {
    fs::create_directories(tmp / "lib/p");
    const auto folder = fs::canonical(tmp / "lib/p");
    const auto outside = tmp.path() / "out";
    fs::create_directories(outside);
    ASSERT_TRUE(test::write_picture(folder / "a.jpg", 16, 16, 3, ".jpg"));
    std::ofstream(folder / "clip.mp4") << "inside video";
    ASSERT_TRUE(test::write_picture(outside / "a.jpg", 16, 16, 3, ".jpg", 0,
                                    [](int, int, int) -> std::uint8_t { return 7; }));
    std::ofstream(outside / "clip.mp4") << "OUTSIDE video";
    std::ofstream(outside / ".doverizoriv-cache.json") << R"({"a.jpg":{"rating":5,"text":"OUTSIDE"}})";
    dialogs.folder_answers.push_back({folder});
    ASSERT_EQ(text("open_folder_dialog"), Json(folder.string()).dump());
    ASSERT_EQ(Json::parse(text("add_library_folder",
                               {{"path", folder.string()}}))["folders"][0]["authorizationStatus"],
              "active");
    const auto before = contents_of(outside);

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start after the swap" : "second start");
        // The program ends: access and picks are gone, the stored grant stays.
        for (const auto& root : access::shared_manager().open_roots_for_test())
            access::shared_manager().release(root);
        access::forget_picks_for_test();
        if (start == 0) {
            fs::rename(folder, tmp / "lib/p.old");
            fs::create_directory_symlink(outside, folder);
        }
        const std::string library = text("get_library");
        EXPECT_EQ(library.find(outside.string()), std::string::npos) << library;
        EXPECT_NE(Json::parse(library)["folders"][0]["authorizationStatus"], "active") << library;
        EXPECT_TRUE(access::shared_manager().open_roots_for_test().empty());
        for (const auto& [name, bytes] : contents_of(app.paths.config_dir))
            EXPECT_EQ(bytes.find(outside.string()), std::string::npos) << name;

        for (const auto& f : {folder / "a.jpg", folder / "clip.mp4", outside / "a.jpg"})
            EXPECT_FALSE(context.library_file_admitted(f)) << f;
        for (const CommandSpec& spec : command_specs()) {
            const bool takes_path = std::any_of(spec.args.begin(), spec.args.end(), [](const ArgSpec& a) {
                return a.key == "basePath" || a.key == "path" || a.key == "paths" || a.key == "initialFolder";
            });
            // Removing or moving the folder edits the library list only; the others are what is tried here.
            if (!takes_path || spec.name == "remove_library_folder" ||
                spec.name == "move_library_folder_to_active_profile")
                continue;
            for (const std::string file : {"", "a.jpg", "clip.mp4"}) {
                Json args = arguments_for(spec, folder, file);
                if (spec.name == "scan_directory")
                    args["scanId"] = Json::parse(text("prepare_directory_scan"));
                const std::string answer = text(std::string(spec.name), args);
                EXPECT_EQ(answer.find("OUTSIDE"), std::string::npos) << spec.name << ": " << answer;
                // A refusal may name where the link leads (the resolved path is checked); an answer never.
                if (!answer.starts_with("error: ")) {
                    EXPECT_EQ(answer.find(outside.string()), std::string::npos)
                        << spec.name << ": " << answer;
                }
            }
        }
        EXPECT_TRUE(access::shared_manager().open_roots_for_test().empty());
    }
    EXPECT_EQ(contents_of(outside), before);
}

TEST_F(BindLibraryTest, DamagedRulesFileStopsStartUpAfterNamingIt) {
    fs::create_directories(app.paths.config_dir);
    std::ofstream(app.paths.config_dir / "folder-visibility.json") << "{}";
    auto r = context.run_setup_step(SetupStep::FolderVisibility, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Folder protection configuration is damaged");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_NE(dialogs.messages[0].find((app.paths.config_dir / "folder-visibility.json").string()),
              std::string::npos);
}

} // namespace
} // namespace kestrova::shell
