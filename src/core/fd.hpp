#pragma once

// An owned file descriptor: closed on every path out of a scope, movable, never copied. Use it instead of a
// bare int with ::close in each branch.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrova {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor away; the caller closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and answers errno of a failed close (0 when it succeeded): writers must see a late error.
    int close() {
        const int fd = release();
        if (fd < 0) return 0;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// A directory stream over an owned descriptor: closedir closes the descriptor with it, and a descriptor
// fdopendir refused is closed by the Fd it came in.
class DirStream {
public:
    DirStream() = default;
    explicit DirStream(Fd fd) {
        if (!fd) return;
        dir_ = ::fdopendir(fd.get());
        if (dir_) (void)fd.release();
    }
    ~DirStream() {
        if (dir_) ::closedir(dir_);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

private:
    DIR* dir_ = nullptr;
};

} // namespace kestrova
