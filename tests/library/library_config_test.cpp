/*
 * Checks how library settings travel from JSON text to the answers sent to the page. Text is
 * loaded into a LibraryConfig, the config and the fixture's access manager give a LibraryState,
 * and to_json() turns that into the final keys; serialize() covers the way back to disk. Statuses
 * and suggestions depend on which folders were opened beforehand with open_root(), so tests do
 * that before building a state. Paths such as /srv/P/a are plain text, while tests about statuses,
 * hiding or links make real folders.
 */
#include "library/library_config.hpp"

#include "library/access_recovery.hpp"
#include "library/folder_watcher.hpp"
#include "library_fixture.hpp"

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;
using library_config::LibraryConfig;

class LibraryConfigTest : public LibraryTest {};

// Pins which documents are accepted: folders is required, a null lastActive counts as absent and
// an unknown key is ignored, but a repeated key or a wrong type refuses the whole document. The
// wrong type may sit deep inside, as the number 1 in the bookmark map does.
TEST_F(LibraryConfigTest, ReadingFollowsTheDocumentRules) {
    struct Case {
        std::string text;
        std::string error; // empty: readable
        LibraryConfig expected;
    } cases[] = {
        {"{}", "Failed to parse library file: missing field `folders`", {}},
        {R"({"folders":[]})", "", {}},
        {R"({"folders":["/a"],"lastActive":null,"other":1})", "", {.folders = {"/a"}}},
        {R"({"folders":["/a"],"securityScopedBookmarks":{"/a":"QQ=="},"securityScopedAccessGrants":{"/":"Qg=="},)"
         R"("lastActive":"/a"})",
         "",
         {.folders = {"/a"},
          .securityScopedBookmarks = {{"/a", "QQ=="}},
          .securityScopedAccessGrants = {{"/", "Qg=="}},
          .lastActive = "/a"}},
        {R"({"folders":["/a"],"folders":[]})", "Failed to parse library file: duplicate field `folders`", {}},
        {R"({"folders":"/a"})", "Failed to parse library file: invalid type", {}},
        {R"({"folders":[],"securityScopedBookmarks":{"/a":1}})",
         "Failed to parse library file: invalid type",
         {}},
        {"[", "Failed to parse library file: ", {}},
    };
    const auto path = tmp / "library.json";
    for (const auto& c : cases) {
        // Each row overwrites the same file, so a result can come only from the text of its own
        // row.
        tmp.write("library.json", c.text);
        auto r = library_config::load_library_config_from_path(path);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.expected) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // rfind with position 0 tests for a prefix. Rows can therefore leave out the parser's
            // own details; the row with a lone bracket gives just the common opening of the
            // message.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
    }
    // A file that is not there counts as an empty library, not as an error.
    EXPECT_EQ(*library_config::load_library_config_from_path(tmp / "missing.json"), LibraryConfig{});
    // A directory in place of the file has to fail on reading, which shows that only absence is
    // forgiven and not every failure to read.
    fs::create_directories(tmp / "dir.json");
    EXPECT_EQ(library_config::load_library_config_from_path(tmp / "dir.json")
                  .error()
                  .rfind("Failed to read library file: ", 0),
              0u);
}

// Compares the complete text, so two-space indentation, member order and the lack of a final
// newline are all fixed. The folders member is written even when empty, since reading requires it;
// the other three are left out.
TEST_F(LibraryConfigTest, WritesMembersInOrderAndOmitsEmptyOnes) {
    EXPECT_EQ(library_config::serialize({}), "{\n  \"folders\": []\n}");
    EXPECT_EQ(
        library_config::serialize({.folders = {"/a"},
                                   .securityScopedBookmarks = {{"/a", "B"}},
                                   .securityScopedAccessGrants = {{"/", "G"}},
                                   .lastActive = "/a"}),
        "{\n  \"folders\": [\n    \"/a\"\n  ],\n  \"securityScopedBookmarks\": {\n    \"/a\": \"B\"\n  },\n"
        "  \"securityScopedAccessGrants\": {\n    \"/\": \"G\"\n  },\n  \"lastActive\": \"/a\"\n}");
    // Both maps are empty here while lastActive is set, so the writer has to skip two members in
    // the middle without leaving an empty object or a stray comma.
    EXPECT_EQ(library_config::serialize({.folders = {"/a"}, .lastActive = "/a"}),
              "{\n  \"folders\": [\n    \"/a\"\n  ],\n  \"lastActive\": \"/a\"\n}");
}

// Folders that are not open are grouped under a parent the user could grant in one step. In the
// second row /srv/P would leave /srv/Q/c out, so the answer is /srv for all three. In the third
// row the groups share nothing but the file system root, so each gets its own parent. Home folders
// and the root itself are not suggested, which leaves the last three rows empty.
TEST_F(LibraryConfigTest, CollectiveParentSuggestions) {
    struct Case {
        std::vector<std::string> locked;
        std::vector<std::pair<std::string, std::vector<std::string>>> suggestions;
    } cases[] = {
        {{"/srv/P/a", "/srv/P/b"}, {{"/srv/P", {"/srv/P/a", "/srv/P/b"}}}},
        {{"/srv/P/a", "/srv/P/b", "/srv/Q/c"}, {{"/srv", {"/srv/P/a", "/srv/P/b", "/srv/Q/c"}}}},
        {{"/srv/P/a", "/srv/P/b", "/mnt/Q/c", "/mnt/Q/d"},
         {{"/srv/P", {"/srv/P/a", "/srv/P/b"}}, {"/mnt/Q", {"/mnt/Q/c", "/mnt/Q/d"}}}},
        {{"/Users/anna/A", "/Users/anna/B"}, {}},
        {{"/home/anna/A", "/home/anna/B"}, {}},
        {{"/srv/a", "/opt/b"}, {}},
    };
    for (const auto& c : cases) {
        // No root is opened in this test, so each configured folder counts as locked.
        auto state = library_config::library_state_from_config({.folders = c.locked}, manager);
        std::vector<std::pair<std::string, std::vector<std::string>>> got;
        for (const auto& s : state.accessSuggestions)
            got.emplace_back(s.path, s.folders);
        // Calling front() requires a non-empty list, so a new row needs at least one locked
        // folder.
        EXPECT_EQ(got, c.suggestions) << c.locked.front();
    }
    // A single folder yields its direct parent, with the same limits as above: the parent of
    // /Users/anna/A is a home folder and the parent of /top is the root, so both give nothing.
    EXPECT_EQ(library_config::suggested_collective_parent({"/srv/P/a"}), fs::path("/srv/P"));
    EXPECT_EQ(library_config::suggested_collective_parent({"/Users/anna/A"}), std::nullopt);
    EXPECT_EQ(library_config::suggested_collective_parent({"/top"}), std::nullopt);
}

// The four folders stand for four situations: opened itself, bookmarked but not open, neither
// bookmarked nor open, and lying inside an opened folder.
TEST_F(LibraryConfigTest, StateReportsStatusesAndOnlyAnOpenLastActiveFolder) {
    const auto own = dir("own"), locked = dir("locked"), never = dir("never"), granted = dir("grant/inner");
    open_root(own);
    // Only the parent is opened, so the fourth folder can be active solely through the folder
    // above it.
    open_root(granted.parent_path());
    const LibraryConfig config{.folders = {own.string(), locked.string(), never.string(), granted.string()},
                               .securityScopedBookmarks = {{locked.string(), "QQ=="}},
                               .lastActive = own.string()};
    auto state = library_config::library_state_from_config(config, manager);
    ASSERT_EQ(state.folders.size(), 4u);
    // The path is pasted in without JSON escaping, so the temporary directory's path must not
    // contain quotes or backslashes.
    EXPECT_EQ(json::compact(library_config::to_json(state.folders[0])),
              R"({"path":")" + own.string() +
                  R"(","name":"own","exists":true,"authorized":true,"authorizationStatus":"active"})");
    EXPECT_EQ(state.folders[1].authorizationStatus, "unavailable");
    EXPECT_EQ(state.folders[2].authorizationStatus, "needsSelection");
    EXPECT_EQ(state.folders[3].authorizationStatus, "active");
    EXPECT_EQ(state.lastActive, own.string());

    // Configured and open, but no longer a directory.
    fs::remove(own);
    // dir() creates its folders below lib, so this file takes exactly the path that own had. The
    // manager is not told, so the changed answers have to come from looking at the disk again.
    tmp.write("lib/own", "now a file");
    state = library_config::library_state_from_config(config, manager);
    EXPECT_EQ(state.lastActive, std::nullopt);
    // For a configured folder, exists means that a directory is there; a plain file at the path
    // reports false.
    EXPECT_FALSE(state.folders[0].exists);
    // Not configured.
    auto other = config;
    // The path lies below a configured folder but is not an entry in the list itself, and it must
    // not survive as the last active folder.
    other.lastActive = never.string() + "/x";
    EXPECT_EQ(library_config::library_state_from_config(other, manager).lastActive, std::nullopt);
    // Unlike the file on disk, the page's answer keeps empty members: both lists appear as empty
    // arrays and lastActive as null.
    EXPECT_EQ(json::compact(library_config::to_json(library_config::LibraryState{})),
              R"({"folders":[],"accessSuggestions":[],"lastActive":null})");
}

// The page reads these answers by key; the order is the one it was written in before the shapes were
// declared.
TEST_F(LibraryConfigTest, LibraryAnswersKeepTheirKeysInOrder) {
    const library_config::LibraryState state{
        .folders = {{.path = "/p/a",
                     .name = "a",
                     .exists = true,
                     .authorized = false,
                     .authorizationStatus = "needsSelection"}},
        .accessSuggestions = {{.path = "/p", .folders = {"/p/a", "/p/b"}}},
        .lastActive = "/p/a"};
    // This text is used alone and again inside the reauthorization answer, so a nested state must
    // print exactly like a standalone one.
    const std::string state_text =
        R"({"folders":[{"path":"/p/a","name":"a","exists":true,"authorized":false,)"
        R"("authorizationStatus":"needsSelection"}],"accessSuggestions":[{"path":"/p","folders":["/p/a","/p/b"]}],)"
        R"("lastActive":"/p/a"})";
    // Compact text is compared instead of parsed values, because a comparison of parsed objects
    // could miss a change in key order.
    const struct {
        Json json;
        std::string expected;
    } cases[] = {
        {library_config::to_json(state), state_text},
        {access_recovery::to_json(access_recovery::LibraryReauthorizationResult{
             .state = state, .restoredPaths = {"/p/a"}, .unmatchedPaths = {}, .failedPaths = {"/q"}}),
         R"({"state":)" + state_text +
             R"(,"restoredPaths":["/p/a"],"unmatchedPaths":[],"failedPaths":["/q"]})"},
        {access_recovery::to_json(access_recovery::LibraryCollectiveAuthorizationResult{
             .state = {}, .grantPath = "/p", .restoredPaths = {}}),
         R"({"state":{"folders":[],"accessSuggestions":[],"lastActive":null},"grantPath":"/p","restoredPaths":[]})"},
        {profiles::to_json(profiles::ProfileState{
             .activeProfileId = "default",
             .profiles = {{.id = "default", .name = "Standard", .createdAt = 1, .updatedAt = 2}}}),
         R"({"activeProfileId":"default","profiles":[{"id":"default","name":"Standard","createdAt":1,"updatedAt":2}]})"},
        {profiles::to_json(profiles::LibraryPathConflict{.ownerProfileId = "r",
                                                         .ownerProfileName = "Reise",
                                                         .configuredPath = "/p",
                                                         .relation = "insideExisting"}),
         R"({"ownerProfileId":"r","ownerProfileName":"Reise","configuredPath":"/p","relation":"insideExisting"})"},
        {folder_watcher::to_json(folder_watcher::FolderWatchStatus{
             .active = true, .path = "/p", .generation = 3, .lastChangeMs = 4, .lastError = "weg"}),
         R"({"active":true,"path":"/p","generation":3,"lastChangeMs":4,"lastError":"weg"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::compact(c.json), c.expected);
}

TEST_F(LibraryConfigTest, HiddenFoldersLeaveTheStateAndTheSuggestions) {
    const auto a = dir("P/a"), b = dir("P/b"), c = dir("P/c");
    // The rule has to be on disk before initialize() is called, so that it is in force when the
    // state is built.
    tmp.write("config/folder-visibility.json", R"([{"path":")" + b.string() + R"(","mode":"hidden"}])");
    ASSERT_TRUE(folder_visibility::initialize(app));
    auto state =
        library_config::library_state_from_config({.folders = {a.string(), b.string(), c.string()}}, manager);
    // The hidden middle folder disappears and the others close up in their old order, which puts
    // the third configured folder at index 1.
    ASSERT_EQ(state.folders.size(), 2u);
    EXPECT_EQ(state.folders[1].path, c.string());
    ASSERT_EQ(state.accessSuggestions.size(), 1u);
    EXPECT_EQ(state.accessSuggestions[0].folders, (std::vector<std::string>{a.string(), c.string()}));
}

TEST_F(LibraryConfigTest, QueriesCompareByComponentsAndFallBackToText) {
    const auto root = dir("r");
    const auto inside = dir("r/x");
    dir("rx");
    // The link stands outside lib but leads to r/x, so its text alone does not show that it
    // belongs under the root.
    fs::create_directory_symlink(inside, tmp / "link");
    // The first entry, rx, shares its leading letters with r: a plain string prefix test would
    // wrongly take it for a folder inside. The /gone path covers folders that cannot be resolved.
    const std::vector<std::string> folders = {(tmp / "lib/rx").string(), inside.string(), "/gone/r/y",
                                              (tmp / "link").string()};
    // Matches come back as they were configured and in list order, so the link is returned as the
    // link and not as its target.
    EXPECT_EQ(library_config::configured_folders_under(folders, root),
              (std::vector<std::string>{inside.string(), (tmp / "link").string()}));
    // Neither path can be resolved on disk, so the comparison has to work on the text, still
    // component by component.
    EXPECT_EQ(library_config::configured_folders_under(folders, "/gone/r"),
              (std::vector<std::string>{"/gone/r/y"}));
    // Both entries lead to the same folder; the earlier one wins, in its own spelling.
    EXPECT_EQ(library_config::matching_configured_path({(tmp / "link").string(), inside.string()}, inside),
              (tmp / "link").string());
    EXPECT_EQ(library_config::matching_configured_path(folders, "/gone/r/y"), "/gone/r/y");
    // Matching asks for the same folder, not for one that contains it, so the parent of a
    // configured path finds nothing.
    EXPECT_EQ(library_config::matching_configured_path(folders, "/gone/r"), std::nullopt);
}

} // namespace
} // namespace kestrova::test
