#include "metadata/file_copies.hpp"

#include "core/fd.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

Fd created(const fs::path& file) {
    return Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// One syncfs stands for the group only when every file is on the library's file system; otherwise each file
// is synced by itself and keeps its own answer.
TEST(FileCopies, AGroupIsSyncedAsOneFileSystemOnlyWhenEveryFileLivesThere) {
    test::TempDir dir;
    struct stat library {};
    ASSERT_EQ(::stat(dir.path().c_str(), &library), 0);
    const Fd a = created(dir / "a"), b = created(dir / "b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(all_on_device({a.get(), b.get()}, library.st_dev));
    const auto together = sync_group({a.get(), b.get()}, library.st_dev);
    ASSERT_EQ(together.size(), 2u);
    EXPECT_FALSE(together[0] || together[1]);

    // A descriptor that is no file at all counts as elsewhere: its failed sync is its own.
    const int closed = ::dup(a.get());
    ASSERT_GE(closed, 0);
    ::close(closed);
    EXPECT_FALSE(all_on_device({a.get(), closed}, library.st_dev));
    const auto apart = sync_group({a.get(), closed}, library.st_dev);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_FALSE(apart[0]);
    EXPECT_TRUE(apart[1]);

    struct stat shm {};
    if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != library.st_dev) {
        const fs::path elsewhere = fs::path("/dev/shm") / ("kestrova-sync-" + std::to_string(::getpid()));
        const Fd other = created(elsewhere);
        ASSERT_TRUE(other);
        EXPECT_FALSE(all_on_device({a.get(), other.get()}, library.st_dev));
        const auto mixed = sync_group({a.get(), other.get()}, library.st_dev);
        EXPECT_FALSE(mixed[0] || mixed[1]);
        fs::remove(elsewhere);
    }
    EXPECT_TRUE(sync_group({}, library.st_dev).empty());
}

// A file system whose syncfs may not flush as its fsync does (here /proc, standing for FUSE or a network
// share) never gets the one syncfs, even as the library's own.
TEST(FileCopies, OnlyATrustedFileSystemIsSyncedAsOne) {
    test::TempDir dir;
    const Fd local = created(dir / "a");
    ASSERT_TRUE(local);
    EXPECT_TRUE(syncfs_flushes(local.get()));
    const Fd proc(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(proc);
    struct stat st {};
    ASSERT_EQ(::fstat(proc.get(), &st), 0);
    EXPECT_FALSE(syncfs_flushes(proc.get()));
    EXPECT_FALSE(all_on_device({proc.get()}, st.st_dev));
}

} // namespace
} // namespace kestrova::metadata
