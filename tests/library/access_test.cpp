/*
 * Checks how folder access is granted, opened, renewed and closed. A pick is remembered, a
 * bookmark is minted for that folder, and the manager turns the bookmark into an open root; later
 * questions about paths are answered from the open roots. Further tests drive the manager through
 * a saved library file, where restoring rewrites moved folders and drops grants that cover
 * nothing. Folders are renamed, removed or replaced by links between these steps, because a grant
 * belongs to the folder picked, not to whatever now bears its name.
 */
#include "library/access.hpp"

#include "core/ids.hpp"
#include "library/library_config.hpp"
#include "library_fixture.hpp"

#include <sys/stat.h>

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;
using library_config::LibraryConfig;

class AccessTest : public LibraryTest {
protected:
    // The pick must come first, since minting refuses a folder that was not picked. A failure is
    // recorded but does not stop the calling test.
    std::string bookmark_for(const fs::path& folder) {
        access::remember_picked_folder(folder);
        auto b = access::create_bookmark(folder);
        EXPECT_TRUE(b) << b.error();
        return b.value_or("");
    }
    // Tells a replaced file from an untouched one: an atomic write puts a new inode under the old
    // name.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    }
};

TEST_F(AccessTest, BookmarksAreMintedOnlyForPickedFolders) {
    const auto folder = dir("a");
    auto refused = access::create_bookmark(folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dieser Ordner wurde nicht über die Ordnerauswahl gewählt.");
    EXPECT_FALSE(access::create_bookmark("/")) << "the root was never picked";

    // A pick through a link counts for the real folder.
    fs::create_directory_symlink(folder, tmp / "link");
    access::remember_picked_folder(tmp / "link");
    auto b = access::create_bookmark(folder);
    ASSERT_TRUE(b) << b.error();
    auto resolved = access::resolve_bookmark(*b);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, folder);
    EXPECT_FALSE(resolved->stale);
}

TEST_F(AccessTest, DamagedAndUnresolvableBookmarksFailWithTheirMessages) {
    const auto folder = dir("gone");
    // Minted while the folder exists, which is then removed, so this token is well formed and
    // fails only when its folder is looked for.
    const auto good = bookmark_for(folder);
    fs::remove(folder);
    // The cases fail at successive stages: text that is not base64, bytes that are no token, a
    // token whose folder is gone, and a token with a relative path. In 'QUJ=' three characters
    // carry 18 bits for 16 bits of data; J ends in the bits 01, so the two spare bits are not
    // zero. The proper form for the same bytes is 'QUI='.
    struct Case {
        std::string bookmark, prefix;
    } cases[] = {
        {"not base64!", "Gespeicherter Bookmark ist ungültig: "},
        {"QUJ=", "Gespeicherter Bookmark ist ungültig: "}, // non-zero trailing bits
        {ids::base64_encode("garbage bytes that are no token"),
         "Security-Scoped Bookmark konnte nicht aufgelöst werden: "},
        {good, "Security-Scoped Bookmark konnte nicht aufgelöst werden: No such file or directory"},
        {ids::base64_encode(std::string("KSB\x01", 4) + std::string(16, '\0') + "relative"),
         "Der gespeicherte Bookmark verweist nicht auf einen Dateisystempfad"},
    };
    for (const auto& c : cases) {
        auto r = manager.activate(c.bookmark);
        ASSERT_FALSE(r) << c.bookmark;
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
    EXPECT_TRUE(manager.open_roots_for_test().empty());
}

TEST_F(AccessTest, ActivationOpensARootOnceAndOneReleaseClosesIt) {
    const auto folder = dir("a");
    const auto b = bookmark_for(folder);
    auto first = manager.activate(b);
    auto second = manager.activate(b);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->newly_started);
    // Activations are not counted: the second one reports that nothing new was opened, and the
    // single release of the folder below closes the root.
    EXPECT_FALSE(second->newly_started);
    EXPECT_EQ(first->root, folder);
    EXPECT_FALSE(first->refreshed_bookmark);
    EXPECT_EQ(manager.open_roots_for_test().size(), 1u);

    dir("a/sub");
    // Neither a subfolder nor an unknown path names an open root, so both releases change nothing.
    manager.release(folder / "sub");
    manager.release(tmp / "never");
    EXPECT_TRUE(manager.is_active(folder));
    manager.release(folder);
    EXPECT_FALSE(manager.is_active(folder));
}

// Another folder, or a link to one, in the granted folder's place was never granted: no renewal, the folder
// waits for access until it is picked again, and a root held from before is closed.
TEST_F(AccessTest, ReplacedFolderIsRefusedNotRenewed) {
    const auto outside = dir("outside");
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "link" : "folder");
        const auto folder = dir("a");
        const auto b = bookmark_for(folder);
        ASSERT_TRUE(manager.activate(b));
        fs::rename(folder, tmp / "lib/aside"); // the old folder keeps its inode, so the new one differs
        if (as_link)
            fs::create_directory_symlink(outside, folder);
        else
            fs::create_directory(folder);
        auto resolved = access::resolve_bookmark(b);
        ASSERT_TRUE(resolved);
        // replaced is set as well as stale: a token that is merely stale would be renewed, as in
        // the next test.
        EXPECT_TRUE(resolved->replaced && resolved->stale);
        auto r = manager.activate(b);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("wurde ersetzt"), std::string::npos) << r.error();
        EXPECT_TRUE(manager.open_roots_for_test().empty());
        EXPECT_EQ(manager.authorized_root_for(folder), std::nullopt);
        // Clears both names for the next round; remove deletes the link itself and leaves the
        // outside folder alone.
        fs::remove(folder);
        fs::remove_all(tmp / "lib/aside");
    }
}

// The same folder reached under a new canonical path (a parent renamed, a link left at the old name) is
// stale without a change of identity: that token is renewed.
TEST_F(AccessTest, SameFolderAtANewPathGetsARenewedBookmark) {
    const auto folder = dir("p/a");
    const auto b = bookmark_for(folder);
    fs::rename(tmp / "lib/p", tmp / "lib/q");
    // The old path still works through the link, but its canonical form is now under q.
    fs::create_directory_symlink(tmp / "lib/q", tmp / "lib/p");
    auto r = manager.activate(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->newly_started);
    EXPECT_EQ(r->root, fs::canonical(tmp / "lib/q/a"));
    ASSERT_TRUE(r->refreshed_bookmark);
    EXPECT_FALSE(access::resolve_bookmark(*r->refreshed_bookmark)->stale);
}

TEST_F(AccessTest, HeldRootStaysWithTheGrantedFolder) {
    const auto folder = dir("a");
    file("a/x.jpg", "granted");
    file("outside/x.jpg", "OUTSIDE");
    ASSERT_TRUE(manager.activate(bookmark_for(folder)));
    // Taken before the swap: the held root keeps to the folder it was opened on, wherever the name
    // leads later.
    auto held = manager.held_root_for(folder / "x.jpg");
    ASSERT_TRUE(held);
    fs::rename(folder, tmp / "lib/aside");
    fs::create_directory_symlink(tmp / "lib/outside", folder);
    auto f = file_access::open_beneath(*held, "x.jpg");
    ASSERT_TRUE(f);
    EXPECT_EQ(*file_access::read_all(*f, 100), "granted");
    EXPECT_EQ(manager.held_root_for(tmp / "lib/outside/x.jpg"), nullptr);
}

TEST_F(AccessTest, DeepestOpenRootAnswersAndMissingPathsAnswerNothing) {
    const auto a = dir("a"), ab = dir("a/b");
    dir("a/b/c");
    open_root(a);
    open_root(ab);
    // Both a and a/b contain this path; the deeper root wins.
    EXPECT_EQ(manager.authorized_root_for(ab / "c"), ab);
    EXPECT_EQ(manager.authorized_root_for(a), a);
    EXPECT_EQ(manager.authorized_root_for(a / "missing"), std::nullopt);
    // The two questions differ for a path that does not exist: is_active still finds the root
    // above it, while authorized_root_for answers nothing.
    EXPECT_TRUE(manager.is_active(a / "missing"));
    EXPECT_EQ(manager.authorized_root_for(tmp.path()), std::nullopt);
    // The text of 'ab' begins with that of the open root 'a', yet the folder is its sibling.
    dir("ab");
    EXPECT_EQ(manager.authorized_root_for(tmp / "lib/ab"), std::nullopt) << "components, not characters";
}

TEST_F(AccessTest, PoisonedManagerRefusesEverything) {
    const auto folder = dir("a");
    const auto b = bookmark_for(folder);
    ASSERT_TRUE(manager.activate(b));
    manager.poison_for_test();
    EXPECT_EQ(manager.activate(b).error(), "Bookmark-Zugriffsverwaltung ist nicht verfügbar");
    EXPECT_FALSE(manager.is_active(folder));
    EXPECT_EQ(manager.authorized_root_for(folder), std::nullopt);
    manager.release(folder);
}

TEST_F(AccessTest, RestoreOpensGrantsAndFoldersAndWritesOnlyWhenSomethingChanged) {
    // gx has no bookmark of its own and is reached through the grant for g; the grant for e has no
    // library folder beneath it.
    const auto a = dir("a"), g = dir("g"), gx = dir("g/x"), empty_grant = dir("e");
    LibraryConfig config{.folders = {a.string(), gx.string()},
                         .securityScopedBookmarks = {{a.string(), bookmark_for(a)}},
                         .securityScopedAccessGrants = {{g.string(), bookmark_for(g)},
                                                        {empty_grant.string(), bookmark_for(empty_grant)}},
                         .lastActive = a.string()};
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), config));
    ASSERT_TRUE(profiles::read_index(app));

    auto restored = access::restore_library_access(app, "main", manager);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_TRUE(manager.authorized_root_for(a));
    EXPECT_EQ(manager.authorized_root_for(gx), g);
    EXPECT_FALSE(manager.is_active(empty_grant)) << "a grant covering no folder is dropped and closed";
    EXPECT_EQ(restored->securityScopedAccessGrants.size(), 1u);
    // The dropped grant is gone from the file as well, so the returned configuration and the saved
    // one agree.
    EXPECT_EQ(*library_config::load_library_config_from_path(library_file()), *restored);

    // Everything current and open: nothing is written.
    const auto before = inode(library_file());
    ASSERT_TRUE(access::restore_library_access(app, "main", manager));
    EXPECT_EQ(inode(library_file()), before);
}

TEST_F(AccessTest, RestoreFollowsAFolderThatNowResolvesElsewhere) {
    const auto old_place = dir("old");
    const auto b = bookmark_for(old_place);
    const auto new_place = tmp / "lib/new";
    fs::rename(old_place, new_place);
    // The link keeps the old path usable, so the token still resolves, but to the new place.
    fs::create_directory_symlink(new_place, old_place);
    ASSERT_TRUE(library_config::save_library_config_to_path(
        library_file(), {.folders = {old_place.string()},
                         .securityScopedBookmarks = {{old_place.string(), b}},
                         .lastActive = old_place.string()}));

    auto restored = access::restore_library_access(app, "main", manager);
    ASSERT_TRUE(restored) << restored.error();
    // The folder list, the key of the bookmark and lastActive must move to the new path together,
    // or they would no longer refer to the same folder.
    EXPECT_EQ(restored->folders, (std::vector<std::string>{new_place.string()}));
    EXPECT_EQ(restored->lastActive, new_place.string());
    // Asserted first because operator[] below would insert an empty entry for a missing key.
    ASSERT_TRUE(restored->securityScopedBookmarks.contains(new_place.string()));
    EXPECT_NE(restored->securityScopedBookmarks[new_place.string()], b) << "renewed";
    EXPECT_EQ(*library_config::load_library_config_from_path(library_file()), *restored);
}

TEST_F(AccessTest, FailedFolderRestoreIsReportedAndKept) {
    const auto gone = dir("gone");
    const auto b = bookmark_for(gone);
    fs::remove(gone);
    const LibraryConfig config{.folders = {gone.string()}, .securityScopedBookmarks = {{gone.string(), b}}};
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), config));
    testing::internal::CaptureStderr();
    auto restored = access::restore_library_access(app, "main", manager);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(restored);
    // One folder that cannot be opened does not fail the whole restore: its entries stay as they
    // were and the problem is reported on stderr.
    EXPECT_EQ(*restored, config);
    EXPECT_NE(err.find("Bibliothekszugriff muss erneut bestätigt werden (" + gone.string() + "): "),
              std::string::npos);
}

TEST_F(AccessTest, ProfileAccessClosesWithItsLastWindow) {
    const auto a = dir("a"), g = dir("g"), gx = dir("g/x");
    ASSERT_TRUE(library_config::save_library_config_to_path(
        library_file(), {.folders = {a.string(), gx.string()},
                         .securityScopedBookmarks = {{a.string(), bookmark_for(a)}},
                         .securityScopedAccessGrants = {{g.string(), bookmark_for(g)}}}));
    remember_window_profile("main", "default");
    remember_window_profile("gallery-1", "default");
    ASSERT_TRUE(access::restore_library_access(app, "main", manager));
    // The window must be forgotten before the release is asked for, as the release depends on the
    // windows still using the profile. After gallery-1 has gone, main keeps the roots open.
    forget_window_context("gallery-1");
    access::release_profile_access_if_unused(app, manager, "default");
    EXPECT_TRUE(manager.is_active(a));
    forget_window_context("main");
    access::release_profile_access_if_unused(app, manager, "default");
    EXPECT_TRUE(manager.open_roots_for_test().empty());
}

TEST_F(AccessTest, PruneDropsAndClosesGrantsWithoutFolders) {
    const auto g = dir("g"), x = dir("x");
    // The folder x/y lies beneath x, so that grant stays, although y was not created on disk; g
    // covers no folder.
    LibraryConfig config{
        .folders = {(x / "y").string()},
        .securityScopedAccessGrants = {{g.string(), bookmark_for(g)}, {x.string(), bookmark_for(x)}}};
    ASSERT_TRUE(manager.activate(config.securityScopedAccessGrants[g.string()]));
    access::prune_unused_access_grants(config, manager);
    EXPECT_EQ(config.securityScopedAccessGrants.size(), 1u);
    EXPECT_TRUE(config.securityScopedAccessGrants.contains(x.string()));
    EXPECT_FALSE(manager.is_active(g));
}

TEST_F(AccessTest, NonUtf8FolderPathsAreRefused) {
    // The byte E9 is é in Latin-1 but an unfinished sequence in UTF-8. Neither folder is created
    // here, so the text of the path decides.
    const fs::path bad = tmp / "lib" / std::string("caf\xE9", 4);
    EXPECT_FALSE(access::require_utf8_folder(bad));
    EXPECT_TRUE(access::require_utf8_folder(tmp / "lib" / "café"));
}

} // namespace
} // namespace kestrova::test
