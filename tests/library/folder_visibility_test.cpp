/*
 * Checks what folders are shown while the private area is locked, open or in a failed state. Tests
 * load rules as JSON through initialize or set them with set_folder_visibility, then ask visible
 * and get_folder_visibility for the result. Fakes for windows and authentication record prompts,
 * titles and page scripts, so side effects can be counted. Rules, revision and the open private
 * view belong to the process, not to a test object, so some tests reset them to imitate a restart.
 * Locking and unlocking both raise the revision, which is how work begun earlier is found to be
 * out of date.
 */
#include "library/folder_visibility.hpp"

#include "library_fixture.hpp"

#include <future>
#include <thread>

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;
using namespace folder_visibility;

// Gives every test two open windows and six refresh jobs that log their own cancellation. Tests
// compare the log as a whole, so a missing job, an extra one or a changed order shows up.
class FolderVisibilityTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // With two windows, one refresh adds two entries to windows.scripts. The expected counts
        // of 2, 4 and 6 further down rest on this.
        windows.open = {"main", "gallery-1"};
        int place = 0;
        // place is raised by ten before it is used, so the jobs sit at 10, 20 and so on up to 60,
        // and cancellation is expected in that order.
        for (const char* name : {"analysis", "watcher", "thumbnails", "duplicates", "exif", "trips"})
            window_jobs::add(window_jobs::Job{
                .name = name, .forget = {}, .cancel_all = [this, name = std::string(name)] {
                    cancelled.push_back(name);
                }}.at(window_jobs::Occasion::VisibilityRefresh, place += 10));
    }
    // The delay outlives a test, so the 10 or 20 milliseconds set by the focus tests must not
    // carry over into the next one.
    void TearDown() override { set_focus_lock_delay_for_test(std::chrono::milliseconds(800)); }
    // A failed assertion returns from this helper, not from the calling test, which then goes on
    // with whatever state initialize left behind.
    void rules(const std::string& json) {
        tmp.write("config/folder-visibility.json", json);
        auto ok = initialize(app);
        ASSERT_TRUE(ok) << ok.error();
    }
    fs::path rules_file() { return app.paths.config_dir / "folder-visibility.json"; }
    // The answer is given before the call, so the prompt is answered at once and the test thread
    // does not block in it.
    void unlock() {
        auth.preset(true);
        auto ok = unlock_private_area(app, "de");
        ASSERT_TRUE(ok) << ok.error();
    }
    std::vector<std::string> cancelled;
};

// Asks every path four times: locked and unlocked, with the second argument of visible true and
// false. Locked, the flag changes nothing. Unlocked, only the private area shows, and the flag
// decides whether a folder above it, such as /vis over /vis/p, shows as well.
TEST_F(FolderVisibilityTest, TruthTable) {
    // Hidden wins over private in both nestings: /vis/p/h lies hidden inside a private folder and
    // /vis/x/priv is private inside a hidden one, and neither shows even when unlocked. The last
    // rule is written as a pair instead of an object, a form the loader accepts too.
    rules(R"([{"path":"/vis/p","mode":"private"},{"path":"/vis/p/h","mode":"hidden"},)"
          R"({"path":"/vis/x","mode":"hidden"},["/vis/x/priv","private"]])");
    // Two rows guard the path comparison. /vis/pa shares its first letters with /vis/p but is
    // another folder, so it stays visible while locked. /vis//p/./sub must be treated like
    // /vis/p/sub.
    struct Case {
        const char* path;
        bool locked, unlocked_with_ancestors, unlocked_without;
    } cases[] = {
        {"/vis/p", false, true, true},
        {"/vis/p/sub/file.jpg", false, true, true},
        {"/vis/p/h/x.jpg", false, false, false},
        {"/vis/pa", true, false, false},
        {"/vis", true, true, false},
        {"/vis/x/y", false, false, false},
        {"/vis/x/priv", false, false, false},
        {"/other", true, false, false},
        {"/vis//p/./sub", false, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible(c.path, true), c.locked) << c.path;
        EXPECT_EQ(visible(c.path, false), c.locked) << c.path;
    }
    unlock();
    for (const auto& c : cases) {
        EXPECT_EQ(visible(c.path, true), c.unlocked_with_ancestors) << c.path;
        EXPECT_EQ(visible(c.path, false), c.unlocked_without) << c.path;
    }
    // The area is still open here, so /other is refused although no rule names it.
    EXPECT_EQ(require_visible("/other", true).error(),
              "This folder is hidden or the private area is locked.");
}

// The rule names the real folder, while the first path asked for goes through a link beside it.
// The link has to be resolved before the rules are compared, or way-in/p.jpg would show a hidden
// picture.
TEST_F(FolderVisibilityTest, LinksIntoHiddenFoldersAreHidden) {
    const auto hidden = dir("h");
    const auto pic = file("h/p.jpg");
    fs::create_directory_symlink(hidden, tmp / "lib/way-in");
    rules(R"([{"path":")" + hidden.string() + R"(","mode":"hidden"}])");
    EXPECT_FALSE(visible(tmp / "lib/way-in/p.jpg", false));
    EXPECT_FALSE(visible(pic, false));
    // A folder that contains a hidden one stays visible itself.
    EXPECT_TRUE(visible(tmp / "lib", true));
}

// An empty rule list shows everything while locked but nothing once unlocked, because the open
// view is limited to private folders and there are none.
TEST_F(FolderVisibilityTest, NoRulesAndOpenPrivateViewShowsNothing) {
    EXPECT_TRUE(visible("/anything", false));
    unlock();
    EXPECT_FALSE(visible("/anything", true));
    EXPECT_EQ(json::compact(to_json(*get_folder_visibility())),
              R"({"rules":[],"privateView":true,"authenticationAvailable":true})");
}

// Separates two failures. Text that does not parse into rules, including a repeated key or an
// unknown mode, is called damaged. Rules that parse but cannot stand in the file, such as a
// session rule, a relative path or one with "..", are called invalid. A missing file is fine, and
// so are an unknown key and a second rule for the same path.
TEST_F(FolderVisibilityTest, InitializeRefusesDamagedAndInvalidFiles) {
    struct Case {
        std::optional<std::string> text;
        std::string error;
    } cases[] = {
        {std::nullopt, ""},
        {"", "Folder protection configuration is damaged"},
        {"{}", "Folder protection configuration is damaged"},
        {R"([{"path":"/a"}])", "Folder protection configuration is damaged"},
        {R"([{"path":"/a","mode":"hidden","mode":"private"}])", "Folder protection configuration is damaged"},
        {R"([{"path":"/a","mode":"secret"}])", "Folder protection configuration is damaged"},
        {R"([{"path":"/a","mode":"session"}])", "Invalid folder protection configuration"},
        {R"([{"path":"a/b","mode":"hidden"}])", "Invalid folder protection configuration"},
        {R"([{"path":"/a/../b","mode":"hidden"}])", "Invalid folder protection configuration"},
        {R"([{"path":"/a","mode":"hidden"},{"path":"/a","mode":"private","x":1}])", ""},
    };
    for (const auto& c : cases) {
        // Without the reset and the removal, a case would see the state or the file of the one
        // before, and the first case could not meet a missing file.
        reset_for_test();
        fs::remove(rules_file());
        if (c.text) tmp.write("config/folder-visibility.json", *c.text);
        auto r = initialize(app);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text.value_or("(missing)") << ": " << r.error();
            EXPECT_TRUE(get_folder_visibility());
            continue;
        }
        ASSERT_FALSE(r) << *c.text;
        EXPECT_EQ(r.error(), c.error) << *c.text;
        // The path is named by no rule, so its refusal shows that a failed load hides everything
        // and does not fall back to an empty rule list.
        EXPECT_FALSE(visible("/elsewhere", true)) << "fails closed";
        EXPECT_EQ(get_folder_visibility().error(), "Folder protection unavailable");
        // Locking must also get through without usable rules.
        lock_private_area(app);
    }
}

// A revision taken before a lock or unlock is refused afterwards, even if the lock found nothing
// open. Page reloads are dearer, so a lock causes them only if it closes an open view.
TEST_F(FolderVisibilityTest, LockingRaisesTheRevisionAndRefreshesOnlyWhenSomethingWasOpen) {
    const auto r0 = revision();
    lock_private_area(app);
    EXPECT_EQ(revision(), r0 + 1);
    EXPECT_TRUE(windows.scripts.empty());
    EXPECT_EQ(require_revision(r0).error(), "Folder visibility changed. Please try again.");
    EXPECT_TRUE(require_revision(r0 + 1));

    (void)window_registry().with([](WindowRegistry& r) {
        // Fills three maps to see which of them a refresh empties: bootstraps and window_folders
        // go, window_profiles stays, so a window keeps its profile across the reload.
        r.bootstraps["gallery-1"] = {.label = "gallery-1"};
        r.window_folders["main"] = "/p";
        r.window_profiles["main"] = "default";
    });
    unlock();
    EXPECT_EQ(revision(), r0 + 2);
    EXPECT_EQ(auth.reasons, (std::vector<std::string>{"Privatbereich entsperren"}));
    EXPECT_EQ(cancelled,
              (std::vector<std::string>{"analysis", "watcher", "thumbnails", "duplicates", "exif", "trips"}));
    EXPECT_EQ(windows.titles,
              (std::map<std::string, std::string>{{"main", "Kestrova"}, {"gallery-1", "Kestrova"}}));
    EXPECT_EQ(windows.scripts,
              (std::vector<std::pair<std::string, PageScript>>{{"main", PageScript::WipeAndReload},
                                                               {"gallery-1", PageScript::WipeAndReload}}));
    // Copies the registry out, so the checks below run on a snapshot after with has returned.
    auto reg = window_registry().with([](WindowRegistry& r) { return r; });
    EXPECT_TRUE(reg->bootstraps.empty());
    EXPECT_TRUE(reg->window_folders.empty());
    EXPECT_EQ(reg->window_profiles.size(), 1u);

    // Unlocking while unlocked needs no prompt and reloads again.
    ASSERT_TRUE(unlock_private_area(app, "en"));
    EXPECT_EQ(auth.reasons.size(), 1u);
    EXPECT_EQ(windows.scripts.size(), 4u);
    // Closing an open view reloads both windows again, which takes the count from 4 to 6.
    lock_private_area(app);
    EXPECT_EQ(windows.scripts.size(), 6u);
}

// The first unlock waits in its prompt on another thread while this one acts. A second unlock is
// turned away, and a lock in between makes the later "yes" worthless, so the private view stays
// closed.
TEST_F(FolderVisibilityTest, OnePromptAtATimeAndALockDuringItExpiresIt) {
    auto first = std::async(std::launch::async, [&] { return unlock_private_area(app, "ja"); });
    // Without this wait the second call could arrive first and become the one that blocks.
    auth.wait_until_asked();
    EXPECT_EQ(unlock_private_area(app, "de").error(), "Authentication is already running.");
    lock_private_area(app);
    auth.answer(true);
    EXPECT_EQ(first.get().error(), "Authentication expired. Please try again.");
    EXPECT_EQ(auth.reasons, (std::vector<std::string>{"プライベートエリアのロックを解除"}));
    EXPECT_FALSE(get_folder_visibility()->privateView);

    // Refused, failed or missing authentication.
    for (Result<bool> answer : {Result<bool>(false), Result<bool>(fail("no display"))}) {
        auth.preset(answer);
        EXPECT_EQ(unlock_private_area(app, "xx").error(), "Authentication cancelled or unavailable.");
    }
    // The language "xx" has no text of its own, so the English reason is used.
    EXPECT_EQ(auth.reasons.back(), "Unlock private area");
    app.authenticator = nullptr;
    EXPECT_EQ(unlock_private_area(app, "de").error(), "Authentication cancelled or unavailable.");
}

// Follows the prompt count through a chain of rule changes. Hiding an ordinary folder adds none,
// while making a folder private or setting a rule inside a private one adds one each time.
TEST_F(FolderVisibilityTest, SettingRulesAsksForAuthenticationExactlyWhenThePrivateAreaIsTouched) {
    const auto root = dir("root"), a = dir("root/a"), b = dir("root/b"), inner = dir("root/b/inner");
    ASSERT_TRUE(initialize(app));
    EXPECT_EQ(set_folder_visibility(app, manager, a, Mode::Hidden, "de").error(),
              "Select an authorized library folder first.");
    open_root(root);

    ASSERT_TRUE(set_folder_visibility(app, manager, a, Mode::Hidden, "de"));
    EXPECT_TRUE(auth.reasons.empty()) << "hiding an ordinary folder asks nothing";
    auth.preset(false);
    EXPECT_EQ(set_folder_visibility(app, manager, b, Mode::Private, "de").error(),
              "Authentication cancelled or unavailable.");
    auth.preset(true);
    ASSERT_TRUE(set_folder_visibility(app, manager, b, Mode::Private, "de"));
    // The refused prompt counts as well: one for the "no", one for the "yes".
    EXPECT_EQ(auth.reasons.size(), 2u);
    auth.preset(true);
    ASSERT_TRUE(set_folder_visibility(app, manager, inner, Mode::Session, "de")) << "inside the private area";
    EXPECT_EQ(auth.reasons.size(), 3u);
    auth.preset(true);
    // A private rule cannot be turned straight into a hidden one; it has to be removed first. The
    // opposite change, from hidden to private, is accepted below.
    EXPECT_EQ(set_folder_visibility(app, manager, b, Mode::Hidden, "de").error(),
              "Remove protection for this folder first.");
    auth.preset(true);
    ASSERT_TRUE(set_folder_visibility(app, manager, a, Mode::Private, "de")) << "private replaces hidden";

    // b stands before a although a got its rule first: replacing the mode puts the rule at the
    // end. The session rule for inner is absent, since it is held in memory only.
    EXPECT_EQ(read(rules_file()), "[\n  {\n    \"path\": \"" + b.string() +
                                      "\",\n    \"mode\": \"private\"\n  },\n"
                                      "  {\n    \"path\": \"" +
                                      a.string() + "\",\n    \"mode\": \"private\"\n  }\n]");
    // Locked, neither private rules nor rules inside the private area are listed.
    EXPECT_TRUE(get_folder_visibility()->rules.empty());
    unlock();
    EXPECT_EQ(get_folder_visibility()->rules.size(), 3u) << "the session rule is listed";

    // A rule for a folder that no longer exists is removed without any access root.
    fs::remove_all(a);
    manager.release(root);
    ASSERT_TRUE(set_folder_visibility(app, manager, a, std::nullopt, "de"));
    // Dropping the state and loading the file again stands for a restart, so whatever is left must
    // have come from disk.
    reset_for_test();
    ASSERT_TRUE(initialize(app));
    unlock();
    EXPECT_EQ(get_folder_visibility()->rules, (std::vector<Rule>{{.path = b, .mode = Mode::Private}}))
        << "session rules are gone after a restart";
}

// The lock is decided when the delay has run out, by asking whether one of the program's windows
// has the focus at that moment.
TEST_F(FolderVisibilityTest, FocusLockClosesThePrivateAreaOnlyWhenNoWindowHasFocus) {
    set_focus_lock_delay_for_test(std::chrono::milliseconds(20));
    unlock();
    windows.focused = "gallery-1"; // focus moved to another of our windows
    schedule_focus_lock(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(get_folder_visibility()->privateView);

    windows.focused.reset();
    const auto scripts = windows.scripts.size();
    schedule_focus_lock(app);
    // Polls for about a second at most, so a slow machine does not fail the test and a fast one
    // does not wait.
    for (int i = 0; i < 100 && get_folder_visibility()->privateView; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(get_folder_visibility()->privateView);
    // The view may read as closed before the reloads are recorded. The pause lets them arrive, and
    // also lets an unwanted second refresh show up as more than two scripts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(windows.mutex);
    EXPECT_EQ(windows.scripts.size(), scripts + 2);
}

// A prompt can take the focus from the windows. If the focus lock fired then, it would raise the
// revision and expire the very prompt the user is answering.
TEST_F(FolderVisibilityTest, FocusLockWaitsWhileAPromptRuns) {
    set_focus_lock_delay_for_test(std::chrono::milliseconds(10));
    auto prompt = std::async(std::launch::async, [&] { return unlock_private_area(app, "de"); });
    auth.wait_until_asked();
    const auto r = revision();
    schedule_focus_lock(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(revision(), r);
    auth.answer(true);
    EXPECT_TRUE(prompt.get());
}

TEST_F(FolderVisibilityTest, DamagedPolicyFailsClosed) {
    // The check runs in a child process that ends inside the block, so the poisoned state cannot
    // reach other tests. The child reports through its exit code, 0 if every condition held and 1
    // otherwise.
    EXPECT_EXIT(
        {
            poison_for_test();
            const bool ok = !visible("/a", true) && revision() == std::numeric_limits<std::uint64_t>::max() &&
                            !lock() && get_folder_visibility().error() == "Folder protection unavailable" &&
                            unlock_private_area(app, "de").error() == "Folder protection unavailable";
            lock_private_area(app);
            std::_Exit(ok ? 0 : 1); // no static destructors: the pools' threads do not exist in the child
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kestrova::test
