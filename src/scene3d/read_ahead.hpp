#pragma once

// A model file read front to back in chunks, the next chunks on a worker thread while the caller works on the
// current one: the kernel's copy out of the page cache overlaps the parse instead of stalling it.

#include "core/result.hpp"
#include "scene3d/model_file.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::scene3d {

class ReadAhead {
public:
    // The worker keeps up to `depth` buffers of `capacity` bytes filled ahead, at most `chunk` (no more than
    // the capacity) bytes in each. Without a thread (the system refused one) every chunk is read by next()
    // itself, alike.
    ReadAhead(ModelFile&& file, std::size_t capacity, std::size_t chunk, std::size_t depth = 2);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Swaps the next chunk into `buffer` (grown to the capacity first) and answers its length: 0 at the end
    // of the file, or the read's error. `buffer`'s old bytes go back to the worker.
    Result<std::size_t> next(std::vector<char>& buffer);

private:
    struct Chunk {
        std::vector<char> bytes;
        Result<std::size_t> count;
    };

    void run();
    void read_chunks();

    ModelFile file_;
    std::size_t capacity_;
    std::size_t chunk_;
    std::size_t wake_; // free buffers that wake the worker while the caller still has filled ones
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> filled_;            // in file order
    std::vector<std::vector<char>> free_; // for the worker to fill
    bool stopping_ = false;
    bool done_ = false;         // the worker has stopped reading: the file is the caller's
    std::exception_ptr thrown_; // met by the worker, thrown by next() after the chunks before it
    std::jthread worker_;       // last: joined before the rest goes
};

} // namespace kestrova::scene3d
