#include "core/fd.hpp"

#include "fixtures/temp_dir.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace kestrova {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The stream owns the descriptor it was given: it lists the folder, closes the descriptor with the stream,
// and closes one that fdopendir refused (a file) instead of leaking it.
TEST(DirStream, ListsTheFolderAndClosesItsDescriptorOnEveryPath) {
    test::TempDir dir;
    std::ofstream(dir.path() / "a.jpg") << "x";

    int listed_fd = -1;
    {
        Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        listed_fd = fd.get();
        DirStream stream(std::move(fd));
        ASSERT_TRUE(stream);
        std::set<std::string> names;
        while (dirent* entry = ::readdir(stream.get()))
            names.insert(entry->d_name);
        EXPECT_TRUE(names.contains("a.jpg"));
        EXPECT_TRUE(is_open(listed_fd));
    }
    EXPECT_FALSE(is_open(listed_fd));

    Fd file(::open((dir.path() / "a.jpg").c_str(), O_RDONLY | O_CLOEXEC));
    const int file_fd = file.get();
    {
        DirStream refused(std::move(file));
        EXPECT_FALSE(refused);
    }
    EXPECT_FALSE(is_open(file_fd));
    EXPECT_FALSE(DirStream(Fd()));
}

} // namespace
} // namespace kestrova
