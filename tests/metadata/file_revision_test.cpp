/*
 * Checks how a file's state is captured as size and modification time, how that pair is written to
 * and read from JSON, and how an image is put back from its backup. The restore tests also look at
 * the folder afterwards, because a replacement that works through a hidden sibling file must not
 * leave that sibling behind. Error texts are compared literally where they are fixed, and by their
 * prefix where the system's own message follows.
 */
#include "metadata/file_revision.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <regex>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

using test::file_names;
using test::read_bytes;

// Form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9, a or
// b. Upper-case digits do not match.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(FileRevision, SizeAndModificationTime) {
    test::TempDir dir;
    const auto file = dir.write("photo.jpg", "12345");
    struct Case {
        timespec mtime;
        std::uint64_t ms;
    };
    // Nanoseconds are cut to milliseconds, not rounded: 123'999'999 gives 123 and 999'999 gives 0.
    // Times before the epoch become 0, since the unsigned field cannot hold them and a plain
    // conversion would wrap to a huge number.
    const std::vector<Case> cases = {
        {{1'700'000'000, 123'999'999}, 1'700'000'000'123},
        {{0, 0}, 0},
        {{0, 999'999}, 0},
        {{-86'400, 0}, 0},      // 1969
        {{-1, 500'000'000}, 0}, // half a second before the epoch
    };
    for (const auto& c : cases) {
        // utimensat takes the access time first and the modification time second; both are set to
        // the same value here.
        const timespec times[2] = {c.mtime, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        auto revision = file_revision(file);
        ASSERT_TRUE(revision) << revision.error();
        EXPECT_EQ(revision->sizeBytes, 5u);
        EXPECT_EQ(revision->modifiedMs, c.ms) << c.mtime.tv_sec;
    }
    // The second path goes through a regular file as if it were a folder, which fails with a
    // different system error than a missing name. Only the prefix is compared because the rest
    // comes from the system.
    for (const auto& bad : {dir / "missing.jpg", dir / "photo.jpg/inner"}) {
        auto failed = file_revision(bad);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("Dateistand konnte nicht gelesen werden: ")) << failed.error();
    }
}

TEST(FileRevision, JsonFormAndStrictReading) {
    const FileRevision revision{.sizeBytes = 42, .modifiedMs = 1'700'000'000'123};
    EXPECT_EQ(json::compact(to_json(revision)), R"({"sizeBytes":42,"modifiedMs":1700000000123})");
    struct Case {
        std::string text;
        std::string error; // empty: reads as `revision`
    };
    // Unknown keys are ignored, but a repeated key is an error even when both values agree. The
    // array form is positional, size first, and needs exactly two elements. Negative numbers,
    // fractions and numbers in quotes are refused, not converted.
    const std::vector<Case> cases = {
        {R"({"sizeBytes":42,"modifiedMs":1700000000123})", ""},
        {R"({"modifiedMs":1700000000123,"sizeBytes":42,"extra":true})", ""},
        {"[42, 1700000000123]", ""},
        {R"({"sizeBytes":42})", "missing field `modifiedMs`"},
        {R"({"sizeBytes":42,"modifiedMs":1,"sizeBytes":42})", "duplicate field `sizeBytes`"},
        {R"({"sizeBytes":-1,"modifiedMs":1})", "invalid value: integer `-1`, expected u64"},
        {R"({"sizeBytes":4.5,"modifiedMs":1})", "invalid type: floating point `4.5`, expected u64"},
        {R"({"sizeBytes":"42","modifiedMs":1})", "invalid type: string \"42\", expected u64"},
        {"[42]", "invalid length 1, expected struct FileRevision with 2 elements"},
        {"[42, 1, 2]", "invalid length 3, expected fewer elements in array"},
        {"\"42\"", "invalid type: string \"42\", expected struct FileRevision"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse(c.text);
        // Errors from parsing and from reading end in the same result, so the table need not say
        // which of the two steps refuses a text.
        Result<FileRevision> read = parsed ? file_revision_from_json(*parsed) : fail(parsed.error());
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << " -> " << read.error();
            EXPECT_EQ(*read, revision);
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
}

TEST(TemporaryImageSibling, NamesAHiddenSiblingWithTheExtensionUnchanged) {
    auto jpg = temporary_image_sibling("/lib/Foto.JPG");
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->parent_path(), "/lib");
    EXPECT_TRUE(
        std::regex_match(jpg->filename().string(), std::regex("^\\.kestrova-metadata-" + kUuid + "\\.JPG$")))
        << *jpg;
    // Two calls for the same image must give different names, so that one replacement does not run
    // into the temporary file of another.
    EXPECT_NE(*jpg, temporary_image_sibling("/lib/Foto.JPG").value());
    EXPECT_TRUE(temporary_image_sibling("/lib/a.tar.gz")->string().ends_with(".gz"));
    // A leading dot alone starts no extension, so .hidden has none. An extension that is not valid
    // UTF-8 is treated the same way.
    for (const fs::path no_extension : {"/lib/README", "/lib/.hidden", "/lib/x.\xFF"})
        EXPECT_EQ(temporary_image_sibling(no_extension).error(), "Zieldatei hat keine Endung.")
            << no_extension;
    // The root path has no extension either, so this message also fixes the order: the parent
    // folder is checked first.
    EXPECT_EQ(temporary_image_sibling("/").error(), "Zieldatei hat keinen übergeordneten Ordner.");
}

TEST(RestoreFileAtomically, ReplacesTheImageFromItsBackupKeepingItsAttributes) {
    test::TempDir dir;
    const auto backup = dir.write("backup/photo.jpg", "original bytes");
    const auto image = dir.write("lib/photo.jpg", "changed");
    // An unusual mode, so that a new file created with default permissions cannot match it by
    // chance.
    ASSERT_EQ(::chmod(image.c_str(), 0604), 0);
    // Not every file system takes user attributes. Where setting one fails, the check below is
    // skipped instead of failing the test.
    const bool xattrs = ::setxattr(image.c_str(), "user.comment", "keep", 4, 0) == 0;

    ASSERT_TRUE(restore_file_atomically(backup, image));
    EXPECT_EQ(read_bytes(image), "original bytes");
    EXPECT_EQ(read_bytes(backup), "original bytes");
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (xattrs) {
        char value[8] = {};
        // getxattr returns the length of the value, 4 for "keep", which was stored without its
        // NUL.
        EXPECT_EQ(::getxattr(image.c_str(), "user.comment", value, sizeof value), 4);
    }
    EXPECT_EQ(file_names(dir / "lib"), std::vector<std::string>{"photo.jpg"});
}

TEST(RestoreFileAtomically, FailuresLeaveTheImageAndNoTemporaryFile) {
    test::TempDir dir;
    const auto backup = dir.write("backup/photo.jpg", "original");
    const auto image = dir.write("lib/photo.jpg", "changed");
    // A folder that is not empty cannot be replaced by a file, which makes the restore fail at the
    // target although the backup is readable.
    fs::create_directories(dir / "lib/folder.jpg/inner");

    auto missing = restore_file_atomically(dir / "backup/missing.jpg", image);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Sicherung konnte nicht vorbereitet werden: "))
        << missing.error();
    EXPECT_EQ(read_bytes(image), "changed");

    auto onto_folder = restore_file_atomically(backup, dir / "lib/folder.jpg");
    ASSERT_FALSE(onto_folder);
    EXPECT_TRUE(onto_folder.error().starts_with("Original konnte nicht wiederhergestellt werden: "))
        << onto_folder.error();

    EXPECT_EQ(restore_file_atomically(backup, dir / "lib/README").error(), "Zieldatei hat keine Endung.");
    // Checked after all three failures, so a temporary file left by any of them would show up
    // here.
    EXPECT_EQ(file_names(dir / "lib"), (std::vector<std::string>{"folder.jpg", "photo.jpg"}));
}

} // namespace
} // namespace kestrova::metadata
