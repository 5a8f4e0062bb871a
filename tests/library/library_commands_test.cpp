/*
 * Checks the commands that add, move, remove, activate and reauthorise library folders for a
 * window's profile. Consent comes from a folder dialog: the fake dialog returns queued answers,
 * the picked text goes to a command, and the command opens access through the manager and writes
 * the profile's library file. Tests then compare three places that must agree: the returned state,
 * the file on disk and the roots open in the manager. A refused or failed command must leave the
 * file as it was and open no new access.
 */
#include "library/library_commands.hpp"

#include "library/access_recovery.hpp"
#include "library_fixture.hpp"

#include <sys/resource.h>

#include <csignal>

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;
using namespace library_commands;
using library_config::LibraryConfig;

// Ties the window "main" to the default profile, since commands are given a window label and work
// on the profile that belongs to it.
class LibraryCommandsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(profiles::read_index(app));
        remember_window_profile("main", "default");
    }
    // The user picks folders in the next folder dialog; the page then sends the answer.
    std::string pick(const fs::path& folder) {
        // Queues one answer and opens the real dialog path, so the folder is recorded as picked in
        // the same way as in use. On failure it reports the error and returns an empty text.
        dialogs.folder_answers.push_back({folder});
        auto r = access_recovery::open_folder_dialog(app, "main");
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : "";
    }
    // Makes writes beyond the given size fail while fn runs. SIGXFSZ has to be ignored, because
    // its default action ends the process; with it ignored, the write returns an error that the
    // code under test can handle.
    template <class F> static auto with_file_size_limit(rlim_t bytes, F&& fn) {
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = old;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one back afterwards.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        auto r = fn();
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
        return r;
    }
    // Reads the file again on each call, so tests see what was saved and not a state held in
    // memory.
    LibraryConfig stored(const std::string& profile = "default") {
        return *library_config::load_library_config_from_path(library_file(profile));
    }
    // Takes the entry after the default profile, which is the one just created.
    std::string second_profile() {
        auto s = profiles::create(app, "Zweit");
        return s->profiles[1].id;
    }
};

// Naming an existing folder is not enough; it must have been picked in the dialog. The refused
// call must not even create the library file.
TEST_F(LibraryCommandsTest, AddRequiresAPickAndStoresTheActivatedFolder) {
    const auto folder = dir("photos");
    auto refused = add_library_folder(app, "main", manager, folder.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Dieser Ordner wurde nicht über die Ordnerauswahl gewählt.");
    EXPECT_FALSE(fs::exists(library_file()));
    // This path was not picked either, but the missing folder is reported first.
    EXPECT_EQ(add_library_folder(app, "main", manager, (tmp / "none").string()).error(),
              "Kein gültiger Ordner: " + (tmp / "none").string());

    const auto text = pick(folder);
    EXPECT_EQ(dialogs.requests.back().title, "Wähle einen Bibliotheksordner");
    auto state = add_library_folder(app, "main", manager, text);
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->folders.size(), 1u);
    EXPECT_EQ(state->folders[0].authorizationStatus, "active");
    EXPECT_EQ(state->lastActive, folder.string());
    const auto first = stored();
    EXPECT_EQ(first.folders, (std::vector<std::string>{folder.string()}));

    // Twice: one entry, a fresh bookmark, lastActive on it.
    ASSERT_TRUE(add_library_folder(app, "main", manager, text));
    EXPECT_EQ(stored().folders.size(), 1u);
    EXPECT_EQ(stored().lastActive, folder.string());
}

// The byte E9 alone is not valid UTF-8, and the library file is JSON text. Storing a replaced
// character would name a folder that does not exist, so every way in must refuse: both dialogs,
// adding, reauthorising and the visibility rules.
TEST_F(LibraryCommandsTest, FoldersWhoseNamesAreNotUtf8AreRefusedNotStoredLossily) {
    const auto folder = dir(std::string("caf\xE9", 4));
    const std::string message = "Der Ordnerpfad „" + access::path_text(folder) +
                                "“ ist kein gültiges UTF-8 und kann nicht gespeichert werden.";
    dialogs.folder_answers.push_back({folder});
    EXPECT_EQ(access_recovery::open_folder_dialog(app, "main").error(), message);
    // One bad name refuses the whole answer, although "fine" could have been stored.
    dialogs.folder_answers.push_back({dir("fine"), folder});
    EXPECT_EQ(access_recovery::open_library_reauthorization_dialog(app, "main", {}, "T").error(), message);
    // A link with a UTF-8 name leads there too.
    fs::create_directory_symlink(folder, tmp / "lib/cafe");
    // The link's own name is valid, yet the message names its target: the path is resolved before
    // it is checked, so a link cannot bring the name in unnoticed.
    auto r = add_library_folder(app, "main", manager, (tmp / "lib/cafe").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    EXPECT_FALSE(fs::exists(library_file()));
    EXPECT_TRUE(manager.open_roots_for_test().empty());
    // Puts the lossy text into the file on purpose. Sending the real path must not be matched with
    // that entry, so nothing is restored.
    access::remember_picked_folder(folder.parent_path());
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(),
                                                            {.folders = {access::path_text(folder)}}));
    EXPECT_EQ(access_recovery::reauthorize_library_folders(app, "main", manager, {folder.string()})
                  ->restoredPaths.size(),
              0u);
    open_root(folder.parent_path());
    EXPECT_EQ(
        folder_visibility::set_folder_visibility(app, manager, folder, folder_visibility::Mode::Hidden, "de")
            .error(),
        "This folder path is not valid UTF-8 and cannot be stored.");
}

// The file knows the folder by a link, the user picks the real path. Both lead to the same place,
// so the old entry and its bookmark are replaced and the folder is not listed twice.
TEST_F(LibraryCommandsTest, AddUnderAnotherSpellingReplacesTheOldEntry) {
    const auto folder = dir("photos");
    fs::create_directory_symlink(folder, tmp / "alias");
    ASSERT_TRUE(library_config::save_library_config_to_path(
        library_file(), {.folders = {(tmp / "alias").string()},
                         .securityScopedBookmarks = {{(tmp / "alias").string(), "old"}}}));
    ASSERT_TRUE(add_library_folder(app, "main", manager, pick(folder)));
    const auto config = stored();
    EXPECT_EQ(config.folders, (std::vector<std::string>{folder.string()}));
    EXPECT_FALSE(config.securityScopedBookmarks.contains((tmp / "alias").string()));
}

// A folder tree may belong to one profile. Overlap counts in both directions, so a folder inside a
// foreign library and one around it are both conflicts, with different names for the relation.
TEST_F(LibraryCommandsTest, FoldersBelongToOneProfileOnly) {
    const auto other = second_profile();
    const auto parent = dir("p"), child = dir("p/c"), sibling = dir("pc");
    ASSERT_TRUE(
        library_config::save_library_config_to_path(library_file(other), {.folders = {parent.string()}}));
    // The sibling "pc" begins with the same letter as "p" but is not inside it, so no relation is
    // expected. A plain comparison of the text would report one.
    struct Case {
        fs::path folder;
        std::optional<std::string> relation;
    } cases[] = {{parent, "exact"},
                 {child, "insideExisting"},
                 {parent.parent_path(), "containsExisting"},
                 {sibling, {}}};
    for (const auto& c : cases) {
        auto r = get_library_folder_conflict(app, "main", c.folder.string());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r ? std::optional((*r)->relation) : std::nullopt, c.relation) << c.folder;
        if (*r) {
            EXPECT_EQ((*r)->ownerProfileName, "Zweit");
            EXPECT_EQ((*r)->configuredPath, parent.string());
        }
    }
    // The pick is valid, so the overlap alone causes the refusal, and no root may be left open by
    // the attempt.
    auto refused = add_library_folder(app, "main", manager, pick(child));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Der Ordner überschneidet sich mit einer Bibliothek im Profil „Zweit“. Ein "
                               "Ordnerbaum kann nur einem Profil "
                               "zugeordnet sein.");
    EXPECT_TRUE(manager.open_roots_for_test().empty());
    // Moving takes the exact folder. Moving only p/c would split the tree of "Zweit" between two
    // profiles.
    auto partial = move_library_folder_to_active_profile(app, "main", manager, child.string());
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(),
              "Nur ein exakt zugeordneter Bibliotheksordner kann verschoben werden. Die Auswahl "
              "überschneidet sich mit „" +
                  parent.string() + "“ im Profil „Zweit“.");
    EXPECT_EQ(move_library_folder_to_active_profile(app, "main", manager, sibling.string()).error(),
              "Keine andere Profilzuordnung gefunden");
}

// A move writes two files, so it can fail halfway. The first attempt is made to fail at the target
// and must put the source back; the second runs without the limit and succeeds.
TEST_F(LibraryCommandsTest, MoveTransfersTheFolderAndRestoresTheSourceWhenTheTargetSaveFails) {
    const auto other = second_profile();
    const auto folder = dir("p");
    ASSERT_TRUE(library_config::save_library_config_to_path(
        library_file(other), {.folders = {folder.string(), "/elsewhere"},
                              .securityScopedBookmarks = {{folder.string(), "b"}},
                              .lastActive = folder.string()}));
    // Kept as raw bytes, so the restored source is compared exactly and not just by its parsed
    // content.
    const std::string source_bytes = read(library_file(other));
    const std::string text = pick(folder);

    // The target's document is large; a file size limit lets the small source writes through and stops it.
    const std::string long_entry = "/" + std::string(4000, 'x');
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), {.folders = {long_entry}}));
    // The target already holds an entry of about 4000 characters, twice the limit, while the
    // source file stays below 2000 bytes. The failure thus hits the target and not the source.
    auto failed = with_file_size_limit(
        2000, [&] { return move_library_folder_to_active_profile(app, "main", manager, text); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(read(library_file(other)), source_bytes);
    EXPECT_TRUE(manager.open_roots_for_test().empty()) << "access opened by the failed move is closed";

    // The same text works again without a new pick, so a failed move does not use up the consent.
    auto state = move_library_folder_to_active_profile(app, "main", manager, text);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->lastActive, folder.string());
    // The moved folder is placed before the entries already there.
    EXPECT_EQ(stored().folders, (std::vector<std::string>{folder.string(), long_entry}));
    EXPECT_EQ(stored(other).folders, (std::vector<std::string>{"/elsewhere"}));
    // The moved folder was the active one in the source. The field is cleared and does not pass to
    // the remaining folder.
    EXPECT_EQ(stored(other).lastActive, std::nullopt);
}

// Activating needs a folder that is both listed and open. Removing works without either: an
// unknown path is no error.
TEST_F(LibraryCommandsTest, RemoveAndSetActive) {
    const auto folder = dir("p");
    ASSERT_TRUE(add_library_folder(app, "main", manager, pick(folder)));
    const auto locked = dir("locked");
    auto config = stored();
    // Adds the folder straight to the configuration, without pick or bookmark, so it is listed but
    // has no access.
    config.folders.push_back(locked.string());
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), config));

    EXPECT_EQ(set_active_library_folder(app, "main", manager, "/nope").error(),
              "Ordner gehört nicht zur Bibliothek des aktiven Profils: /nope");
    EXPECT_EQ(set_active_library_folder(app, "main", manager, locked.string()).error(),
              "Der Zugriff auf „" + locked.string() +
                  "“ muss über die Ordnerauswahl erneut bestätigt werden");
    // Both refused attempts must leave the earlier active folder in the file.
    EXPECT_EQ(stored().lastActive, folder.string());
    ASSERT_TRUE(set_active_library_folder(app, "main", manager, folder.string()));
    EXPECT_EQ(window_folder("main"), folder.string());

    // Not configured: no error, the file is still written.
    fs::remove(library_file());
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), config));
    ASSERT_TRUE(remove_library_folder(app, "main", manager, "/not/configured"));
    // config was read after the add, so it names this folder as lastActive. Removing it clears the
    // field, although "locked" is still listed.
    auto state = remove_library_folder(app, "main", manager, folder.string());
    ASSERT_TRUE(state);
    EXPECT_EQ(stored().folders, (std::vector<std::string>{locked.string()}));
    EXPECT_EQ(stored().lastActive, std::nullopt);
    EXPECT_FALSE(manager.is_active(folder)) << "files of a removed folder stop loading";
}

// Releasing the root and forgetting the picks leaves the bookmark in the library file as the one
// source of access. get_library has to open the folder from it, or each restart would ask the user
// again.
TEST_F(LibraryCommandsTest, GetLibraryReopensStoredAccess) {
    const auto folder = dir("p");
    ASSERT_TRUE(add_library_folder(app, "main", manager, pick(folder)));
    manager.release(folder);
    access::forget_picks_for_test(); // a restart: stored consent is enough
    auto state = get_library(app, "main", manager);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->folders[0].authorizationStatus, "active");
    EXPECT_EQ(state->lastActive, folder.string());
}

// Uses the same set-up under a name of its own, so the recovery tests can be run separately.
class AccessRecoveryTest : public LibraryCommandsTest {};

// Sends five paths that end in three groups: listed and picked ones are restored, listed but not
// picked ones fail, and those that match no entry are unmatched.
TEST_F(AccessRecoveryTest, ReauthorisationSortsPicksIntoRestoredUnmatchedAndFailed) {
    const auto a = dir("a"), b = dir("b"), stray = dir("stray");
    ASSERT_TRUE(
        library_config::save_library_config_to_path(library_file(), {.folders = {a.string(), b.string()}}));
    // a is picked twice but expected once among the restored paths.
    dialogs.folder_answers.push_back({a, stray, a});
    auto picked = access_recovery::open_library_reauthorization_dialog(app, "main", {"/x", b.string()},
                                                                       "Erneut wählen");
    ASSERT_TRUE(picked);
    // /x comes first in the suggestions, yet the dialog starts in the parent of b.
    EXPECT_EQ(dialogs.requests.back().start_folder, b.parent_path());
    EXPECT_TRUE(dialogs.requests.back().multiple);
    auto sent = *picked;
    sent.push_back(b.string()); // never picked
    // A path that does not exist lands among the unmatched and does not stop the others from being
    // handled.
    sent.push_back((tmp / "none").string());
    auto r = access_recovery::reauthorize_library_folders(app, "main", manager, sent);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->restoredPaths, (std::vector<std::string>{a.string()}));
    EXPECT_EQ(r->unmatchedPaths, (std::vector<std::string>{stray.string(), (tmp / "none").string()}));
    EXPECT_EQ(r->failedPaths,
              (std::vector<std::string>{b.string() +
                                        ": Dieser Ordner wurde nicht über die Ordnerauswahl gewählt."}));
    EXPECT_TRUE(stored().securityScopedBookmarks.contains(a.string()));
    EXPECT_EQ(json::compact(access_recovery::to_json(*r)).rfind(R"({"state":{"folders":[)", 0), 0u);

    // Nothing restored: nothing written.
    fs::remove(library_file());
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), {.folders = {a.string()}}));
    // The stray folder was picked but matches no entry, so nothing changes and the file must keep
    // the same bytes.
    const auto bytes = read(library_file());
    ASSERT_TRUE(access_recovery::reauthorize_library_folders(app, "main", manager, {stray.string()}));
    EXPECT_EQ(read(library_file()), bytes);
}

// One grant on a parent folder can unlock several listed folders below it. The refusals come
// first, then a grant that replaces an older, narrower one.
TEST_F(AccessRecoveryTest, CollectiveGrantRules) {
    const auto p = dir("p"), q = dir("p/q"), r = dir("p/r/s"), old_grant = dir("p/r");
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), {.folders = {q.string()}}));
    // The root is given as the dialog's answer, yet the refusal that follows is about its size and
    // not about a missing pick.
    dialogs.folder_answers.push_back({fs::path("/")});
    ASSERT_TRUE(
        access_recovery::open_library_collective_access_dialog(app, "main", {q.string()}, "Freigeben"));
    // The dialog is led to the direct parent of the one locked folder: p appears in the title and
    // is the start folder.
    EXPECT_EQ(dialogs.requests.back().title, "Freigeben — p");
    EXPECT_EQ(dialogs.requests.back().start_folder, p);
    EXPECT_EQ(access_recovery::authorize_library_parent(app, "main", manager, "/").error(),
              "Das gesamte Dateisystem kann nicht als Sammelfreigabe gewählt werden.");
    EXPECT_EQ(
        access_recovery::authorize_library_parent(app, "main", manager, (tmp / "none").string()).error(),
        "Der gewählte Oberordner ist nicht verfügbar.");
    // With only q locked, its direct parent p is the widest choice allowed. The folder above p is
    // picked here and still refused.
    access::remember_picked_folder(tmp / "lib");
    EXPECT_EQ(access_recovery::authorize_library_parent(app, "main", manager, (tmp / "lib").string()).error(),
              "Für einen einzelnen Ordner bitte dessen direkten Oberordner wählen.");
    // The pick of the folder above does not count for p, which has to be chosen itself.
    EXPECT_EQ(access_recovery::authorize_library_parent(app, "main", manager, p.string()).error(),
              "Dieser Ordner wurde nicht über die Ordnerauswahl gewählt.");

    // Two locked folders below p, and an older grant on p/r.
    access::remember_picked_folder(old_grant);
    LibraryConfig config{.folders = {q.string(), r.string()},
                         .securityScopedAccessGrants = {
                             {old_grant.string(), *access::create_bookmark(old_grant)}, {"/x", "kept"}}};
    ASSERT_TRUE(library_config::save_library_config_to_path(library_file(), config));
    // Opens p/r, so r is accessible through the older grant and q is the folder still locked.
    ASSERT_TRUE(manager.activate(config.securityScopedAccessGrants[old_grant.string()]));
    EXPECT_EQ(access_recovery::authorize_library_parent(app, "main", manager, p.string()).error(),
              "Dieser Ordner wurde nicht über die Ordnerauswahl gewählt.");
    manager.release(old_grant); // r is locked again
    access::remember_picked_folder(p);
    auto granted = access_recovery::authorize_library_parent(app, "main", manager, p.string());
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(granted->grantPath, p.string());
    EXPECT_EQ(granted->restoredPaths, (std::vector<std::string>{q.string(), r.string()}));
    // Access to r now comes from p and no longer from the narrower p/r.
    EXPECT_EQ(manager.authorized_root_for(r), p);
    const auto after = stored();
    // The grant on p covers p/r, so the old one is dropped. The entry /x lies elsewhere and is
    // kept.
    EXPECT_FALSE(after.securityScopedAccessGrants.contains(old_grant.string()));
    EXPECT_TRUE(after.securityScopedAccessGrants.contains("/x"));
    // Asking again finds both folders open. The pick of p alone does not justify a new grant if
    // there is nothing left to unlock.
    EXPECT_EQ(access_recovery::authorize_library_parent(app, "main", manager, p.string()).error(),
              "Dieser Oberordner enthält keinen noch gesperrten Bibliotheksordner.");
}

} // namespace
} // namespace kestrova::test
