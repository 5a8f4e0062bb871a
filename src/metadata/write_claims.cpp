/*
 * Keeps a process-wide set of file paths so that only one holder at a time can claim a path.
 */
#include "metadata/write_claims.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

namespace kestrova::metadata {
namespace {

struct Claims {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::filesystem::path> files;
};

Claims& claims() {
    static Claims c;
    return c;
}

} // namespace

FileWriteClaim::FileWriteClaim(std::filesystem::path file) : file_(std::move(file)) {
    auto& c = claims();
    std::unique_lock lock(c.mutex);
    // The predicate is rechecked after each wake-up, since notify_all also wakes waiters for other
    // files.
    c.released.wait(lock, [&] { return !c.files.contains(file_); });
    c.files.insert(file_);
}

FileWriteClaim::~FileWriteClaim() {
    auto& c = claims();
    {
        std::lock_guard lock(c.mutex);
        c.files.erase(file_);
    }
    c.released.notify_all();
}

} // namespace kestrova::metadata
