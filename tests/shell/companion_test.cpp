/*
 * Checks how opened documents become a request that a window can fetch, and how a library file is
 * handed to the companion program. A URL is turned into a local path, the first acceptable project
 * goes into a single pending slot, and a window is shown and, if it already existed, told by
 * script. Fetching the request matches the project against the library folders and empties the
 * slot only when a folder fits or the file is gone. The slot and the window registry outlive a
 * test, so `SetUp` clears both.
 */
#include "shell/companion.hpp"

#include "core/window_registry.hpp"
#include "fake_desktop.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/gallery_windows.hpp"
#include "shell/run_event_handler.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using companion::CompanionOpenRequest;

std::string file_url(const fs::path& p) {
    return "file://" + p.native();
}

// The services are lambdas that read `library`, `closed` and `hidden` at the time of the call, so
// a test changes the outcome by assigning these fields between calls.
class CompanionTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)companion::pending_slot().with([](auto& slot) { slot.reset(); });
        (void)window_registry().with([](WindowRegistry& reg) { reg = WindowRegistry{}; });
        // `app` holds plain pointers to the fakes, which are declared before it and so outlive it.
        app.windows = &windows;
        app.workspace = &ws;
        auto& s = services;
        s.library_folders = [this](const App&, const std::string&) -> Result<std::vector<std::string>> {
            return library;
        };
        // The lookup is by exact path, so `closed` must hold the canonical spelling; a path
        // through a symlink would not match.
        s.has_open_access_root = [this](const fs::path& canonical) { return !closed.contains(canonical); };
        s.visible = [this](const fs::path& p, bool) { return !hidden.contains(p); };
        s.serialize_relative_path = [](const fs::path& rel) -> Result<std::string> {
            return rel.generic_string();
        };
        // Only the temp directory itself counts as a library here, compared as text.
        s.require_authorized_library_root = [this](const std::string& folder) -> Result<fs::path> {
            if (folder != dir.path().native()) return fail("Dieser Ordner ist keine Bibliothek.");
            return fs::path(folder);
        };
        // A plain join: an absolute `file` would replace `root`, so the tests pass relative names.
        s.resolve_gallery_file_under_root =
            [](const fs::path& root, const std::string& file) -> Result<fs::path> { return root / file; };
    }
    // Reads the id without taking the request out. `with()` wraps the lambda's optional in a
    // result of its own; a failed access and an empty slot both come back as nullopt.
    std::optional<std::uint64_t> pending_id() {
        auto r = companion::pending_slot().with(
            [](auto& slot) { return slot ? std::optional(slot->requestId) : std::nullopt; });
        return r ? *r : std::nullopt;
    }

    shell::WindowServices services;
    test::TempDir dir;
    test::FakeWindows windows;
    test::FakeWorkspace ws;
    App app;
    std::vector<std::string> library;
    std::set<fs::path> closed, hidden;
};

TEST_F(CompanionTest, OnlyTheFirstAcceptableProjectIsQueued) {
    auto text = dir.write("notes.txt", "x");
    // Covers an upper-case ending and the second project ending. `.kavra` below is a bare dot
    // name, which has no extension and so is no project.
    auto first = dir.write("a/Haus.KAVRA", "x");
    auto second = dir.write("a/Garten.kavra-native", "x");
    auto dotted = dir.write(".kavra", "x");
    fs::create_directory(dir / "folder.kavra");
    windows.open = {"main", "gallery-2"};
    windows.focused = "gallery-2";

    // Five URLs must be passed over before `first` is reached: a web address, a text file, the dot
    // name, a folder and a missing file. `second` would be acceptable but comes too late.
    run_events::documents_opened(services, app,
                                 {"https://example.com/x.kavra", file_url(text), file_url(dotted),
                                  file_url(dir / "folder.kavra"), file_url(dir / "missing.kavra"),
                                  file_url(first), file_url(second)});
    auto id = pending_id();
    ASSERT_TRUE(id);
    // Dereferences the slot unchecked; the ASSERT above has made sure it is filled.
    auto queued = companion::pending_slot().with([](auto& slot) { return slot->path; });
    EXPECT_EQ(*queued, fs::canonical(first));
    // The whole log is compared: the focused window is shown before it gets the script, and `main`
    // is left alone. `?.()` makes the script do nothing on a page that has no such handler.
    EXPECT_EQ(windows.log, (std::vector<std::string>{
                               "show:gallery-2", "script:gallery-2=window.handleKestrovaCompanionOpen?.()"}));

    // A newer hand-off replaces the older one; dismissing the older id changes nothing.
    windows.focused.reset();
    windows.log.clear();
    companion::receive_opened_documents(services, app, {"file://localhost" + second.native()});
    auto newer = pending_id();
    ASSERT_TRUE(newer);
    // Ids grow with each hand-off, which lets a late dismissal of an older request be told from
    // one of the current.
    EXPECT_GT(*newer, *id);
    // With no window focused, `main` is the one brought up.
    EXPECT_EQ(windows.log.front(), "show:main");
    ASSERT_TRUE(companion::dismiss_companion_open_request(*id));
    EXPECT_EQ(pending_id(), newer);
    ASSERT_TRUE(companion::dismiss_companion_open_request(*newer));
    EXPECT_FALSE(pending_id());

    // Nothing acceptable: nothing queued, no window bothered.
    windows.log.clear();
    companion::receive_opened_documents(services, app, {file_url(text)});
    EXPECT_FALSE(pending_id());
    EXPECT_TRUE(windows.log.empty());
}

// The fake starts without open windows. A window just created gets no script, but its bootstrap
// asks to open the last active library.
TEST_F(CompanionTest, WithoutWindowMainIsCreatedAndNoScriptSent) {
    auto project = dir.write("p.kavra", "x");
    companion::receive_opened_documents(services, app, {file_url(project)});
    ASSERT_EQ(windows.created.size(), 1u);
    EXPECT_EQ(windows.created[0].label, "main");
    EXPECT_EQ(std::ranges::count_if(windows.log, [](auto& l) { return l.starts_with("script:"); }), 0);
    EXPECT_TRUE(get_window_bootstrap("main")->autoOpenLastActive);
}

TEST_F(CompanionTest, DeepestOpenLibraryFolderWins) {
    auto project = dir.write("lib/sub/deep/Haus.kavra", "x");
    // `link/sub` and `lib/sub` are the same directory under two spellings, which gives the case
    // with equal depth.
    fs::create_directory_symlink(dir / "lib", dir / "link");
    const auto lib = (dir / "lib").native(), sub = (dir / "lib/sub").native(),
               deep = (dir / "lib/sub/deep").native();
    const auto via_link = (dir / "link/sub").native();
    struct Case {
        std::string name;
        std::vector<std::string> folders;
        std::set<fs::path> closed;
        std::optional<std::string> base; // none: unauthorised
        std::string relative;
    };
    // For `/lib/sub/deep/Haus.kavra` the deepest open folder wins whatever its place in the list.
    // With `deep` closed, `sub` is next and the relative path grows to `deep/Haus.kavra`. On a tie
    // the first listed folder wins, and the base keeps the spelling from the list, here the one
    // through the link.
    const std::vector<Case> cases = {
        {"deepest", {lib, deep, sub}, {}, deep, "Haus.kavra"},
        {"closed deepest", {lib, deep, sub}, {fs::path(deep)}, sub, "deep/Haus.kavra"},
        {"equal depth keeps order", {via_link, sub}, {}, via_link, "deep/Haus.kavra"},
        {"none open", {lib, sub}, {fs::path(lib), fs::path(sub)}, std::nullopt, ""},
        {"unrelated", {(dir / "other").native()}, {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        library = c.folders;
        closed = c.closed;
        companion::receive_opened_documents(services, app, {file_url(project)});
        auto id = pending_id();
        auto r = companion::get_pending_companion_open_request(services, app, "main");
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        ASSERT_TRUE(*r) << c.name;
        const CompanionOpenRequest& req = **r;
        EXPECT_EQ(req.requestId, *id) << c.name;
        EXPECT_EQ(req.fileName, "Haus.kavra");
        // The suggestion is the name of the directory that holds the project, whether or not a
        // library folder matched.
        EXPECT_EQ(req.suggestedFolderName, "deep");
        EXPECT_EQ(req.authorized, c.base.has_value()) << c.name;
        EXPECT_EQ(req.basePath, c.base) << c.name;
        if (c.base) {
            EXPECT_EQ(req.relativePath, c.relative) << c.name;
            EXPECT_FALSE(pending_id()) << c.name; // answered: the slot is empty
        } else {
            // Without a match the key is left out of the JSON and not written as null.
            EXPECT_FALSE(to_json(req).contains("basePath"));
            EXPECT_EQ(pending_id(), id) << c.name; // the page may ask again after adding the folder
        }
        (void)companion::pending_slot().with([](auto& slot) { slot.reset(); });
    }
}

TEST_F(CompanionTest, FetchFailures) {
    auto project = dir.write("lib/Haus.kavra", "x");
    library = {(dir / "lib").native()};

    // The canonical path is needed, since the visibility lookup compares whole paths.
    hidden = {fs::canonical(project)};
    companion::receive_opened_documents(services, app, {file_url(project)});
    auto hidden_file = companion::get_pending_companion_open_request(services, app, "main");
    ASSERT_FALSE(hidden_file);
    EXPECT_EQ(hidden_file.error(), shell::kHiddenOrLocked);
    // A hidden or locked project stays queued, so the same request can be fetched once the file is
    // visible again.
    EXPECT_TRUE(pending_id());
    hidden.clear();

    fs::remove(project);
    auto gone = companion::get_pending_companion_open_request(services, app, "main");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), companion::kProjectGone);
    // The failed fetch has dropped the request for the deleted file: asking again succeeds with an
    // empty answer and doesn't repeat the error.
    auto after = companion::get_pending_companion_open_request(services, app, "main");
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST_F(CompanionTest, RequestJsonKeysInOrder) {
    CompanionOpenRequest r{.requestId = 7,
                           .fileName = "a.kavra",
                           .suggestedFolderName = "x",
                           .authorized = true,
                           .basePath = "/lib",
                           .relativePath = "x/a.kavra"};
    // Compares the dumped text and not parsed values, so the order of the keys is part of the
    // check.
    EXPECT_EQ(
        to_json(r).dump(),
        R"({"requestId":7,"fileName":"a.kavra","suggestedFolderName":"x","authorized":true,"basePath":"/lib","relativePath":"x/a.kavra"})");
}

TEST(CompanionNames, UrlsExtensionsAndNames) {
    // The scheme is matched without regard to case, and `%C3%A4` decodes to the two UTF-8 bytes of
    // ä. Any host other than an empty one or `localhost` is refused in these rows, as are a
    // relative path and an encoded NUL, which would end the path early in C calls.
    const std::vector<std::pair<std::string, std::optional<std::string>>> urls = {
        {"file:///home/u/a%20b.kavra", "/home/u/a b.kavra"},
        {"FILE://localhost/x/%C3%A4.kavra", "/x/ä.kavra"},
        {"file:/x/y.kavra", "/x/y.kavra"},
        {"file://server/x.kavra", std::nullopt},
        {"file:relative.kavra", std::nullopt},
        {"https://example.com/x.kavra", std::nullopt},
        {"file:///x/a%00b.kavra", std::nullopt},
    };
    for (const auto& [url, path] : urls) {
        auto got = companion::local_path_of_url(url);
        EXPECT_EQ(got ? std::optional(got->native()) : std::nullopt, path) << url;
    }

    struct Case {
        std::string path;
        bool project, importable;
        std::string file_name, folder_name;
    };
    // A name that isn't valid UTF-8 is replaced by a fixed one, while its extension still counts.
    // A file directly under `/` has no folder name and gets `Projektordner`. In new rows, a hex
    // escape must not be followed by a hex digit, or the compiler reads it as part of the escape.
    const std::vector<Case> cases = {
        {"/p/Haus.KAVRA", true, true, "Haus.KAVRA", "p"},
        {"/p/h.kavra-native", true, true, "h.kavra-native", "p"},
        {"/p/.kavra", false, false, ".kavra", "p"},
        {"/p/model.GLB", false, true, "model.GLB", "p"},
        {"/p/photo.png", false, false, "photo.png", "p"},
        {"/x.kavra", true, true, "x.kavra", "Projektordner"},
        {"/p/\xFF.kavra", true, true, "Kavra-Projekt", "p"},
        {"/\xFE/a.ifc", false, true, "a.ifc", "Projektordner"},
        {"/p/noext", false, false, "noext", "p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(companion::is_kestrova_companion_file(c.path), c.project) << c.path;
        EXPECT_EQ(companion::is_kavra_studio_import_file(c.path), c.importable) << c.path;
        EXPECT_EQ(companion::companion_file_name(c.path), c.file_name) << c.path;
        EXPECT_EQ(companion::companion_folder_name(c.path), c.folder_name) << c.path;
    }
}

TEST_F(CompanionTest, StatusAndOpeningInTheCompanion) {
    dir.write("plan.ifc", "x");
    dir.write("photo.png", "x");
    auto status = companion::get_kavra_studio_companion_status(app);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(
        to_json(status).dump(),
        R"({"available":false,"bundleId":"de.kavra.Studio.desktop","supportedExtensions":["kavra","kavra-native","ifc","obj","stl","glb","gltf","fbx"]})");

    auto missing = companion::open_file_in_kavra_studio(services, app, dir.path().native(), "plan.ifc");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Brenno Studio ist auf diesem Computer nicht installiert.");

    // The program is still not installed at this point, so getting the format error shows that the
    // format is checked before the installation.
    auto png = companion::open_file_in_kavra_studio(services, app, dir.path().native(), "photo.png");
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), companion::kFormatNotImported);

    ws.installed.insert(std::string(companion::kCompanionDesktopId));
    EXPECT_TRUE(companion::get_kavra_studio_companion_status(app).available);
    ASSERT_TRUE(companion::open_file_in_kavra_studio(services, app, dir.path().native(), "plan.ifc"));
    // One launch in total: neither of the two refused calls has started anything.
    ASSERT_EQ(ws.app_launches.size(), 1u);
    EXPECT_EQ(ws.app_launches[0].first, companion::kCompanionDesktopId);

    // The refusal of the library check is passed on word for word.
    auto outside = companion::open_file_in_kavra_studio(services, app, "/elsewhere", "plan.ifc");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Dieser Ordner ist keine Bibliothek.");
}

} // namespace
} // namespace kestrova
