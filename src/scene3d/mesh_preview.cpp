#include "scene3d/mesh_preview.hpp"

#include "core/decimal_float.hpp"
#include "core/processors.hpp"
#include "core/text.hpp"
#include "scene3d/flat_hash.hpp"
#include "scene3d/numeric.hpp"
#include "scene3d/read_ahead.hpp"
#include "scene3d/triangle_scene.hpp"

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::mesh_preview {

namespace {

constexpr const char* kChanged = "STL-Datei wurde während des Lesens verändert.";
constexpr const char* kTruncated = "STL-Daten sind abgeschnitten.";
constexpr const char* kEmpty = "STL enthält keine darstellbare Dreiecksgeometrie.";
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kRecordsPerChunk = 16'384;
constexpr std::size_t kRecordBytes = 50;
constexpr std::size_t kGroupBytes = kRecordsPerChunk * kRecordBytes;
constexpr std::size_t kReadAheadChunks = 4;
constexpr std::size_t kTokenMax = 64;
constexpr std::size_t kBatchTriangles = 32;
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::string unreadable(const std::string& error) {
    return fmt::format("STL kann nicht gelesen werden: {}", error);
}

// A table instead of five compares: the tokenizer asks once per byte.
constexpr std::array<bool, 256> kStlSpace = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {' ', '\t', '\n', '\f', '\r'})
        t[c] = true;
    return t;
}();

bool is_stl_space(char c) {
    return kStlSpace[static_cast<unsigned char>(c)];
}

const char* skip_blanks(const char* p, const char* end) {
    while (p != end && is_stl_space(*p))
        ++p;
    return p;
}

const char* token_end(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time to the next byte below '!', which every blank is; the test is exact for the
        // lowest such byte, as a borrow only marks bytes above one. A control byte that is not a blank is
        // part of the token.
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t low = (word - kOnes * '!') & ~word & (kOnes * 0x80);
            if (low == 0) {
                p += 8;
                continue;
            }
            p += std::countr_zero(low) / 8;
            if (is_stl_space(*p)) return p;
            ++p;
        }
    }
    while (p != end && !is_stl_space(*p))
        ++p;
    return p;
}

bool is_vertex_word(std::string_view t) {
    // Lower-casing by OR 0x20 maps only letters onto "vertex"'s letters, so this is a case-blind compare.
    return t.size() == 6 && (t[0] | 0x20) == 'v' && (t[1] | 0x20) == 'e' && (t[2] | 0x20) == 'r' &&
           (t[3] | 0x20) == 't' && (t[4] | 0x20) == 'e' && (t[5] | 0x20) == 'x';
}

// Whether the 8 bytes at `p` start with the word "vertex" in any case and a blank: the token of nearly every
// 'v' a pass meets, told without looking for its end.
bool is_vertex_then_blank(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    constexpr std::uint64_t kLetters = 0x0000'FFFF'FFFF'FFFFull;
    constexpr std::uint64_t kVertex = 0x0000'7865'7472'6576ull; // "vertex", first letter lowest
    return ((word | 0x0000'2020'2020'2020ull) & kLetters) == kVertex && is_stl_space(p[6]);
}

using Batch = std::span<const Corners>;

// A pass hands its triangles on in batches, so a routine can fetch the table slots of many corners at once
// instead of waiting for each. Whatever ends a pass early (an error, the end of the file) first hands on the
// triangles read before it: a routine that stops among them stops exactly where it did one by one.
template <class Routine> class Batches {
public:
    explicit Batches(Routine& routine) : routine_(routine) {}

    Result<void> push(const Corners& c) {
        items_[size_++] = c;
        return size_ == kBatchTriangles ? flush() : Result<void>();
    }
    // The pending triangles; a routine's stop sets `stopped`.
    Result<void> flush() {
        if (size_ == 0 || stopped) return {};
        auto flow = routine_(Batch(items_.data(), std::exchange(size_, 0)));
        if (!flow) return fail(flow.error());
        stopped = *flow == Flow::Stop;
        return {};
    }
    // The pass's outcome once the pending triangles have been handed on.
    Result<void> finish(Result<void> outcome) {
        if (auto ok = flush(); !ok) return ok;
        if (stopped) return {};
        return outcome;
    }

    bool stopped = false;

private:
    Routine& routine_;
    std::array<Corners, kBatchTriangles> items_;
    std::size_t size_ = 0;
};

// Adapts a routine of one triangle to batches.
template <class Each> auto each(Each&& routine) {
    return [&routine](Batch batch) -> Result<Flow> {
        for (const Corners& c : batch) {
            auto flow = routine(c);
            if (!flow || *flow == Flow::Stop) return flow;
        }
        return Flow::Continue;
    };
}

#ifdef __SSE2__
// A bit for each of the 16 bytes at `p` that is 'v' or 'V'.
std::uint32_t v_mask16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('v'))));
}
#endif

// The first byte at or after `p` that is 'v' or 'V', or `end`. Outside a vertex's numbers only the word
// "vertex" matters, so everything up to its first letter is skipped sixteen (or eight) bytes at a time.
const char* next_v(const char* p, const char* end) {
#ifdef __SSE2__
    for (; end - p >= 16; p += 16)
        if (const std::uint32_t v = v_mask16(p); v != 0) return p + std::countr_zero(v);
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // A zero byte where (c | 0x20) == 'v'; the test is exact for the lowest zero byte, as a borrow
            // only marks bytes above one.
            const std::uint64_t x = (word | kOnes * 0x20) ^ (kOnes * 'v');
            if (const std::uint64_t zero = (x - kOnes) & ~x & (kOnes * 0x80); zero != 0)
                return p + std::countr_zero(zero) / 8;
        }
    }
    while (p != end && (*p | 0x20) != 'v')
        ++p;
    return p;
}

constexpr const char* kTooManyAsciiTriangles = "ASCII-STL überschreitet das sichere Dreieckslimit.";

// One ASCII pass's tokenizer: only "vertex" and the three numbers after it matter.
template <class Routine> struct AsciiStlTokens {
    Batches<Routine>& batches;
    // Triangles a split pass already handed on before it met a chunk off its path: counted, not handed again.
    std::uint64_t handed = 0;
    int pending_coordinates = 0;
    Vec3 vertex{};
    int corner = 0;
    Corners corners{};
    std::uint64_t triangles = 0;

    bool stopped() const { return batches.stopped; }

    // A token longer than kTokenMax is neither a word nor a number.
    Result<void> token(std::string_view text) {
        if (pending_coordinates > 0)
            return coordinate(text.size() > kTokenMax ? std::nullopt : parse_decimal_float(text));
        if (is_vertex_word(text)) pending_coordinates = 3;
        return {};
    }
    // The number token at `p` in a text that ends in a blank, read as token() reads it; answers its end.
    Result<const char*> number(const char* p, const char* end) {
        std::size_t used = 0;
        auto value = parse_decimal_float_token(std::string_view(p, static_cast<std::size_t>(end - p)), used);
        if (used > kTokenMax) value.reset();
        if (auto ok = coordinate(value); !ok) return fail(ok.error());
        return p + used;
    }
    // A vertex whose three numbers a chunk of a split pass read and checked.
    Result<void> checked_vertex(const Vec3& xyz) {
        vertex = xyz;
        return corner_done();
    }

private:
    Result<void> coordinate(std::optional<float> value) {
        if (!value) return fail("ASCII-STL enthält eine ungültige Koordinate.");
        if (!std::isfinite(*value)) return fail("3D-Datei enthält eine ungültige Gleitkommazahl.");
        vertex[3 - pending_coordinates] = *value;
        if (--pending_coordinates > 0) return {};
        return corner_done();
    }
    Result<void> corner_done() {
        corners[corner++] = vertex;
        if (corner < 3) return {};
        corner = 0;
        if (++triangles > kStlMaxTriangles) return fail(kTooManyAsciiTriangles);
        if (triangles <= handed) return {};
        return batches.push(corners);
    }
};

// The same token grammar with the numbers taken unread: it counts the triangles of a file that AsciiStlTokens
// reads without a fault, and a file whose numbers are faulty still reaches that fault in the pass after it.
struct AsciiStlCounter {
    int pending_coordinates = 0;
    int corner = 0;
    std::uint64_t triangles = 0;

    bool stopped() const { return false; }

    Result<void> token(std::string_view text) {
        if (pending_coordinates > 0) {
            if (--pending_coordinates > 0) return {};
            if (++corner < 3) return {};
            corner = 0;
            if (++triangles > kStlMaxTriangles) return fail(kTooManyAsciiTriangles);
            return {};
        }
        if (is_vertex_word(text)) pending_coordinates = 3;
        return {};
    }
    Result<const char*> number(const char* p, const char* end) {
        if (auto ok = token({}); !ok) return fail(ok.error());
        return token_end(p, end);
    }
};

// The tokens of [p, end), a text that ends in a blank, so none of them is cut. `p` is a blank or the start
// of a token.
template <class Tokens> Result<void> whole_tokens(const char* p, const char* const end, Tokens& tokens) {
    for (;;) {
        if (tokens.pending_coordinates == 0) {
            const char* v = next_v(p, end);
            if (v == end) return {};
            const char* stop = token_end(v, end);
            // A 'v' inside a token starts no word.
            if (v == p || is_stl_space(v[-1]))
                if (auto ok = tokens.token(std::string_view(v, static_cast<std::size_t>(stop - v))); !ok)
                    return ok;
            p = stop;
            continue;
        }
        p = skip_blanks(p, end);
        if (p == end) return {};
        auto stop = tokens.number(p, end);
        if (!stop) return fail(stop.error());
        if (tokens.stopped()) return {};
        p = *stop;
    }
}

// A text's end within a vertex or a triangle.
template <class Tokens> Result<void> end_of_text(const Tokens& tokens) {
    if (tokens.pending_coordinates > 0) return fail("ASCII-STL-Vertex ist abgeschnitten.");
    if (tokens.corner != 0) return fail("ASCII-STL enthält ein unvollständiges Dreieck.");
    return {};
}

// Tokens are read in place from the read buffer; only one cut by the buffer's end is carried over, and of it
// no more than kTokenMax + 1 bytes, which is enough to know it is too long.
template <class Tokens> Result<void> read_ascii_tokens(const StlSource& source, Tokens& tokens) {
    auto file = source.reader();
    if (!file) return fail(file.error());
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    char carry[kTokenMax + 1];
    std::size_t carried = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto n = file->read_some(buffer.get(), kReadBuffer);
        if (!n) return fail(unreadable(n.error()));
        if (*n == 0) break;
        total += *n;
        if (total > source.size) return fail(kChanged);
        const char* p = buffer.get();
        const char* const end = p + *n;
        if (carried > 0) {
            const char* stop = token_end(p, end);
            const std::size_t more = std::min<std::size_t>(stop - p, sizeof carry - carried);
            std::memcpy(carry + carried, p, more);
            carried += more;
            p = stop;
            if (stop == end) continue;
            if (auto ok = tokens.token(std::string_view(carry, carried)); !ok) return ok;
            carried = 0;
            if (tokens.stopped()) return {};
        }
        // Up to the last blank every token is whole; the one after it is carried.
        const char* cut = end;
        while (cut != p && !is_stl_space(cut[-1]))
            --cut;
        if (auto ok = whole_tokens(p, cut, tokens); !ok) return ok;
        if (tokens.stopped()) return {};
        carried = std::min<std::size_t>(end - cut, sizeof carry);
        std::memcpy(carry, cut, carried);
    }
    if (carried > 0) {
        if (auto ok = tokens.token(std::string_view(carry, carried)); !ok) return ok;
        if (tokens.stopped()) return {};
    }
    return end_of_text(tokens);
}

thread_local std::optional<AsciiSplit> split_for_test;

// The split of a pass over `source`; one thread where splitting would not pay.
AsciiSplit ascii_split(const StlSource& source) {
    AsciiSplit split = split_for_test.value_or(AsciiSplit{});
    split.chunk_bytes = std::max<std::size_t>(split.chunk_bytes, 1);
    // The helpers weld their chunks too, so each one more keeps paying up to eight.
    if (split.threads == 0) split.threads = std::clamp(available_processors(), 1u, 8u);
    // Below a few megabytes the threads cost about what they save.
    if (!split_for_test && source.size < (std::uint64_t{4} << 20)) split.threads = 1;
    return split;
}

// The split of the weld's pass. Its join is the busiest thread: the helpers together do about four times its
// work, so from six processors on it sets the pace, and a helper sharing its core costs the pass more than
// it reads (on four the helpers set it, and one fewer gains nothing).
AsciiSplit weld_split(const StlSource& source) {
    AsciiSplit split = ascii_split(source);
    if (!split_for_test && available_processors() >= 6)
        split.threads = std::min(split.threads, available_processors() - 1);
    return split;
}

// One chunk of a split pass: the text from one byte before its first (none for the file's first chunk) to
// the lookahead past its last, and whether that reaches the file's end.
struct ChunkText {
    const char* from; // the chunk's first byte
    const char* to;   // past its last
    const char* end;
    bool at_file_end;
    bool file_start;
};

// The vertices whose word "vertex" starts in the chunk, in order: `vertex(p)` reads the three tokens after
// the word at `p` and answers the end of the last, or nothing when they are off the path. Answers false when
// the chunk leaves the path. In a file without a fault every whole word "vertex" starts a vertex (one in the
// place of a number is a fault), so the chunks together find exactly the vertices the serial pass reads.
template <class Vertex> bool scan_chunk(const ChunkText& text, Vertex&& vertex) {
    const char* p = text.from;
    while (p < text.to) {
        const char* v = next_v(p, text.to);
        if (v == text.to) return true;
        const bool word = text.end - v >= 8 && is_vertex_then_blank(v);
        const char* stop = word ? v + 6 : token_end(v, text.end);
        if (stop == text.end && !text.at_file_end) return false;
        const bool starts_token = (v == text.from && text.file_start) || is_stl_space(v[-1]);
        if (starts_token &&
            (word || is_vertex_word(std::string_view(v, static_cast<std::size_t>(stop - v))))) {
            const char* last = vertex(stop);
            if (last == nullptr) return false;
            stop = last;
        }
        p = stop;
    }
    return true;
}

// Parses the chunks of a file on helper threads, a few ahead of the caller, who joins them in file order.
// `scan(text, chunk)` fills a Chunk (with a `clean` flag) from a ChunkText; the join runs on the calling
// thread. Slots and read buffers are kept for the whole pass: filled afresh for every chunk, their pages
// were faulted in again and again, in a virtual machine the larger part of a helper's time.
template <class Chunk, class Scan> class SplitPass {
public:
    SplitPass(const scene3d::ModelFile& file, const AsciiSplit& split, Scan& scan)
        : file_(file), split_(split), scan_(scan),
          chunks_(static_cast<std::size_t>((file.size() + split.chunk_bytes - 1) / split.chunk_bytes)),
          slots_(2 * std::size_t{split.threads} + 2), ready_(slots_.size(), false),
          room_(std::make_unique<std::condition_variable[]>(slots_.size())) {}

    // Joins every chunk with `join(chunk)` (answering whether to go on) until one is not clean. Answers
    // whether all were clean and the file ended where it did when opened; the first error of a join.
    template <class Join> Result<bool> run(Join&& join) {
        Result<bool> outcome = true;
        {
            std::vector<std::jthread> helpers;
            try {
                for (unsigned t = 0; t < split_.threads; ++t)
                    helpers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer threads read the same chunks, only slower.
            } catch (...) {
                stop(); // those started wait for slots: they are joined on the way out
                throw;
            }
            if (helpers.empty()) return false;
            try {
                outcome = join_all(join);
            } catch (...) {
                stop(); // the helpers are joined on the way out
                throw;
            }
            stop();
        }
        if (thrown_) std::rethrow_exception(thrown_);
        return outcome;
    }

private:
    template <class Join> Result<bool> join_all(Join& join) {
        for (std::size_t i = 0; i < chunks_; ++i) {
            const std::size_t slot = i % slots_.size();
            {
                std::unique_lock lock(mutex_);
                filled_.wait(lock, [&] { return thrown_ || ready_[slot]; });
                if (thrown_) return false;
            }
            // The slot is the caller's until it is handed back.
            const Chunk& chunk = slots_[slot];
            if (!chunk.clean) return false;
            auto more = join(chunk);
            if (!more) return fail(more.error());
            if (!*more) return true;
            {
                std::lock_guard lock(mutex_);
                ready_[slot] = false;
                joined_ = i + 1;
            }
            room_[slot].notify_all();
        }
        // A file grown since it was opened is the serial pass's to report.
        char byte;
        auto beyond = file_.read_at(&byte, 1, file_.size());
        return beyond && *beyond == 0;
    }

    void work() {
        try {
            // The most a chunk reads: the byte before it, the chunk and the lookahead. In small pages, as
            // the helpers' lists (see ScratchBlock).
            const auto buffer =
                std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::uint64_t{split_.chunk_bytes} + split_.lookahead_bytes + 1, file_.size())));
            for (;;) {
                std::size_t index = 0;
                {
                    std::unique_lock lock(mutex_);
                    index = next_++;
                    if (index >= chunks_) return;
                    room_[index % slots_.size()].wait(
                        lock, [&] { return stopped_ || index < joined_ + slots_.size(); });
                    if (stopped_) return;
                }
                // Until it is marked ready, the slot is this helper's alone.
                read_chunk(index, buffer.get(), slots_[index % slots_.size()]);
                {
                    std::lock_guard lock(mutex_);
                    ready_[index % slots_.size()] = true;
                }
                filled_.notify_one();
            }
        } catch (...) {
            {
                std::lock_guard lock(mutex_);
                if (!thrown_) thrown_ = std::current_exception();
            }
            filled_.notify_one();
            stop();
        }
    }

    void read_chunk(std::size_t index, char* buffer, Chunk& chunk) {
        const std::uint64_t size = file_.size();
        const std::uint64_t from = std::uint64_t{index} * split_.chunk_bytes;
        const std::uint64_t first = from == 0 ? 0 : from - 1;
        const std::uint64_t to = std::min<std::uint64_t>(from + split_.chunk_bytes, size);
        const std::uint64_t last = std::min<std::uint64_t>(to + split_.lookahead_bytes, size);
        const auto length = static_cast<std::size_t>(last - first);
        std::size_t got = 0;
        while (got < length) {
            auto n = file_.read_at(buffer + got, length - got, first + got);
            if (!n || *n == 0) break;
            got += *n;
        }
        chunk.clean = false;
        if (got < length) return; // a shrunk file or a read error: the serial pass's to report
        const char* b = buffer;
        scan_(ChunkText{.from = b + (from - first),
                        .to = b + (to - first),
                        .end = b + length,
                        .at_file_end = last == size,
                        .file_start = from == 0},
              chunk);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        for (std::size_t k = 0; k < slots_.size(); ++k)
            room_[k].notify_all();
    }

    const scene3d::ModelFile& file_;
    const AsciiSplit split_;
    Scan& scan_;
    const std::size_t chunks_;
    std::mutex mutex_;
    std::condition_variable filled_; // the caller waits for its next slot
    // Chunk i in slot i % size, filled no further than that ahead of the join.
    std::vector<Chunk> slots_;
    std::vector<bool> ready_;
    // A helper waits on its chunk's slot, so a slot handed back wakes the one helper it lets on.
    std::unique_ptr<std::condition_variable[]> room_;
    std::size_t next_ = 0;
    std::size_t joined_ = 0;
    bool stopped_ = false;
    std::exception_ptr thrown_;
};

// The checked coordinates of one chunk's vertices.
struct VertexChunk {
    bool clean = false;
    std::vector<Vec3> vertices;
};

// The checked vertices of a chunk, each handed to `add` in order; false when the chunk leaves the path.
template <class Add> bool scan_vertices(const ChunkText& text, Add&& add) {
    return scan_chunk(text, [&](const char* p) -> const char* {
        Vec3 xyz;
        for (float& value : xyz) {
            p = skip_blanks(p, text.end);
            if (p == text.end) return nullptr;
            std::size_t used = 0;
            if (!parse_decimal_float_token(std::string_view(p, static_cast<std::size_t>(text.end - p)), used,
                                           value) ||
                used > kTokenMax || !std::isfinite(value))
                return nullptr;
            p += used;
            if (p == text.end && !text.at_file_end) return nullptr; // it may go on past the lookahead
        }
        add(xyz);
        return p;
    });
}

// A split pass over the vertices; a chunk off the path (a fault, a cut vertex, a vertex past the lookahead)
// hands the file to the serial pass, which hands on only the triangles after those already handed on, so
// triangles, faults and their order are the serial pass's.
template <class Routine>
Result<void> split_ascii_pass(const StlSource& source, const AsciiSplit& split,
                              AsciiStlTokens<Routine>& tokens) {
    auto file = source.reader();
    if (!file) return fail(file.error());
    auto scan = [](const ChunkText& text, VertexChunk& chunk) {
        chunk.vertices.clear();
        chunk.clean = scan_vertices(text, [&](const Vec3& xyz) { chunk.vertices.push_back(xyz); });
    };
    SplitPass<VertexChunk, decltype(scan)> pass(*file, split, scan);
    auto clean = pass.run([&](const VertexChunk& chunk) -> Result<bool> {
        for (const Vec3& xyz : chunk.vertices) {
            if (auto ok = tokens.checked_vertex(xyz); !ok) return fail(ok.error());
            if (tokens.stopped()) return false;
        }
        return true;
    });
    if (!clean) return fail(clean.error());
    if (tokens.stopped()) return {};
    if (*clean) return end_of_text(tokens);
    AsciiStlTokens<Routine> serial{tokens.batches, tokens.triangles};
    return read_ascii_tokens(source, serial);
}

template <class Routine> Result<void> ascii_pass(const StlSource& source, Batches<Routine>& batches) {
    AsciiStlTokens<Routine> tokens{batches};
    if (const AsciiSplit split = ascii_split(source); split.threads > 1)
        return split_ascii_pass(source, split, tokens);
    return read_ascii_tokens(source, tokens);
}

constexpr const char* kBadBinaryFloat = "STL enthält eine ungültige Gleitkommazahl.";

// The records are read ahead on a worker, so the copy out of the page cache overlaps the routine. They are
// handed on in groups of kRecordsPerChunk, each only once it is whole: a file cut short fails before any
// record of its last group, however the reads fall. `group(records, n)` takes n records of kRecordBytes in
// file order and answers whether the pass goes on.
template <class Group> Result<void> binary_groups(const StlSource& source, Group&& group) {
    auto file = source.reader();
    if (!file) return fail(file.error());
    unsigned char header[84];
    if (auto ok = file->read_exact(header, sizeof header); !ok || !*ok) return fail(kTruncated);
    scene3d::ReadAhead ahead(std::move(*file), kGroupBytes, kGroupBytes, kReadAheadChunks);
    std::vector<char> chunk, gathered;
    std::size_t offset = 0, length = 0; // the chunk's bytes not yet handed on
    auto refill = [&]() -> bool {
        auto n = ahead.next(chunk);
        offset = 0;
        length = n ? *n : 0;
        return length > 0;
    };
    std::uint64_t remaining = source.declared_triangles;
    while (remaining > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kRecordsPerChunk));
        const std::size_t want = n * kRecordBytes;
        if (offset == length && !refill()) return fail(kTruncated);
        const char* records = chunk.data() + offset;
        if (length - offset >= want) {
            offset += want;
        } else {
            gathered.resize(want);
            for (std::size_t have = 0;;) {
                const std::size_t take = std::min(length - offset, want - have);
                std::memcpy(gathered.data() + have, chunk.data() + offset, take);
                have += take;
                offset += take;
                if (have == want) break;
                if (!refill()) return fail(kTruncated);
            }
            records = gathered.data();
        }
        auto more = group(records, n);
        if (!more) return fail(more.error());
        if (!*more) return {};
        remaining -= n;
    }
    return {};
}

// The corners of a record, at its byte 12 (the normal before them is not read).
const char* record_corners(const char* records, std::size_t r) {
    return records + r * kRecordBytes + 12;
}

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

// How many of the n floats at `values` come before the first that is infinite or not a number, eight at a
// time.
std::size_t finite_prefix(const float* values, std::size_t n) {
    // A float is infinite or not a number when its exponent bits are all set.
    constexpr std::int32_t kExponent = 0x7f80'0000;
    const I4 exponent = {kExponent, kExponent, kExponent, kExponent};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        I4 a, b;
        std::memcpy(&a, values + i, sizeof a);
        std::memcpy(&b, values + i + 4, sizeof b);
        const I4 bad = ((a & exponent) == exponent) | ((b & exponent) == exponent);
        std::uint64_t lanes[2];
        std::memcpy(lanes, &bad, sizeof lanes);
        if ((lanes[0] | lanes[1]) != 0) break;
    }
    for (; i < n; ++i) {
        std::int32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        if ((bits & kExponent) == kExponent) return i;
    }
    return n;
}

// Copies the corners of n records into a row; answers how many records lead whose corners are all finite.
std::size_t copy_finite_corners(const char* records, std::size_t n, Corners* row) {
    for (std::size_t r = 0; r < n; ++r)
        std::memcpy(&row[r], record_corners(records, r), sizeof(Corners));
    return finite_prefix(row[0][0].data(), n * 9) / 9;
}

// Records taken a slice at a time: a slice's corners stay in the cache between the steps over them.
constexpr std::size_t kSliceRecords = 512;

template <class Routine> Result<void> binary_pass(const StlSource& source, Batches<Routine>& batches) {
    return binary_groups(source, [&](const char* records, std::size_t n) -> Result<bool> {
        Corners row[kSliceRecords];
        for (std::size_t r = 0; r < n; r += kSliceRecords) {
            const std::size_t m = std::min(n - r, kSliceRecords);
            const std::size_t finite = copy_finite_corners(records + r * kRecordBytes, m, row);
            // The records before a bad one are handed on first: a routine that stops on them never meets it.
            for (std::size_t i = 0; i < finite; ++i) {
                if (auto ok = batches.push(row[i]); !ok) return fail(ok.error());
                if (batches.stopped) return false;
            }
            if (finite < m) return fail(kBadBinaryFloat);
        }
        return true;
    });
}

thread_local std::function<void()> pass_hook;

// `routine` takes a Batch of triangles in file order and answers whether the pass goes on.
template <class Routine> Result<void> run_pass(const StlSource& source, Routine&& routine) {
    if (pass_hook) pass_hook();
    Batches<std::remove_reference_t<Routine>> batches(routine);
    return batches.finish(source.ascii ? ascii_pass(source, batches) : binary_pass(source, batches));
}

struct CountChunk {
    bool clean = false;
    std::uint64_t vertices = 0;
};

// The end of the third token after `p` (a blank), when the 32 bytes from `p` hold all three and none of them
// starts with 'v' or 'V' (so none is the word "vertex"); nothing when those bytes cannot tell. Blanks are
// exactly is_stl_space's five bytes, so a control byte inside a token stays part of it.
const char* three_plain_tokens(const char* p, const char* end) {
#ifdef __SSE2__
    if (end - p < 32) return nullptr;
    auto masks = [](const char* at, std::uint32_t& blank, std::uint32_t& v) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
            _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))),
                _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))));
        blank = static_cast<std::uint32_t>(_mm_movemask_epi8(b));
        v = v_mask16(at);
    };
    std::uint32_t b0, v0, b1, v1;
    masks(p, b0, v0);
    masks(p + 16, b1, v1);
    const std::uint32_t blank = b0 | b1 << 16, v = v0 | v1 << 16;
    // Byte 0 is a blank: a token starts at a non-blank after a blank and ends at a blank after a non-blank.
    const std::uint32_t starts = ~blank & blank << 1;
    std::uint32_t ends = blank & ~(blank << 1) & ~1u;
    ends &= ends - 1;
    ends &= ends - 1;
    if (ends == 0) return nullptr;
    const int third = std::countr_zero(ends);
    if ((starts & v & ((1u << third) - 1)) != 0) return nullptr;
    return p + third;
#else
    (void)p;
    (void)end;
    return nullptr;
#endif
}

// The vertices of a count chunk in the shape of nearly every file: each 'v' or 'V' that starts a token in it
// starts "vertex" and a blank, and three tokens after it none of which starts with 'v' or 'V' (so none of the
// other letters is inside those three tokens). Each such letter is then a vertex of scan_chunk's, and the
// letters come from masks of 64 bytes at a time: no letter's place waits for the tokens of the one before,
// as in scan_chunk, where each step's loads wait for the end of the step before. Nothing when a letter breaks
// the shape or the text is too short to tell; scan_chunk then decides.
std::optional<std::uint64_t> plain_vertex_count(const ChunkText& text) {
#ifdef __SSE2__
    std::uint64_t vertices = 0;
    for (const char* block = text.from; block < text.to; block += 64) {
        std::uint64_t letters = 0;
        if (text.end - block >= 64) {
            for (int k = 0; k < 4; ++k)
                letters |= std::uint64_t{v_mask16(block + 16 * k)} << (16 * k);
        } else {
            for (std::ptrdiff_t i = 0; i < text.end - block; ++i)
                letters |= std::uint64_t{(block[i] | 0x20) == 'v'} << i;
        }
        if (text.to - block < 64) letters &= (std::uint64_t{1} << (text.to - block)) - 1;
        for (; letters != 0; letters &= letters - 1) {
            const char* v = block + std::countr_zero(letters);
            if (!((v == text.from && text.file_start) || is_stl_space(v[-1]))) continue;
            if (text.end - v < 8 || !is_vertex_then_blank(v) ||
                three_plain_tokens(v + 6, text.end) == nullptr)
                return std::nullopt;
            ++vertices;
        }
    }
    return vertices;
#else
    (void)text;
    return std::nullopt;
#endif
}

// The count split across threads: the vertices of a file whose every "vertex" is followed by three tokens
// none of which is "vertex" (the serial count's path), else nothing and the serial count decides.
std::optional<std::uint64_t> split_ascii_count(const StlSource& source) {
    const AsciiSplit split = ascii_split(source);
    if (split.threads <= 1) return std::nullopt;
    auto file = source.reader();
    if (!file) return std::nullopt;
    auto scan = [](const ChunkText& text, CountChunk& chunk) {
        if (const auto counted = plain_vertex_count(text)) {
            chunk.clean = true;
            chunk.vertices = *counted;
            return;
        }
        std::uint64_t vertices = 0; // kept in a register, not in the slot
        chunk.clean = scan_chunk(text, [&](const char* p) -> const char* {
            if (const char* last = three_plain_tokens(p, text.end)) {
                ++vertices;
                return last;
            }
            for (int k = 0; k < 3; ++k) {
                p = skip_blanks(p, text.end);
                if (p == text.end) return nullptr;
                const char* stop = token_end(p, text.end);
                if (stop == text.end && !text.at_file_end) return nullptr;
                if (is_vertex_word(std::string_view(p, static_cast<std::size_t>(stop - p)))) return nullptr;
                p = stop;
            }
            ++vertices;
            return p;
        });
        chunk.vertices = vertices;
    };
    std::uint64_t vertices = 0;
    SplitPass<CountChunk, decltype(scan)> pass(*file, split, scan);
    auto clean = pass.run([&](const CountChunk& chunk) -> Result<bool> {
        vertices += chunk.vertices;
        return true;
    });
    if (!clean || !*clean || vertices % 3 != 0 || vertices / 3 > kStlMaxTriangles) return std::nullopt;
    return vertices / 3;
}

// Counted unread, the numbers are read by the pass after the count, and any pass a decode goes on with reads
// the whole file (a stopped weld is followed by the clustering's bounds), so a faulty number still fails the
// decode. A fault the count meets itself is taken from a full read instead: the file's first fault wins.
Result<std::uint64_t> count_ascii_triangles(const StlSource& source) {
    if (pass_hook) pass_hook();
    if (auto counted = split_ascii_count(source)) return *counted;
    AsciiStlCounter counter;
    if (read_ascii_tokens(source, counter)) return counter.triangles;
    std::uint64_t count = 0;
    auto routine = [&count](Batch batch) -> Result<Flow> {
        count += batch.size();
        return Flow::Continue;
    };
    Batches<decltype(routine)> batches(routine);
    if (auto read = batches.finish(ascii_pass(source, batches)); !read) return fail(read.error());
    return count;
}

Result<StlMesh> stl_mesh(std::vector<Vec3>&& positions, std::vector<Triangle32>&& triangles,
                         std::uint64_t source_triangles) {
    if (triangles.empty()) return fail(kEmpty);
    return StlMesh{std::move(positions), std::move(triangles), source_triangles};
}

Result<StlMesh> unwelded(const StlSource& source, std::uint64_t count) {
    if (count > 1'431'655'765) return fail("STL überschreitet das sichere Vertexlimit.");
    std::vector<Vec3> positions;
    std::vector<Triangle32> triangles;
    scene3d::reserve_in_huge_pages(positions, count * 3);
    scene3d::reserve_in_huge_pages(triangles, count);
    auto pass = run_pass(source, each([&](const Corners& c) -> Result<Flow> {
                             if (positions.size() >= count * 3) return fail(kChanged);
                             const auto n = static_cast<std::uint32_t>(positions.size());
                             positions.insert(positions.end(), c.begin(), c.end());
                             triangles.push_back({n, n + 1, n + 2});
                             return Flow::Continue;
                         }));
    if (!pass) return fail(pass.error());
    return stl_mesh(std::move(positions), std::move(triangles), count);
}

// Corners weld when they are equal as floats: negative zero counts as positive zero.
using WeldKey = std::array<std::uint32_t, 3>;
WeldKey weld_key(const Vec3& p) {
    auto bits = [](float f) { return f == 0.0f ? 0u : std::bit_cast<std::uint32_t>(f); };
    return {bits(p[0]), bits(p[1]), bits(p[2])};
}

// The threads that fault in the weld's large lists ahead of the thread that fills them.
unsigned populate_threads() {
    return std::clamp(available_processors(), 1u, 8u);
}

// The weld's exact-key table. A slot holds a vertex number and 32 bits of its key's hash, the key itself is
// the welded position: 8 bytes a slot instead of a stored key's 24, so a table for millions of corners is a
// third the memory to clear and to miss in. A key's first slot is given by the top bits of its hash, which
// the slot's 32 bits hold: the table doubles in one sweep over its slots, in order, without reading a
// position again (a rehash by the positions missed the cache at every vertex).
class WeldTable {
public:
    WeldTable(const std::vector<Vec3>& positions, std::size_t expected) : positions_(positions) {
        resize(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
    }

    static std::uint64_t hash(const WeldKey& k) {
        const std::uint64_t p =
            ((std::uint64_t{k[0]} << 32 | k[1]) ^ (k[2] * 0x9e3779b97f4a7c15ull)) * 0xbf58476d1ce4e5b9ull;
        return p ^ (p >> 31);
    }
    void prefetch(std::uint64_t h) const { __builtin_prefetch(&slots_[h >> shift_]); }
    // Forgets every vertex, keeping the slots.
    void clear() {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        size_ = 0;
    }

    // The number of the vertex equal to `key`; when there is none and `may_insert`, `next` is stored for it
    // and answered (`inserted` set); when there is none otherwise, nothing.
    std::optional<std::uint32_t> find_or_insert_if(const WeldKey& key, std::uint64_t h, std::uint32_t next,
                                                   bool may_insert, bool& inserted) {
        // The hash is of the key alone, so `h` holds across a growth.
        if ((size_ + 1) * 2 > slots_.size()) resize(slots_.size() * 2);
        inserted = false;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h >> shift_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.vertex_plus_one == 0) {
                if (!may_insert) return std::nullopt;
                s = {tag, next + 1};
                ++size_;
                inserted = true;
                return next;
            }
            if (s.tag == tag && weld_key(positions_[s.vertex_plus_one - 1]) == key)
                return s.vertex_plus_one - 1;
        }
    }

private:
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t vertex_plus_one = 0; // 0: free (vertex numbers stay below 2^32 - 1)
    };
    void resize(std::size_t capacity) {
        std::vector<Slot> old = std::move(slots_);
        // Tens of megabytes cleared by the kernel on first touch, most of a growth's time on the thread that
        // joins the chunks: faulted in side by side first.
        scene3d::reserve_populated(slots_, capacity, populate_threads());
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
        // Past 2^32 slots the tag no longer holds a first slot's bits.
        const bool from_tags = shift_ >= 32;
        for (const Slot& s : old) {
            if (s.vertex_plus_one == 0) continue;
            const std::uint64_t h =
                from_tags ? std::uint64_t{s.tag} << 32 : hash(weld_key(positions_[s.vertex_plus_one - 1]));
            std::size_t i = h >> shift_;
            while (slots_[i].vertex_plus_one != 0)
                i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    const std::vector<Vec3>& positions_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t size_ = 0;
};

// A block carved into lists of trivially copyable elements, kept while a request fits, in small pages: its
// lists are written front to back and mostly fill a part of it, and on memory the system has not used for a
// while (a virtual machine hands free 2 MiB blocks back to its host) a fresh huge page costs milliseconds,
// two to four times its small pages.
class ScratchBlock {
public:
    // Room for `bytes` from the block's start, the block made anew (about a quarter larger) when it has less.
    std::byte* room(std::size_t bytes) {
        if (bytes > size_) {
            size_ = bytes + bytes / 4;
            block_ = std::make_unique_for_overwrite<std::byte[]>(size_);
        }
        return block_.get();
    }

private:
    std::unique_ptr<std::byte[]> block_;
    std::size_t size_ = 0;
};

// What a helper keeps from chunk to chunk: the corners it reads and its table of recent positions, in one
// block. Only what the join reads goes into a slot: the slots are filled anew by each pass's helpers.
struct WeldScratch {
    // Direct-mapped and small enough for the helper's own cache: most repeats of a position come within a
    // few thousand corners, and a lookup missing there costs more than the lookup it saves.
    static constexpr std::size_t kRecent = std::size_t{1} << 15;
    struct Recent {
        std::uint32_t tag;
        std::uint32_t entry_plus_one;
    };

    // Room for up to `most` corners; the corners and the recent table as read before are forgotten.
    void make_room(std::size_t most) {
        std::byte* at = lists.room(kRecent * sizeof(Recent) + most * sizeof(Vec3));
        recent = reinterpret_cast<Recent*>(at);
        vertices = reinterpret_cast<Vec3*>(at + kRecent * sizeof(Recent));
        room = most;
        count = 0;
    }
    // Adds a corner as read; false when there is no room for it.
    bool add(const Vec3& xyz) {
        if (count == room) return false;
        vertices[count++] = xyz;
        return true;
    }

    ScratchBlock lists;
    Recent* recent = nullptr;
    Vec3* vertices = nullptr; // the chunk's corners as read
    std::size_t room = 0;
    std::size_t count = 0;
};

// One chunk's corners welded among themselves by a helper, as far as a small table of recent positions sees:
// entries of positions in the order they first come (a position the table has lost gets another), with
// their weld hashes and the corner each comes at, and each corner's entry. Joined in file order, the entries
// meet the weld's table in the order their corners would, so the vertex numbers are the serial weld's, with
// one lookup an entry instead of one a corner. The four lists are laid out for each chunk by its corner
// count, one after another, so the few hundred kilobytes a chunk writes lie together.
struct WeldChunk {
    bool clean = false;
    std::size_t entry_count = 0;
    std::size_t corner_count = 0;
    std::uint64_t* hashes = nullptr;
    Vec3* entries = nullptr;
    std::uint32_t* first = nullptr;
    std::uint32_t* corners = nullptr;
    ScratchBlock lists;

    void weld(WeldScratch& scratch) {
        const Vec3* vertices = scratch.vertices;
        const std::size_t n = scratch.count;
        // No more entries than corners.
        std::byte* at = lists.room(n * (sizeof(std::uint64_t) + sizeof(Vec3) + 2 * sizeof(std::uint32_t)));
        hashes = reinterpret_cast<std::uint64_t*>(at);
        entries = reinterpret_cast<Vec3*>(hashes + n);
        first = reinterpret_cast<std::uint32_t*>(entries + n);
        corners = first + n;
        corner_count = n;
        std::size_t e = 0;
        WeldScratch::Recent* recent = scratch.recent;
        std::fill_n(recent, WeldScratch::kRecent, WeldScratch::Recent{0, 0});
        for (std::size_t c = 0; c < n; ++c) {
            const WeldKey key = weld_key(vertices[c]);
            const std::uint64_t h = WeldTable::hash(key);
            WeldScratch::Recent& r = recent[h & (WeldScratch::kRecent - 1)];
            const auto tag = static_cast<std::uint32_t>(h >> 32);
            if (r.entry_plus_one != 0 && r.tag == tag && weld_key(entries[r.entry_plus_one - 1]) == key) {
                corners[c] = r.entry_plus_one - 1;
                continue;
            }
            corners[c] = static_cast<std::uint32_t>(e);
            entries[e] = vertices[c];
            hashes[e] = h;
            first[e] = static_cast<std::uint32_t>(c);
            r = {tag, static_cast<std::uint32_t>(++e)};
        }
        entry_count = e;
    }
};

// The weld of one pass: exactly equal corners share a vertex, numbered in the order they first come, and
// triangles whose corners weld together are dropped. Fed triangle batches by a pass, or the chunks of a split
// pass in file order.
class Welder {
public:
    Welder(std::uint64_t count, std::size_t max_vertices)
        // Sized for a vertex a triangle: a closed surface has about half that, an open grid about as many,
        // and a growth in the middle of the pass (on the thread that joins the chunks) costs more than
        // clearing the larger table side by side up front. A soup grows it.
        : limit_(std::min<std::uint64_t>(max_vertices, kMaxU32)),
          index_(positions, std::min<std::uint64_t>(count, limit_)) {
        // Nearly every triangle is kept, and a vertex a triangle as the table expects: those are faulted in
        // up front, side by side, instead of page by page on the thread that joins the chunks, where on
        // memory the system has not used for a while each huge page costs milliseconds.
        scene3d::reserve_populated(triangles, count, populate_threads());
        // Beyond that only address space: pages the welded vertices never reach are never touched, and no
        // growth copies.
        scene3d::reserve_populated(positions, std::min<std::uint64_t>(count * 3, limit_),
                                   std::min<std::uint64_t>(count, limit_), populate_threads());
    }

    std::vector<Vec3> positions;
    std::vector<Triangle32> triangles;
    bool overflow = false;

    Result<Flow> batch(Batch batch) {
        std::array<WeldKey, kBatchTriangles * 3> keys;
        std::array<std::uint64_t, kBatchTriangles * 3> hashes;
        for (std::size_t t = 0; t < batch.size(); ++t)
            for (int k = 0; k < 3; ++k) {
                keys[t * 3 + k] = weld_key(batch[t][k]);
                hashes[t * 3 + k] = WeldTable::hash(keys[t * 3 + k]);
                index_.prefetch(hashes[t * 3 + k]);
            }
        for (std::size_t t = 0; t < batch.size(); ++t) {
            std::uint32_t v[3];
            for (int k = 0; k < 3; ++k) {
                bool inserted = false;
                const auto id = index_.find_or_insert_if(keys[t * 3 + k], hashes[t * 3 + k],
                                                         static_cast<std::uint32_t>(positions.size()),
                                                         positions.size() < limit_, inserted);
                if (!id) {
                    overflow = true;
                    return Flow::Stop;
                }
                v[k] = *id;
                if (inserted) positions.push_back(batch[t][k]);
            }
            add_triangle(v);
        }
        return Flow::Continue;
    }

    enum class Joined { More, Stop, Serial };

    // A clean chunk of a split pass, the next in file order. Stop: the weld overflowed on a triangle that
    // the serial pass hands on whole; Serial: the chunks cannot tell what the serial pass would (too many
    // triangles), the pass is to be read again from its start.
    Joined join(const WeldChunk& chunk) {
        const std::size_t n = chunk.corner_count;
        if (overflow_needs_ > 0) {
            // The overflow counts once the triangle it came in is whole.
            if (n < overflow_needs_) {
                overflow_needs_ -= n;
                return Joined::More;
            }
            overflow = true;
            return Joined::Stop;
        }
        if (corners_ + n > 3 * kStlMaxTriangles) return Joined::Serial;
        ids_.resize(chunk.entry_count);
        constexpr std::size_t kAhead = 16;
        for (std::size_t d = 0; d < chunk.entry_count; ++d) {
            if (d + kAhead < chunk.entry_count) index_.prefetch(chunk.hashes[d + kAhead]);
            bool inserted = false;
            const auto id = index_.find_or_insert_if(weld_key(chunk.entries[d]), chunk.hashes[d],
                                                     static_cast<std::uint32_t>(positions.size()),
                                                     positions.size() < limit_, inserted);
            if (!id) {
                // The corners still to come, after this one's, until its triangle is whole.
                const std::size_t at = chunk.first[d];
                const std::size_t needs = 2 - (corners_ + at) % 3;
                if (n - 1 - at >= needs) {
                    overflow = true;
                    return Joined::Stop;
                }
                overflow_needs_ = needs - (n - 1 - at);
                return Joined::More;
            }
            ids_[d] = *id;
            if (inserted) positions.push_back(chunk.entries[d]);
        }
        const std::uint32_t* corners = chunk.corners;
        std::size_t c = 0;
        for (; c < n && open_size_ > 0; ++c) {
            open_[open_size_] = ids_[corners[c]];
            open_size_ = (open_size_ + 1) % 3;
            if (open_size_ == 0) add_triangle(open_);
        }
        // Whole triangles in registers: a triangle gathered in memory and read back at once waited for
        // its stores.
        for (; c + 3 <= n; c += 3) {
            const std::uint32_t v[3] = {ids_[corners[c]], ids_[corners[c + 1]], ids_[corners[c + 2]]};
            add_triangle(v);
        }
        for (; c < n; ++c)
            open_[open_size_++] = ids_[corners[c]];
        corners_ += n;
        return Joined::More;
    }

    // Whether the chunks joined end on a whole triangle, with no overflow waiting for its triangle.
    bool whole() const { return open_size_ == 0 && overflow_needs_ == 0; }

    // Back to an empty weld, for a pass read again from its start.
    void reset() {
        positions.clear();
        triangles.clear();
        index_.clear();
        overflow = false;
        open_size_ = 0;
        overflow_needs_ = 0;
        corners_ = 0;
    }

private:
    void add_triangle(const std::uint32_t (&v)[3]) {
        if (v[0] != v[1] && v[1] != v[2] && v[0] != v[2]) triangles.push_back({v[0], v[1], v[2]});
    }

    std::uint64_t limit_;
    WeldTable index_;
    std::vector<std::uint32_t> ids_; // the vertex of each entry of the chunk being joined
    std::uint32_t open_[3] = {};     // the corners of a triangle that goes on into the next chunk
    std::size_t open_size_ = 0;
    std::size_t overflow_needs_ = 0;
    std::uint64_t corners_ = 0;
};

// A split pass feeding the weld, the chunks welded among themselves on the helpers. Answers false when the
// pass is to be read again serially from its start: a chunk off the path, or an end the chunks cannot judge
// (a cut triangle, an overflow whose triangle never became whole), so faults, messages and their order are
// the serial pass's.
Result<bool> split_weld_pass(const StlSource& source, const AsciiSplit& split, Welder& welder) {
    auto file = source.reader();
    if (!file) return fail(file.error());
    auto scan = [](const ChunkText& text, WeldChunk& chunk) {
        // Each helper's own; the helpers end with the pass.
        thread_local WeldScratch scratch;
        // A vertex takes at least 12 bytes ("vertex" and three blank-led numbers): room for all at once. A
        // chunk that still had more is the serial pass's, as any chunk off the path.
        scratch.make_room(static_cast<std::size_t>(text.to - text.from) / 12 + 1);
        bool roomy = true;
        chunk.clean = scan_vertices(text, [&](const Vec3& xyz) { roomy &= scratch.add(xyz); }) && roomy;
        if (chunk.clean) chunk.weld(scratch);
    };
    SplitPass<WeldChunk, decltype(scan)> pass(*file, split, scan);
    Welder::Joined last = Welder::Joined::More;
    auto clean = pass.run([&](const WeldChunk& chunk) -> Result<bool> {
        last = welder.join(chunk);
        return last == Welder::Joined::More;
    });
    if (!clean) return fail(clean.error());
    if (last == Welder::Joined::Stop) return true;
    return last == Welder::Joined::More && *clean && welder.whole();
}

// The weld's pass: split where the file is, else (and after a split pass gave up) serial.
Result<void> weld_pass(const StlSource& source, Welder& welder) {
    auto routine = [&welder](Batch batch) { return welder.batch(batch); };
    if (!source.ascii) return run_pass(source, routine);
    const AsciiSplit split = weld_split(source);
    if (split.threads <= 1) return run_pass(source, routine);
    if (pass_hook) pass_hook();
    auto split_read = split_weld_pass(source, split, welder);
    if (!split_read) return fail(split_read.error());
    if (*split_read) return {};
    welder.reset();
    Batches<decltype(routine)> batches(routine);
    AsciiStlTokens<decltype(routine)> tokens{batches};
    return batches.finish(read_ascii_tokens(source, tokens));
}

// Nothing when the distinct vertices outgrow the limit.
Result<std::optional<StlMesh>> welded(const StlSource& source, std::uint64_t count,
                                      std::size_t max_vertices) {
    Welder welder(count, max_vertices);
    auto pass = weld_pass(source, welder);
    if (!pass) return fail(pass.error());
    if (welder.overflow) return std::optional<StlMesh>();
    auto mesh = stl_mesh(std::move(welder.positions), std::move(welder.triangles), count);
    if (!mesh) return fail(mesh.error());
    return std::optional<StlMesh>(std::move(*mesh));
}

struct ClusterResult {
    std::vector<Vec3> positions;
    std::vector<Triangle32> triangles;
};

struct Accumulator {
    double x = 0, y = 0, z = 0;
    std::uint32_t count = 0;
};

// An attempt's tables, emptied for each attempt but kept with their memory across one search: pages faulted
// in and tables grown once instead of once per pass. The lists get room up front for the most an attempt may
// fill (no more than the file's corners and triangles): grown by doubling, they were copied and faulted in
// anew, most of a large attempt's time. The room is only address space until an attempt reaches it, except
// for what the next attempt is expected to fill.
struct AttemptTables {
    AttemptTables(std::uint64_t cluster_room, std::uint64_t triangle_room)
        : triangle_room(static_cast<std::size_t>(triangle_room)),
          cluster_room(static_cast<std::size_t>(cluster_room)) {
        kept.reserve(this->cluster_room);
    }

    // A cell table with room for about `expected` clusters (no more than an attempt may number) before the
    // next attempt: grown from a small one during the attempt, its rehashes were a third of the numbering
    // step, which every other step waits for. Numbers are the order cells come in, whatever the room.
    // The lists' room for that many clusters, and for the triangles a surface has over them, is faulted in
    // side by side: each list is filled by one step of the pass, whose faults on memory the system has not
    // used for a while (milliseconds a huge page) held up every step after it.
    void expect_clusters(std::uint64_t expected) {
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(expected, cluster_room));
        expected_triangles = std::min(2 * room, triangle_room);
        const unsigned threads = populate_threads();
        // Reserved with the first expectation, so that its first huge page is faulted in, not merged.
        if (clusters.capacity() == 0)
            scene3d::reserve_populated(clusters, cluster_room, room, threads);
        else
            scene3d::populate_in_parts(clusters.data(), room * sizeof(Accumulator), threads);
        kept.populate(room, threads);
        if (room > cell_room) {
            cells = scene3d::ClusterCells(); // the old table goes before the new one is made
            cells = scene3d::ClusterCells(room, threads);
            cells.reserve(cluster_room);
            cell_room = room;
        }
        cells.populate(room, threads);
    }

    scene3d::ClusterCells cells;
    std::vector<Accumulator> clusters;
    scene3d::ClusterTriangleSet kept{1024};
    std::vector<Triangle32> triangles; // handed on with a result, so reserved for each attempt
    std::size_t triangle_room;
    std::size_t cluster_room;
    std::size_t cell_room = 0;          // the clusters the cell table was last made for
    std::size_t expected_triangles = 0; // faulted in for the next attempt's list
};

// The clusters an attempt at `resolution` may meet: a surface crosses cells by the square of the resolution,
// so the last attempt's count scaled by it, or before any attempt about one cell a column of the grid's
// largest face.
std::uint64_t expected_clusters(std::uint64_t last, std::uint32_t last_resolution, std::uint32_t resolution) {
    const double r = resolution;
    if (last_resolution == 0) return scene3d::saturating_cast<std::uint64_t>(r * r);
    const double scale = r / last_resolution;
    return scene3d::saturating_cast<std::uint64_t>(static_cast<double>(last) * scale * scale);
}

std::uint64_t cluster_limit(std::size_t target) {
    return std::min<std::uint64_t>(target > kMaxU32 / 4 ? kMaxU32 : std::uint64_t{target} * 4, kMaxU32);
}

constexpr std::size_t kBlockTriangles = 4096;
constexpr std::size_t kQueuedBlocks = 4;

// Triangles with their corners' cell keys and cluster numbers, handed along the steps of a clustering pass.
// Room for a block filled to kBlockTriangles by batches of up to kBatchTriangles; the room is written before
// it is read, so it is not cleared.
struct CellBlock {
    static constexpr std::size_t kRoom = kBlockTriangles + kBatchTriangles;
    std::unique_ptr<Corners[]> corners = std::make_unique_for_overwrite<Corners[]>(kRoom);
    std::unique_ptr<std::uint64_t[]> keys = std::make_unique_for_overwrite<std::uint64_t[]>(kRoom * 3);
    std::unique_ptr<std::uint32_t[]> ids = std::make_unique_for_overwrite<std::uint32_t[]>(kRoom * 3);
    std::size_t size = 0; // triangles
};

// A corner's cell: its distance from the bounds' minimum in cells, clamped to the grid by two selects and a
// truncation (what a clamp and a saturating cast gave; a coordinate that is not a number lands in the first
// cell). A key holds the three cells, 20 bits each.
class CellGrid {
public:
    CellGrid(const viewer_scene::Bounds& bounds, float cell_size) : size_(cell_size) {
        for (int v = 0; v < 3; ++v)
            for (int l = 0; l < 4; ++l)
                min_[v][l] = bounds.min[(4 * v + l) % 3];
    }

    // The keys of `count` corners whose coordinates lie in a row at `coordinates`. Four coordinates at a
    // time: a packed division rounds exactly as a single one, and nine single ones a triangle were a large
    // part of the reading thread's time.
    void keys(const float* coordinates, std::size_t count, std::uint64_t* out) const {
        const F4 zero = {0, 0, 0, 0};
        const F4 top = {kTop, kTop, kTop, kTop};
        const F4 size = {size_, size_, size_, size_};
        std::size_t c = 0;
        for (; c + 4 <= count; c += 4) {
            std::uint32_t cells[12];
            for (int v = 0; v < 3; ++v) {
                F4 q;
                std::memcpy(&q, coordinates + 3 * c + 4 * v, sizeof q);
                q = (q - min_[v]) / size;
                q = q > zero ? q : zero;
                q = q < top ? q : top;
                const I4 i = __builtin_convertvector(q, I4);
                std::memcpy(cells + 4 * v, &i, sizeof i);
            }
            for (int k = 0; k < 4; ++k)
                out[c + k] = key(cells[3 * k], cells[3 * k + 1], cells[3 * k + 2]);
        }
        for (; c < count; ++c) {
            const float* p = coordinates + 3 * c;
            out[c] = key(cell(p[0], 0), cell(p[1], 1), cell(p[2], 2));
        }
    }

private:
    static constexpr float kTop = 1'048'575.0f;

    static std::uint64_t key(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return x | y << 20 | z << 40;
    }
    std::uint32_t cell(float coordinate, int axis) const {
        float q = (coordinate - min_[0][axis]) / size_;
        q = q > 0.0f ? q : 0.0f;
        q = q < kTop ? q : kTop;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(q));
    }

    F4 min_[3]; // the minimum of each coordinate's axis, for four coordinates in a row
    float size_;
};

// The blocks of one pass along a chain of steps, each on a thread of its own and each taking every block in
// file order: the reading thread fills a block, the next step works on it once it is handed on, and the
// last hands it back to be filled again. Any step may end the chain: the reader when the pass is over (the
// steps after it finish what they hold), a step when a limit is hit (what is still queued is dropped).
class BlockChain {
public:
    explicit BlockChain(std::size_t steps)
        : blocks_(kQueuedBlocks), passed_(steps, 0), ended_(steps, false) {}

    // Step `step`'s next block, emptied for the reader; nothing once the chain is stopped, or once the step
    // before has ended and this one has taken all it handed on.
    CellBlock* take(std::size_t step) {
        std::unique_lock lock(mutex_);
        const std::size_t next = passed_[step];
        changed_.wait(lock, [&] { return stopped_ || ready(step, next) || (step > 0 && ended_[step - 1]); });
        if (stopped_ || !ready(step, next)) return nullptr;
        CellBlock* b = &blocks_[next % blocks_.size()];
        if (step == 0) b->size = 0;
        return b;
    }
    // Hands the block `step` took on to the next step.
    void pass_on(std::size_t step) {
        change([&] { ++passed_[step]; });
    }
    // The step has handed on its last block.
    void end(std::size_t step) {
        change([&] { ended_[step] = true; });
    }
    void stop() {
        change([&] { stopped_ = true; });
    }

private:
    // The reader refills a block once the last step has handed it back; a step takes one its forerunner
    // has handed on.
    bool ready(std::size_t step, std::size_t next) const {
        if (step == 0) return next < passed_.back() + blocks_.size();
        return next < passed_[step - 1];
    }
    template <class Change> void change(Change&& what) {
        {
            std::lock_guard lock(mutex_);
            what();
        }
        changed_.notify_all();
    }
    std::vector<CellBlock> blocks_;
    std::vector<std::size_t> passed_; // the blocks each step has handed on
    std::vector<bool> ended_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// The bounds of corners, four coordinates at a time. Only a zero's sign can depend on the order the corners
// come in (the least of 0 and -0 is whichever came first), and neither a cell nor the extent does.
class CornerBounds {
public:
    CornerBounds() {
        const float inf = std::numeric_limits<float>::infinity();
        for (int v = 0; v < 3; ++v) {
            low_[v] = F4{inf, inf, inf, inf};
            high_[v] = -low_[v];
        }
        tail_.min.fill(inf);
        tail_.max.fill(-inf);
    }

    // Corners whose coordinates lie in a row at `coordinates`.
    void add(const float* coordinates, std::size_t count) {
        std::size_t c = 0;
        for (; c + 4 <= count; c += 4)
            for (int v = 0; v < 3; ++v) {
                F4 q;
                std::memcpy(&q, coordinates + 3 * c + 4 * v, sizeof q);
                low_[v] = q < low_[v] ? q : low_[v];
                high_[v] = q > high_[v] ? q : high_[v];
            }
        for (; c < count; ++c)
            for (int k = 0; k < 3; ++k) {
                const float q = coordinates[3 * c + k];
                tail_.min[k] = q < tail_.min[k] ? q : tail_.min[k];
                tail_.max[k] = q > tail_.max[k] ? q : tail_.max[k];
            }
    }
    viewer_scene::Bounds bounds() const {
        viewer_scene::Bounds b = tail_;
        for (int v = 0; v < 3; ++v)
            for (int l = 0; l < 4; ++l) {
                const int k = (4 * v + l) % 3;
                b.min[k] = low_[v][l] < b.min[k] ? low_[v][l] : b.min[k];
                b.max[k] = high_[v][l] > b.max[k] ? high_[v][l] : b.max[k];
            }
        return b;
    }

private:
    F4 low_[3], high_[3]; // lane l of row v: the axis (4 v + l) mod 3
    viewer_scene::Bounds tail_;
};

// A binary attempt's sums of its clusters, group by group in file order.
class ClusterSums {
public:
    explicit ClusterSums(std::vector<Accumulator>& clusters) : clusters_(clusters) {}

    // Corners taken entry by entry: entry i's are corners[order[starts[i]]] up to
    // corners[order[starts[i + 1]]] (in file order) and lie in cluster `clusters[i]`; a new cluster comes
    // after every entry of an older one. Each entry's run adds in registers.
    void add_entries(const Vec3* corners, const std::uint16_t* order, const std::uint32_t* starts,
                     const std::vector<std::uint32_t>& clusters) {
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const std::uint32_t n = clusters[i];
            if (n == clusters_.size()) clusters_.emplace_back();
            Accumulator sums = clusters_[n];
            for (std::uint32_t k = starts[i]; k < starts[i + 1]; ++k) {
                const Vec3& p = corners[order[k]];
                sums.x += p[0], sums.y += p[1], sums.z += p[2];
            }
            sums.count = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(std::uint64_t{sums.count} + (starts[i + 1] - starts[i]), kMaxU32));
            clusters_[n] = sums;
        }
    }

private:
    std::vector<Accumulator>& clusters_;
};

// A binary attempt's kept triangles: the first over each three distinct clusters in any corner order, in
// file order, no more than the target.
class KeptTriangles {
public:
    KeptTriangles(AttemptTables& tables, std::size_t target) : tables_(tables), target_(target) {}

    // Triangles over three distinct cells, as the cells of their corners (three in a row each), cell i in
    // cluster `clusters[i]`; `clusters_after` clusters are numbered once they are. False once the target is
    // hit.
    bool add_distinct(const std::vector<std::uint32_t>& cells, const std::vector<std::uint32_t>& clusters,
                      std::uint32_t clusters_after) {
        auto& kept = tables_.kept;
        auto& triangles = tables_.triangles;
        for (; clusters_ < clusters_after; ++clusters_)
            kept.add_cluster();
        for (std::size_t t = 0; t < cells.size(); t += 3) {
            const Triangle32 ids = {clusters[cells[t]], clusters[cells[t + 1]], clusters[cells[t + 2]]};
            if (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2] ||
                !kept.insert(ids[0], ids[1], ids[2]))
                continue;
            if (triangles.size() >= target_) return false;
            triangles.push_back(ids);
        }
        return true;
    }

private:
    AttemptTables& tables_;
    std::size_t target_;
    std::uint32_t clusters_ = 0;
};

// One attempt's clustering of numbered blocks in file order: the clusters' sums and the kept triangles.
class CellClusterer {
public:
    CellClusterer(AttemptTables& tables, std::size_t target) : tables_(tables), target_(target) {}

    // False once the target is hit. A cluster number met for the first time is the next one.
    bool add(const CellBlock& block) {
        auto& clusters = tables_.clusters;
        auto& kept = tables_.kept;
        auto& triangles = tables_.triangles;
        const std::uint32_t* ids = block.ids.get();
        // Neighbouring corners mostly share a cluster: its sums are kept here until a corner of another
        // comes, so a run of them adds in registers instead of through memory. Each sum still takes its
        // corners one by one in file order.
        std::uint32_t open = scene3d::ClusterCells::kNone;
        Accumulator sums;
        auto close = [&] {
            if (open != scene3d::ClusterCells::kNone) clusters[open] = sums;
        };
        for (std::size_t t = 0; t < block.size; ++t) {
            const Triangle32 id = {ids[t * 3], ids[t * 3 + 1], ids[t * 3 + 2]};
            for (int k = 0; k < 3; ++k) {
                if (id[k] != open) {
                    close();
                    open = id[k];
                    if (open == clusters.size()) {
                        clusters.emplace_back();
                        kept.add_cluster();
                    }
                    sums = clusters[open];
                }
                const Vec3& p = block.corners[t][k];
                sums.x += p[0], sums.y += p[1], sums.z += p[2];
                if (sums.count != kMaxU32) ++sums.count;
            }
            if (id[0] == id[1] || id[1] == id[2] || id[0] == id[2] || !kept.insert(id[0], id[1], id[2]))
                continue;
            if (triangles.size() >= target_) {
                close();
                return false;
            }
            triangles.push_back(id);
        }
        close();
        return true;
    }

private:
    AttemptTables& tables_;
    std::size_t target_;
};

// A cell's place in a table of the cells met last: its number along x modulo 2,048, along y modulo 2 and
// along z modulo 4, so a surface crossed row by row comes back to the cells of the row before while they
// are still held.
constexpr std::size_t kRecentCells = 16384;
std::size_t recent_cell_slot(std::uint64_t key) {
    return (key & 2047) | (key >> 9 & 0x800) | (key >> 28 & 0x3000);
}

// One attempt's cluster numbers of cell keys in file order. A step of its own: with the sums and kept
// triangles on one worker it was the slowest of the pass's threads.
class CellNumbers {
public:
    CellNumbers(scene3d::ClusterCells& cells, std::size_t target)
        : cells_(cells), limit_(cluster_limit(target)) {}

    // The numbers of `count` keys; false once the cluster limit is hit.
    bool number(const std::uint64_t* keys, std::size_t count, std::uint32_t* ids) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t key = keys[i];
            Recent& recent = recent_[recent_cell_slot(key)];
            if (key != recent.key) {
                bool added = false;
                const std::uint32_t hit = cells_.find_or_add(key, cells_.size() < limit_, added);
                if (hit == scene3d::ClusterCells::kNone) return false;
                recent = {key, hit};
            }
            ids[i] = recent.id;
        }
        return true;
    }

private:
    scene3d::ClusterCells& cells_;
    std::uint64_t limit_;
    // Neighbouring corners lie in a few neighbouring cells, so the cells met last answer most corners without
    // a lookup in the table (half the corners of a fine surface change cells). Placed by recent_cell_slot,
    // a table lookup is mostly a cell's first.
    struct Recent {
        std::uint64_t key = ~std::uint64_t{0}; // no cell: a key has 60 bits
        std::uint32_t id = 0;
    };
    std::vector<Recent> recent_ = std::vector<Recent>(kRecentCells);
};

// A binary pass's groups of kRecordsPerChunk records, each read with pread so that several threads read at
// once: the copy out of the page cache is most of a pass and takes one core's time for the whole file.
constexpr std::size_t kReadRecords = 4 * kSliceRecords;
static_assert(kRecordsPerChunk % kReadRecords == 0);
class RecordGroups {
public:
    RecordGroups(const scene3d::ModelFile& file, std::uint64_t records)
        : file_(file), records_(records), count_((records + kRecordsPerChunk - 1) / kRecordsPerChunk) {}

    std::uint64_t count() const { return count_; }
    std::size_t records(std::uint64_t group) const {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(records_ - group * kRecordsPerChunk, kRecordsPerChunk));
    }
    // Group `group`'s records a slice of up to kSliceRecords at a time, read into `buffer` (room for
    // kReadRecords) with pread a few slices just before they are worked on: a whole group read at once is
    // larger than a core's own cache, and its records came back from the shared one; one read a slice cost
    // more in calls than it saved. `slice(records, first, n)` answers false at a fault, which ends the work
    // but not the reads: as for a sequential read, a group cut short hands on none of its records, faulty
    // or not. False when the group is cut short (the file ends first or a read fails).
    template <class Slice> bool read_slices(std::uint64_t group, char* buffer, Slice&& slice) const {
        const std::size_t n = records(group);
        bool working = true;
        for (std::size_t r = 0; r < n; r += kSliceRecords) {
            const std::size_t m = std::min(n - r, kSliceRecords);
            const std::size_t at = r % kReadRecords;
            if (at == 0 && !read(84 + group * kGroupBytes + r * kRecordBytes,
                                 std::min(n - r, kReadRecords) * kRecordBytes, buffer))
                return false;
            if (working) working = slice(static_cast<const char*>(buffer) + at * kRecordBytes, r, m);
        }
        return true;
    }

private:
    bool read(std::uint64_t at, std::size_t bytes, char* buffer) const {
        for (std::size_t got = 0; got < bytes;) {
            auto n = file_.read_at(buffer + got, bytes - got, at + got);
            if (!n || *n == 0) return false;
            got += *n;
        }
        return true;
    }

    const scene3d::ModelFile& file_;
    std::uint64_t records_;
    std::uint64_t count_;
};

thread_local std::optional<unsigned> binary_threads_for_test;

// The threads a binary pass runs besides the calling one: with it a core each (at least two threads), which
// read groups and, in a clustering attempt, run the steps after the reading between them. 0: the calling
// thread alone.
unsigned binary_helpers() {
    if (binary_threads_for_test) return *binary_threads_for_test;
    return std::max(available_processors(), 2u) - 1;
}

// The binary bounds pass: groups read on several threads, each widening bounds of its own, merged at the end
// (only a zero's sign could depend on the order, see CornerBounds). The first fault in file order wins, as
// it does read front to back.
Result<viewer_scene::Bounds> binary_bounds(const StlSource& source) {
    if (pass_hook) pass_hook();
    auto file = source.reader();
    if (!file) return fail(file.error());
    const RecordGroups groups(*file, source.declared_triangles);
    std::mutex mutex;
    std::uint64_t next = 0, first_fault = groups.count();
    const char* fault = nullptr;
    std::vector<viewer_scene::Bounds> found;
    auto work = [&] {
        const auto buffer = std::make_unique_for_overwrite<char[]>(kReadRecords * kRecordBytes);
        CornerBounds widening;
        Corners row[kSliceRecords];
        for (;;) {
            std::uint64_t g = 0;
            {
                std::lock_guard lock(mutex);
                if (next >= first_fault) break;
                g = next++;
            }
            const char* met = nullptr;
            const bool whole =
                groups.read_slices(g, buffer.get(), [&](const char* records, std::size_t, std::size_t m) {
                    if (copy_finite_corners(records, m, row) < m) {
                        met = kBadBinaryFloat;
                        return false;
                    }
                    widening.add(row[0][0].data(), m * 3);
                    return true;
                });
            if (!whole) met = kTruncated;
            if (met != nullptr) {
                std::lock_guard lock(mutex);
                if (g < first_fault) first_fault = g, fault = met;
            }
        }
        std::lock_guard lock(mutex);
        found.push_back(widening.bounds());
    };
    // No more threads than groups: a small file is not worth their start.
    const auto threads =
        static_cast<unsigned>(std::clamp<std::uint64_t>(binary_helpers() + 1, 1, groups.count()));
    std::vector<std::function<void()>> tasks(threads, work);
    scene3d::side_by_side(tasks);
    if (fault != nullptr) return fail(fault);
    viewer_scene::Bounds b = found.front();
    for (const auto& other : found)
        for (int k = 0; k < 3; ++k) {
            b.min[k] = other.min[k] < b.min[k] ? other.min[k] : b.min[k];
            b.max[k] = other.max[k] > b.max[k] ? other.max[k] : b.max[k];
        }
    return b;
}

// A group of records as a clustering attempt hands it along. The reading thread gives the group's corners
// entries in a list of cells (a cell met again after a while may get a second entry) and lays out what the
// steps after it need: the corners of each entry together, in file order, and the triangles whose corners
// lie in three entries. The numbering step adds the entries' cluster numbers.
struct CellGroup {
    std::unique_ptr<Corners[]> corners = std::make_unique_for_overwrite<Corners[]>(kRecordsPerChunk);
    // Entry i's corners are those numbered order[starts[i]] up to order[starts[i + 1]], in file order;
    // corner numbers, and entries, fit 16 bits, half the memory the sort and the sums go through.
    static_assert(kRecordsPerChunk * 3 <= 65'536);
    std::unique_ptr<std::uint16_t[]> order =
        std::make_unique_for_overwrite<std::uint16_t[]>(kRecordsPerChunk * 3);
    std::vector<std::uint32_t> starts;
    // The triangles over three entries, as the entries of their corners.
    std::vector<std::uint32_t> triangles;
    std::vector<std::uint64_t> cells;    // each entry's cell
    std::vector<std::uint32_t> clusters; // each entry's cluster
    std::uint32_t clusters_after = 0;    // numbered once the group is
    std::size_t size = 0;                // triangles handed on
    const char* fault = nullptr;         // the pass ends with this group: kTruncated or kBadBinaryFloat
};

// What a reading thread keeps from group to group.
struct GroupReader {
    std::unique_ptr<char[]> records = std::make_unique_for_overwrite<char[]>(kReadRecords * kRecordBytes);
    std::unique_ptr<std::uint16_t[]> entries =
        std::make_unique_for_overwrite<std::uint16_t[]>(kRecordsPerChunk * 3); // each corner's
    std::unique_ptr<std::uint64_t[]> keys =
        std::make_unique_for_overwrite<std::uint64_t[]>(kSliceRecords * 3);
    // The cells met last and their entries, placed as CellNumbers places them; an entry counts only in the
    // group that made it. A cell whose place another took gets a new entry when it comes back: the
    // numbering step gives both the same cluster, and the entry before has no corner after the new one's.
    struct Recent {
        std::uint64_t key = 0;
        std::uint32_t entry = 0;
        std::uint32_t group = 0; // the fill's count plus one; 0: never
    };
    std::vector<Recent> recent = std::vector<Recent>(kRecentCells);
    std::uint32_t fills = 0;
    std::vector<std::uint32_t> second; // the counting sort's places for the second half

    // Reads group `g` into `group`: the finite corners before any fault. Order-free work, so any thread
    // may do it for any group.
    void fill(const RecordGroups& groups, std::uint64_t g, const CellGrid& grid, CellGroup& group) {
        group.size = 0;
        group.fault = nullptr;
        group.cells.clear();
        group.triangles.clear();
        const std::uint32_t stamp = ++fills;
        std::uint16_t* local = entries.get();
        const bool whole =
            groups.read_slices(g, records.get(), [&](const char* piece, std::size_t r, std::size_t m) {
                const std::size_t finite = copy_finite_corners(piece, m, &group.corners[r]);
                grid.keys(group.corners[r][0].data(), finite * 3, keys.get());
                for (std::size_t c = 0; c < finite * 3; ++c) {
                    const std::uint64_t key = keys[c];
                    Recent& near = recent[recent_cell_slot(key)];
                    if (near.key != key || near.group != stamp) {
                        near = {key, static_cast<std::uint32_t>(group.cells.size()), stamp};
                        group.cells.push_back(key);
                    }
                    local[r * 3 + c] = static_cast<std::uint16_t>(near.entry);
                }
                group.size += finite;
                if (finite == m) return true;
                group.fault = kBadBinaryFloat;
                return false;
            });
        if (!whole) {
            group.size = 0;
            group.cells.clear();
            group.fault = kTruncated;
            return;
        }
        // A triangle within one entry has two corners in one cluster; entries apart may still share one.
        for (std::size_t t = 0; t < group.size; ++t) {
            const std::uint32_t a = local[3 * t], b = local[3 * t + 1], c = local[3 * t + 2];
            if (a != b && b != c && a != c) group.triangles.insert(group.triangles.end(), {a, b, c});
        }
        // Each entry's corners together, in file order: a counting sort of the two halves side by side, as
        // neighbouring corners mostly share an entry and one count or place waited for the one before.
        const std::size_t entries = group.cells.size();
        const std::size_t total = group.size * 3, half = total / 2;
        group.starts.assign(entries + 1, 0);
        second.assign(entries, 0);
        std::uint32_t* first = group.starts.data() + 1;
        for (std::size_t c = 0; c < half; ++c) {
            ++first[local[c]];
            ++second[local[half + c]];
        }
        if (total % 2 != 0) ++second[local[total - 1]];
        // first[e] becomes where entry e's corners of the first half go, second[e] those of the second.
        std::uint32_t at = 0;
        for (std::size_t e = 0; e < entries; ++e) {
            const std::uint32_t a = first[e], b = second[e];
            first[e] = at;
            second[e] = at + a;
            at += a + b;
        }
        group.starts[0] = 0;
        std::uint16_t* to = group.order.get();
        for (std::size_t c = 0; c < half; ++c) {
            to[first[local[c]]++] = static_cast<std::uint16_t>(c);
            to[second[local[half + c]]++] = static_cast<std::uint16_t>(half + c);
        }
        if (total % 2 != 0) to[second[local[total - 1]]++] = static_cast<std::uint16_t>(total - 1);
        // Entry e's corners end where entry e + 1's begin: the second half's places have moved there.
        std::copy(second.begin(), second.end(), group.starts.begin() + 1);
    }
};

// The groups of a binary clustering attempt, on threads that each take whatever work is ready: the numbering
// step, then the summing and the keeping step, each on the groups in file order and on one thread at a time,
// else filling the next group, a few ahead of the steps. A slot is filled again once summing and keeping are
// done with it. A group with a fault is the last handed on; a step that hits a limit stops the chain. No
// thread of its own for a step: waking one for every group took a core from a reader every time, and what
// the reader had in its caches with it.
class GroupChain {
public:
    static constexpr std::size_t kNumber = 0, kSum = 1, kKeep = 2, kSteps = 3;

    GroupChain(std::uint64_t groups, std::size_t slots)
        : end_(groups), slots_(slots), filled_(slots, kFree) {}

    std::size_t slots() const { return slots_.size(); }
    CellGroup& slot(std::uint64_t group) { return slots_[group % slots_.size()]; }

    // One thread's share of the pass, until the steps have taken the last group or the chain stops.
    // `fill(g, group)` fills group g; `step(s, group)` runs step s on a group and answers false at a limit.
    // The first exception of any thread stops the chain and is kept for `thrown`.
    template <class Fill, class Step> void work(Fill&& fill, Step&& step) {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            if (const std::optional<std::size_t> s = ready_step()) {
                const std::uint64_t g = done_[*s];
                running_[*s] = true;
                lock.unlock();
                const std::optional<bool> going = guarded([&] { return step(*s, slot(g)); });
                lock.lock();
                running_[*s] = false;
                if (!going || !*going) {
                    if (going) limit_hit_ = true;
                    stop_locked();
                    return;
                }
                ++done_[*s];
            } else if (claimed_ < end_ && claimed_ < std::min(done_[kSum], done_[kKeep]) + slots_.size()) {
                const std::uint64_t g = claimed_++;
                lock.unlock();
                const bool filled = guarded([&] {
                                        fill(g, slot(g));
                                        return true;
                                    }).has_value();
                lock.lock();
                if (!filled) {
                    stop_locked();
                    return;
                }
                if (slot(g).fault != nullptr) end_ = std::min(end_, g + 1);
                filled_[g % slots_.size()] = g;
            } else if (done_[kNumber] >= end_ && done_[kSum] >= end_ && done_[kKeep] >= end_) {
                return;
            } else {
                changed_.wait(lock);
                continue;
            }
            changed_.notify_all();
        }
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stop_locked();
    }
    // A thread's exception outside `work`'s steps and fills: kept if it is the first, and the chain stops.
    void fail(std::exception_ptr thrown) {
        std::lock_guard lock(mutex_);
        if (!thrown_) thrown_ = std::move(thrown);
        stop_locked();
    }
    bool limit_hit() {
        std::lock_guard lock(mutex_);
        return limit_hit_;
    }
    std::exception_ptr thrown() {
        std::lock_guard lock(mutex_);
        return thrown_;
    }
    // The group the pass ended with: its fault, if any, is the pass's.
    const char* fault() {
        std::lock_guard lock(mutex_);
        return end_ == 0 ? nullptr : slot(end_ - 1).fault;
    }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t{0};

    // The first step, in the order of the steps, that no thread runs and whose next group is ready for it.
    std::optional<std::size_t> ready_step() const {
        for (std::size_t s = 0; s < kSteps; ++s) {
            const std::uint64_t next = done_[s];
            if (running_[s] || next >= end_) continue;
            if (s == kNumber ? filled_[next % slots_.size()] == next : next < done_[kNumber]) return s;
        }
        return std::nullopt;
    }
    void stop_locked() {
        stopped_ = true;
        changed_.notify_all();
    }
    // The answer of `work`, or nothing when it threw (the first exception is kept).
    template <class Work> std::optional<bool> guarded(Work&& work) {
        try {
            return work();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!thrown_) thrown_ = std::current_exception();
            return std::nullopt;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t end_; // the groups the pass hands on
    std::uint64_t claimed_ = 0;
    std::uint64_t done_[kSteps] = {0, 0, 0};
    bool running_[kSteps] = {false, false, false};
    std::vector<CellGroup> slots_;
    std::vector<std::uint64_t> filled_; // the group each slot holds once filled
    bool stopped_ = false;
    bool limit_hit_ = false;
    std::exception_ptr thrown_;
};

// A binary attempt's cluster numbers of the groups' entries, group by group in file order. The entries of a
// group are known before, so the table's slots and keys are asked for ahead of the lookups; a cell that
// also lay in a group shortly before is answered by the cells met last, as in CellNumbers.
class GroupNumbers {
public:
    GroupNumbers(scene3d::ClusterCells& cells, std::size_t target)
        : cells_(cells), limit_(cluster_limit(target)) {}

    // False once the cluster limit is hit.
    bool number(CellGroup& group) {
        // Two misses a lookup: the slot, then the key it holds.
        constexpr std::size_t kSlotsAhead = 16, kKeysAhead = 8;
        const std::vector<std::uint64_t>& keys = group.cells;
        const std::size_t n = keys.size();
        group.clusters.resize(n);
        auto ask = [&](std::size_t i, bool stored) {
            if (i >= n || recent_[recent_cell_slot(keys[i])].key == keys[i]) return;
            if (stored)
                cells_.prefetch_stored(keys[i]);
            else
                cells_.prefetch(keys[i]);
        };
        for (std::size_t i = 0; i < kSlotsAhead; ++i)
            ask(i, false);
        for (std::size_t i = 0; i < kKeysAhead; ++i)
            ask(i, true);
        for (std::size_t i = 0; i < n; ++i) {
            ask(i + kSlotsAhead, false);
            ask(i + kKeysAhead, true);
            Recent& recent = recent_[recent_cell_slot(keys[i])];
            if (recent.key != keys[i]) {
                bool added = false;
                const std::uint32_t id = cells_.find_or_add(keys[i], cells_.size() < limit_, added);
                if (id == scene3d::ClusterCells::kNone) return false;
                recent = {keys[i], id};
            }
            group.clusters[i] = recent.id;
        }
        group.clusters_after = static_cast<std::uint32_t>(cells_.size());
        return true;
    }

private:
    struct Recent {
        std::uint64_t key = ~std::uint64_t{0}; // no cell: a key has 60 bits
        std::uint32_t id = 0;
    };
    scene3d::ClusterCells& cells_;
    std::uint64_t limit_;
    std::vector<Recent> recent_ = std::vector<Recent>(kRecentCells);
};

struct AttemptOutcome {
    bool limit_hit = false;
    const char* fault = nullptr;
};

// A binary attempt's pass: the groups' corners, cells and numbering within the group, then the cluster
// numbers, the sums and the kept triangles, each a step taking the groups in file order, so all three come
// out as they do read one by one. Inline when the pass is for the calling thread alone.
AttemptOutcome binary_attempt_pass(const RecordGroups& groups, const CellGrid& grid, AttemptTables& tables,
                                   std::size_t target) {
    ClusterSums sums(tables.clusters);
    KeptTriangles kept(tables, target);
    GroupNumbers numbers(tables.cells, target);
    auto number = [&](CellGroup& g) { return numbers.number(g); };
    auto sum = [&](CellGroup& g) {
        sums.add_entries(g.corners[0].data(), g.order.get(), g.starts.data(), g.clusters);
        return true;
    };
    auto keep = [&](CellGroup& g) { return kept.add_distinct(g.triangles, g.clusters, g.clusters_after); };

    const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(binary_helpers() + 1, groups.count()));
    if (workers > 1) {
        GroupChain chain(groups.count(), 8 * std::size_t{workers});
        auto work = [&] {
            try {
                GroupReader reader;
                chain.work([&](std::uint64_t g, CellGroup& group) { reader.fill(groups, g, grid, group); },
                           [&](std::size_t step, CellGroup& group) {
                               if (step == GroupChain::kNumber) return number(group);
                               return step == GroupChain::kSum ? sum(group) : keep(group);
                           });
            } catch (...) {
                chain.fail(std::current_exception());
            }
        };
        {
            std::vector<std::jthread> threads;
            // Whatever leaves this block stops the chain before the threads are joined, or they would wait on
            // it.
            struct StopOnExit {
                GroupChain& chain;
                ~StopOnExit() { chain.stop(); }
            } stop_on_exit{chain};
            try {
                threads.reserve(workers - 1);
                for (unsigned w = 1; w < workers; ++w)
                    threads.emplace_back(work);
            } catch (const std::system_error&) {
                // Fewer threads do the same work, only slower.
            }
            work();
            for (auto& t : threads)
                t.join();
        }
        if (auto thrown = chain.thrown()) std::rethrow_exception(thrown);
        const bool limit_hit = chain.limit_hit();
        return {.limit_hit = limit_hit, .fault = limit_hit ? nullptr : chain.fault()};
    }
    GroupReader reader;
    CellGroup group;
    for (std::uint64_t g = 0; g < groups.count(); ++g) {
        reader.fill(groups, g, grid, group);
        if (!number(group) || !sum(group) || !keep(group)) return {.limit_hit = true};
        if (group.fault != nullptr) return {.fault = group.fault};
    }
    return {};
}

// An attempt's clusters as their means, with its kept triangles.
ClusterResult cluster_result(AttemptTables& tables) {
    ClusterResult r;
    // Megabytes of means written on the thread that waits for them: faulted in side by side first.
    scene3d::reserve_populated(r.positions, tables.clusters.size(), populate_threads());
    for (const auto& a : tables.clusters) {
        const double n = std::max<std::uint32_t>(a.count, 1);
        r.positions.push_back(
            {static_cast<float>(a.x / n), static_cast<float>(a.y / n), static_cast<float>(a.z / n)});
    }
    r.triangles = std::move(tables.triangles);
    return r;
}

// One streaming attempt at resolution R; nothing on overflow. The pass computes the corners' cells, a
// worker numbers them and another sums and keeps them, block by block in file order, so the ids, sums and
// kept triangles come out as on one thread. A result is only kept when no limit was hit, so a reader
// running ahead of a worker that stopped changes nothing: a pass that fails after that point still counts
// as stopped, as one read one by one would have stopped before the fault.
Result<std::optional<ClusterResult>> cluster_attempt(const StlSource& source,
                                                     const viewer_scene::Bounds& bounds, float cell_size,
                                                     std::size_t target, AttemptTables& tables) {
    tables.cells.clear();
    tables.clusters.clear();
    tables.kept.clear();
    tables.triangles.clear();
    scene3d::reserve_populated(tables.triangles, tables.triangle_room, tables.expected_triangles,
                               populate_threads());
    const CellGrid grid(bounds, cell_size);
    if (!source.ascii) {
        if (pass_hook) pass_hook();
        auto file = source.reader();
        if (!file) return fail(file.error());
        const AttemptOutcome outcome =
            binary_attempt_pass(RecordGroups(*file, source.declared_triangles), grid, tables, target);
        if (outcome.limit_hit) return std::optional<ClusterResult>();
        if (outcome.fault != nullptr) return fail(outcome.fault);
        return std::optional<ClusterResult>(cluster_result(tables));
    }
    CellNumbers numbers(tables.cells, target);
    CellClusterer clusterer(tables, target);
    // Each is read once the workers are joined.
    bool numbers_full = false, target_hit = false;
    auto number = [&](CellBlock& b) {
        numbers_full = !numbers.number(b.keys.get(), b.size * 3, b.ids.get());
        return !numbers_full;
    };
    auto cluster = [&](const CellBlock& b) {
        target_hit = !clusterer.add(b);
        return !target_hit;
    };
    BlockChain chain(3);
    std::exception_ptr thrown[2];
    auto step = [&](std::size_t at, auto& work) {
        try {
            while (CellBlock* b = chain.take(at)) {
                if (!work(*b)) {
                    chain.stop();
                    break;
                }
                chain.pass_on(at);
            }
        } catch (...) {
            thrown[at - 1] = std::current_exception();
            chain.stop();
        }
        chain.end(at);
    };
    std::jthread workers[2];
    // Whatever leaves this function stops the chain before the workers are joined, or they would wait on it.
    struct StopOnExit {
        BlockChain& chain;
        ~StopOnExit() { chain.stop(); }
    } stop_on_exit{chain};
    try {
        workers[0] = std::jthread([&] { step(1, number); });
        workers[1] = std::jthread([&] { step(2, cluster); });
    } catch (const std::system_error&) {
        // Numbering and clustering in the reader's turn are slower, not wrong.
        chain.stop();
        for (auto& w : workers)
            if (w.joinable()) w.join();
    }
    const bool inline_steps = !workers[1].joinable();
    std::optional<CellBlock> spare; // the one block when the steps run here
    CellBlock* block = nullptr;
    auto take = [&]() -> CellBlock* {
        if (!inline_steps) return chain.take(0);
        if (!spare) spare.emplace();
        spare->size = 0;
        return &*spare;
    };
    // Hands a full block on, or numbers and clusters it here without workers; false once a step has stopped.
    auto hand_on = [&]() -> bool {
        CellBlock* b = std::exchange(block, nullptr);
        if (!inline_steps) {
            chain.pass_on(0);
            return true;
        }
        return number(*b) && cluster(*b);
    };
    // The keys of the block's triangles from `first` on.
    auto add_keys = [&](std::size_t first) {
        grid.keys(block->corners[first][0].data(), (block->size - first) * 3, block->keys.get() + first * 3);
    };
    auto pass = run_pass(source, [&](Batch batch) -> Result<Flow> {
        if (block == nullptr && (block = take()) == nullptr) return Flow::Stop;
        const std::size_t first = block->size;
        std::copy(batch.begin(), batch.end(), block->corners.get() + first);
        block->size += batch.size();
        add_keys(first);
        if (block->size >= kBlockTriangles && !hand_on()) return Flow::Stop;
        return Flow::Continue;
    });
    if (block != nullptr && block->size > 0) hand_on();
    chain.end(0);
    for (auto& w : workers)
        if (w.joinable()) w.join();
    for (const auto& t : thrown)
        if (t) std::rethrow_exception(t);
    if (numbers_full || target_hit) return std::optional<ClusterResult>();
    if (!pass) return fail(pass.error());
    return std::optional<ClusterResult>(cluster_result(tables));
}

Result<viewer_scene::Bounds> ascii_bounds(const StlSource& source) {
    CornerBounds widening;
    auto widened = run_pass(source, each([&](const Corners& c) -> Result<Flow> {
                                widening.add(c[0].data(), 3);
                                return Flow::Continue;
                            }));
    if (!widened) return fail(widened.error());
    return widening.bounds();
}

Result<StlMesh> stream_clustered(const StlSource& source, std::uint64_t count, std::size_t target) {
    auto widened = source.ascii ? ascii_bounds(source) : binary_bounds(source);
    if (!widened) return fail(widened.error());
    const viewer_scene::Bounds bounds = *widened;

    float extent = 0;
    for (int k = 0; k < 3; ++k) {
        const float side = bounds.max[k] - bounds.min[k];
        if (!std::isnan(side)) extent = std::max(extent, side);
    }

    std::uint32_t resolution = 1024, fit = 0, failed = std::numeric_limits<std::uint32_t>::max();
    std::optional<ClusterResult> best;
    unsigned rounds = 0;
    AttemptTables tables(std::min(cluster_limit(target), count * 3), std::min<std::uint64_t>(target, count));
    std::uint32_t last_resolution = 0;
    for (;;) {
        if (!std::isfinite(extent) || !(extent > viewer_scene::kEpsilon))
            return fail("STL-Geometrie besitzt keine darstellbare Ausdehnung.");
        // No more than the target: a surface keeping that many triangles has about half as many clusters.
        tables.expect_clusters(std::min<std::uint64_t>(
            expected_clusters(tables.cells.size(), last_resolution, resolution), target));
        last_resolution = resolution;
        auto attempt =
            cluster_attempt(source, bounds, extent / static_cast<float>(resolution), target, tables);
        if (!attempt) return fail(attempt.error());
        std::uint32_t next = resolution;
        bool stop = false;
        if (!*attempt) {
            if (fit > 0)
                next = fit + (resolution - fit) / 2;
            else if (resolution < 9)
                stop = true;
            else
                next = std::max<std::uint32_t>(resolution / 2, 8);
            failed = resolution;
        } else {
            const std::size_t t = (*attempt)->triangles.size();
            const bool better = best ? t > best->triangles.size() : t > 0;
            if (better) best = std::move(**attempt);
            if (!better || 10 * std::uint64_t{t} >= 8 * std::uint64_t{target}) {
                stop = true;
            } else {
                const double factor = std::clamp(
                    std::sqrt(0.9 * static_cast<double>(target) / static_cast<double>(t)), 1.1, 4.0);
                const auto candidate = scene3d::saturating_cast<std::uint32_t>(factor * resolution);
                next = candidate >= failed ? resolution + (failed - resolution) / 2
                                           : std::min<std::uint32_t>(candidate, 524'288);
                fit = resolution;
            }
        }
        if (best) {
            if (rounds >= 5)
                stop = true;
            else
                ++rounds;
        }
        if (stop || next == resolution || next <= fit) break;
        resolution = next;
        if (!(next < failed || fit == 0)) break;
    }
    if (!best) return fail("STL lässt sich nicht auf ein darstellbares Budget reduzieren.");
    return stl_mesh(std::move(best->positions), std::move(best->triangles), count);
}

} // namespace

void set_pass_hook_for_test(std::function<void()> hook) {
    pass_hook = std::move(hook);
}

void set_ascii_split_for_test(std::optional<AsciiSplit> split) {
    split_for_test = split;
}

void set_binary_threads_for_test(std::optional<unsigned> helpers) {
    binary_threads_for_test = helpers;
}

Guarded<std::monostate>& MESH_PARSE_LOCK() {
    static Guarded<std::monostate> lock("Die STL-/DAE-Vorschausperre ist beschädigt.");
    return lock;
}

Result<StlSource> StlSource::open(const std::filesystem::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 ||
        !text::ascii_iequals(std::string_view(name).substr(dot + 1), "stl"))
        return fail("Der STL-Renderer unterstützt nur STL-Dateien.");
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(unreadable(file.error()));
    StlSource source{.ascii = true, .declared_triangles = 0, .path = path, .size = file->size()};
    if (source.size < kStlMinBytes || source.size > kStlMaxBytes)
        return fail("STL-Dateigröße liegt außerhalb des sicheren Bereichs.");
    if (source.size <= 83) return source;
    unsigned char header[84];
    auto read = file->read_exact(header, sizeof header);
    if (!read) return fail(unreadable(read.error()));
    if (!*read) return fail(unreadable("Unerwartetes Dateiende"));
    std::uint32_t count = 0;
    std::memcpy(&count, header + 80, 4);
    if (source.size != 84 + 50 * std::uint64_t{count}) return source;
    if (count < 1 || count > kStlMaxTriangles)
        return fail("STL-Dreiecksanzahl liegt außerhalb des sicheren Bereichs.");
    source.ascii = false;
    source.declared_triangles = count;
    return source;
}

Result<scene3d::ModelFile> StlSource::reader() const {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(unreadable(file.error()));
    if (file->size() != size) return fail(kChanged);
    return file;
}

Result<StlMesh> decode_stl_source_axes(const std::filesystem::path& path, const StlLimits& limits) {
    auto source = StlSource::open(path);
    if (!source) return fail(source.error());
    std::uint64_t count = source->declared_triangles;
    if (source->ascii) {
        auto counted = count_ascii_triangles(*source);
        if (!counted) return fail(counted.error());
        count = *counted;
    }
    if (count == 0) return fail(kEmpty);
    if (count <= limits.unwelded_max_triangles) return unwelded(*source, count);
    if (count <= limits.welded_max_triangles) {
        auto mesh = welded(*source, count, limits.welded_max_vertices);
        if (!mesh) return fail(mesh.error());
        if (*mesh) return std::move(**mesh);
    }
    return stream_clustered(*source, count, limits.cluster_target);
}

void to_viewer_axes(std::vector<Vec3>& positions) {
    for (auto& p : positions)
        p = {p[0], p[2], -p[1]};
}

Result<viewer_scene::ViewerScene> load_stl_viewer_scene(const std::filesystem::path& path) {
    return with_mesh_parse_lock([&]() -> Result<viewer_scene::ViewerScene> {
        const std::size_t budget = viewer_scene::PRIMITIVE_BUDGET;
        const bool quadric = viewer_scene::QUADRIC_DECIMATION;
        const std::size_t doubled = budget > std::numeric_limits<std::size_t>::max() / 2
                                        ? std::numeric_limits<std::size_t>::max()
                                        : budget * 2;
        const StlLimits limits{.unwelded_max_triangles = std::min<std::size_t>(budget, 300'000),
                               .welded_max_triangles = 10'000'000,
                               .welded_max_vertices = 6'000'000,
                               .cluster_target = quadric && doubled <= 3'000'000 ? doubled : budget};
        auto mesh = decode_stl_source_axes(path, limits);
        if (!mesh) return fail(mesh.error());
        const std::uint64_t count = mesh->source_triangles;
        to_viewer_axes(mesh->positions);
        auto scene = viewer_scene::triangle_scene_u32("stl", std::move(mesh->positions),
                                                      std::move(mesh->triangles), count);
        if (!scene) return fail(scene.error());
        // A temporary moved in: GCC 12 warns falsely (-Wrestrict) on assigning the literal at -O3.
        scene->sourceUpAxis = std::string(1, 'z');
        if (scene->primitiveCount < count) scene->sampled = true;
        return scene;
    });
}

Result<model_preview::RgbImage> render_stl_thumbnail(const std::filesystem::path& path, std::uint32_t side) {
    return with_mesh_parse_lock([&]() -> Result<model_preview::RgbImage> {
        auto mesh = decode_stl_source_axes(path, {.unwelded_max_triangles = 300'000,
                                                  .welded_max_triangles = 3'000'000,
                                                  .welded_max_vertices = 2'500'000,
                                                  .cluster_target = 300'000});
        if (!mesh) return fail(mesh.error());
        to_viewer_axes(mesh->positions);
        std::vector<viewer_scene::Triangle> triangles(mesh->triangles.size());
        for (std::size_t i = 0; i < triangles.size(); ++i)
            triangles[i] = {mesh->triangles[i][0], mesh->triangles[i][1], mesh->triangles[i][2]};
        mesh->triangles = {};
        return model_preview::render_indexed_triangle_mesh(std::move(mesh->positions), std::move(triangles),
                                                           side);
    });
}

} // namespace kestrova::mesh_preview
