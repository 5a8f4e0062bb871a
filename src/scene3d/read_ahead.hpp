#pragma once

// A model file read front to back in chunks, the next chunk on a worker thread while the caller works on the
// current one: the kernel's copy out of the page cache overlaps the parse instead of stalling it.

#include "core/result.hpp"
#include "scene3d/model_file.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::scene3d {

class ReadAhead {
public:
    // `spare` is the second buffer the worker fills; every buffer handed to next() has at least its size, and
    // at most `chunk` (no more than spare's size) bytes are read into one. Without a thread (the system
    // refused one) every chunk is read by next() itself, alike.
    ReadAhead(ModelFile&& file, std::vector<char> spare, std::size_t chunk);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Swaps the next chunk into `buffer` and answers its length: 0 at the end of the file, or the read's
    // error. `buffer`'s old bytes go back to the worker.
    Result<std::size_t> next(std::vector<char>& buffer);

private:
    void run();

    ModelFile file_;
    std::size_t chunk_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> spare_; // the worker's alone while !filled_
    bool filled_ = false;
    bool stopping_ = false;
    Result<std::size_t> count_;
    std::jthread worker_; // last: joined before the rest goes
};

} // namespace kestrova::scene3d
