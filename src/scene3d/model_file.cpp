#include "scene3d/model_file.hpp"

#include "core/file_access.hpp"
#include "core/file_ops.hpp"
#include "core/text.hpp"
#include "library/access.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrova::scene3d {
namespace {

// Reads until `size` bytes are in or the file ends (false).
template <class Reader> Result<bool> read_fully(Reader& reader, void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        auto n = reader.read_some(p, size);
        if (!n) return fail(n.error());
        if (*n == 0) return false;
        p += *n;
        size -= *n;
    }
    return true;
}

} // namespace

Result<std::size_t> ModelFile::read_some(void* buffer, std::size_t size) {
    auto n = read_at(buffer, size, position_);
    if (n) position_ += *n;
    return n;
}

Result<std::size_t> ModelFile::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
    for (;;) {
        const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(file_ops::os_error_text(errno));
    }
}

void side_by_side(std::span<const std::function<void()>> tasks) {
    std::mutex mutex;
    std::exception_ptr thrown;
    auto run = [&](const std::function<void()>& task) {
        try {
            task();
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!thrown) thrown = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(tasks.size());
        std::size_t started = 0;
        try {
            for (; started + 1 < tasks.size(); ++started)
                helpers.emplace_back([&run, task = &tasks[started]] { run(*task); });
        } catch (const std::system_error&) {
            // The rest run here.
        }
        for (std::size_t k = started; k < tasks.size(); ++k)
            run(tasks[k]);
    }
    if (thrown) std::rethrow_exception(thrown);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The whole huge pages inside data..data + bytes, as addresses from..to (to <= from when there are none).
std::pair<std::uintptr_t, std::uintptr_t> whole_huge_pages(void* data, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    return {(at + kHugePage - 1) & ~(kHugePage - 1), (at + bytes) & ~(kHugePage - 1)};
}

} // namespace

void prefer_huge_pages(void* data, std::size_t bytes) {
    const auto [from, to] = whole_huge_pages(data, bytes);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23; // Linux 5.14; Debian 12's C library does not name it yet
#endif
constexpr std::uintptr_t kSmallPage = 4096;
// Below this the threads cost about what they save.
constexpr std::size_t kSmallestPopulated = std::size_t{256} << 10;

// Writes a byte of each small page in [from, to), each with its own value (the bytes may hold elements): in a
// virtual machine a small page the kernel populates still faults on its first write from the program.
void touch_pages(std::uintptr_t from, std::uintptr_t to) {
    for (std::uintptr_t at = from; at < to; at = (at & ~(kSmallPage - 1)) + kSmallPage)
        __atomic_fetch_or(reinterpret_cast<unsigned char*>(at), 0, __ATOMIC_RELAXED);
}
} // namespace

bool populates(std::size_t bytes, unsigned threads) {
    return bytes >= kSmallestPopulated && threads > 1;
}

void populate_in_parts(void* data, std::size_t bytes, unsigned threads) {
    if (!populates(bytes, threads)) return;
    const auto head = reinterpret_cast<std::uintptr_t>(data);
    const auto [from, to] = whole_huge_pages(data, bytes);
    std::vector<std::function<void()>> tasks;
    // Small pages, touched page by page in parts of at least 64.
    auto touch_in_parts = [&](std::uintptr_t a, std::uintptr_t b) {
        const std::size_t pages = (b - a + kSmallPage - 1) / kSmallPage;
        const std::size_t parts = std::clamp<std::size_t>(pages / 64, 1, threads);
        for (std::size_t j = 0; j < parts; ++j)
            tasks.emplace_back([=] {
                touch_pages(a + part_start(pages, parts, j) * kSmallPage,
                            std::min(b, a + part_start(pages, parts, j + 1) * kSmallPage));
            });
    };
    // A few megabytes at most, mostly small pages.
    if (bytes < 4 * kHugePage || to <= from) {
        touch_in_parts(head, head + bytes);
        side_by_side(tasks);
        return;
    }
    // The small pages before the first whole huge page (see reserve_populated) side by side with the rest.
    if (head < from) touch_in_parts(head, from);
    const std::size_t blocks = (to - from) / kHugePage;
    const std::size_t parts = std::min<std::size_t>(threads, blocks);
    for (std::size_t j = 0; j < parts; ++j)
        tasks.emplace_back([=] {
            const std::uintptr_t a = from + part_start(blocks, parts, j) * kHugePage;
            const std::uintptr_t b = from + part_start(blocks, parts, j + 1) * kHugePage;
            // A kernel without the request answers EINVAL: the pages are then faulted in where written.
            ::madvise(reinterpret_cast<void*>(a), b - a, kPopulateWrite);
        });
    side_by_side(tasks);
}

namespace detail {
namespace {

// glibc serves a request above its largest dynamic mmap threshold (32 MiB on 64-bit) from a mapping of its
// own, with its 16-byte header in front of the bytes; the kernel puts a mapping of whole huge pages on a
// huge-page boundary.
constexpr std::size_t kOwnMappingBytes = (std::size_t{32} << 20) + kHugePage;
constexpr std::size_t kBlockHeader = 16;
// Header and size rounding: a request this much below a whole number of huge pages makes the mapping exactly
// that many.
constexpr std::size_t kBlockOverhead = 2 * kBlockHeader;
constexpr std::size_t kSmallestHugeList = std::size_t{4} << 20;
// From a megabyte on: in a virtual machine the 256 small-page faults of a megabyte cost far more than
// clearing a huge page. An array starts on a boundary of its own, so no page needs merging afterwards.
constexpr std::size_t kSmallestHugeArray = std::size_t{1} << 20;
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;      // Linux 6.1; Debian 12's C library does not name it yet
#endif

} // namespace

std::size_t huge_block_request(std::size_t bytes) {
    if (bytes < kSmallestHugeList || bytes > std::numeric_limits<std::size_t>::max() / 2) return 0;
    const std::size_t block = (bytes + kBlockOverhead + kHugePage - 1) / kHugePage * kHugePage;
    return std::max(block, kOwnMappingBytes) - kBlockOverhead;
}

void advise_huge_block(void* data, std::size_t request, bool merge_first) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    if (at % kHugePage != kBlockHeader) {
        // Not the block's own mapping (an older kernel, another allocator, or room from the heap).
        prefer_huge_pages(data, request);
        return;
    }
    const std::size_t block = request + kBlockOverhead;
    void* start = reinterpret_cast<void*>(at - kBlockHeader);
    if (::madvise(start, block, MADV_HUGEPAGE) != 0 || !merge_first) return;
    // Writing the header faulted in the first small page, which keeps the first 2 MiB in small pages unless
    // it is merged into a huge one now (a kernel without the request leaves it so).
    ::madvise(start, kHugePage, kCollapse);
}

namespace {

std::size_t whole_huge_pages_for(std::size_t bytes) {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// At most this many bytes of a block past its last whole huge page stay in small pages: a dozen small-page
// faults cost about what a huge page does on memory the system still holds, and far less than one on memory
// it has not used for a while (milliseconds each in a virtual machine), a read buffer's lookahead being one.
constexpr std::size_t kSmallTail = std::size_t{64} << 10;

// A mapping of its own for `bytes` in whole huge pages, never memory the allocator hands out again: a page
// range given back to the system keeps its small-page tables, and faults there stay small pages whatever the
// advice. A huge page more is asked for, so that the room can start on a boundary; the ends beyond it are
// given back. A short tail past the last whole huge page is not advised (see kSmallTail).
std::byte* map_huge(std::size_t bytes) {
    const std::size_t room = whole_huge_pages_for(bytes);
    void* mapping =
        ::mmap(nullptr, room + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
    if (start > at) ::munmap(mapping, start - at);
    if (const std::uintptr_t tail = start + room; tail < at + room + kHugePage)
        ::munmap(reinterpret_cast<void*>(tail), at + room + kHugePage - tail);
    const std::size_t tail = bytes % kHugePage;
    ::madvise(reinterpret_cast<void*>(start), tail != 0 && tail <= kSmallTail ? bytes - tail : room,
              MADV_HUGEPAGE);
    return reinterpret_cast<std::byte*>(start);
}

bool below_huge(std::size_t bytes) {
    return bytes < kSmallestHugeArray || bytes > std::numeric_limits<std::size_t>::max() / 2;
}

} // namespace

void BlockRelease::operator()(std::byte* block) const {
    if (mapped == 0)
        delete[] block;
    else
        ::munmap(block, mapped);
}

std::byte* huge_aligned_block(std::size_t bytes, std::unique_ptr<std::byte[], BlockRelease>& block) {
    if (below_huge(bytes)) {
        block = {new std::byte[std::max<std::size_t>(bytes, 1)], BlockRelease{}};
        return block.get();
    }
    block = {map_huge(bytes), BlockRelease{whole_huge_pages_for(bytes)}};
    return block.get();
}

void* allocate_huge(std::size_t bytes) {
    if (below_huge(bytes)) return ::operator new(bytes);
    return map_huge(bytes);
}

void free_huge(void* data, std::size_t bytes) noexcept {
    if (below_huge(bytes))
        ::operator delete(data);
    else
        ::munmap(data, whole_huge_pages_for(bytes));
}

} // namespace detail

Result<std::size_t> read_prefix(const ModelFile& file, std::uint8_t* out, std::size_t size, unsigned threads,
                                std::size_t piece) {
    piece = std::max<std::size_t>(piece, 1);
    const std::size_t pieces = size / piece + (size % piece != 0);
    std::vector<std::size_t> got(pieces, 0);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<std::string> error;
    auto work = [&] {
        for (std::size_t p = next++; p < pieces; p = next++) {
            const std::size_t from = p * piece, length = std::min(piece, size - from);
            while (got[p] < length) {
                auto n = file.read_at(out + from + got[p], length - got[p], from + got[p]);
                if (!n) {
                    std::lock_guard lock(mutex);
                    if (!error) error = n.error();
                    next = pieces;
                    return;
                }
                if (*n == 0) break;
                got[p] += *n;
            }
        }
    };
    // A throw stops the others taking pieces; side_by_side throws it once all are done.
    const std::function<void()> stop_on_throw = [&] {
        try {
            work();
        } catch (...) {
            next = pieces;
            throw;
        }
    };
    const std::vector<std::function<void()>> tasks(
        std::max<std::size_t>(std::min<std::size_t>(threads, pieces), 1), stop_on_throw);
    side_by_side(tasks);
    if (error) return fail(*error);
    // A piece the end of the file cut short ends what was read, as one read from the start would have.
    for (std::size_t p = 0; p < pieces; ++p)
        if (got[p] < std::min(piece, size - p * piece)) return p * piece + got[p];
    return size;
}

Result<bool> ModelFile::read_exact(void* buffer, std::size_t size) {
    return read_fully(*this, buffer, size);
}

Result<void> ModelFile::seek(std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fail(file_ops::os_error_text(EINVAL));
    position_ = offset;
    return {};
}

Result<bool> BufferedModelReader::fill() {
    auto n = file_.read_some(buffer_.data(), buffer_.size());
    if (!n) return fail(n.error());
    begin_ = 0;
    end_ = *n;
    return *n > 0;
}

Result<std::size_t> BufferedModelReader::read_some(void* out, std::size_t size) {
    if (size == 0) return std::size_t{0};
    if (begin_ == end_) {
        // Large reads skip the buffer.
        if (size >= buffer_.size()) {
            auto n = file_.read_some(out, size);
            if (n) position_ += *n;
            return n;
        }
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return std::size_t{0};
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, n);
    begin_ += n;
    position_ += n;
    return n;
}

Result<bool> BufferedModelReader::read_exact(void* out, std::size_t size) {
    return read_fully(*this, out, size);
}

Result<void> BufferedModelReader::seek(std::uint64_t offset) {
    const std::uint64_t buffer_start = position_ - begin_;
    if (offset >= buffer_start && offset <= buffer_start + end_) {
        begin_ = static_cast<std::size_t>(offset - buffer_start);
        position_ = offset;
        return {};
    }
    if (auto ok = file_.seek(offset); !ok) return fail(ok.error());
    begin_ = end_ = 0;
    position_ = offset;
    return {};
}

bool has_extension(const std::filesystem::path& path, std::string_view lower) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    return extension.size() == lower.size() && text::is_valid_utf8(extension) &&
           text::ascii_iequals(extension, lower);
}

Result<ModelFile> open_model_file(const std::filesystem::path& path) {
    // Beneath the held descriptor of the open library root that contains the file, so a link or FIFO swapped
    // in after the path checks cannot redirect the read; a file outside every open root (tests, tools) is
    // opened by name with the same type checks.
    const auto root = access::shared_manager().held_root_for(path);
    const auto relative = root ? file_access::remainder(root->path(), path) : std::nullopt;
    auto opened =
        root && relative ? file_access::open_beneath(*root, *relative) : file_access::open_checked(path);
    if (!opened) return fail(opened.error().text);
    const int fd = opened->fd.release();
    // Regular files never block; clearing the flag keeps reads plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return ModelFile(fd, static_cast<std::uint64_t>(opened->st.st_size));
}

Result<ModelFile> open_model_file(const ModelSource& source) {
    if (source.fd < 0) return open_model_file(source.path);
    const int fd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(file_ops::os_error_text(errno));
    Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(file_ops::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string("Not a regular file"));
    return ModelFile(owned.release(), static_cast<std::uint64_t>(st.st_size));
}

Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path, std::uint64_t limit,
                                                  const std::string& too_large) {
    auto file = open_model_file(path);
    if (!file) return fail(file.error());
    return read_model_file(*file, limit, too_large);
}

Result<std::vector<std::uint8_t>> read_model_file(ModelFile& file, std::uint64_t limit,
                                                  const std::string& too_large) {
    if (file.size() > limit) return fail(too_large);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size()) + 1);
    std::size_t filled = 0;
    for (;;) {
        auto n = file.read_some(bytes.data() + filled, bytes.size() - filled);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        filled += *n;
        if (filled > limit) return fail(too_large);
        if (filled == bytes.size()) bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, limit + 1));
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace kestrova::scene3d
