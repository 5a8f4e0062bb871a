/*
 * Scans small folder trees and checks which files and folders are listed, how saved records are
 * merged into them and how a scan ends early. A scan is prepared under a window label, its id is
 * claimed for a job, and the work then walks the tree while asking the fake services about access,
 * visibility and the revision. The visibility hook runs in the middle of the walk, where tests
 * swap folders, start newer scans or throw. Images without a current record are handed to the EXIF
 * index, so the fixture resets that index after each of its tests.
 */
#include "library/directory_scan.hpp"

#include "fixtures/temp_dir.hpp"
#include "library/exif_indexing.hpp"
#include "library/record_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The services of a scan, with answers a test can change while it runs. revision is atomic because
// subfolders may be walked on other threads.
struct FakeAccess {
    std::atomic<std::uint64_t> revision{1};
    std::set<fs::path> hidden;
    std::function<void()> on_visible; // runs inside every visibility question
    int authorizations_left = 1000;

    // The functions keep a pointer to this object, so it must outlive the scan they are given to.
    ScanServices services() {
        return ScanServices{
            .authorize_root = [this](const std::string& text) -> Result<fs::path> {
                // Counts down with each request: with 1 left, the first request passes and the
                // second is refused.
                if (authorizations_left-- <= 0)
                    return fail("This folder is hidden or the private area is locked.");
                std::error_code ec;
                auto p = fs::canonical(text, ec);
                if (ec || !fs::is_directory(p)) return fail("Ordner nicht gefunden");
                return p;
            },
            .revision = [this] { return revision.load(); },
            .visible =
                [this](const fs::path& p, bool) {
                    // Runs before the answer is given, so a change made by the hook comes between
                    // the listing of an entry and its use.
                    if (on_visible) on_visible();
                    return !hidden.contains(p);
                },
            .is_wavefront_obj =
                [](const fs::path& p) {
                    std::ifstream in(p);
                    std::string first;
                    std::getline(in, first);
                    // A match at position 0 means the line begins with 'v ': 'v 0 0 0' passes and
                    // 'ELF object code' does not. An empty or unreadable file leaves the line
                    // empty and is refused too.
                    return first.rfind("v ", 0) == 0;
                },
        };
    }
};

// Takes a scan through its required order: prepare, claim, work. The output capture ends only on a
// normal return, so a test that expects a throw has to make these calls itself.
Result<GalleryData> scan(FakeAccess& access, const std::string& path, const std::string& label = "w") {
    auto id = directory_scan::prepare(label);
    EXPECT_TRUE(id);
    auto job = directory_scan::claim(label, *id);
    EXPECT_TRUE(job);
    testing::internal::CaptureStdout();
    auto result = scan_directory_work(label, access.services(), path, **job);
    const std::string out = testing::internal::GetCapturedStdout();
    if (result) {
        EXPECT_NE(out.find("[perf] scan_directory: files="), std::string::npos) << out;
    }
    return result;
}

void set_mtime(const fs::path& file, std::int64_t seconds, long nanos = 0) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keeps the order of the answer. A folder that is missing and one without files both give an empty
// list.
std::vector<std::string> names_in(const GalleryData& data, const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [path, files] : data.images)
        if (path == folder)
            for (const auto& f : files)
                names.push_back(f.name);
    return names;
}

// Keys are paths from the scanned root without a leading slash, such as 'sub/x.png', unlike the
// folder paths, which begin with one. The pointer leads into data and must not be used after it is
// gone.
const ImageFile* find_file(const GalleryData& data, const std::string& key) {
    for (const auto& [path, files] : data.images)
        for (const auto& f : files)
            if (f.path == key) return &f;
    return nullptr;
}

class DirectoryScan : public testing::Test {
protected:
    void TearDown() override { exif_indexing::reset_for_test(); }
};

TEST_F(DirectoryScan, EmptyFolderAnswer) {
    test::TempDir dir;
    fs::create_directory(dir / "Urlaub");
    FakeAccess access;
    auto data = scan(access, (dir / "Urlaub").string());
    ASSERT_TRUE(data) << data.error();
    // The whole text is compared, so the order of the keys counts too, and an empty folder gets no
    // entry under images.
    EXPECT_EQ(
        to_json_text(*data),
        R"({"folderStructure":{"name":"Urlaub","path":"/","children":[]},"images":{},"exifPending":0})");
}

TEST_F(DirectoryScan, RemovesTheTemporariesOfAKilledWriteOlderThanAnHour) {
    test::TempDir dir;
    const std::string stale = "lib/sub/.IMG_1.JPG.kestrova-0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string fresh = "lib/.IMG_2.JPG.kestrova-1F8FAD5B-D9CB-469F-A165-70867728950E";
    for (const auto& name : {stale, fresh, std::string("lib/sub/IMG_1.JPG")})
        dir.write(name, "data");
    // UTIME_OMIT leaves the access time alone; the modification time moves back two hours, past
    // the limit of one.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / stale).c_str(), times, 0), 0);
    FakeAccess access;
    auto data = scan(access, (dir / "lib").string());
    ASSERT_TRUE(data) << data.error();
    EXPECT_FALSE(fs::exists(dir / stale));
    // A recent temporary may belong to a write still under way, so it stays.
    EXPECT_TRUE(fs::exists(dir / fresh));
    EXPECT_TRUE(fs::exists(dir / "lib/sub/IMG_1.JPG"));
}

TEST_F(DirectoryScan, WhatIsListedAndHow) {
    test::TempDir dir;
    const fs::path root = dir / "lib";
    for (const char* name : {"b.jpg", "C.jpg", "a.jpg", ".hidden.jpg", "IMG_1.JPG", "Makefile", "report.pdf",
                             "CON.jpg", "photo.heic", "sub/x.png", "Photos.app/in.jpg", "_VTI_CNF/in.jpg",
                             "com~apple~CloudDocs/c.jpg", "secret/s.jpg", "bad:name/ok.jpg"})
        dir.write("lib/" + std::string(name), "data");
    dir.write("lib/notes.obj", "ELF object code");
    dir.write("lib/model.obj", "v 0 0 0\n");
    dir.write("lib/\xff.jpg", "x");
    dir.write("outside/o.jpg", "x");
    // Links out of the root are left out, file and folder alike, while sub/alias.jpg leads to a
    // file inside and is listed under its own name.
    fs::create_symlink(dir / "outside/o.jpg", root / "linked-out.jpg");
    fs::create_directory_symlink(dir / "outside", root / "out-dir");
    fs::create_directory_symlink(root, root / "sub/loop"); // back to the root: must end
    fs::create_symlink(root / "a.jpg", root / "sub/alias.jpg");

    FakeAccess access;
    // Given in canonical form, because the authorized root is canonical and the visibility
    // question gets paths beneath it.
    access.hidden = {fs::canonical(root) / "secret"};
    testing::internal::CaptureStderr();
    auto data = scan(access, root.string());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(data) << data.error();
    EXPECT_NE(err.find("kein gültiges UTF-8"), std::string::npos) << err;

    // In byte order, capitals come before small letters. Left out are the hidden file, CON.jpg,
    // photo.heic, the obj file without vertex text, the name that is not UTF-8 and the link to
    // outside.
    EXPECT_EQ(names_in(*data, "/"), (std::vector<std::string>{"C.jpg", "IMG_1.JPG", "Makefile", "a.jpg",
                                                              "b.jpg", "model.obj", "report.pdf"}));
    EXPECT_EQ(names_in(*data, "/sub"), (std::vector<std::string>{"alias.jpg", "x.png"}));
    EXPECT_EQ(names_in(*data, "/com~apple~CloudDocs"), std::vector<std::string>{"c.jpg"});
    EXPECT_TRUE(names_in(*data, "/bad:name").empty()); // the folder is in the tree, its files cannot be named

    std::vector<std::string> children;
    for (const auto& c : data->folderStructure.children)
        children.push_back(c.name + " " + c.path);
    // com~apple~CloudDocs is shown under another name but keeps its path. The app bundle, the
    // _VTI_CNF folder, the folder hidden by the services and the outside link are not in the tree.
    EXPECT_EQ(children, (std::vector<std::string>{"bad:name /bad:name", "iCloud Drive /com~apple~CloudDocs",
                                                  "sub /sub"}));
    EXPECT_EQ(data->folderStructure.name, "lib");
    EXPECT_TRUE(data->folderStructure.children[2].children.empty()); // the loop link is not walked

    struct Kind {
        std::string key, kind, extension;
    };
    // The extension is given in small letters, but a name without a dot stands there whole, as
    // with Makefile.
    for (const auto& k : std::vector<Kind>{{"IMG_1.JPG", "image", "jpg"},
                                           {"Makefile", "code", "Makefile"},
                                           {"report.pdf", "document", "pdf"},
                                           {"model.obj", "model3d", "obj"},
                                           {"sub/x.png", "image", "png"}}) {
        const ImageFile* f = find_file(*data, k.key);
        ASSERT_TRUE(f) << k.key;
        EXPECT_EQ(to_string(f->fileKind), k.kind) << k.key;
        EXPECT_EQ(f->fileExtension, k.extension) << k.key;
    }
}

// The listing's entry type lets the walk judge most names before any stat; a link's name says nothing of what
// it names, and every kind comes from one look at the extension.
TEST_F(DirectoryScan, LinksAreJudgedByTheirTargetAndEachKindByItsExtension) {
    test::TempDir dir;
    const fs::path root = dir / "lib";
    struct Kind {
        std::string name, kind, extension;
    };
    // CMakeLists.txt is code by its full name, although its extension is that of plain text.
    const std::vector<Kind> kinds = {{"clip.MOV", "video", "mov"},      {"shot.CR3", "image", "cr3"},
                                     {"layers.psd", "creative", "psd"}, {"pack.7z", "archive", "7z"},
                                     {"face.woff2", "font", "woff2"},   {"main.rs", "code", "rs"},
                                     {"CMakeLists.txt", "code", "txt"}, {"house.ifc", "model3d", "ifc"},
                                     {"notes.md", "document", "md"},    {"book.key", "document", "key"}};
    for (const auto& k : kinds)
        dir.write("lib/" + k.name, "data");
    for (const char* name : {"sidecar.xmp", "noext", ".DS_Store", "in-folder/a.jpg", "in-album/b.jpg"})
        dir.write("lib/" + std::string(name), "data");
    fs::create_directory_symlink(root / "in-folder", root / "pictures.lnk"); // no gallery name, a folder
    fs::create_directory_symlink(root / "in-album", root / "album.jpg");     // a gallery name, a folder
    fs::create_symlink(root / "sidecar.xmp", root / "sidecar-link.jpg");     // a gallery name, a file
    fs::create_symlink(root / "clip.MOV", root / "clip-link.xmp");           // no gallery name, a file

    FakeAccess access;
    auto data = scan(access, root.string());
    ASSERT_TRUE(data) << data.error();
    for (const auto& k : kinds) {
        const ImageFile* f = find_file(*data, k.name);
        ASSERT_TRUE(f) << k.name;
        EXPECT_EQ(to_string(f->fileKind), k.kind) << k.name;
        EXPECT_EQ(f->fileExtension, k.extension) << k.name;
    }
    // 10 + 1 = 11: clip-link.xmp is left out although it leads to a video, and sidecar-link.jpg is
    // listed although it leads to an xmp file. A linked file goes by the link's own name.
    EXPECT_EQ(names_in(*data, "/").size(), kinds.size() + 1); // and the linked file with the gallery name
    EXPECT_TRUE(find_file(*data, "sidecar-link.jpg"));
    EXPECT_EQ(names_in(*data, "/pictures.lnk"), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(names_in(*data, "/album.jpg"), std::vector<std::string>{"b.jpg"});
}

// A folder's entries come in several reads when they do not fit in one, and down a chain of such folders
// each listing follows its parent's. Every entry is listed once: none is lost or repeated where a read ends.
TEST_F(DirectoryScan, FoldersListedOverManyReadsGiveEveryEntryOnce) {
    test::TempDir dir;
    constexpr int kFolders = 6, kFiles = 700;
    // Long names: about 80 bytes an entry, so each folder's listing takes more than one read.
    const std::string padding(56, 'x');
    std::map<std::string, std::vector<std::string>> wanted;
    std::string folder;
    for (int d = 0; d < kFolders; ++d) {
        // The root is keyed as '/', deeper folders as '/d0', '/d0/d1' and so on, as in the answer.
        std::vector<std::string>& names = wanted[folder.empty() ? "/" : folder];
        for (int i = 0; i < kFiles; ++i) {
            // Four digits with leading zeros make byte order the same as counting order, so wanted
            // needs no sorting.
            const std::string name = fmt::format("{:04}{}", i, padding);
            // Every seventh has no gallery name and is left out.
            const bool gallery = i % 7 != 0;
            // Of the 700 names in a folder 100 are left out, so 600 are listed, and 3600 over the
            // six folders.
            dir.write("lib" + folder + "/" + name + (gallery ? ".jpg" : ""), "x");
            if (gallery) names.push_back(name + ".jpg");
        }
        folder += fmt::format("/d{}", d);
    }
    FakeAccess access;
    auto data = scan(access, (dir / "lib").string());
    ASSERT_TRUE(data) << data.error();
    std::size_t listed = 0, expected = 0;
    for (const auto& [path, files] : data->images)
        listed += files.size();
    for (const auto& [path, names] : wanted) {
        EXPECT_EQ(names_in(*data, path), names) << path;
        expected += names.size();
    }
    EXPECT_EQ(listed, expected);
}

// A subfolder swapped for a link to outside after it was listed (here: while its visibility is asked) is
// opened beneath the root, so the walk finds nothing there instead of the outside folder's files.
TEST_F(DirectoryScan, SubfolderSwappedForAnOutsideLinkIsNotWalked) {
    test::TempDir dir;
    const fs::path root = dir / "lib";
    dir.write("lib/a.jpg", "x");
    dir.write("lib/sub/inside.jpg", "x");
    dir.write("outside/secret.jpg", "x");
    FakeAccess access;
    // Swaps at the first question, when the scan is already under way. swapped is the lambda's own
    // state and is changed in the call, hence mutable.
    access.on_visible = [&, swapped = false]() mutable {
        if (swapped || !fs::exists(root / "sub" / "inside.jpg")) return;
        swapped = true;
        fs::rename(root / "sub", root / "sub.old");
        fs::create_directory_symlink(dir / "outside", root / "sub");
    };
    auto data = scan(access, root.string());
    ASSERT_TRUE(data) << data.error();
    // Without this the test would also pass if the swap had not happened.
    EXPECT_TRUE(fs::is_symlink(root / "sub"));
    EXPECT_EQ(names_in(*data, "/"), std::vector<std::string>{"a.jpg"});
    // Looks through the whole answer, since the renamed sub.old may or may not have been listed.
    for (const auto& [folder, files] : data->images)
        for (const auto& f : files)
            EXPECT_NE(f.name, "secret.jpg") << folder;
}

TEST_F(DirectoryScan, RecordsMergedAndPendingImagesNoted) {
    test::TempDir dir;
    for (const char* name : {"indexed.jpg", "stale.jpg", "new.jpg", "clip.mp4", "sub/raw.dng"}) {
        dir.write(name, "x");
        set_mtime(dir / name, 1700000000, 123456789);
    }
    // The time set above, 1700000000 s and 123456789 ns, cut to whole milliseconds: 1700000000 *
    // 1000 + 123.
    const std::uint64_t modified = 1700000000123;
    CacheEntry indexed;
    indexed.taken_at = 0;
    indexed.geo_indexed = true;
    indexed.exif_indexed_modified_at = modified;
    indexed.tags = {"Berg"};
    indexed.rating = 4;
    indexed.camera_make = "Canon";
    CacheEntry stale = indexed;
    // One millisecond off is enough to make the record out of date and the image pending; its
    // taken_at is still used for the listing.
    stale.exif_indexed_modified_at = modified - 1;
    stale.taken_at = 1614834367;
    CacheEntry video = indexed;
    video.geo_indexed = false;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(save_cache(dir.path(),
                           CacheMap{{"indexed.jpg", indexed}, {"stale.jpg", stale}, {"clip.mp4", video}}));
    testing::internal::GetCapturedStdout();

    FakeAccess access;
    auto data = scan(access, dir.path().string());
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->exifPending, 3u); // stale, new and the raw image; never the video

    const ImageFile* f = find_file(*data, "indexed.jpg");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->modifiedAt, modified);
    EXPECT_EQ(f->createdAt, f->fileCreatedAt); // taken_at 0 keeps the file's own time
    EXPECT_EQ(f->tags, std::vector<std::string>{"Berg"});
    EXPECT_EQ(f->rating, 4);
    EXPECT_EQ(find_file(*data, "stale.jpg")->createdAt, 1614834367u);

    const Json answer = Json::parse(to_json_text(*data));
    const Json& first = answer["images"]["/"][0];
    EXPECT_EQ(first["name"], "clip.mp4");
    EXPECT_FALSE(first.contains("geo_indexed"));
    EXPECT_FALSE(first.contains("persons"));
    EXPECT_EQ(answer["images"]["/"][1]["cameraMake"], "Canon");

    // The list went to the EXIF index under the path text as sent.
    auto job = exif_indexing::begin("w", dir.path().string());
    ASSERT_TRUE(job);
    std::set<std::string> keys;
    for (const auto& p : job->images)
        keys.insert(p.key);
    EXPECT_EQ(keys, (std::set<std::string>{"new.jpg", "stale.jpg", "sub/raw.dng"}));
    // The files were given the same time, so it does not matter which image is in front.
    EXPECT_EQ(job->images.front().modified, modified);
}

TEST_F(DirectoryScan, CancelRevisionAndAccessEndTheScan) {
    test::TempDir dir;
    // Subfolders too: their branches may run on other threads and must end with the same answer.
    for (int i = 0; i < 5; ++i)
        dir.write("f" + std::to_string(i) + ".jpg", "x");
    for (int i = 0; i < 8; ++i)
        dir.write("s" + std::to_string(i) + "/deep/g.jpg", "x");
    // during runs in each visibility question and acts at one count. The counter is atomic, so a
    // single call sees that number even when branches ask at once. The root has 5 + 8 = 13
    // entries; with one question for an entry, the 15th comes from below it.
    struct Case {
        std::string name;
        std::function<void(FakeAccess&, std::atomic<int>& calls)> during;
        int authorizations;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"newer_prepare",
         [](FakeAccess&, auto& calls) {
             // A newer prepare under the same label takes the place of the running scan.
             if (++calls == 2) (void)directory_scan::prepare("w");
         },
         1000, "DIRECTORY_SCAN_CANCELLED"},
        {"window_forgotten",
         [](FakeAccess&, auto& calls) {
             if (++calls == 9) directory_scan::forget("w");
         },
         1000, "DIRECTORY_SCAN_CANCELLED"},
        {"visibility_changed",
         [](FakeAccess& a, auto& calls) {
             // Entries judged before and after this change could disagree, so the scan is given up
             // with a message of its own.
             if (++calls == 15) a.revision++;
         },
         1000, "Folder visibility changed. Please try again."},
        {"access_given_up", [](FakeAccess&, auto&) {}, 1,
         "This folder is hidden or the private area is locked."},
    };
    for (const auto& c : cases) {
        FakeAccess access;
        std::atomic<int> calls = 0;
        access.on_visible = [&] { c.during(access, calls); };
        // The last case grants one authorization, so it ends as expected only if the scan asks a
        // second time.
        access.authorizations_left = c.authorizations;
        auto data = scan(access, dir.path().string());
        ASSERT_FALSE(data) << c.name;
        EXPECT_EQ(data.error(), c.error) << c.name;
    }
}

TEST_F(DirectoryScan, ABranchThatThrowsReachesTheCallerAndTheNextScanIsWhole) {
    test::TempDir dir;
    for (int i = 0; i < 8; ++i)
        dir.write("s" + std::to_string(i) + "/deep/g.jpg", "x");
    FakeAccess access;
    // The root's eight entries pass; the first question from inside a subfolder (a branch, on another
    // thread where one is spare) throws.
    std::atomic<int> calls = 0;
    access.on_visible = [&] {
        if (++calls > 8) throw std::runtime_error("visibility broke");
    };
    auto id = directory_scan::prepare("w");
    ASSERT_TRUE(id);
    auto job = directory_scan::claim("w", *id);
    ASSERT_TRUE(job);
    EXPECT_THROW((void)scan_directory_work("w", access.services(), dir.path().string(), **job),
                 std::runtime_error);

    // The counter stays above 8, so the hook has to go before the next scan.
    access.on_visible = nullptr;
    auto data = scan(access, dir.path().string());
    ASSERT_TRUE(data) << data.error();
    std::size_t files = 0;
    for (const auto& [path, list] : data->images)
        files += list.size();
    EXPECT_EQ(files, 8u);
}

TEST_F(DirectoryScan, RegistryIdsAreUsedOnce) {
    auto first = directory_scan::prepare("r");
    auto second = directory_scan::prepare("r");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first + 1);
    // The second prepare made the first id stale, so it can no longer be claimed.
    auto stale = directory_scan::claim("r", *first);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "DIRECTORY_SCAN_CANCELLED");
    {
        // The block bounds the life of the job: while it exists a second claim of the same id is
        // refused, and once it is gone the id has left the registry.
        auto job = directory_scan::claim("r", *second);
        ASSERT_TRUE(job);
        EXPECT_TRUE((*job)->check());
        auto again = directory_scan::claim("r", *second);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "DIRECTORY_SCAN_CANCELLED");
    }
    EXPECT_FALSE(directory_scan::cancel("r", *second)); // the finished scan left the registry
    auto third = directory_scan::prepare("r");
    // An id that is not the current one cancels nothing; the right one works once.
    EXPECT_FALSE(directory_scan::cancel("r", *third + 1));
    EXPECT_TRUE(directory_scan::cancel("r", *third));
    EXPECT_FALSE(directory_scan::cancel("r", *third));
}

TEST(DirectoryScanNames, DisplayNamesAndScannableFolders) {
    // The root, a name that is not UTF-8 and an empty path have no display name.
    const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
        {"/a/Urlaub", "Urlaub"},
        {"/a/com~apple~CloudDocs", "iCloud Drive"},
        {"/", std::nullopt},
        {"/a/\xff", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [path, want] : names)
        EXPECT_EQ(folder_display_name(path), want) << path;
    // Endings and the _vti_ prefix are matched without regard to case. '/l/_vti' lacks the closing
    // underscore and is walked; a name that is not UTF-8 is walked too, though it has no display
    // name.
    const std::vector<std::pair<std::string, bool>> folders = {{"/l/a", true},
                                                               {"/l/.git", false},
                                                               {"/l/Photos.app", false},
                                                               {"/l/X.FRAMEWORK", false},
                                                               {"/l/Book.numbers", false},
                                                               {"/l/_vti_cnf", false},
                                                               {"/l/_VTI_x", false},
                                                               {"/l/_vti", true},
                                                               {"/l/\xff", true},
                                                               {"/l/a.b", true}};
    for (const auto& [path, want] : folders)
        EXPECT_EQ(is_scannable_directory(path), want) << path;
}

} // namespace
} // namespace kestrova
