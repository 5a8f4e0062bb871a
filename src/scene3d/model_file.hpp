#pragma once

// The one place the 3D readers open a model file: every pass of every reader goes through open_model_file.

#include "core/fd.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrova::scene3d {

// An open, regular, read-only model file and its size when opened. Closes on destruction. Reads go by its own
// position (pread), so a descriptor duplicated from another holder never moves under either of them.
class ModelFile {
public:
    ModelFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ModelFile(ModelFile&& other) noexcept = default;
    ModelFile& operator=(ModelFile&&) = delete;
    ModelFile(const ModelFile&) = delete;

    std::uint64_t size() const { return size_; }
    // For handing the opened file to a helper process; stays owned here.
    int descriptor() const { return fd_.get(); }
    // Up to `size` bytes; 0 at the end of the file. Fails with the system's error text.
    Result<std::size_t> read_some(void* buffer, std::size_t size);
    // Up to `size` bytes from `offset`, leaving the position alone: threads may read disjoint ranges at once.
    Result<std::size_t> read_at(void* buffer, std::size_t size, std::uint64_t offset) const;
    // Exactly `size` bytes, or false when the file ends first; fails with the system's error text.
    Result<bool> read_exact(void* buffer, std::size_t size);
    // Moves the read position to `offset` from the start. Fails with the system's error text.
    Result<void> seek(std::uint64_t offset);

private:
    Fd fd_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
};

// Runs the tasks side by side, the last one on the calling thread; a task whose thread the system refuses
// runs on the caller as well. A task's exception is thrown here once every task is done.
void side_by_side(std::span<const std::function<void()>> tasks);

// The start of part j of n items cut into `parts` equal parts, floor(j * n / parts) without overflow: the
// fixed ranges work is split into over threads, so results joined in order do not depend on the machine.
inline std::size_t part_start(std::size_t n, std::size_t parts, std::size_t j) {
    return n / parts * j + n % parts * j / parts;
}

// Asks the kernel to back the 2 MiB-aligned inside of a large fresh allocation with huge pages: one fault per
// 2 MiB instead of 512 is most of the cost of filling a list of a hundred megabytes. Only a hint; nothing
// changes for the bytes.
void prefer_huge_pages(void* data, std::size_t bytes);

// Faults in the pages of [data, data + bytes) on up to `threads` threads side by side, so that the kernel's
// clearing of fresh pages (in a virtual machine about 1.5 GB/s on one core) is not done by the one thread
// that writes the list next. Small pages (a list of a few megabytes, a large list's first 2 MiB, see
// reserve_populated) are written page by page, in a virtual machine tens of microseconds each. Only a hint,
// for lists from a few hundred kilobytes; nothing changes for the bytes.
void populate_in_parts(void* data, std::size_t bytes, unsigned threads);
// Whether populate_in_parts faults in anything for these arguments.
bool populates(std::size_t bytes, unsigned threads);

// Room for at least `count` elements, keeping what the list holds, with huge pages from the list's first
// byte where the system allows: prefer_huge_pages leaves the up to 2 MiB at each end of a block in small
// pages, and in a virtual machine each of those faults can cost as much as a huge one. Large lists only;
// the room past the list's size stays virtual until it is written.
template <class T> void reserve_in_huge_pages(std::vector<T>& list, std::size_t count);

// Room for `count` elements as reserve_in_huge_pages gives it, the first `populated` elements past the list's
// size faulted in on up to `threads` threads (see populate_in_parts). When they are, the list's first 2 MiB
// are not merged into a huge page but faulted in small pages side by side with the rest: a merge on memory
// the system has not used for a while took tens of milliseconds, at times hundreds, on the calling thread.
template <class T>
void reserve_populated(std::vector<T>& list, std::size_t count, std::size_t populated, unsigned threads);
template <class T> void reserve_populated(std::vector<T>& list, std::size_t count, unsigned threads) {
    reserve_populated(list, count, count, threads);
}

namespace detail {
// Room for `bytes` (none of them written), from a megabyte on a mapping of its own in huge pages from its
// first byte, below that from the heap; given back with free_huge and the same size.
void* allocate_huge(std::size_t bytes);
void free_huge(void* data, std::size_t bytes) noexcept;
} // namespace detail

// The allocator of lists a reader keeps to itself, room as allocate_huge gives it: a list from the heap in
// small pages pays a fault per 4 KiB written, one from reserve_in_huge_pages merges its first page (a few
// milliseconds a list), and a block the heap hands out again may keep small pages whatever the advice.
template <class T> struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U> HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_huge(n * sizeof(T))); }
    void deallocate(T* data, std::size_t n) noexcept { detail::free_huge(data, n * sizeof(T)); }
    friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};
template <class T> using HugeList = std::vector<T, HugePageAllocator<T>>;

namespace detail {
// Frees a HugeArray's block: a mapping of its own of `mapped` bytes, or (0) one from new[].
struct BlockRelease {
    std::size_t mapped = 0;
    void operator()(std::byte* block) const;
};
} // namespace detail

// `count` elements left unwritten, in huge pages from the first byte to the last: a raw array marked with
// prefer_huge_pages keeps up to 2 MiB at each end in small pages, and in a virtual machine each of those
// faults costs about as much as clearing a huge page. Only address space until written, so a part of it
// written faults in only that part. For elements that need no construction (numbers and arrays of them).
template <class T> class HugeArray {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    HugeArray() = default;
    explicit HugeArray(std::size_t count);

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    std::unique_ptr<std::byte[], detail::BlockRelease> block_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {
// The bytes to ask the allocator for so that a list of `bytes` gets a mapping of its own on a 2 MiB boundary,
// or 0 when it is too small to matter.
std::size_t huge_block_request(std::size_t bytes);
// Advises the fresh block of `data`, asked for with that request, for huge pages, its first one merged when
// `merge_first` (see reserve_in_huge_pages).
void advise_huge_block(void* data, std::size_t request, bool merge_first);
// Room for `bytes` in `block`, from a huge-page boundary and advised for huge pages to the end of its last
// one when large enough to matter; answers its start.
std::byte* huge_aligned_block(std::size_t bytes, std::unique_ptr<std::byte[], BlockRelease>& block);

template <class T> void reserve_huge(std::vector<T>& list, std::size_t count, bool merge_first) {
    if (count <= list.capacity()) return;
    const std::size_t request = detail::huge_block_request(count * sizeof(T));
    if (request == 0) {
        list.reserve(count);
        prefer_huge_pages(list.data() + list.size(), (list.capacity() - list.size()) * sizeof(T));
        return;
    }
    // The advice comes before the elements move in: a page the copy writes first stays a small one.
    std::vector<T> fresh;
    fresh.reserve(request / sizeof(T));
    detail::advise_huge_block(fresh.data(), request, merge_first);
    fresh.insert(fresh.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.swap(fresh);
}
} // namespace detail

template <class T> void reserve_in_huge_pages(std::vector<T>& list, std::size_t count) {
    detail::reserve_huge(list, count, true);
}

template <class T> HugeArray<T>::HugeArray(std::size_t count) : size_(count) {
    data_ = reinterpret_cast<T*>(detail::huge_aligned_block(count * sizeof(T), block_));
}

template <class T>
void reserve_populated(std::vector<T>& list, std::size_t count, std::size_t populated, unsigned threads) {
    const std::size_t bytes = std::min(populated, count - std::min(count, list.size())) * sizeof(T);
    detail::reserve_huge(list, count, !populates(bytes, threads));
    if (bytes > 0) populate_in_parts(list.data() + list.size(), bytes, threads);
}

// Reads the first `size` bytes of the file into `out`, or up to its end, with up to `threads` threads taking
// `piece` bytes at a time: a large read into fresh memory spends most of its time faulting pages in, which
// several cores do side by side. Answers how many bytes from the start were read.
Result<std::size_t> read_prefix(const ModelFile& file, std::uint8_t* out, std::size_t size, unsigned threads,
                                std::size_t piece = std::size_t{8} << 20);

// A model file read through one buffer, with the position of the next byte for bounds checks.
class BufferedModelReader {
public:
    BufferedModelReader(ModelFile&& file, std::size_t capacity) : file_(std::move(file)), buffer_(capacity) {}

    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return file_.size(); }
    // Exactly `size` bytes, or false when the file ends first.
    Result<bool> read_exact(void* out, std::size_t size);
    // Up to `size` bytes; 0 at the end of the file.
    Result<std::size_t> read_some(void* out, std::size_t size);
    // Within the buffered bytes the buffer is kept, otherwise it is dropped.
    Result<void> seek(std::uint64_t offset);

private:
    Result<bool> fill();

    ModelFile file_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0; // of buffer_[begin_]
};

// Whether the bytes after the file name's last full stop (none when it is the first byte) are valid UTF-8 of
// the same length as `lower` and equal to it under ASCII case folding.
bool has_extension(const std::filesystem::path& path, std::string_view lower);

// Opens beneath the held descriptor of the open library root holding `path` (the file access primitive: no
// escape by links, O_NONBLOCK, a regular-file check on the descriptor). Fails with the system's error text.
Result<ModelFile> open_model_file(const std::filesystem::path& path);

// A model file named by its path and, when the caller already opened it with the checked open, that
// descriptor (borrowed; -1 for none).
struct ModelSource {
    ModelSource(const std::filesystem::path& name) : path(name) {}
    ModelSource(const std::filesystem::path& name, int opened) : path(name), fd(opened) {}

    std::filesystem::path path;
    int fd = -1;
};

// The source's own descriptor (duplicated, read from its start, type checked again) or, without one, its path
// opened as above: a descriptor is never reopened by name.
Result<ModelFile> open_model_file(const ModelSource& source);

// A whole small model file: at most `limit` bytes are accepted, checked on the descriptor before reading and
// again while reading (at most limit + 1 bytes are read). `too_large` is the reader's own message.
Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path, std::uint64_t limit,
                                                  const std::string& too_large);
// The rest of an open file under the same bound, for readers that check the opened size first.
Result<std::vector<std::uint8_t>> read_model_file(ModelFile& file, std::uint64_t limit,
                                                  const std::string& too_large);

} // namespace kestrova::scene3d
