/*
 * Checks how file names are sorted into kinds by extension or special name, and how the first
 * bytes of a file are read. The classification tests work on path strings alone, so the files need
 * not exist; only the reading test touches the disk. The table test walks the real extension
 * tables, while the case lists pin down the edges of name parsing.
 */
#include "library/file_kinds.hpp"

#include "core/text.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using Predicate = bool (*)(const fs::path&);

// Pairs a predicate with the table it should agree with. The size is the expected number of
// entries, so adding or removing an extension means updating the number in kinds() as well.
struct Kind {
    const char* name;
    Predicate test;
    const std::vector<std::string_view>* table;
    std::size_t size;
};

std::vector<Kind> kinds() {
    const auto& t = extension_tables();
    return {
        {"analyzable image", is_analyzable_image_file, &t.analyzable_image, 5},
        {"raw image", is_raw_image_file, &t.raw_image, 14},
        {"document", is_document_file, &t.document, 22},
        {"video", is_video_file, &t.video, 20},
        {"creative", is_creative_file, &t.creative, 5},
        {"archive", is_archive_file, &t.archive, 8},
        {"font", is_font_file, &t.font, 6},
        {"code", is_code_file, &t.code, 43},
        {"3d model", is_model_3d_file, &t.model_3d, 23},
    };
}

TEST(FileKinds, EveryTableEntryBelongsToExactlyItsKindInAnyAsciiCase) {
    std::set<std::string_view> all;
    std::size_t total = 0;
    const auto list = kinds();
    for (const auto& kind : list) {
        EXPECT_EQ(kind.table->size(), kind.size) << kind.name;
        total += kind.table->size();
        for (const auto entry : *kind.table) {
            all.insert(entry);
            // Each entry is tried in lower and upper case: "obj" becomes "f.obj" and "DIR/F.OBJ".
            // Comparing function pointers then expects true from the entry's own predicate and
            // false from the other eight.
            for (const auto& name : {"f." + std::string(entry), "DIR/F." + text::ascii_upper(entry)}) {
                EXPECT_TRUE(is_gallery_file(name)) << name;
                for (const auto& other : list)
                    EXPECT_EQ(other.test(name), other.test == kind.test) << name << " as " << other.name;
            }
        }
    }
    EXPECT_EQ(all.size(), total); // no extension stands in two tables
}

TEST(FileKinds, NamesAndExtensions) {
    struct Case {
        std::string path;
        std::optional<std::string> extension;
        bool gallery;
    };
    // Only the part after the last dot counts, so "x.tar.gz" gives "gz". A trailing dot gives an
    // empty extension, whereas a name whose only dot comes first gives none. The byte FF is never
    // valid in UTF-8, and such a name gives no extension either.
    const std::vector<Case> cases = {
        {"IMG_0001.JPG", "jpg", true},
        {"scan.Jpeg", "jpeg", true},
        {"a.WEBP", "webp", true},
        {"photo.heic", "heic", false},
        {"photo.tif", "tif", false},
        {"photo.bmp", "bmp", false},
        {"x.tar.gz", "gz", true},
        {"x.tgz", "tgz", true},
        {"x.gz.part", "part", false},
        {".jpg", std::nullopt, false},
        {".profile", std::nullopt, false},
        {"photo.", "", false},
        {"noext", std::nullopt, false},
        {"dir.jpg/", "jpg", true}, // the last normal component counts
        {"/a/b.png/.", "png", true},
        {"..", std::nullopt, false},
        {".", std::nullopt, false},
        {"", std::nullopt, false},
        {"/", std::nullopt, false},
        {"bild.JP\xC4\x9E", "jp\xC4\x9E", false}, // non-ASCII capital kept, matches nothing
        {"bild.JP\xFF", std::nullopt, false},
        {"model.kavra-native", "kavra-native", true},
        {"model.KAVRA", "kavra", true},
        {"model.obj", "obj", true},
        {"/does/not/exist/clip.MOV", "mov", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(is_gallery_file(c.path), c.gallery) << c.path;
    }
    EXPECT_TRUE(is_model_3d_file("model.obj"));
    EXPECT_TRUE(is_archive_file("x.tar.gz"));
}

TEST(FileKinds, CodeFilesBySpecialName) {
    struct Case {
        std::string path;
        bool code;
    };
    // The whole file name must match, ignoring ASCII case, so an added suffix or even a trailing
    // dot rules it out. The literal with FF is split in two because "f" is a hex digit and would
    // otherwise be read as part of the escape.
    const std::vector<Case> cases = {
        {"Makefile", true},
        {"MAKEFILE", true},
        {"src/Dockerfile", true},
        {"CMakeLists.txt", true},
        {"cmakelists.TXT", true},
        {"Makefile.bak", false},
        {"Dockerfile.dev", false},
        {"build.makefile", false},
        {"makefile.", false},
        {"Make\xFF"
         "file",
         false},
        {"", false},
        {"README", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_code_file(c.path), c.code) << c.path;
    // CMakeLists.txt is a document by "txt" too; the gallery test answers true either way.
    EXPECT_TRUE(is_document_file("CMakeLists.txt"));
    EXPECT_TRUE(is_gallery_file("CMakeLists.txt"));
    // With no extension to go by, this name gets into the gallery through the special-name rule.
    EXPECT_TRUE(is_gallery_file("Makefile"));
}

TEST(FileKinds, ReadFileHeadStopsAtTheLimit) {
    test::TempDir dir;
    const auto file = dir.write("clip.mp4", "0123456789");
    const auto empty = dir.write("empty.mp4", "");
    using Bytes = std::vector<std::uint8_t>;
    const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // A limit above the file size returns all ten bytes without an error. A limit of zero and an
    // empty file likewise succeed, with an empty result.
    EXPECT_EQ(read_file_head(file, 1'048'576).value(), bytes("0123456789"));
    EXPECT_EQ(read_file_head(file, 3).value(), bytes("012"));
    EXPECT_EQ(read_file_head(file, 0).value(), Bytes{});
    EXPECT_EQ(read_file_head(empty, 16).value(), Bytes{});
    // A file that cannot be opened is an error, unlike an empty one. Only the start of the message
    // is compared, so more text may follow the system's reason.
    auto missing = read_file_head(dir / "missing.mp4", 16);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().starts_with("Videodatei konnte nicht gelesen werden: No such file or directory"))
        << missing.error();
    // A directory must fail as well; the reason after the prefix is left open.
    auto folder = read_file_head(dir.path(), 16);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Videodatei konnte nicht gelesen werden: ")) << folder.error();
}

} // namespace
} // namespace kestrova
