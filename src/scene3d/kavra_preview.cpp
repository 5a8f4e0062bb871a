#include "scene3d/kavra_preview.hpp"

#include "core/text.hpp"
#include "scene3d/line_feeds.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::kavra_preview {

namespace {

constexpr std::size_t kReadBuffer = 262'144;
// A worker scheduled late on a busy machine then still finds the parser's next buffers read.
constexpr std::size_t kReadAheadBuffers = 8;
constexpr std::uint64_t kMaxMeshes = 4096;
constexpr std::uint64_t kMaxVertices = 2'500'000;
constexpr std::uint64_t kMaxFaces = 2'000'000;
constexpr std::uint64_t kMaxHiddenEdges = 8'000'000;
constexpr std::uint64_t kMaxCorners = 4096;
constexpr std::string_view kProjectHeader = "KAVRA_PROJECT 0.1";
constexpr std::string_view kNativeHeader = "KAVRA_NATIVE 0.1";

// Byte classes: 0 part of a token, 1 ASCII white space, 2 the lead byte of a possible Unicode space.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[c] = 1;
    for (const unsigned char c : {0xC2, 0xE1, 0xE2, 0xE3})
        table[c] = 2;
    return table;
}();

// The byte length of the Unicode white-space character starting with a class-2 byte at `i`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    const unsigned char c = b(0);
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3; // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3; // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3; // U+3000
    return 0;
}

// Tokens separated by runs of white space.
class Tokens {
public:
    explicit Tokens(std::string_view line) : s_(line) {}
    std::optional<std::string_view> next() {
        const std::size_t n = s_.size();
        while (pos_ < n) {
            const std::uint8_t k = kByteClass[static_cast<unsigned char>(s_[pos_])];
            if (k == 0) break;
            const std::size_t w = k == 1 ? 1 : unicode_space_at(s_, pos_);
            if (w == 0) break;
            pos_ += w;
        }
        if (pos_ >= n) return std::nullopt;
        const std::size_t start = pos_;
        while (pos_ < n) {
            const std::uint8_t k = kByteClass[static_cast<unsigned char>(s_[pos_])];
            if (k == 1 || (k == 2 && unicode_space_at(s_, pos_) != 0)) break;
            ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::optional<std::uint64_t> unsigned_decimal(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, unsigned(c - '0'), &value))
            return std::nullopt;
    }
    return value;
}

// The common literal exactly: up to 19 digits whose value is at most 2^53, scaled by at most 10^22, is one
// correctly rounded operation on exact doubles. Anything else is left to from_chars.
std::optional<double> exact_decimal(std::string_view t) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    bool dot = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 19) return std::nullopt;
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            if (dot) --scale;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size()) {
        if (t[i] != 'e' && t[i] != 'E') return std::nullopt;
        std::size_t j = i + 1;
        const bool minus = j < t.size() && t[j] == '-';
        if (j < t.size() && (t[j] == '-' || t[j] == '+')) ++j;
        if (j == t.size() || t.size() - j > 3) return std::nullopt;
        int exponent = 0;
        for (; j < t.size(); ++j) {
            if (t[j] < '0' || t[j] > '9') return std::nullopt;
            exponent = exponent * 10 + (t[j] - '0');
        }
        scale += minus ? -exponent : exponent;
    }
    if (mantissa > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return std::nullopt;
    double value = static_cast<double>(mantissa);
    value = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
    return negative ? -value : value;
}

// A decimal literal: optional sign, digits with optional fraction and exponent, or the words for infinity and
// not-a-number (refused later as not finite). from_chars takes no "+" and would also take "nan(...)".
std::optional<double> decimal(std::string_view t) {
    if (const auto exact = exact_decimal(t)) return exact;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (first != last && *first == '+' && ++first != last && (*first == '+' || *first == '-'))
        return std::nullopt;
    if (first == last || t.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (end != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as a correctly rounding reader gives them.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        const std::string copy(first, last);
        return strtod_l(copy.c_str(), nullptr, c_locale);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

bool starts_with(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix;
}

// The first byte in [from, end) with its high bit set, or end. Runs over every buffer the parser reads, so
// it takes 64 bytes a step.
std::size_t first_non_ascii(const char* data, std::size_t from, std::size_t end) {
    std::size_t i = from;
    for (; i + 64 <= end; i += 64) {
#if defined(__SSE2__)
        const auto* q = reinterpret_cast<const __m128i*>(data + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                         _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
#else
        std::uint64_t w[8];
        std::memcpy(w, data + i, sizeof w);
        if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ull) != 0) break;
#endif
    }
    for (; i < end; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return i;
    return end;
}

// ASCII white space other than the line feed, which ends a line.
constexpr std::array<bool, 256> kPlainSpace = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', '\v', '\f', '\r'})
        table[c] = true;
    return table;
}();

bool plain_space(char c) {
    return kPlainSpace[static_cast<unsigned char>(c)];
}

unsigned digit(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

// The common shape of a record, read in place from the plain ASCII window of the read buffer up to and past
// its line feed. The byte at the window's end is a non-ASCII byte or the buffer's closing zero, neither of
// which any rule here takes, so the scans stop there without a bounds check. Any doubt (a sign on a count,
// a long or unusual number, a stray byte, a line running past the window) answers false, and the line goes
// to the general reader, which decides and words the message.
struct PlainCursor {
    const char* p;

    // Each rule works on a local copy of `p` and stores it once: the bytes read are chars, which may alias
    // `p` itself, so a rule stepping `p` in place would store it again for every digit.
    static bool ends_token(const char* q) { return *q == '\n' || plain_space(*q); }
    static const char* skip_space(const char* q) {
        while (plain_space(*q))
            ++q;
        return q;
    }

    // The record's first token, followed by white space.
    bool tag(std::string_view word) {
        const char* q = p;
        for (const char c : word)
            if (*q++ != c) return false;
        p = q;
        return gap();
    }
    bool gap() {
        if (!plain_space(*p)) return false;
        p = skip_space(p + 1);
        return true;
    }
    // Trailing white space (a carriage return among it), then the line feed, which is consumed.
    bool line_end() {
        const char* q = skip_space(p);
        p = q + 1;
        return *q == '\n';
    }
    // Up to 19 plain digits, the range in which no overflow is possible; a longer run wraps, but is refused.
    bool index(std::uint64_t& out) {
        const char* const start = p;
        const char* q = start;
        std::uint64_t value = 0;
        for (unsigned d; (d = digit(*q)) < 10; ++q)
            value = value * 10 + d;
        p = q;
        out = value;
        return q != start && q - start <= 19 && ends_token(q);
    }
    // Exactly the literals exact_decimal takes, with the same arithmetic. Such a value is always finite, so
    // where only validity counts the arithmetic is left out. After false the cursor is not to be used.
    template <bool kValue = true> bool number(double& out) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* q = p;
        bool negative = false;
        if (*q == '-' || *q == '+') negative = *q++ == '-';
        std::uint64_t mantissa = 0;
        const char* start = q;
        for (unsigned d; (d = digit(*q)) < 10; ++q)
            mantissa = mantissa * 10 + d;
        long digits = q - start;
        int scale = 0;
        if (*q == '.') {
            const char* fraction = ++q;
            for (unsigned d; (d = digit(*q)) < 10; ++q)
                mantissa = mantissa * 10 + d;
            digits += q - fraction;
            scale = -static_cast<int>(q - fraction);
        }
        if (digits == 0 || digits > 19) return false;
        if (*q == 'e' || *q == 'E') {
            ++q;
            bool minus = false;
            if (*q == '-' || *q == '+') minus = *q++ == '-';
            const char* first = q;
            int exponent = 0;
            for (unsigned d; (d = digit(*q)) < 10 && q - first < 3; ++q)
                exponent = exponent * 10 + static_cast<int>(d);
            if (q == first) return false;
            scale += minus ? -exponent : exponent;
        }
        if (!ends_token(q) || mantissa > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
        p = q;
        if constexpr (!kValue) return true;
        const double value = static_cast<double>(mantissa);
        out = scale < 0 ? value / kPow10[-scale] : value * kPow10[scale];
        if (negative) out = -out;
        return true;
    }
};

// Grows by at least half again, so that reserving mesh by mesh stays linear.
template <class T> void reserve_more(std::vector<T>& list, std::size_t more) {
    if (list.capacity() - list.size() < more)
        list.reserve(std::max(list.size() + more, list.capacity() + list.capacity() / 2));
}

Result<viewer_scene::Vec3> read_vertex(std::string_view line) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>("v"))
        return fail("Kavra-Projekt enthält eine ungültige Vertexzeile.");
    viewer_scene::Vec3 v{};
    for (int axis = 0; axis < 3; ++axis) {
        auto value = parse_finite_f64(t.next(), axis == 0 ? "X" : axis == 1 ? "Y" : "Z");
        if (!value) return fail(value.error());
        v[static_cast<std::size_t>(axis)] = static_cast<float>(*value);
        if (!std::isfinite(v[static_cast<std::size_t>(axis)]))
            return fail("Kavra-Projektkoordinate liegt außerhalb des darstellbaren Bereichs.");
    }
    if (t.next()) return fail("Kavra-Projektvertex enthält unerwartete Werte.");
    return v;
}

Result<void> read_uv(std::string_view line) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>("uv"))
        return fail("Kavra-Projekt enthält eine ungültige UV-Zeile.");
    for (const char* label : {"U", "V"})
        if (auto value = parse_finite_f64(t.next(), label); !value) return fail(value.error());
    if (t.next()) return fail("Kavra-Projekt-UV enthält unerwartete Werte.");
    return {};
}

Result<void> read_face(std::string_view line, std::uint64_t n, std::vector<std::uint32_t>& corners) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>("f"))
        return fail("Kavra-Projekt enthält eine ungültige Flächenzeile.");
    const auto k_token = t.next();
    const auto k = k_token ? unsigned_decimal(*k_token) : std::nullopt;
    if (!k || *k < 3 || *k > kMaxCorners)
        return fail("Kavra-Projektfläche besitzt eine ungültige Vertexanzahl.");
    corners.clear();
    corners.reserve(static_cast<std::size_t>(*k));
    for (std::uint64_t c = 0; c < *k; ++c) {
        const auto token = t.next();
        const auto index = token ? unsigned_decimal(*token) : std::nullopt;
        if (!index || *index >= n) return fail("Kavra-Projektfläche verweist auf einen ungültigen Vertex.");
        corners.push_back(static_cast<std::uint32_t>(*index));
    }
    if (t.next()) return fail("Kavra-Projektfläche enthält unerwartete Werte.");
    return {};
}

// The corners of a plain face line whose indices are below `vertices` (triangles and quads on `small`,
// longer faces in `scratch`), or an empty span for any doubt.
std::span<const std::uint32_t> plain_face(PlainCursor& c, std::uint64_t vertices,
                                          std::array<std::uint32_t, 4>& small,
                                          std::vector<std::uint32_t>& scratch) {
    std::uint64_t k = 0;
    if (!(c.tag("f") && c.index(k) && k >= 3 && k <= kMaxCorners)) return {};
    const auto n = static_cast<std::size_t>(k);
    if (n > small.size()) scratch.resize(n);
    const std::span<std::uint32_t> face(n > small.size() ? scratch.data() : small.data(), n);
    for (auto& corner : face) {
        std::uint64_t index = 0;
        if (!(c.gap() && c.index(index) && index < vertices)) return {};
        corner = static_cast<std::uint32_t>(index);
    }
    if (!c.line_end()) return {};
    return face;
}

// The line at `p` in text whose every line ends with a line feed, without its CR and LF bytes, and the
// start of the next one.
std::string_view whole_line(const char* p, const char* end, const char*& next) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    std::string_view line(p, static_cast<std::size_t>(lf - p));
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    next = lf + 1;
    return line;
}

bool plain_vertex(PlainCursor& c, viewer_scene::Vec3& v) {
    double x, y, z;
    // Short exact decimals stay below 2^53 * 10^22, well inside the float range.
    if (!(c.tag("v") && c.number(x) && c.gap() && c.number(y) && c.gap() && c.number(z) && c.line_end()))
        return false;
    v = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    return true;
}

// Whole ASCII vertex lines, each ending in a line feed, with a zero byte after the last, read as the line
// reader would read them, one position a line from `out` on.
Result<void> read_vertex_text(const char* text, std::size_t size, viewer_scene::Vec3* out) {
    const char* const end = text + size;
    for (const char* p = text; p < end; ++out) {
        PlainCursor c{p};
        if (plain_vertex(c, *out)) {
            p = c.p;
            continue;
        }
        auto v = read_vertex(whole_line(p, end, p));
        if (!v) return fail(v.error());
        *out = *v;
    }
    return {};
}

bool plain_uv(PlainCursor& c) {
    double u, v;
    return c.tag("uv") && c.number<false>(u) && c.gap() && c.number<false>(v) && c.line_end();
}

// Whole ASCII uv lines, each ending in a line feed, with a zero byte after the last: what the line reader
// would make of them, line by line.
Result<void> check_uv_text(const char* text, std::size_t size) {
    const char* const end = text + size;
    for (const char* p = text; p < end;) {
        PlainCursor c{p};
        if (plain_uv(c)) {
            p = c.p;
            continue;
        }
        if (auto ok = read_uv(whole_line(p, end, p)); !ok) return ok;
    }
    return {};
}

// Grows a vector without setting the new elements: the words of a batch are written at once by what fills
// them, so the zero fill of an ordinary resize would write each word twice.
template <class T> struct UnsetAllocator : std::allocator<T> {
    template <class U> struct rebind { using other = UnsetAllocator<U>; };
    template <class U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <class U, class... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Faults pages of the growing lists in on a thread of its own, ahead of the threads that write them, so a
// writer does not stop in the kernel every 4 KiB (for a 64 MiB file, some 14,000 times). It only asks the
// kernel to map pages of memory the lists already own, so a request that comes late or is dropped changes
// nothing but the time.
class PageFaulter {
public:
    PageFaulter() : thread_([this] { run(); }) {}
    ~PageFaulter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    PageFaulter(const PageFaulter&) = delete;
    PageFaulter& operator=(const PageFaulter&) = delete;

    // The pages of [from, to), which must stay owned until the faulter goes.
    void want(std::uintptr_t from, std::uintptr_t to) {
        if (to <= from) return;
        {
            std::lock_guard lock(mutex_);
            if (failed_ || queued_.size() >= kMostQueued) return;
            queued_.push_back({from, to});
        }
        changed_.notify_all();
    }

private:
    static constexpr std::size_t kMostQueued = 64;
    static constexpr std::uintptr_t kStep = std::uintptr_t{1} << 20; // so that stopping never waits long

    void run() {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            auto [from, to] = queued_.front();
            queued_.pop_front();
            from &= ~(page - 1);
            while (from < to && !stopping_) {
                const std::uintptr_t end = std::min(to, from + kStep);
                lock.unlock();
                const int error =
                    ::madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) == 0 ? 0
                                                                                                   : errno;
                lock.lock();
                if (error == EINVAL) {
                    // An older kernel: the writers fault their pages themselves.
                    failed_ = true;
                    queued_.clear();
                    break;
                }
                // Any other failure is this request's alone: a list that grew since it was asked for has
                // left these pages unmapped (ENOMEM), which says nothing about the requests after it.
                if (error != 0 && error != EINTR) break;
                from = (end + page - 1) & ~(page - 1);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uintptr_t, std::uintptr_t>> queued_;
    bool failed_ = false;
    bool stopping_ = false;
    std::jthread thread_; // last: joined before the rest goes
};

// The pages of the next `ahead` bytes of room past `list`'s end, each asked for once: `asked` is how far
// earlier calls reached.
template <class T>
void fault_ahead(PageFaulter* faulter, const std::vector<T>& list, std::size_t ahead, std::uintptr_t& asked) {
    if (faulter == nullptr) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(list.data());
    const std::uintptr_t end = begin + list.size() * sizeof(T), room = begin + list.capacity() * sizeof(T);
    const std::uintptr_t to = end + std::min<std::uintptr_t>(ahead, room - end);
    // A list that moved starts over.
    const std::uintptr_t from = asked >= begin && asked <= room ? std::max(asked, end) : end;
    if (to <= from) return;
    faulter->want(from, to);
    asked = to;
}

// How far the checker got, for the worker that waits for vertices the checker writes. It outlives both.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t done = 0; // entries the checker has finished; all of them once it failed or stopped
    bool abandoned = false; // the waiting worker is stopping
};

// Turns faces into triangles on a second thread while the parser reads the lines that follow: faces go over
// in batches and are decided one by one in file order, exactly as in the parser's own turn, so the
// triangles, the shared ear-clipping budget and the limit come out alike. Once it runs, every face of the
// file goes through it; the budget and the triangles are its own, and the vertices of meshes handed over must
// not move, until finish() answers. Lines the parser hands over unread (texture coordinates, and vertex and
// face lines while the worker is idle) are read in the same file order with the parser's own rules. Its
// failure always concerns an earlier line than the parser's.
class MeshWorker {
public:
    // Takes the triangles and the budget over once its thread runs; give_back() returns them.
    MeshWorker(std::vector<viewer_scene::Triangle>& triangles, WorkBudget& budget, PageFaulter* faulter)
        : faulter_(faulter) {
        filling_.reserve(kBatchWords + kMaxCorners + 1);
        // Every batch is queued, in the worker's hands or filling: returning one never allocates.
        spare_.reserve(kQueued + 2);
        thread_ = std::jthread([this] { run(); });
        // The thread reads these only after a batch handed over under the lock.
        own_.triangles = std::move(triangles);
        own_.budget = std::move(budget);
    }
    ~MeshWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (waits_) {
            {
                std::lock_guard lock(waits_->mutex);
                waits_->abandoned = true;
            }
            waits_->changed.notify_all();
        }
    }

    // Before anything is handed over: the progress this worker reports as a checker, or waits on.
    void report_to(Progress* progress) { reports_ = progress; }
    void wait_on(Progress* progress) { waits_ = progress; }
    MeshWorker(const MeshWorker&) = delete;
    MeshWorker& operator=(const MeshWorker&) = delete;

    // Whole lines, copied: texture-coordinate lines to check, or face lines to read and turn as the parser
    // would have.
    bool add_uv_text(std::string_view text) { return add_text(kUvText, text); }
    bool add_face_text(std::string_view text) { return add_text(kFaceText, text); }
    // Face lines of a mesh of `vertices` vertices to read into `out` as corner counts and corners, for
    // another worker to turn; `out` must stay until finish().
    bool add_face_text_for(std::string_view text, std::uint64_t vertices, std::vector<std::uint32_t>* out) {
        ++pushed_;
        filling_.push_back(kFaceCorners);
        for (const std::uint64_t word : {reinterpret_cast<std::uint64_t>(out), vertices}) {
            filling_.push_back(static_cast<std::uint32_t>(word));
            filling_.push_back(static_cast<std::uint32_t>(word >> 32));
        }
        return append_text(text);
    }
    // The faces another worker reads into `faces`, turned once it has finished its first `checked` entries.
    bool add_read_faces(std::vector<std::uint32_t>* faces, std::uint64_t checked) {
        ++pushed_;
        filling_.push_back(kReadFaces);
        for (const std::uint64_t word : {reinterpret_cast<std::uint64_t>(faces), checked}) {
            filling_.push_back(static_cast<std::uint32_t>(word));
            filling_.push_back(static_cast<std::uint32_t>(word >> 32));
        }
        if (filling_.size() >= kBatchWords) return hand_over();
        return true;
    }
    // Vertex lines, one position a line written from `out` on, which must not move until finish().
    bool add_vertex_text(std::string_view text, viewer_scene::Vec3* out) {
        ++pushed_;
        filling_.push_back(kVertexText);
        const auto address = reinterpret_cast<std::uint64_t>(out);
        filling_.push_back(static_cast<std::uint32_t>(address));
        filling_.push_back(static_cast<std::uint32_t>(address >> 32));
        return append_text(text);
    }

    // Nothing waits for the worker: the parser may hand it lines unread.
    bool idle() const { return backlog_.load(std::memory_order_relaxed) == 0; }

    // The faces that follow index the mesh's `vertices` vertices, at `positions` and from `offset` on in the
    // file's list.
    // The faces wait until the checker has finished its first `checked` entries (those writing the mesh's
    // vertices).
    void start_mesh(const viewer_scene::Vec3* positions, std::size_t offset, std::uint64_t vertices,
                    std::uint64_t checked) {
        ++pushed_;
        filling_.push_back(kOffset);
        for (const std::uint64_t word : {reinterpret_cast<std::uint64_t>(positions),
                                         static_cast<std::uint64_t>(offset), vertices, checked}) {
            filling_.push_back(static_cast<std::uint32_t>(word));
            filling_.push_back(static_cast<std::uint32_t>(word >> 32));
        }
    }

    // Where the entries that follow stand in the file: a failure among them comes before the failure of
    // another worker's entry numbered `mark` or later (see failed_entry()).
    void mark(std::uint64_t value) {
        ++pushed_;
        filling_.push_back(kMark);
        filling_.push_back(static_cast<std::uint32_t>(value));
        filling_.push_back(static_cast<std::uint32_t>(value >> 32));
    }
    // How many entries were handed over (or are about to be), numbered from 0 in file order.
    std::uint64_t pushed() const { return pushed_; }
    // Hands the entries added so far over; false once an earlier line has failed.
    bool flush() { return filling_.empty() || hand_over(); }

private:
    bool add_text(std::uint32_t kind, std::string_view text) {
        ++pushed_;
        filling_.push_back(kind);
        return append_text(text);
    }
    bool append_text(std::string_view text) {
        filling_.push_back(static_cast<std::uint32_t>(text.size()));
        const std::size_t at = filling_.size();
        filling_.resize(at + text.size() / 4 + 1);
        // The last word holds the text's end, so at least one zero byte follows the text.
        filling_.back() = 0;
        std::memcpy(filling_.data() + at, text.data(), text.size());
        if (filling_.size() >= kBatchWords) return hand_over();
        return true;
    }

public:
    // False once an earlier face has failed: nothing after it counts.
    bool add(std::span<const std::uint32_t> corners) {
        ++pushed_;
        filling_.push_back(static_cast<std::uint32_t>(corners.size()));
        filling_.insert(filling_.end(), corners.begin(), corners.end());
        if (filling_.size() >= kBatchWords) return hand_over();
        return true;
    }

    // Waits for every face handed over and answers the first failure among them; an exception the worker
    // met is thrown here, on the parser's thread, as its own turn would have thrown it.
    Result<void> finish() {
        if (!filling_.empty()) hand_over();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.empty() && !busy_; });
        if (thrown_) std::rethrow_exception(thrown_);
        if (failure_) return fail(*failure_);
        return {};
    }
    // After a failed finish(): the number of the failed entry, and the last mark before it.
    std::uint64_t failed_entry() const { return failed_entry_; }
    std::uint64_t failed_mark() const { return failed_mark_; }

    // After finish(): what the worker took over, with the triangles of every face handed over.
    void give_back(std::vector<viewer_scene::Triangle>& triangles, WorkBudget& budget) {
        triangles = std::move(own_.triangles);
        budget = std::move(own_.budget);
    }

private:
    // Small enough that the wait for the last batch is short, large enough that handing over is rare; a few
    // batches may wait, so that a worker scheduled late does not stall the parser.
    static constexpr std::size_t kBatchWords = 65'536;
    static constexpr std::size_t kQueued = 16;
    // Entries: a face's corner count (3 to kMaxCorners) and corners, or one of these and its words.
    static constexpr std::uint32_t kOffset = 0;
    static constexpr std::uint32_t kUvText = 1;
    static constexpr std::uint32_t kFaceText = 2;
    static constexpr std::uint32_t kVertexText = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kMark = kVertexText - 1;
    static constexpr std::uint32_t kFaceCorners = kVertexText - 2;
    static constexpr std::uint32_t kReadFaces = kVertexText - 3;
    static_assert(kMaxCorners < kReadFaces);
    using Batch = std::vector<std::uint32_t, UnsetAllocator<std::uint32_t>>;

    static std::uint64_t word64(const std::uint32_t* w) {
        return w[0] | static_cast<std::uint64_t>(w[1]) << 32;
    }

    Result<void> add_face(std::span<const std::uint32_t> face, const FaceTarget& target) {
        if (append_simple_face(face, target)) return {};
        return parse_face(face, target, own_.budget);
    }

    Result<void> faces_from_text(const char* text, std::size_t size, const FaceTarget& target,
                                 std::uint64_t vertices) {
        const char* const end = text + size;
        std::array<std::uint32_t, 4> small;
        for (const char* p = text; p < end;) {
            PlainCursor c{p};
            if (const auto face = plain_face(c, vertices, small, own_.corners); !face.empty()) {
                p = c.p;
                if (auto ok = add_face(face, target); !ok) return ok;
                continue;
            }
            if (auto ok = read_face(whole_line(p, end, p), vertices, own_.corners); !ok) return ok;
            if (auto ok = add_face(own_.corners, target); !ok) return ok;
        }
        return {};
    }

    Result<void> faces_to_corners(const char* text, std::size_t size, std::uint64_t vertices,
                                  std::vector<std::uint32_t>& out) {
        const char* const end = text + size;
        std::array<std::uint32_t, 4> small;
        out.reserve(size / 4);
        for (const char* p = text; p < end;) {
            PlainCursor c{p};
            std::span<const std::uint32_t> face = plain_face(c, vertices, small, own_.corners);
            if (!face.empty()) {
                p = c.p;
            } else {
                if (auto ok = read_face(whole_line(p, end, p), vertices, own_.corners); !ok) return ok;
                face = own_.corners;
            }
            out.push_back(static_cast<std::uint32_t>(face.size()));
            out.insert(out.end(), face.begin(), face.end());
        }
        return {};
    }

    Result<void> add_faces(std::span<const std::uint32_t> faces, const FaceTarget& target) {
        for (std::size_t i = 0; i < faces.size();) {
            const auto face = faces.subspan(i + 1, faces[i]);
            i += face.size() + 1;
            if (auto ok = add_face(face, target); !ok) return ok;
        }
        return {};
    }

    // False when the worker is being stopped before the other worker got that far.
    bool wait_for(std::uint64_t checked) {
        if (!waits_ || checked == 0) return true;
        std::unique_lock wait(waits_->mutex);
        waits_->changed.wait(wait, [&] { return waits_->done >= checked || waits_->abandoned; });
        return waits_->done >= checked;
    }

    bool hand_over() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_.size() < kQueued; });
        queued_.push_back(std::move(filling_));
        backlog_.store(queued_.size(), std::memory_order_relaxed);
        if (spare_.empty()) {
            filling_ = {};
        } else {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        const bool failed = failure_ || thrown_;
        lock.unlock();
        changed_.notify_all();
        if (filling_.capacity() == 0) filling_.reserve(kBatchWords + kMaxCorners + 1);
        return !failed;
    }

    void run() {
        Batch batch;
        FaceTarget target{nullptr, 0, own_.triangles};
        std::uint64_t vertices = 0;
        std::uint64_t entry = 0, mark = 0;
        for (;;) {
            bool failed = false;
            {
                std::unique_lock lock(mutex_);
                if (batch.capacity() != 0) spare_.push_back(std::move(batch));
                changed_.wait(lock, [&] { return !queued_.empty() || stopping_; });
                if (stopping_) {
                    lock.unlock();
                    report(std::numeric_limits<std::uint64_t>::max());
                    return;
                }
                batch = std::move(queued_.front());
                queued_.pop_front();
                backlog_.store(queued_.size(), std::memory_order_relaxed);
                busy_ = true;
                failed = failure_ || thrown_;
            }
            changed_.notify_all();
            // Some batches' worth, so the faulter keeps ahead of the appends.
            fault_ahead(faulter_, own_.triangles, std::size_t{4} << 20, faulted_);
            std::optional<std::string> failure;
            std::exception_ptr thrown;
            try {
                for (std::size_t i = 0; !failed && i < batch.size(); ++entry) {
                    const std::uint32_t kind = batch[i];
                    if (kind == kMark) {
                        mark = word64(&batch[i + 1]);
                        i += 3;
                        continue;
                    }
                    if (kind == kOffset) {
                        target.positions = reinterpret_cast<const viewer_scene::Vec3*>(word64(&batch[i + 1]));
                        target.offset = static_cast<std::size_t>(word64(&batch[i + 3]));
                        vertices = word64(&batch[i + 5]);
                        const std::uint64_t checked = word64(&batch[i + 7]);
                        i += 9;
                        if (!wait_for(checked)) return;
                        continue;
                    }
                    Result<void> ok;
                    if (kind == kReadFaces) {
                        auto* faces = reinterpret_cast<std::vector<std::uint32_t>*>(word64(&batch[i + 1]));
                        const std::uint64_t checked = word64(&batch[i + 3]);
                        i += 5;
                        if (!wait_for(checked)) return;
                        ok = add_faces(*faces, target);
                        // Its room goes back at once.
                        std::vector<std::uint32_t>().swap(*faces);
                    } else if (kind == kFaceCorners) {
                        auto* out = reinterpret_cast<std::vector<std::uint32_t>*>(word64(&batch[i + 1]));
                        const std::uint64_t bound = word64(&batch[i + 3]);
                        const std::size_t size = batch[i + 5];
                        const auto* text = reinterpret_cast<const char*>(batch.data() + i + 6);
                        i += 6 + size / 4 + 1;
                        ok = faces_to_corners(text, size, bound, *out);
                    } else if (kind == kVertexText) {
                        auto* out = reinterpret_cast<viewer_scene::Vec3*>(word64(&batch[i + 1]));
                        const std::size_t size = batch[i + 3];
                        const auto* text = reinterpret_cast<const char*>(batch.data() + i + 4);
                        i += 4 + size / 4 + 1;
                        ok = read_vertex_text(text, size, out);
                    } else if (kind == kUvText || kind == kFaceText) {
                        const std::size_t size = batch[i + 1];
                        const auto* text = reinterpret_cast<const char*>(batch.data() + i + 2);
                        i += 2 + size / 4 + 1;
                        ok = kind == kUvText ? check_uv_text(text, size)
                                             : faces_from_text(text, size, target, vertices);
                    } else {
                        const std::span<const std::uint32_t> face(batch.data() + i + 1, kind);
                        i += face.size() + 1;
                        ok = add_face(face, target);
                    }
                    if (!ok) {
                        failure = ok.error();
                        break;
                    }
                }
            } catch (...) {
                // Nothing may leave the thread; the parser rethrows it when it settles.
                thrown = std::current_exception();
            }
            batch.clear();
            {
                std::lock_guard lock(mutex_);
                if (!failure_ && !thrown_) {
                    failure_ = std::move(failure);
                    thrown_ = thrown;
                    failed_entry_ = entry;
                    failed_mark_ = mark;
                }
                busy_ = false;
            }
            changed_.notify_all();
            report(failure || thrown || failed ? std::numeric_limits<std::uint64_t>::max() : entry);
        }
    }

    void report(std::uint64_t done) {
        if (!reports_) return;
        {
            std::lock_guard lock(reports_->mutex);
            reports_->done = done;
        }
        reports_->changed.notify_all();
    }

    Batch filling_; // the parser's
    Progress* reports_ = nullptr;
    Progress* waits_ = nullptr;
    PageFaulter* faulter_;
    std::uintptr_t faulted_ = 0; // the worker's: how far the triangles' pages were asked for
    // The worker's own, on cache lines of their own: the triangle list's header changes with every face.
    struct alignas(64) Own {
        std::vector<viewer_scene::Triangle> triangles;
        WorkBudget budget;
        std::vector<std::uint32_t> corners; // scratch for long faces
    } own_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queued_;
    std::vector<Batch> spare_;             // emptied batches, kept for their room
    std::atomic<std::size_t> backlog_ = 0; // queued_.size(), read without the lock
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<std::string> failure_;
    std::exception_ptr thrown_;
    std::uint64_t failed_entry_ = 0;
    std::uint64_t failed_mark_ = 0;
    std::uint64_t pushed_ = 0; // the parser's
    std::jthread thread_;      // last: joined before the rest goes
};

// Lines the parser reads in a row while its helpers are busy.
constexpr std::uint64_t kOwnRun = 1024;
// Below this many lines in one section a second thread costs more than it saves.
constexpr std::uint64_t kLinesForWorker = 16'384;

struct Parser {
    SafeLines lines;
    PreviewMesh mesh;
    std::uint64_t declared_faces = 0;
    WorkBudget budget;
    std::vector<std::uint32_t> corners;

    std::string failure; // set by a plain reader whose line is read but fails the parse
    // Before the worker, which uses it: gone only after the worker.
    std::unique_ptr<PageFaulter> faulter;
    std::uintptr_t faulted = 0; // how far the vertices' pages were asked for
    // Before the workers, which use them.
    Progress progress;
    std::deque<std::vector<std::uint32_t>> read_faces; // face runs the checker reads for the worker
    std::uint64_t mesh_vertices = 0;                   // the vertex count the current faces index
    std::unique_ptr<MeshWorker> worker;
    // A third thread checks texture-coordinate lines, which build nothing, and reads vertex and face lines
    // while both others are busy; the worker turns a mesh's faces once the checker has written its vertices,
    // and the faces the checker read once it has read them. Its marks tell whether its failure or the
    // worker's comes first in the file.
    std::vector<viewer_scene::Triangle> no_triangles;
    WorkBudget no_budget;
    std::unique_ptr<MeshWorker> checker;
    std::uint64_t vertices_checked = 0; // the checker's entries the current mesh's faces wait for

    void start_worker() {
        if (worker) return;
        try {
            faulter = std::make_unique<PageFaulter>();
        } catch (const std::system_error&) {
            // The writers fault their own pages.
        }
        try {
            worker = std::make_unique<MeshWorker>(mesh.triangles, budget, faulter.get());
            checker = std::make_unique<MeshWorker>(no_triangles, no_budget, nullptr);
            checker->report_to(&progress);
            worker->wait_on(&progress);
        } catch (const std::system_error&) {
            // Without a thread every line is read in the parser's own turn, alike; without the checker the
            // worker checks the texture coordinates.
        }
    }

    // Up to `most` whole lines at the front of the plain window, copied to the worker unread and passed:
    // uv lines always (they are only checked), vertex and face lines while the worker has nothing queued, so
    // the two threads share the reading. 0 when the lines are the parser's to read.
    std::uint64_t hand_over_lines(std::string_view section, std::string_view window, std::uint64_t most) {
        if (!worker) return 0;
        const bool uv = section == "uv", vertices = section == "v", faces = section == "f";
        MeshWorker* to = nullptr;
        if (uv)
            to = checker ? checker.get() : worker.get();
        else if (vertices || faces)
            to = worker->idle() ? worker.get() : checker && checker->idle() ? checker.get() : nullptr;
        if (to == nullptr) return 0;
        scene3d::LineFeeds feeds(window.data(), window.data() + window.size());
        const char* taken = window.data();
        std::uint64_t run = 0;
        for (const char* lf; run < most && (lf = feeds.next()) != nullptr; ++run)
            taken = lf + 1;
        if (run == 0) return 0;
        const std::string_view text(window.data(), static_cast<std::size_t>(taken - window.data()));
        bool added = false;
        // A failure while reading faces for the worker comes after the worker's failures on those faces,
        // which all stand before the failing line.
        if (to == checker.get()) checker->mark(worker->pushed() + (faces ? 1 : 0));
        if (faces && to == checker.get()) {
            auto& out = read_faces.emplace_back();
            // Handed over at once: the worker waits for these lines.
            added = checker->add_face_text_for(text, mesh_vertices, &out) && checker->flush();
            added = worker->add_read_faces(&out, checker->pushed()) && added;
        } else if (vertices) {
            // Within the room parse_mesh made for the mesh, so nothing moves.
            const std::size_t at = mesh.vertices.size();
            mesh.vertices.resize(at + static_cast<std::size_t>(run));
            added = to->add_vertex_text(text, mesh.vertices.data() + at);
            if (to == checker.get()) vertices_checked = checker->pushed();
        } else {
            added = uv ? to->add_uv_text(text) : to->add_face_text(text);
        }
        // After a failure nothing counts: the worker's message comes first when the parse settles.
        if (!added) failure = "-";
        lines.advance(text.size(), run);
        return run;
    }

    // Every line handed over decided; the failure of the earliest line among them, if any, before the
    // parser's own.
    Result<void> settle() {
        if (!worker) return {};
        auto built = worker->finish();
        if (!checker) return built;
        auto checked = checker->finish();
        if (!checked && (built || worker->failed_entry() >= checker->failed_mark())) return checked;
        return built;
    }

    // After settle(): the triangles back in the mesh, and the worker gone.
    void stop_worker() {
        if (!worker) return;
        worker->give_back(mesh.triangles, budget);
        checker.reset();
        worker.reset();
        faulter.reset();
    }

    Result<std::optional<std::string>> parse_mesh(std::string_view first);

    // `count` lines of one record: runs of whole plain lines at the front of the read buffer go through
    // `plain` (bool (PlainCursor&), true once it took a line; after false the cursor is dropped, so it may
    // stop anywhere), every other line through `general` (Result<void> (std::string_view)).
    template <class Plain, class General>
    Result<void> each_line(std::uint64_t count, std::string_view section, Plain plain, General general) {
        for (std::uint64_t done = 0; done < count;) {
            const std::string_view window = lines.plain_window();
            if (const std::uint64_t run = hand_over_lines(section, window, count - done); run > 0) {
                if (!failure.empty()) return fail(failure);
                done += run;
                continue;
            }
            PlainCursor c{window.data()};
            const char* taken = c.p;
            std::uint64_t run = 0;
            // With helpers the parser reads a short run only, then looks again for one that went idle.
            const std::uint64_t most = std::min(count - done, worker ? kOwnRun : count);
            bool stopped = false;
            while (!(stopped = run == most) && plain(c)) {
                taken = c.p;
                ++run;
            }
            lines.advance(static_cast<std::size_t>(taken - window.data()), run);
            if (!failure.empty()) return fail(failure);
            done += run;
            if (done == count) break;
            if (stopped) continue;
            auto line = lines.required(section);
            if (!line) return fail(line.error());
            if (auto ok = general(*line); !ok) return fail(ok.error());
            ++done;
        }
        return {};
    }
};

Result<std::optional<std::string>> Parser::parse_mesh(std::string_view first) {
    const std::uint64_t vertex_room =
        kMaxVertices - std::min<std::uint64_t>(mesh.vertices.size(), kMaxVertices);
    auto n = parse_count(first, "vertices", vertex_room);
    if (!n) return fail(n.error());
    const std::size_t offset = mesh.vertices.size();
    // Appended in place: a failure ends the whole parse, so no half mesh is ever seen. The lists are reserved
    // for the whole file, so this moves nothing the worker reads, but if it must, the worker is done first.
    if (mesh.vertices.capacity() - mesh.vertices.size() < *n)
        if (auto settled = settle(); !settled) return fail(settled.error());
    reserve_more(mesh.vertices, static_cast<std::size_t>(*n));
    // Idle at the start, the worker can share the first long vertex run already.
    if (*n >= kLinesForWorker) start_worker();
    vertices_checked = 0;
    fault_ahead(faulter.get(), mesh.vertices, static_cast<std::size_t>(*n) * sizeof(viewer_scene::Vec3),
                faulted);
    auto vertices = each_line(
        *n, "v",
        [&](PlainCursor& c) {
            viewer_scene::Vec3 v;
            if (!plain_vertex(c, v)) return false;
            mesh.vertices.push_back(v);
            return true;
        },
        [&](std::string_view line) -> Result<void> {
            auto v = read_vertex(line);
            if (!v) return fail(v.error());
            mesh.vertices.push_back(*v);
            return {};
        });
    if (!vertices) return fail(vertices.error());

    auto line = lines.required("faces");
    if (!line) return fail(line.error());
    if (line->size() >= 4 && starts_with(*line, "uvs ")) {
        auto m = parse_count(*line, "uvs", *n);
        if (!m) return fail(m.error());
        if (*m != *n) return fail("Kavra-Projekt-UV-Anzahl stimmt nicht mit den Vertices überein.");
        if (*m >= kLinesForWorker) start_worker();
        auto uvs = each_line(*m, "uv", plain_uv, read_uv);
        if (!uvs) return fail(uvs.error());
        line = lines.required("faces");
        if (!line) return fail(line.error());
    }
    auto f = parse_count(*line, "faces", kMaxFaces - std::min(declared_faces, kMaxFaces));
    if (!f) return fail(f.error());
    declared_faces += *f;
    const std::uint64_t count = *n;
    if (*f >= kLinesForWorker) start_worker();
    mesh_vertices = count;
    // The triangles are the worker's once it runs.
    if (worker) {
        // The checker's message comes first when the parse settles.
        if (vertices_checked > 0 && !checker->flush()) return fail("-");
        worker->start_mesh(mesh.vertices.data() + offset, offset, count, vertices_checked);
    } else
        reserve_more(mesh.triangles, static_cast<std::size_t>(*f));
    auto faces = each_line(
        *f, "f",
        [&](PlainCursor& c) {
            // Triangles and quads are read onto the stack.
            std::array<std::uint32_t, 4> small;
            const auto face = plain_face(c, count, small, corners);
            if (face.empty()) return false;
            if (worker) {
                if (worker->add(face)) return true;
                failure = "-"; // the worker's own message comes first when the parse settles
                return false;
            }
            if (append_simple_face(face, offset, mesh)) return true;
            if (auto added = parse_face(face, offset, mesh, budget); !added) {
                failure = added.error();
                return false;
            }
            return true;
        },
        [&](std::string_view face) -> Result<void> {
            if (auto ok = read_face(face, count, corners); !ok) return ok;
            if (!worker) return parse_face(corners, offset, mesh, budget);
            if (!worker->add(corners)) return fail("-");
            return {};
        });
    if (!faces) return fail(faces.error());

    auto after = lines.next();
    if (!after) return fail(after.error());
    if (!*after) return std::optional<std::string>();
    if ((*after)->size() >= 13 && starts_with(**after, "hidden_edges ")) {
        auto h = parse_count(**after, "hidden_edges", kMaxHiddenEdges);
        if (!h) return fail(h.error());
        auto edges = each_line(
            *h, "h",
            [](PlainCursor& c) {
                std::uint64_t value = 0;
                if (c.tag("h") && c.index(value) && c.line_end()) return true;
                return false;
            },
            [](std::string_view edge) -> Result<void> {
                Tokens t(edge);
                const auto tag = t.next(), value = t.next();
                if (tag != std::optional<std::string_view>("h") || !value || !unsigned_decimal(*value) ||
                    t.next())
                    return fail("Kavra-Projekt enthält eine ungültige Hidden-Edge-Zeile.");
                return {};
            });
        if (!edges) return fail(edges.error());
        after = lines.next();
        if (!after) return fail(after.error());
        if (!*after) return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(**after));
}

Result<void> parse_project_meshes(Parser& p) {
    auto scene = p.lines.required("scene");
    if (!scene) return fail(scene.error());
    if (scene->size() < 6 || !starts_with(*scene, "scene ")) return fail("Kavra-Projektname fehlt.");
    auto count_line = p.lines.required("meshes");
    if (!count_line) return fail(count_line.error());
    auto count = parse_count(*count_line, "meshes", kMaxMeshes);
    if (!count) return fail(count.error());
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto mesh = p.lines.required("mesh");
        if (!mesh) return fail(mesh.error());
        if (mesh->size() < 5 || !starts_with(*mesh, "mesh "))
            return fail("Kavra-Projektkörper besitzt keinen Namen.");
        auto line = p.lines.required("vertices");
        if (!line) return fail(line.error());
        bool material = false;
        if (line->size() >= 9 && starts_with(*line, "material ")) {
            if (auto ok = validate_material(*line); !ok) return fail(ok.error());
            material = true;
            line = p.lines.required("vertices");
            if (!line) return fail(line.error());
        }
        if (line->size() >= 12 && starts_with(*line, "texture_png ")) {
            if (!material) return fail("Kavra-Projekttextur besitzt kein Material.");
            if (auto ok = validate_texture(*line); !ok) return fail(ok.error());
            line = p.lines.required("vertices");
            if (!line) return fail(line.error());
        }
        auto rest = p.parse_mesh(std::string(*line));
        if (!rest) return fail(rest.error());
        if (!*rest || **rest != "endmesh")
            return fail("Kavra-Projektkörper besitzt keinen gültigen Abschluss.");
    }
    auto tail = p.lines.next();
    if (!tail) return fail(tail.error());
    if (*tail) return fail("Kavra-Projekt enthält unerwartete Daten nach dem letzten Körper.");
    return {};
}

Result<void> parse_native_mesh(Parser& p) {
    auto first = p.lines.required("vertices");
    if (!first) return fail(first.error());
    auto rest = p.parse_mesh(std::string(*first));
    if (!rest) return fail(rest.error());
    if (*rest) return fail("Kavra-Native-Datei enthält unerwartete Daten.");
    return {};
}

} // namespace

Guarded<std::monostate>& KAVRA_PREVIEW_LOCK() {
    static Guarded<std::monostate> lock("Die Kavra-Vorschausperre ist beschädigt.");
    return lock;
}

// One byte more than is read, for the zero that closes the plain window.
SafeLines::SafeLines(scene3d::ModelFile&& file) : file_(std::move(file)), buffer_(kReadBuffer + 1) {
    line_buffer_.reserve(256);
}

Result<bool> SafeLines::fill() {
    if (eof_) return false;
    if (!ahead_ && file_->size() > kReadBuffer) {
        ahead_ = std::make_unique<scene3d::ReadAhead>(std::move(*file_), buffer_.size(), kReadBuffer,
                                                      kReadAheadBuffers);
        file_.reset();
    }
    auto n = ahead_ ? ahead_->next(buffer_) : file_->read_some(buffer_.data(), kReadBuffer);
    if (!n) return fail(n.error());
    begin_ = 0;
    end_ = *n;
    buffer_[end_] = 0;
    ascii_end_ = first_non_ascii(buffer_.data(), 0, end_);
    if (*n == 0) eof_ = true;
    return *n > 0;
}

Result<std::optional<std::string_view>> SafeLines::next() {
    line_buffer_.clear();
    std::string_view line;
    bool any = false;
    for (;;) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more)
                return fail(fmt::format("Kavra-Projektzeile kann nicht gelesen werden: {}", more.error()));
            if (!*more) break;
        }
        const char* start = buffer_.data() + begin_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
        any = true;
        if (line_buffer_.size() + take > kMaxLineBytes) {
            line_ = line_ == std::numeric_limits<std::uint64_t>::max() ? line_ : line_ + 1;
            return fail(fmt::format("Kavra-Projektzeile {} überschreitet das sichere Größenlimit.", line_));
        }
        begin_ += take;
        // A line wholly inside the read buffer is answered from there; the buffer stays until the next call.
        if (lf && line_buffer_.empty()) {
            line = std::string_view(start, take);
            break;
        }
        line_buffer_.append(start, take);
        if (lf) break;
    }
    if (!any) return std::optional<std::string_view>();
    if (line_ != std::numeric_limits<std::uint64_t>::max()) ++line_;
    if (line.data() == nullptr) line = line_buffer_;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (!text::is_valid_utf8(line))
        return fail(fmt::format("Kavra-Projektzeile {} ist kein gültiges UTF-8.", line_));
    return std::optional<std::string_view>(line);
}

std::string_view SafeLines::plain_window() {
    if (ascii_end_ < begin_) ascii_end_ = first_non_ascii(buffer_.data(), begin_, end_);
    return std::string_view(buffer_.data() + begin_, ascii_end_ - begin_);
}

void SafeLines::advance(std::size_t bytes, std::uint64_t lines) {
    begin_ += bytes;
    line_ = lines > std::numeric_limits<std::uint64_t>::max() - line_
                ? std::numeric_limits<std::uint64_t>::max()
                : line_ + lines;
}

Result<std::string_view> SafeLines::required(std::string_view section) {
    auto line = next();
    if (!line) return fail(line.error());
    if (!*line) return fail(fmt::format("Kavra-Projekt endet vor dem erwarteten Abschnitt {}.", section));
    return **line;
}

Result<std::uint64_t> parse_count(std::string_view line, std::string_view keyword, std::uint64_t maximum) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>(keyword))
        return fail(fmt::format("Kavra-Projekt erwartet den Abschnitt {}.", keyword));
    const auto token = t.next();
    if (!token) return fail(fmt::format("Kavra-Projektanzahl für {} fehlt.", keyword));
    const auto value = unsigned_decimal(*token);
    if (!value) return fail(fmt::format("Kavra-Projektanzahl für {} ist ungültig.", keyword));
    if (*value > maximum || t.next())
        return fail(
            fmt::format("Kavra-Projektanzahl für {} liegt außerhalb des sicheren Bereichs.", keyword));
    return *value;
}

Result<double> parse_finite_f64(std::optional<std::string_view> token, std::string_view label) {
    if (!token) return fail(fmt::format("Kavra-Projektwert für {} fehlt.", label));
    const auto value = decimal(*token);
    if (!value) return fail(fmt::format("Kavra-Projektwert für {} ist ungültig.", label));
    if (!std::isfinite(*value))
        return fail(fmt::format("Kavra-Projektwert für {} ist nicht endlich.", label));
    return *value;
}

Result<void> validate_material(std::string_view line) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>("material"))
        return fail("Kavra-Projektmaterial ist ungültig.");
    for (const char* label : {"Rot", "Grün", "Blau", "Alpha"})
        if (auto value = parse_finite_f64(t.next(), label); !value) return fail(value.error());
    if (t.next()) return fail("Kavra-Projektmaterial enthält unerwartete Werte.");
    return {};
}

Result<void> validate_texture(std::string_view line) {
    Tokens t(line);
    if (t.next() != std::optional<std::string_view>("texture_png"))
        return fail("Kavra-Projekttextur ist ungültig.");
    const auto side = [&]() -> std::optional<std::uint64_t> {
        const auto token = t.next();
        const auto value = token ? unsigned_decimal(*token) : std::nullopt;
        if (!value || *value < 1 || *value > 32768) return std::nullopt;
        return value;
    };
    const auto width = side();
    if (!width) return fail("Kavra-Projekttexturbreite liegt außerhalb des sicheren Bereichs.");
    const auto height = side();
    if (!height) return fail("Kavra-Projekttexturhöhe liegt außerhalb des sicheren Bereichs.");
    if (*width * *height > 100'000'000) return fail("Kavra-Projekttextur besitzt zu viele Pixel.");
    const auto data = t.next();
    if (!data) return fail("Kavra-Projekttextur besitzt keinen eingebetteten PNG-Inhalt.");
    for (const char c : *data) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
        if (!base64) return fail("Kavra-Projekttextur besitzt ungültige Base64-Daten.");
    }
    if (t.next()) return fail("Kavra-Projekttextur besitzt ungültige Base64-Daten.");
    return {};
}

Result<ParsedProject> parse_project(const std::filesystem::path& path, std::uint64_t point_tests) {
    const std::string extension = path.extension().string();
    const std::string lower = extension.size() > 1 && text::is_valid_utf8(extension)
                                  ? text::ascii_lower(std::string_view(extension).substr(1))
                                  : std::string();
    if (lower != "kavra" && lower != "kavra-native")
        return fail("Der Renderer unterstützt nur Kavra-Projektdateien.");
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("Kavra-Projekt kann nicht gelesen werden: {}", file.error()));
    if (file->size() < 1 || file->size() > kMaxFileBytes)
        return fail("Kavra-Projektgröße liegt außerhalb des sicheren Bereichs.");
    const auto size = static_cast<std::size_t>(file->size());
    Parser p{.lines = SafeLines(std::move(*file)), .budget = {.point_tests_left = point_tests}};
    // Room for all the file can hold (a vertex line takes at least 8 bytes, a triangle more than 2), so the
    // lists never move while filling; pages beyond what is written are never touched.
    p.mesh.vertices.reserve(std::min<std::size_t>(kMaxVertices, size / 8));
    p.mesh.triangles.reserve(std::min<std::size_t>(kMaxTriangles, size / 2));
    auto header = p.lines.required("Formatkopf");
    if (!header) return fail(header.error());
    if (*header != kProjectHeader && *header != kNativeHeader)
        return fail("Kavra-Projektversion wird nicht unterstützt.");
    auto parsed = *header == kProjectHeader ? parse_project_meshes(p) : parse_native_mesh(p);
    if (auto settled = p.settle(); !settled) return fail(settled.error());
    p.stop_worker();
    if (!parsed) return fail(parsed.error());
    if (p.mesh.vertices.size() < 3 || p.mesh.triangles.empty())
        return fail("Kavra-Projekt enthält keine darstellbare Dreiecksgeometrie.");
    return ParsedProject{std::move(p.mesh), lower};
}

Result<model_preview::RgbImage> render_kavra_thumbnail(const std::filesystem::path& path,
                                                       std::uint32_t side) {
    auto locked = KAVRA_PREVIEW_LOCK().with([&](std::monostate&) -> Result<model_preview::RgbImage> {
        auto parsed = parse_project(path);
        if (!parsed) return fail(parsed.error());
        return model_preview::render_indexed_triangle_mesh(std::move(parsed->mesh.vertices),
                                                           std::move(parsed->mesh.triangles), side);
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

Result<viewer_scene::ViewerScene> load_kavra_viewer_scene(const std::filesystem::path& path) {
    auto locked = KAVRA_PREVIEW_LOCK().with([&](std::monostate&) -> Result<viewer_scene::ViewerScene> {
        auto parsed = parse_project(path);
        if (!parsed) return fail(parsed.error());
        const std::uint64_t count = parsed->mesh.triangles.size();
        return viewer_scene::triangle_scene(parsed->format, std::move(parsed->mesh.vertices),
                                            std::move(parsed->mesh.triangles), count);
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

} // namespace kestrova::kavra_preview
