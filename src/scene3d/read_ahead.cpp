#include "scene3d/read_ahead.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kestrova::scene3d {

ReadAhead::ReadAhead(ModelFile&& file, std::size_t capacity, std::size_t chunk, std::size_t depth)
    : file_(std::move(file)), capacity_(capacity), chunk_(std::min(chunk, capacity)),
      wake_(std::max<std::size_t>(depth / 2, 1)) {
    try {
        // One buffer is always the caller's.
        for (std::size_t i = 1; i < std::max<std::size_t>(depth, 2); ++i)
            free_.emplace_back(capacity_);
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
    try {
        read_chunks();
    } catch (...) {
        // A chunk read but not queued is lost, so the caller must not read on after it: it throws instead.
        {
            std::lock_guard lock(mutex_);
            thrown_ = std::current_exception();
            done_ = true;
        }
        changed_.notify_all();
    }
}

void ReadAhead::read_chunks() {
    for (;;) {
        std::vector<char> bytes;
        {
            std::unique_lock lock(mutex_);
            // Once the caller is served, wake for half the ring at a time: fewer rounds through the
            // scheduler.
            changed_.wait(lock, [&] { return free_.size() >= (filled_.empty() ? 1 : wake_) || stopping_; });
            if (stopping_) return;
            bytes = std::move(free_.back());
            free_.pop_back();
        }
        // Outside the lock: the buffer is this thread's until it is queued.
        auto n = file_.read_some(bytes.data(), chunk_);
        const bool last = !n || *n == 0;
        {
            std::lock_guard lock(mutex_);
            filled_.push_back({std::move(bytes), std::move(n)});
            // The end and an error are answered once from here; after them the caller reads in its own turn.
            done_ = last;
        }
        changed_.notify_all();
        if (last) return;
    }
}

Result<std::size_t> ReadAhead::next(std::vector<char>& buffer) {
    if (buffer.size() < capacity_) buffer.resize(capacity_);
    Result<std::size_t> count;
    {
        std::unique_lock lock(mutex_);
        if (worker_.joinable()) changed_.wait(lock, [&] { return !filled_.empty() || done_; });
        if (filled_.empty()) {
            if (thrown_) std::rethrow_exception(thrown_);
            lock.unlock();
            return file_.read_some(buffer.data(), chunk_);
        }
        Chunk chunk = std::move(filled_.front());
        filled_.pop_front();
        std::swap(buffer, chunk.bytes);
        free_.push_back(std::move(chunk.bytes));
        count = std::move(chunk.count);
    }
    changed_.notify_all();
    return count;
}

} // namespace kestrova::scene3d
