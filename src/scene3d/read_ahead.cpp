#include "scene3d/read_ahead.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kestrova::scene3d {

ReadAhead::ReadAhead(ModelFile&& file, std::vector<char> spare, std::size_t chunk)
    : file_(std::move(file)), chunk_(std::min(chunk, spare.size())), capacity_(spare.size()),
      spare_(std::move(spare)) {
    try {
        worker_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
        // Reading in the caller's turn is slower, not wrong.
    }
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void ReadAhead::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !filled_ || stopping_; });
            if (stopping_) return;
        }
        // Outside the lock: spare_ is this thread's until filled_ is set.
        auto n = file_.read_some(spare_.data(), chunk_);
        {
            std::lock_guard lock(mutex_);
            count_ = std::move(n);
            filled_ = true;
        }
        changed_.notify_all();
    }
}

Result<std::size_t> ReadAhead::next(std::vector<char>& buffer) {
    // The buffer goes to the worker next, which reads chunk_ bytes into it.
    if (buffer.size() < capacity_) buffer.resize(capacity_);
    if (!worker_.joinable()) return file_.read_some(buffer.data(), chunk_);
    Result<std::size_t> count;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_; });
        std::swap(buffer, spare_);
        count = std::move(count_);
        filled_ = false;
    }
    changed_.notify_all();
    return count;
}

} // namespace kestrova::scene3d
