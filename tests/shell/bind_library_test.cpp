#include "command_test.hpp"
#include "core/window_registry.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/profiles.hpp"
#include "shell/bind/bind_all.hpp"
#include "shell/bridge/dispatcher.hpp"

#include "../library/library_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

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
