/*
 * Runs the file helpers on real files, most of them in a temporary directory, and checks both the
 * outcome and what is left on disk. Failures come back as error values, and where the system
 * refused a call the text ends in the errno, as in "(os error 17)". The naming, recognising and
 * sweeping tests belong together: the hidden name built for a write has a form that
 * is_own_temporary accepts, and remove_stale_temporaries deletes files of such forms once they are
 * old enough.
 */
#include "core/file_ops.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <regex>

namespace kestrova::file_ops {
namespace {

namespace fs = std::filesystem;

using test::file_names;
using test::read_bytes;

TEST(FileOps, TemporarySiblingIsHiddenAndUnique) {
    // The fixed 4 and the digit from 8, 9, a or b are the version and variant marks of a random
    // UUID.
    const std::regex form(
        R"(^\.library\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp$)");
    const auto a = temporary_sibling("/p/library.json", "profile");
    EXPECT_EQ(a.parent_path(), "/p");
    EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
    // Equal arguments must still give different names, or two writers of one target would share a
    // temporary.
    EXPECT_NE(a, temporary_sibling("/p/library.json", "profile"));
    // The byte 0xFF makes the name invalid UTF-8, and "/p/" ends in an empty file name. In both
    // cases the second argument replaces the target's name as the stem.
    EXPECT_TRUE(temporary_sibling("/p/bad\xFF", "profile").filename().string().starts_with(".profile."));
    EXPECT_TRUE(temporary_sibling("/p/", "profile").filename().string().starts_with(".profile."));
}

TEST(FileOps, WriteAtomicallyCreatesParentsReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const auto target = dir / "a/b/doc.json";
    // This test has created neither a nor a/b, so success here needs the missing parents to be
    // made, more than one level deep.
    ASSERT_TRUE(write_atomically(target, "first"));
    EXPECT_EQ(read_bytes(target), "first");
    ASSERT_TRUE(write_atomically(target, "second, longer"));
    EXPECT_EQ(read_bytes(target), "second, longer");
    ASSERT_TRUE(write_atomically(target, ""));
    EXPECT_EQ(read_bytes(target), "");
    // After three writes the folder lists just the target, so each temporary was renamed or
    // removed.
    EXPECT_EQ(file_names(dir / "a/b"), std::vector<std::string>{"doc.json"});

    // A link at the target is replaced, not written through.
    const auto other = dir.write("other.json", "keep");
    fs::create_symlink(other, dir / "link.json");
    ASSERT_TRUE(write_atomically(dir / "link.json", "new"));
    // Both checks are needed: the link must have become a regular file, and the file it pointed to
    // must still hold its old bytes.
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_bytes(other), "keep");
}

TEST(FileOps, WriteAtomicallyReportsTheFailedStep) {
    test::TempDir dir;
    dir.write("file", "x");
    fs::create_directories(dir / "folder.json");

    // "file" is a regular file, so it cannot serve as a folder and the write fails at its parent
    // step.
    auto parent_is_file = write_atomically(dir / "file/doc.json", "x");
    ASSERT_FALSE(parent_is_file);
    EXPECT_EQ(parent_is_file.error().step, AtomicWriteStep::CreateParent);
    EXPECT_NE(parent_is_file.error().os_text.find("(os error"), std::string::npos);

    // A file cannot be renamed over a folder. The content has been written by then, which is why
    // the step is Replace and the error carries the temporary's path.
    auto onto_folder = write_atomically(dir / "folder.json", "x");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().step, AtomicWriteStep::Replace);
    EXPECT_FALSE(fs::exists(onto_folder.error().temporary)); // removed unless asked to keep it

    auto kept = write_atomically(dir / "folder.json", "complete", {.keep_temporary_on_failure = true});
    ASSERT_FALSE(kept);
    // The kept temporary must hold the whole content, so that a caller can still recover it after
    // the failed replacement.
    EXPECT_EQ(read_bytes(kept.error().temporary), "complete");
    EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
}

TEST(FileOps, WriteFileSyncedReportsDeviceErrors) {
    // On Linux /dev/full opens normally but fails writes with ENOSPC, errno 28, which tests a full
    // disk without filling one.
    auto full = write_file_synced("/dev/full", "bytes");
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("(os error 28)"), std::string::npos) << full.error();
}

TEST(FileOps, MoveNoReplaceNeverOverwrites) {
    test::TempDir dir;
    const auto a = dir.write("a.jpg", "A");
    const auto b = dir.write("b.jpg", "B");
    auto refused = move_no_replace(a, b);
    ASSERT_FALSE(refused);
    // Errno 17 is EEXIST. A refusal must leave both files as they were, hence the two reads that
    // follow.
    EXPECT_NE(refused.error().find("(os error 17)"), std::string::npos) << refused.error();
    EXPECT_EQ(read_bytes(a), "A");
    EXPECT_EQ(read_bytes(b), "B");
    ASSERT_TRUE(move_no_replace(a, dir / "c.jpg"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read_bytes(dir / "c.jpg"), "A");
    EXPECT_FALSE(move_no_replace(dir / "missing", dir / "d.jpg"));
}

TEST(FileOps, ReplaceKeepsTheTargetsModeAndUserAttributes) {
    test::TempDir dir;
    const auto image = dir.write("photo.jpg", "old");
    const auto fresh = dir.write(".kestrova-metadata-x.jpg", "new");
    // The two modes differ on purpose: 0640 after the replacement can only have come from the old
    // target, not from the fresh file's 0600.
    ASSERT_EQ(::chmod(image.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
    // Not every file system stores user attributes. If setting one fails, the attribute check
    // below is skipped instead of failing the test.
    const bool xattrs = ::setxattr(image.c_str(), "user.xdg.tags", "rot", 3, 0) == 0;

    ASSERT_TRUE(replace_keeping_attributes(fresh, image));
    EXPECT_EQ(read_bytes(image), "new");
    EXPECT_FALSE(fs::exists(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (xattrs) {
        char value[16] = {};
        // getxattr returns the length 3 and writes no terminator; the zero-filled buffer supplies
        // it for the string comparison.
        ASSERT_EQ(::getxattr(image.c_str(), "user.xdg.tags", value, sizeof value), 3);
        EXPECT_STREQ(value, "rot");
    }

    // No target yet: the replacement keeps its own mode.
    const auto lone = dir.write("lone.tmp", "n");
    ASSERT_TRUE(replace_keeping_attributes(lone, dir / "new.jpg"));
    EXPECT_EQ(read_bytes(dir / "new.jpg"), "n");
}

TEST(FileOps, BoundedReads) {
    test::TempDir dir;
    const auto file = dir.write("v.mp4", "0123456789");
    // A limit above the file's 10 bytes is no error; read_head returns what there is, and a
    // smaller limit cuts the result.
    EXPECT_EQ(read_head(file, 1 << 20).value(), "0123456789");
    EXPECT_EQ(read_head(file, 4).value(), "0123");
    EXPECT_EQ(read_head(file, 0).value(), "");
    EXPECT_NE(read_head(dir / "missing", 4).error().find("(os error 2)"), std::string::npos);
    EXPECT_FALSE(read_head(dir.path(), 4)); // a folder cannot be read

    // Here the limit is a maximum size, not a cut: 10 bytes pass with limit 10, while limit 9
    // gives errno 27 (EFBIG) and no partial content.
    EXPECT_EQ(read_file_if_exists(file, 10).value(), "0123456789");
    // A missing file is a success holding nullopt, so callers can tell it from a read error.
    // read_head reports errno 2 for the same case.
    EXPECT_EQ(read_file_if_exists(dir / "missing", 10).value(), std::nullopt);
    EXPECT_NE(read_file_if_exists(file, 9).error().find("(os error 27)"), std::string::npos);
    EXPECT_FALSE(read_file_if_exists(dir.path(), 10));
}

TEST(FileOps, OwnTemporariesAreRecognisedByTheirExactForms) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // The accepted rows show UUIDs in either letter case and the optional extension after the
    // kestrova forms. The refused rows are near misses, such as a last UUID group of 11 digits
    // instead of 12, a capital in "Edit", or two extensions.
    const struct {
        std::string name;
        bool own;
    } cases[] = {
        {".library.json." + uuid + ".tmp", true},
        {".big.jpg.kestrova-" + upper, true},
        {".kestrova-metadata-" + uuid + ".JPG", true},
        {".kestrova-edit-" + upper + ".png", true},
        {".kestrova-photo-" + uuid, true},
        {"library.json." + uuid + ".tmp", false}, // not hidden: never ours
        {".library.json." + uuid + ".tmpx", false},
        {".library.json.0f8fad5b-d9cb-469f-a165-70867728950.tmp", false},
        {".big.jpg.kestrova-" + upper + "x", false},
        {".kestrova-Edit-" + uuid + ".png", false},
        {".kestrova-edit-" + uuid + ".tar.gz", false},
        {".kestrova-metadata-backups", false},
        {".hidden.jpg", false},
        {".", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_own_temporary(c.name), c.own) << c.name;
}

TEST(FileOps, StaleTemporariesGoFreshOnesLinksAndFoldersStay) {
    test::TempDir dir;
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Sets the modification time two hours back and leaves the access time alone.
    // AT_SYMLINK_NOFOLLOW ages a link itself; without it the call would change the file the link
    // points to.
    const auto old = [](const fs::path& p) {
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    // The one entry that meets all conditions: own name form, old, and a regular file. Each of the
    // others fails one of them.
    dir.write(".a.json." + uuid + ".tmp", "partial");
    old(dir / (".a.json." + uuid + ".tmp"));
    dir.write(".b.jpg.kestrova-" + uuid, "partial"); // fresh: a writer may still be busy with it
    dir.write(".notes." + uuid + ".txt", "user's");  // not one of our forms
    old(dir / (".notes." + uuid + ".txt"));
    dir.write("outside.jpg", "kept");
    old(dir / "outside.jpg");
    // Name and age both match here, so only its being a link protects it. The folder below is the
    // same case for directories.
    fs::create_symlink(dir / "outside.jpg", dir / (".c.jpg.kestrova-" + uuid));
    old(dir / (".c.jpg.kestrova-" + uuid));
    fs::create_directory(dir / (".kestrova-edit-" + uuid));
    old(dir / (".kestrova-edit-" + uuid));

    EXPECT_EQ(remove_stale_temporaries(dir.path()), 1u);
    EXPECT_EQ(file_names(dir.path()),
              (std::vector<std::string>{".b.jpg.kestrova-" + uuid, ".c.jpg.kestrova-" + uuid,
                                        ".kestrova-edit-" + uuid, ".notes." + uuid + ".txt", "outside.jpg"}));
    EXPECT_EQ(read_bytes(dir / "outside.jpg"), "kept");
    // A folder that does not exist counts as nothing to remove, not as a failure.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

} // namespace
} // namespace kestrova::file_ops
