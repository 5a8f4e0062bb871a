/*
 * Checks that atomic_write replaces a document whole or not at all. It makes the parent folder,
 * writes a temporary file beside the target and renames that into place; the tests make these
 * steps fail in turn and look at what is left in the folder. Messages are compared by their
 * beginnings, since the system's own text follows.
 */
#include "library/atomic_write.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <regex>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using test::file_names;
using test::read_bytes;

// The form of a random (version 4) UUID in small letters: the third group begins with 4, the
// fourth with 8, 9, a or b.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(AtomicWrite, CreatesMissingParentsAndReplacesWhole) {
    test::TempDir dir;
    const auto target = dir / "profiles/default/library.json";
    ASSERT_TRUE(profiles::atomic_write(target, "{\n  \"folders\": []\n}"));
    EXPECT_EQ(read_bytes(target), "{\n  \"folders\": []\n}");
    ASSERT_TRUE(profiles::atomic_write(target, "{}"));
    EXPECT_EQ(read_bytes(target), "{}");
    EXPECT_EQ(file_names(target.parent_path()), std::vector<std::string>{"library.json"});
}

TEST(AtomicWrite, FailuresKeepTheTargetAndLeaveTheTemporaryFile) {
    test::TempDir dir;
    dir.write("blocker", "x");
    fs::create_directories(dir / "docs/profiles.json");
    const std::string long_name(250, 'n'); // fits as a name, but its temporary name does not

    struct Case {
        fs::path target;
        std::string prefix;
        std::string leftover; // pattern of the file left beside the target, empty: none
    };
    // blocker is a file, so no folder can be made below it. The long name needs a temporary name
    // of 1 + 250 + 1 + 36 + 4 = 292 bytes, over the usual limit of 255. The last two targets are
    // folders, which a file cannot replace; the name that is not UTF-8 gets 'profile' in its
    // temporary name.
    const std::vector<Case> cases = {
        {dir / "blocker/sub/doc.json", "Zielordner konnte nicht erstellt werden: ", ""},
        {dir / "docs" / long_name, "Temporäre Profildatei konnte nicht geschrieben werden: ", ""},
        {dir / "docs/profiles.json",
         "Profildatei konnte nicht atomar ersetzt werden: ", "^\\.profiles\\.json\\." + kUuid + "\\.tmp$"},
        {dir / "docs/bad\xFF",
         "Profildatei konnte nicht atomar ersetzt werden: ", "^\\.profile\\." + kUuid + "\\.tmp$"},
    };
    fs::create_directories(dir / "docs/bad\xFF/inner"); // a non-empty folder refuses the rename
    for (const auto& c : cases) {
        const auto before = fs::exists(c.target.parent_path()) ? file_names(c.target.parent_path())
                                                               : std::vector<std::string>{};
        auto written = profiles::atomic_write(c.target, "complete content");
        ASSERT_FALSE(written) << c.target;
        EXPECT_TRUE(written.error().starts_with(c.prefix)) << written.error();
        EXPECT_NE(written.error().find("(os error"), std::string::npos) << written.error();
        if (c.leftover.empty()) {
            if (fs::exists(c.target.parent_path())) {
                EXPECT_EQ(file_names(c.target.parent_path()), before);
            }
            continue;
        }
        const std::regex pattern(c.leftover);
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(c.target.parent_path()))
            if (std::regex_match(e.path().filename().string(), pattern)) left.push_back(e.path());
        ASSERT_EQ(left.size(), 1u) << c.target;
        // The content was complete before the rename was tried, so it survives in the temporary
        // file.
        EXPECT_EQ(read_bytes(left[0]), "complete content");
        EXPECT_TRUE(fs::is_directory(c.target));
        fs::remove(left[0]);
    }
    // The parent_path of '/' is '/' itself, so a test for an empty parent would not catch the
    // root.
    EXPECT_EQ(profiles::atomic_write("/", "x").error(), "Zieldatei hat keinen übergeordneten Ordner");
    EXPECT_EQ(profiles::atomic_write("", "x").error(), "Zieldatei hat keinen übergeordneten Ordner");
}

TEST(AtomicWrite, ReplacesALinkInsteadOfFollowingIt) {
    test::TempDir dir;
    const auto elsewhere = dir.write("elsewhere.json", "old");
    fs::create_symlink(elsewhere, dir / "link.json");
    ASSERT_TRUE(profiles::atomic_write(dir / "link.json", "new"));
    // The rename acts on the name link.json, so a plain file takes the link's place and its target
    // keeps the old text.
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_bytes(dir / "link.json"), "new");
    EXPECT_EQ(read_bytes(elsewhere), "old");
}

} // namespace
} // namespace kestrova
