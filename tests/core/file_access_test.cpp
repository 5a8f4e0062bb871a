/*
 * Exercises opening, reading and writing files through a held root folder on a real temporary tree
 * full of links, a pipe and an outside folder. A test builds the tree, opens the root once and
 * then passes relative paths, so results depend on what the kernel finds beneath that folder and
 * not on its name. Failures are compared by errno, or by the step at which a write stopped.
 * Several tests also inspect the outside folder afterwards, since a refused call must leave
 * nothing there.
 */
#include "core/file_access.hpp"

#include "fixtures/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kestrova::file_access {
namespace {

namespace fs = std::filesystem;

// ROOT holds files, folders and links of every kind; OUT holds what must never be read through ROOT.
struct Library {
    // Declared first because root and out are built from it, and members are initialised in order
    // of declaration.
    test::TempDir dir;
    fs::path root = dir / "root";
    fs::path out = dir / "out";

    Library() {
        dir.write("root/a.jpg", "inside-a");
        dir.write("root/sub/b.jpg", "inside-b");
        dir.write("out/secret.jpg", "OUTSIDE");
        fs::create_symlink("sub/b.jpg", root / "in_link.jpg");
        fs::create_symlink(root / "sub/b.jpg", root / "abs_in_link.jpg");
        fs::create_symlink(out / "secret.jpg", root / "out_link.jpg");
        fs::create_symlink("../out/secret.jpg", root / "rel_out_link.jpg");
        fs::create_symlink(out, root / "out_dir");
        // /proc/self/root is a kernel link to the process's root directory, so this path reaches
        // the outside file by a jump that is not ordinary link text.
        fs::create_symlink("/proc/self/root" + out.native() + "/secret.jpg", root / "magic.jpg");
        ::mkfifo((root / "pipe.jpg").c_str(), 0600);
    }
    // Opens the folder by its path on every call, so a test that renames the root must call this
    // beforehand.
    std::shared_ptr<const Root> held() const {
        auto r = Root::open(root);
        EXPECT_TRUE(r) << r.error().text;
        return *r;
    }
};

// Folds success and failure into one string, so that a table can hold either the expected bytes or
// "error" with the errno in a single column.
std::string content(const Opened<OpenedFile>& f) {
    if (!f) return "error " + std::to_string(f.error().code);
    auto bytes = read_all(*f, 1024);
    return bytes ? *bytes : bytes.error();
}

TEST(FileAccess, OpensBeneathTheRootAndNowhereElse) {
    Library lib;
    auto root = lib.held();
    struct Case {
        const char* relative;
        std::string expected; // content, or "error <errno>"
    };
    // Leaving the root gives EXDEV even where the target exists, whereas ".." is fine as long as
    // the path stays inside. An absolute link back into the root is followed, but an absolute path
    // passed as the argument is refused.
    const std::vector<Case> cases = {
        {"a.jpg", "inside-a"},
        {"sub/b.jpg", "inside-b"},
        {"sub/../a.jpg", "inside-a"},
        {"in_link.jpg", "inside-b"},
        {"abs_in_link.jpg", "inside-b"}, // absolute link back into the root
        {"out_link.jpg", "error " + std::to_string(EXDEV)},
        {"rel_out_link.jpg", "error " + std::to_string(EXDEV)},
        {"out_dir/secret.jpg", "error " + std::to_string(EXDEV)},
        {"../out/secret.jpg", "error " + std::to_string(EXDEV)},
        {"magic.jpg", "error " + std::to_string(EXDEV)},
        {"pipe.jpg", "error " + std::to_string(EINVAL)}, // would block a plain open
        {"sub", "error " + std::to_string(EISDIR)},
        {"missing.jpg", "error " + std::to_string(ENOENT)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content(open_beneath(*root, c.relative)), c.expected) << c.relative;
    EXPECT_FALSE(open_beneath(*root, lib.root / "a.jpg")) << "absolute paths are refused";
}

TEST(FileAccess, ReportsTheOpenedFilesOwnPathAndIdentity) {
    Library lib;
    auto root = lib.held();
    auto via_link = open_beneath(*root, "in_link.jpg");
    ASSERT_TRUE(via_link);
    // The path is that of the file actually reached, not the name asked for, so opening
    // in_link.jpg reports sub/b.jpg.
    EXPECT_EQ(via_link->path, fs::canonical(lib.root / "sub/b.jpg"));
    auto direct = open_beneath(*root, "sub/b.jpg");
    ASSERT_TRUE(direct);
    EXPECT_EQ(via_link->identity(), direct->identity());
    EXPECT_NE(open_beneath(*root, "a.jpg")->identity(), direct->identity());

    // The expected kind works both ways: a folder opened as a file gives EISDIR, and a file opened
    // as a folder gives ENOTDIR.
    auto folder = open_beneath(*root, "sub", {.expect = Expect::Folder});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, fs::canonical(lib.root / "sub"));
    EXPECT_EQ(open_beneath(*root, "a.jpg", {.expect = Expect::Folder}).error().code, ENOTDIR);
    EXPECT_EQ(open_beneath(*root, "in_link.jpg", {.follow_last_link = false}).error().code, ELOOP);
}

TEST(FileAccess, HeldRootKeepsPointingAtTheFolderWhenItsNameIsSwappedForALink) {
    Library lib;
    auto root = lib.held();
    fs::rename(lib.root, lib.dir / "root.old");
    // The name "root" now leads to the outside folder, which has secret.jpg but no a.jpg.
    // Resolving by name would therefore turn both results below around.
    fs::create_symlink(lib.out, lib.root);
    auto f = open_beneath(*root, "a.jpg");
    EXPECT_EQ(content(f), "inside-a");
    EXPECT_EQ(f->path, fs::canonical(lib.dir / "root.old/a.jpg"));
    EXPECT_EQ(open_beneath(*root, "secret.jpg").error().code, ENOENT);
}

TEST(FileAccess, SizeBoundIsCheckedBeforeReading) {
    Library lib;
    auto root = lib.held();
    // A sparse gigabyte: reading it whole would take seconds and a gigabyte of memory.
    {
        Fd big(::open((lib.root / "big.json").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(::ftruncate(big.get(), off_t{1} << 30), 0);
    }
    // The limit is one mebibyte against a file of one gibibyte, so the open itself refuses with
    // EFBIG. Opened without a limit, the file is still refused by the bound that read_all takes.
    auto f = open_beneath(*root, "big.json", {.max_size = 1 << 20});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code, EFBIG);
    auto opened = open_beneath(*root, "big.json");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(read_all(*opened, 1 << 20));
}

TEST(FileAccess, ReadAllSeesAFileThatGrewSinceTheOpen) {
    Library lib;
    auto root = lib.held();
    auto f = open_beneath(*root, "a.jpg");
    ASSERT_TRUE(f);
    {
        // Grows the file from 8 to 13 bytes behind the open descriptor. The limit of 10 below lies
        // between the two sizes, so a check against the size at opening would wrongly let it pass.
        Fd w(::open((lib.root / "a.jpg").c_str(), O_WRONLY | O_APPEND));
        ASSERT_EQ(::write(w.get(), "+more", 5), 5);
    }
    EXPECT_EQ(*read_all(*f, 1024), "inside-a+more");
    EXPECT_FALSE(read_all(*f, 10));
    // Starts at the last byte of "inside-a" and returns the six bytes left, although 100 were
    // asked for.
    EXPECT_EQ(*read_at(f->fd.get(), 7, 100), "a+more");
}

TEST(FileAccess, DocumentsAreRegularFilesNeverLinksFifosOrFolders) {
    Library lib;
    auto root = lib.held();
    fs::create_directories(lib.root / "folder.json");
    lib.dir.write("root/doc.json", "{}");
    struct Case {
        const char* name;
        bool readable;
        // A missing document is a successful read without content; a link, pipe or folder in its
        // place is an error. Callers can thus tell "not there yet" from "must not be read".
        std::optional<std::string> content;
    };
    const std::vector<Case> cases = {
        {"doc.json", true, "{}"},   {"missing.json", true, std::nullopt},
        {"in_link.jpg", false, {}}, {"out_link.jpg", false, {}},
        {"pipe.jpg", false, {}},    {"folder.json", false, {}},
    };
    for (const auto& c : cases) {
        // Reading by full path and reading beneath the root must agree on every row, including the
        // refusal of a link that stays inside.
        for (const bool held : {false, true}) {
            auto r =
                held ? read_document_beneath(*root, c.name, 1024) : read_document(lib.root / c.name, 1024);
            ASSERT_EQ(r.has_value(), c.readable) << c.name << (r ? "" : r.error());
            if (r) {
                EXPECT_EQ(*r, c.content) << c.name;
            }
        }
    }
    EXPECT_NE(read_document(lib.root / "folder.json", 1024).error().find("Is a directory"),
              std::string::npos);
    EXPECT_FALSE(read_document(lib.root / "doc.json", 1));
}

// A folder and a link to outside trade places as fast as the kernel allows while files are opened through
// the name: no open may ever reach the outside file.
TEST(FileAccess, FolderSwappedWithAnOutsideLinkNeverLeaksOutsideBytes) {
    Library lib;
    lib.dir.write("root/d/secret.jpg", "inside-d");
    fs::create_symlink(lib.out, lib.root / "dl");
    auto root = lib.held();
    std::atomic<bool> stop{false};
    std::jthread swapper([&] {
        const auto d = lib.root / "d", dl = lib.root / "dl";
        // RENAME_EXCHANGE swaps both names in one step, so neither is ever absent: one is the
        // folder while the other is the link.
        while (!stop)
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, dl.c_str(), RENAME_EXCHANGE);
    });
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        for (const char* name : {"d/secret.jpg", "dl/secret.jpg"}) {
            auto f = open_beneath(*root, name);
            // Failure is a normal outcome here, as the name may be the outside link at that
            // moment.
            if (!f) continue;
            auto bytes = read_all(*f, 1024);
            ASSERT_TRUE(bytes);
            ASSERT_NE(*bytes, "OUTSIDE") << name;
            ++inside;
        }
    }
    stop = true;
    // Without at least one successful open, the loop would have compared nothing and the test
    // would prove nothing.
    EXPECT_GT(inside, 0);
}

// Documents written beneath the root: a link in the document's place is replaced, not written through; a
// folder that leads out of the root or is missing fails before anything is created.
TEST(FileAccess, DocumentsAreReplacedBeneathTheRootOnly) {
    Library lib;
    auto root = lib.held();
    struct Case {
        const char* relative;
        bool written;
        file_ops::AtomicWriteStep step; // when it fails
    };
    // A link as the last component is replaced, but a link among the parent folders that leads
    // outside stops the write at CreateParent, as does a missing folder.
    const std::vector<Case> cases = {
        {"doc.json", true, {}},
        {"sub/doc.json", true, {}},
        {"out_link.jpg", true, {}}, // the link itself becomes the document
        {"out_dir/doc.json", false, file_ops::AtomicWriteStep::CreateParent},
        {"missing/doc.json", false, file_ops::AtomicWriteStep::CreateParent},
        {"../out/doc.json", false, file_ops::AtomicWriteStep::CreateParent},
    };
    for (const auto& c : cases) {
        auto w = write_document_beneath(*root, c.relative, "{}");
        ASSERT_EQ(w.has_value(), c.written) << c.relative;
        if (!w) {
            EXPECT_EQ(w.error().step, c.step) << c.relative;
            continue;
        }
        const auto target = lib.root / c.relative;
        // symlink_status does not follow links, so this holds only if the link itself has become a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.relative;
        EXPECT_EQ(content(open_beneath(*root, c.relative)), "{}") << c.relative;
    }
    // The outside file must keep its bytes and remain the only entry in its folder; the walk after
    // that looks for temporary files left behind by the writes.
    EXPECT_EQ(content(open_checked(lib.out / "secret.jpg")), "OUTSIDE");
    EXPECT_EQ(std::distance(fs::directory_iterator(lib.out), fs::directory_iterator()), 1);
    for (const auto& entry : fs::recursive_directory_iterator(lib.root))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// Folders made on the way to a place are made beneath the root: a link out of it on the way fails before a
// folder is made outside; the place's file is opened without following a link in its place.
TEST(FileAccess, PlacesMakeTheirFoldersBeneathTheRootOnly) {
    Library lib;
    auto root = lib.held();
    struct Case {
        const char* relative;
        int error; // 0: the place opens
    };
    const std::vector<Case> cases = {
        {"new/deeper/doc.json", 0},     {"sub/doc.json", 0},         {"out_dir/new/doc.json", EXDEV},
        {"../out/new/doc.json", EXDEV}, {"a.jpg/doc.json", ENOTDIR},
    };
    for (const auto& c : cases) {
        // Passing true has missing folders made on the way: "new/deeper" does not exist before
        // this call. A regular file in a folder's position, as in "a.jpg/doc.json", is reported as
        // ENOTDIR.
        auto place = open_place(*root, c.relative, true);
        ASSERT_EQ(place ? 0 : place.error().code, c.error) << c.relative;
        if (!place) continue;
        EXPECT_EQ(place->path(), lib.root / c.relative) << c.relative;
        ASSERT_TRUE(write_document_in(*place, "{}")) << c.relative;
        EXPECT_EQ(content(open_in(*place)), "{}") << c.relative;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(lib.out), fs::directory_iterator()), 1);

    // Opening a place succeeds even when a link or pipe already sits there; the refusal comes only
    // when open_in opens the file itself.
    auto link = open_place(*root, "in_link.jpg");
    ASSERT_TRUE(link);
    EXPECT_EQ(open_in(*link).error().code, ELOOP);
    auto fifo = open_place(*root, "pipe.jpg");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(open_in(*fifo).error().code, EINVAL);
}

TEST(FileAccess, ContainmentComparesWholeComponents) {
    struct Case {
        const char* root;
        const char* child;
        bool within;
        const char* rest;
    };
    // "/a/bc" begins with the text "/a/b" but is a different folder. Equal paths count as within
    // and leave an empty remainder, which differs from no remainder at all. A trailing slash or a
    // "." component changes nothing.
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", true, ""},      {"/a/b", "/a/b/c/d", true, "c/d"}, {"/a/b/", "/a/b/c", true, "c"},
        {"/a/b", "/a/bc", false, ""},    {"/a/b", "/a", false, ""},         {"/", "/x/y", true, "x/y"},
        {"/a/b", "/a/b/./c", true, "c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(within(c.root, c.child), c.within) << c.root << " " << c.child;
        const auto rest = remainder(c.root, c.child);
        EXPECT_EQ(rest.has_value(), c.within) << c.root << " " << c.child;
        if (rest) {
            EXPECT_EQ(rest->native(), c.rest);
        }
    }
}

} // namespace
} // namespace kestrova::file_access
