/*
 * Checks the rules that decide whether a requested path may be used: it has to resolve, stay
 * within its root or an opened library, and not be hidden. Gallery files go through two
 * implementations, a fresh walk from the root and a GalleryFileResolver working on a held Root,
 * and both must give the same answers. The resolver keeps folders open between files, so several
 * tests swap folders between two calls to see that it does not answer from an outdated place.
 * Expected errors are the exact texts, partly German and partly English.
 */
#include "library/path_checks.hpp"

#include "library_fixture.hpp"

#include <fmt/format.h>

#include <iterator>

namespace kestrova::test {
namespace {
namespace fs = std::filesystem;
using namespace path_checks;

class PathChecksTest : public LibraryTest {
protected:
    // Writes a file with this one rule and loads it, so a second call replaces the earlier rule
    // instead of adding to it.
    void hide(const fs::path& folder, const char* mode = "hidden") {
        tmp.write("config/folder-visibility.json",
                  std::string(R"([{"path":")") + folder.string() + R"(","mode":")" + mode + R"("}])");
        ASSERT_TRUE(folder_visibility::initialize(app));
    }
};

TEST_F(PathChecksTest, LibraryRootMustExistBeAFolderBeOpenAndVisible) {
    // Only root gets opened below. The subfolder must be accepted because it lies inside, while
    // closed exists but belongs to no opened folder.
    const auto root = dir("root"), sub = dir("root/sub"), closed = dir("closed");
    file("root/file.jpg");
    fs::create_directory_symlink(root, tmp / "link");
    open_root(root);
    struct Case {
        fs::path input;
        std::string expected; // canonical path, or the message (prefix)
    } cases[] = {
        {tmp / "link", root.string()},
        {sub, sub.string()},
        {root / "file.jpg", "Der Bibliothekspfad ist kein Ordner."},
        {root / "missing", "Bibliotheksordner konnte nicht aufgelöst werden: No such file or directory"},
        {closed, "Der Zugriff auf „" + closed.string() +
                     "“ ist nicht autorisiert. Bitte wähle den Bibliotheksordner erneut aus."},
    };
    for (const auto& c : cases) {
        auto r = require_authorized_library_root(manager, c.input);
        // Path and error are folded into one string, so a row with the wrong outcome shows in the
        // failure message what came back instead.
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.input;
    }
    // Comes after the loop, because the table expects this subfolder to be accepted.
    hide(sub);
    EXPECT_EQ(require_authorized_library_root(manager, sub).error(),
              "This folder is hidden or the private area is locked.");
    // Hiding a subfolder does not close the folder above it.
    EXPECT_TRUE(require_authorized_library_root(manager, root));
}

TEST_F(PathChecksTest, GalleryFilesStayInsideTheirRootAndMustBeShowable) {
    const auto root = dir("root");
    const auto outside = file("outside.jpg");
    file("root/a/photo.JPG");
    // Both .obj files have the same extension, so the content has to decide: this one is model
    // text, the next begins like an ELF program.
    file("root/model.obj", "# cube\nv 1 2 3\nv 4 5 6\nf 1 2 3\n");
    // The literal is split because the E after \x7F would otherwise be read as another hex digit.
    // The length of 10 is needed because construction without it would stop at the first zero
    // byte, after 7 bytes.
    file("root/code.obj", std::string("\x7F"
                                      "ELF\x02\x01\x01\0\0\0",
                                      10));
    file("root/pic.heic");
    file("root/.DS_Store");
    dir("root/folder.jpg");
    fs::create_symlink(outside, root / "escape.jpg");
    fs::create_symlink(root / "a/photo.JPG", root / "inner.jpg");
    const std::string refused = "Diese Datei darf nicht aus der Galerie geöffnet werden.";
    // A link inside the root answers with its target, so inner.jpg gives a/photo.JPG. The refused
    // rows share one text for different reasons: a target outside the root, program content, an
    // extension that is not shown, a dot file, and a folder named like a picture.
    struct Case {
        std::string relative;
        std::string expected;
    } cases[] = {
        {"a/photo.JPG", (root / "a/photo.JPG").string()},
        {"inner.jpg", (root / "a/photo.JPG").string()},
        {"model.obj", (root / "model.obj").string()},
        {"../outside.jpg", "Übergeordnete Pfadsegmente sind hier nicht erlaubt."},
        {"", "Der relative Pfad darf nicht leer sein."},
        {"missing.jpg", "Datei konnte nicht aufgelöst werden: No such file or directory"},
        {"escape.jpg", refused},
        {"code.obj", refused},
        {"pic.heic", refused},
        {".DS_Store", refused},
        {"folder.jpg", refused},
    };
    // The held-folder form answers exactly as the walk does, texts included.
    auto held = file_access::Root::open(root);
    ASSERT_TRUE(held);
    // One resolver serves the whole table, so whatever it keeps from one row must not change the
    // answer for the next.
    GalleryFileResolver resolver(root, *held);
    for (const auto& c : cases) {
        auto r = resolve_gallery_file_under_root(root, c.relative);
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.relative;
        auto again = resolver.resolve(c.relative);
        EXPECT_EQ(again ? again->string() : again.error(), c.expected) << "held: " << c.relative;
    }
    // ".." is refused by the text rules even when its target does not exist.
    EXPECT_EQ(resolve_gallery_file_under_root(root / "nowhere", "../x.jpg").error(),
              "Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
    // This form resolves the root itself, so a missing root is reported as such before the file is
    // considered.
    EXPECT_EQ(resolve_gallery_file(tmp / "lib/missing", "x.jpg")
                  .error()
                  .rfind("Bibliotheksordner konnte nicht aufgelöst werden: ", 0),
              0u);
    EXPECT_EQ(*resolve_gallery_file(root, "a/photo.JPG"), root / "a/photo.JPG");

    // The same photo was accepted in the table; hiding its folder alone is enough to refuse it.
    hide(root / "a");
    EXPECT_EQ(resolve_gallery_file_under_root(root, "a/photo.JPG").error(),
              "This folder is hidden or the private area is locked.");
}

// Folders are held across files of one call; a folder moved away and replaced by a link between two files
// must not keep answering for its old name, wherever the link leads.
TEST_F(PathChecksTest, HeldFoldersFollowTheirNamesWhenSwappedBetweenTwoFiles) {
    const auto root = dir("root");
    file("root/sub/a.jpg");
    file("root/sub/b.jpg");
    file("root/other/b.jpg");
    file("root/.hidden/b.jpg");
    // The file has the same name as the one in sub, so once the link is in place the requested
    // path does lead to an existing file.
    const auto outside = file("outside/b.jpg").parent_path();
    fs::create_directory_symlink(root / "other", root / "via");
    auto held = file_access::Root::open(root);
    ASSERT_TRUE(held);
    GalleryFileResolver resolver(root, *held);
    // A link on the way is resolved as the walk resolves it.
    EXPECT_EQ(*resolver.resolve("via/b.jpg"), root / "other/b.jpg");

    const std::string refused = "Diese Datei darf nicht aus der Galerie geöffnet werden.";
    struct Case {
        fs::path target;
        std::string expected;
    } cases[] = {
        {outside, refused},
        {root / ".hidden", refused},
        {root / "other", (root / "other/b.jpg").string()},
    };
    for (const auto& c : cases) {
        // Makes the resolver visit sub before the swap. Without this call, the lookup below would
        // be the first one and could not show an outdated folder.
        ASSERT_EQ(*resolver.resolve("sub/a.jpg"), root / "sub/a.jpg");
        // Renaming changes the name but not the directory, so a descriptor opened earlier still
        // reaches the old b.jpg, now under sub.old.
        fs::rename(root / "sub", root / "sub.old");
        fs::create_directory_symlink(c.target, root / "sub");
        auto r = resolver.resolve("sub/b.jpg");
        EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.target;
        auto walked = resolve_gallery_file_under_root(root, "sub/b.jpg");
        EXPECT_EQ(walked ? walked->string() : walked.error(), c.expected) << c.target;
        // remove() deletes the link and not its target. The rename then restores the real folder
        // for the next row.
        fs::remove(root / "sub");
        fs::rename(root / "sub.old", root / "sub");
    }
}

// A folder further up swapped for a link leaves the held folder below it where it was: the held folder's
// own name alone proves nothing.
TEST_F(PathChecksTest, HeldFoldersFollowTheWholeWayWhenAFolderAboveIsSwapped) {
    const auto root = dir("root");
    file("root/up/sub/a.jpg");
    file("root/up/sub/b.jpg");
    // Two steps up from the file lead to outside itself, so through the link up/sub/b.jpg names an
    // existing file and the refusal cannot stem from a missing one.
    const auto outside = file("outside/sub/b.jpg").parent_path().parent_path();
    auto held = file_access::Root::open(root);
    ASSERT_TRUE(held);
    GalleryFileResolver resolver(root, *held);
    ASSERT_EQ(*resolver.resolve("up/sub/a.jpg"), root / "up/sub/a.jpg");
    // The old sub keeps its own name and its place in its parent, which is now up.old. Only a
    // check of the complete way from the root notices the change.
    fs::rename(root / "up", root / "up.old");
    fs::create_directory_symlink(outside, root / "up");
    EXPECT_EQ(resolver.resolve("up/sub/b.jpg").error(),
              "Diese Datei darf nicht aus der Galerie geöffnet werden.");
}

// A list over many folders keeps only a few of them open, and files in folders let go of still resolve.
TEST_F(PathChecksTest, HeldFoldersStayFewOverManyFolders) {
    const auto root = dir("root");
    constexpr int kFolders = 64;
    for (int i = 0; i < kFolders; ++i)
        file(fmt::format("root/f{}/a.jpg", i));
    // Counts this process's open descriptors. The directory iterator holds one itself while
    // counting, but that is so in both counts and cancels out.
    const auto open_now = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    auto held = file_access::Root::open(root);
    ASSERT_TRUE(held);
    GalleryFileResolver resolver(root, *held);
    // Taken after the root is opened, so only descriptors kept for the subfolders make a
    // difference.
    const auto before = open_now();
    // The second round asks for the same files again, including those whose folders were closed
    // during the first.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kFolders; ++i) {
            const std::string name = fmt::format("f{}/a.jpg", i);
            auto r = resolver.resolve(name);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, root / name);
        }
    // Allows fewer than 32 additional descriptors; keeping each visited folder open would add 64.
    EXPECT_LT(open_now() - before, kFolders / 2);
}

TEST_F(PathChecksTest, ExistingPathsNeedAnOpenLibraryAndVisibility) {
    const auto root = dir("root");
    // The extension is made up on purpose: this check looks at access and visibility, not at
    // whether the gallery can show the type.
    const auto video = file("root/clip.anything");
    open_root(root);
    EXPECT_EQ(*require_authorized_existing_path(manager, video), video);
    EXPECT_EQ(*require_authorized_existing_path(manager, root), root);
    EXPECT_EQ(require_authorized_existing_path(manager, root / "none")
                  .error()
                  .rfind("Dateipfad konnte nicht aufgelöst werden: ", 0),
              0u);
    EXPECT_TRUE(library_file_allowed(manager, video));
    // The file stays where it is and only the access is withdrawn, so the refusals below come from
    // the closed library.
    manager.release(root);
    EXPECT_EQ(require_authorized_existing_path(manager, video).error(),
              "Der Dateipfad liegt nicht in einer aktuell autorisierten Bibliothek.");
    EXPECT_FALSE(library_file_allowed(manager, video));
}

TEST_F(PathChecksTest, NestedRootsAndPrivateAreaReachTheFileRoute) {
    const auto a = dir("a"), ab = dir("a/b");
    const auto pic = file("a/b/p.jpg");
    open_root(a);
    open_root(ab);
    // The file lies in both opened folders, and the innermost one is the answer: a/b and not a.
    EXPECT_EQ(manager.authorized_root_for(pic), ab);
    EXPECT_TRUE(library_file_allowed(manager, pic));
    // The outer folder stays open and visible, yet the private mark on the inner one has to win.
    hide(ab, "private");
    EXPECT_FALSE(library_file_allowed(manager, pic)) << "the locked private area is not served";
    EXPECT_EQ(require_authorized_existing_path(manager, pic).error(),
              "This folder is hidden or the private area is locked.");
}

} // namespace
} // namespace kestrova::test
