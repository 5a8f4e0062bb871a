/*
 * Checks where a backup run puts its copies, how its manifest is written and read back, and which
 * texts count as a run id. A run's folder lies under the library root and is named by the id;
 * copies keep their path relative to that root, and the manifest sits beside them. Each test that
 * touches the disk builds its own temporary library, so they can run in any order.
 */
#include "metadata/backup_runs.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRun = "6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5f";

TEST(BackupRuns, PathsMirrorTheLibraryAndRefuseOriginalsOutsideIt) {
    test::TempDir tmp;
    const fs::path root = tmp / "lib";
    fs::create_directories(root / "a" / "b");

    // The answer holds the full path of the copy and the path relative to the library. The call
    // also creates the copy's parent folders, but does not need `x.jpg` to exist: the test never
    // writes it.
    auto inside = backup_path_for(root, kRun, root / "a" / "b" / "x.jpg");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(inside->backup, root / ".kestrova-metadata-backups" / kRun / "a" / "b" / "x.jpg");
    EXPECT_EQ(inside->relative, "a/b/x.jpg");
    EXPECT_TRUE(fs::is_directory(root / ".kestrova-metadata-backups" / kRun / "a" / "b"));

    // A sibling folder sharing the root's name as a prefix is not inside it.
    for (const fs::path& outside : {tmp / "x.jpg", tmp / "lib2" / "x.jpg", root / ".." / "x.jpg"}) {
        // This root is never created by the test, so finding it afterwards would mean that folders
        // were made before the original's place was checked.
        const fs::path other_root = tmp / "other";
        auto refused = backup_path_for(other_root, kRun, outside);
        ASSERT_FALSE(refused) << outside;
        EXPECT_EQ(refused.error(), "Original liegt nicht im Bibliotheksordner.");
        EXPECT_FALSE(fs::exists(other_root)) << "nothing is created";
    }
}

// A backup folder that is a link out of the library gets no folders made through it.
TEST(BackupRuns, FoldersAreMadeBeneathTheRootOnly) {
    test::TempDir tmp;
    const fs::path root = tmp / "lib";
    fs::create_directories(root / "a");
    fs::create_directories(tmp / "out");
    // The backup folder's name is already taken by a link to `out`. Creating folders by plain path
    // would follow it and put the run's folder there, which the check for an empty `out` would
    // reveal.
    fs::create_directory_symlink(tmp / "out", root / ".kestrova-metadata-backups");
    auto refused = backup_path_for(root, kRun, root / "a" / "x.jpg");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Sicherungsordner konnte nicht erstellt werden: "))
        << refused.error();
    EXPECT_TRUE(fs::is_empty(tmp / "out"));
}

TEST(BackupRuns, ManifestIsWrittenPrettyAndReadStrictly) {
    test::TempDir tmp;
    const fs::path root = tmp.path();
    const std::vector<MetadataBackupItem> items = {
        {"a/x.jpg", std::string(".kestrova-metadata-backups/") + kRun + "/a/x.jpg"}};
    // The run's folder does not exist yet, so saving has to create it before writing the manifest.
    ASSERT_TRUE(save_backup_manifest(root, kRun, items));
    const fs::path file = root / ".kestrova-metadata-backups" / kRun / "manifest.json";
    const std::string text = test::read_bytes(file);
    EXPECT_TRUE(text.starts_with("{\n  \"createdAt\": ")) << text;
    EXPECT_NE(text.find("\n  \"items\": [\n    {\n      \"imagePath\": \"a/x.jpg\",\n      \"backupPath\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}') << "no trailing newline";
    auto read = read_backup_manifest(root, kRun);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->items, items);
    EXPECT_GT(read->createdAt, 0u);

    struct Case {
        const char* text;
        bool valid;
    };
    // Missing fields, a repeated key, a negative time, an object in place of the list and text
    // after the document are all refused, while an unknown key is ignored. The last case is the
    // positional form: `[1, [["a.jpg", "b.jpg"]]]` stands for `createdAt` 1 and one item with its
    // two paths in order.
    const std::vector<Case> cases = {
        {R"({"items": []})", false},
        {R"({"createdAt": 1, "items": [{"imagePath": "a.jpg"}]})", false},
        {R"({"createdAt": 1, "createdAt": 2, "items": []})", false},
        {R"({"createdAt": -1, "items": []})", false},
        {R"({"createdAt": 1, "items": {}})", false},
        {R"({"createdAt": 1, "items": []} x)", false},
        {R"({"createdAt": 1, "items": [], "extra": true})", true},
        {R"([1, [["a.jpg", "b.jpg"]]])", true},
    };
    for (const auto& c : cases) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the next line reads it.
        std::ofstream(file, std::ios::trunc) << c.text;
        auto parsed = read_backup_manifest(root, kRun);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!parsed) {
            // `unreadable` separates a manifest that could not be read at all from one that was
            // read but has the wrong content.
            EXPECT_FALSE(parsed.error().unreadable) << c.text;
        }
    }
    // The id is well formed but has no folder, so this failure comes from the absent file and sets
    // `unreadable`.
    auto missing = read_backup_manifest(root, "00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().unreadable);
}

TEST(BackupRuns, RunIdsAreUuidsInTheirStandardForms) {
    for (const char* good : {"6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5f", "6F1C2B7E-93A4-4D2E-8C1F-0A9B8C7D6E5F",
                             "6f1c2b7e93a44d2e8c1f0a9b8c7d6e5f", "{6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5f}",
                             "urn:uuid:6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5f"})
        EXPECT_TRUE(is_uuid_text(good)) << good;
    // The id becomes a folder name, so path pieces such as `..` or `a/b` must not pass. The others
    // are near misses: one digit short, a slash in place of a hyphen, a `g` that is no hex digit,
    // and braces around the form without hyphens, though each of those two is accepted alone.
    for (const char* bad : {"", "../x", "a/b", "..", "6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5",
                            "6f1c2b7e/93a4-4d2e-8c1f-0a9b8c7d6e5f", "6f1c2b7e-93a4-4d2e-8c1f-0a9b8c7d6e5g",
                            "{6f1c2b7e93a44d2e8c1f0a9b8c7d6e5f}"})
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

} // namespace
} // namespace kestrova::metadata
