/*
 * Turns the ENTITIES section of a text or binary DXF file into a flat list of 3D line segments for
 * a thumbnail or a viewer scene. Both entry points check the extension and call decode_dxf, which
 * reads a first piece, tells the two encodings apart by the sentinel and runs parse_ascii or
 * parse_binary. These feed groups to one DxfParser, which collects an entity's numbers until the
 * next group 0 and then draws it. Text beyond the first piece comes through PieceReader, whose
 * thread shares two buffers with the parser under a mutex. The parser's finish() has to come last,
 * because it draws whatever is still open.
 */
#include "scene3d/dxf_preview.hpp"

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "scene3d/line_feeds.hpp"
#include "scene3d/line_scene.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/numeric.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kestrova::dxf_preview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBadCoordinates = "DXF enthält ungültige Koordinaten.";
constexpr const char* kBinaryTruncated = "Binär-DXF ist abgeschnitten.";
constexpr char kSentinel[] = "AutoCAD Binary DXF\r\n\x1a"; // and the terminating 0 byte: 22 bytes
// One MiB: the most decode_dxf reads before it tests the sentinel, and the size of each
// PieceReader buffer.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// NaN and infinities are refused here. The bound of 1e20 lies far below the float maximum of about
// 3.4e38, so the narrowing in push_segment stays finite.
bool valid_coordinate(double v) {
    return std::isfinite(v) && std::fabs(v) <= 1e20;
}

Result<void> check_point(const Point& p) {
    for (const double v : p)
        if (!valid_coordinate(v)) return fail(kBadCoordinates);
    return {};
}

// When a code occurs more than once in an entity, the earliest value wins. An absent code gives
// nullopt, so callers can tell it from a stored zero.
std::optional<double> first(const std::vector<Value>& values, std::uint16_t code) {
    for (const auto& v : values)
        if (v.code == code) return v.value;
    return std::nullopt;
}

// Only bit 0 of group 70 counts: 129 is closed, 128 is open, and a missing group is open. The
// value arrives as a double, so the cast saturates instead of overflowing on huge numbers.
bool closed_flag(const std::vector<Value>& values) {
    const auto flags = first(values, 70);
    return flags && (scene3d::saturating_cast<std::int64_t>(*flags) & 1) != 0;
}

bool in(std::uint16_t code, std::uint16_t low, std::uint16_t high) {
    return code >= low && code <= high;
}

bool is_dxf_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Also removes the carriage return of CRLF files, since parse_ascii splits at line feeds alone. A
// line of nothing but white space becomes an empty view.
[[gnu::always_inline]] inline std::string_view trim_dxf(std::string_view s) {
    while (!s.empty() && is_dxf_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_dxf_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Powers of ten that a double holds exactly (5^22 < 2^53).
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digits, a point and digits (or digits alone), at most 15 digits in all: the mantissa and the power of ten
// are exact doubles, so one division rounds as from_chars does.
[[gnu::always_inline]] inline std::optional<double> short_double(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    const bool negative = p != end && *p == '-';
    p += negative;
    const char* const start = p;
    // A long run of digits may wrap this unsigned value. That does no harm, because the digit
    // count below then rejects the result.
    std::uint64_t mantissa = 0;
    // The unsigned cast makes characters below '0' wrap to large values, so one comparison tests
    // both ends of the digit range.
    for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    const long before = p - start;
    long after = 0;
    if (p != end && *p == '.') {
        const char* const first = ++p;
        for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p)
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        after = p - first;
        // A point with no digit after it, as in "5.", is left to from_chars in parse_double.
        if (after == 0) return std::nullopt;
    }
    // Anything left over, such as an exponent, also goes to the slower path. With at least one
    // digit before the point, after is at most 14 and stays inside kExactPowers.
    if (p != end || before == 0 || before + after > 15) return std::nullopt;
    // For "-12.375" the mantissa is 12375 and after is 3, so 12375 / 1000 gives 12.375, negated on
    // return. Negating the double rather than the integer keeps the sign of "-0".
    const double value = static_cast<double>(mantissa) / kExactPowers[after];
    return negative ? -value : value;
}

// A decimal number without locale: optional sign, no hexadecimal forms.
std::optional<double> parse_double(std::string_view s) {
    // from_chars accepts a minus but no plus, so one leading plus is removed first; a second one
    // makes the text invalid.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    if (const auto quick = short_double(s)) return quick;
    double value = 0;
    // from_chars also accepts spellings of infinity and NaN; the coordinate checks refuse those
    // once they reach a point.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text must be a number, so "12abc" is refused. The test can precede the range check
    // because from_chars reports the end of the matched text even when the value is out of range.
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: an infinity for large magnitudes, zero for tiny ones.
        const auto e = s.find_first_of("eE");
        const std::string_view mantissa = s.substr(0, e);
        const bool tiny =
            (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') ||
            mantissa.substr(0, mantissa.find('.')).find_first_of("123456789") == std::string_view::npos;
        const bool negative = s[0] == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// A group code as an int, kNoCode when the line holds none. Not an optional: its flag byte stored beside the
// 16-bit value and reloaded as one word stalls the store forwarding once per pair.
constexpr std::int32_t kNoCode = -1'000'000;

// Handles signed codes and those longer than four characters, kept out of line so that the inlined
// parse_code stays small. Parsing into 16 bits refuses anything outside -32768 to 32767, so no
// valid code can equal kNoCode.
[[gnu::noinline]] std::int32_t parse_code_slowly(std::string_view s) {
    if (!text::is_valid_utf8(s)) return kNoCode;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return kNoCode;
    std::int16_t code = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
    if (ec != std::errc() || end != s.data() + s.size()) return kNoCode;
    return code;
}

[[gnu::always_inline]] inline std::int32_t parse_code(std::string_view s) {
    // Nearly every code is one to four plain digits.
    if (!s.empty() && s.size() <= 4) {
        std::int32_t code = 0;
        std::size_t i = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            code = code * 10 + (s[i] - '0');
        // Four digits give at most 9999, which fits 16 bits. If the loop stopped early on another
        // character, the slow path decides.
        if (i == s.size()) return static_cast<std::int16_t>(code);
    }
    return parse_code_slowly(s);
}

// Entity kinds and section names are compared in this form, so case and surrounding white space in
// the file make no difference.
std::string upper_trimmed(std::string_view text) {
    return text::ascii_upper(trim_dxf(text));
}

// How the bytes after a binary group code are laid out, which also fixes where the next group
// starts. Chunk values are skipped, and Unknown ends the parse.
enum class BinaryValue { Text, Float64, Int16, Int32, Int64, Uint8, Chunk, Unknown };

// The code alone decides the layout, since the file stores no type beside it: 10 is followed by an
// eight-byte double, 70 by a 16-bit integer, 5 by text ending in a zero byte. A wrong range here
// would shift the reading of every later group.
BinaryValue binary_value(std::uint16_t c) {
    if (in(c, 0, 9) || c == 100 || c == 102 || c == 105 || in(c, 300, 309) || in(c, 320, 369) ||
        in(c, 390, 399) || in(c, 410, 419) || in(c, 430, 439) || in(c, 470, 481) || c == 999 ||
        in(c, 1000, 1003) || c == 1005)
        return BinaryValue::Text;
    if (in(c, 10, 59) || in(c, 110, 149) || in(c, 210, 239) || in(c, 460, 469) || in(c, 1010, 1059))
        return BinaryValue::Float64;
    if (in(c, 60, 79) || in(c, 170, 179) || in(c, 270, 279) || in(c, 370, 389) || in(c, 400, 409) ||
        in(c, 1060, 1070))
        return BinaryValue::Int16;
    if (in(c, 90, 99) || in(c, 420, 429) || in(c, 440, 459) || c == 1071) return BinaryValue::Int32;
    if (in(c, 160, 169)) return BinaryValue::Int64;
    if (in(c, 280, 299)) return BinaryValue::Uint8;
    if (in(c, 310, 319) || c == 1004) return BinaryValue::Chunk;
    return BinaryValue::Unknown;
}

// Binary DXF is little-endian whatever the host.
template <class T> T little(const char* p) {
    // Used for types of two, four and eight bytes only; parse_binary reads its single-byte values
    // directly.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
    if constexpr (sizeof(T) == 2) return std::bit_cast<T>(load_le16(bytes));
    if constexpr (sizeof(T) == 4) return std::bit_cast<T>(load_le32(bytes));
    if constexpr (sizeof(T) == 8) return std::bit_cast<T>(load_le64(bytes));
}

// Expects the caller to have matched the sentinel, whose 22 bytes it steps over without looking.
// Each turn reads a two-byte code and then a value whose size follows from that code.
Result<void> parse_binary(std::string_view bytes, DxfParser& parser) {
    std::size_t at = 22;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return fail(kBinaryTruncated);
        const auto code = little<std::uint16_t>(bytes.data() + at);
        at += 2;
        if (auto ok = parser.count_group(); !ok) return fail(ok.error());
        // Taken after the code, so it counts only the bytes available to the value and may be
        // zero. The reads below are checked against it before they touch the data.
        const std::size_t left = bytes.size() - at;
        // Checks the size, reads, and moves past the value before feeding it. Every number becomes
        // a double, so a 64-bit integer beyond 2^53 may be rounded.
        auto number = [&](std::size_t size, auto read) -> Result<void> {
            if (left < size) return fail(kBinaryTruncated);
            const double value = read(bytes.data() + at);
            at += size;
            return parser.feed_number(code, value);
        };
        Result<void> fed;
        switch (binary_value(code)) {
        case BinaryValue::Text: {
            const auto* nul = static_cast<const char*>(std::memchr(bytes.data() + at, 0, left));
            const std::size_t length = nul ? static_cast<std::size_t>(nul - (bytes.data() + at)) : left;
            // Tested before the missing terminator, so an overlong run without a zero byte reports
            // the limit. With no terminator, length is all that is left of the file.
            if (length > kMaxBinaryText) return fail("Binär-DXF-Text überschreitet das sichere Limit.");
            if (!nul) return fail("Binär-DXF-Text ist nicht abgeschlossen.");
            fed = parser.feed_text(code, text::lossy_utf8(bytes.substr(at, length)));
            // The extra one steps over the terminating zero byte, which length does not include.
            at += length + 1;
            break;
        }
        case BinaryValue::Float64:
            fed = number(8, [](const char* p) { return little<double>(p); });
            break;
        case BinaryValue::Int16:
            fed = number(2, [](const char* p) { return static_cast<double>(little<std::int16_t>(p)); });
            break;
        case BinaryValue::Int32:
            fed = number(4, [](const char* p) { return static_cast<double>(little<std::int32_t>(p)); });
            break;
        case BinaryValue::Int64:
            fed = number(8, [](const char* p) { return static_cast<double>(little<std::int64_t>(p)); });
            break;
        case BinaryValue::Uint8:
            fed = number(1, [](const char* p) { return static_cast<double>(static_cast<std::uint8_t>(*p)); });
            break;
        // A length byte followed by that many bytes, none of which reach the parser. With a length
        // of 3 the position moves on by 4, and a length of 0 is valid.
        case BinaryValue::Chunk: {
            if (left < 1) return fail(kBinaryTruncated);
            const std::size_t length = static_cast<std::uint8_t>(bytes[at]);
            if (left - 1 < length) return fail(kBinaryTruncated);
            at += 1 + length;
            break;
        }
        // The size of such a value is not known, so the next group cannot be found and the parse
        // has to stop.
        case BinaryValue::Unknown:
            return fail("Binär-DXF enthält einen unbekannten Gruppentyp.");
        }
        if (!fed) return fail(fed.error());
    }
    return {};
}

// The groups of `bytes` up to its last whole code and value pair, or all of them `at_end` (the rest of the
// file). Answers the bytes used; a pair is only read once both its lines are in, so reading a file in
// pieces gives what reading it whole gives.
Result<std::size_t> parse_ascii(std::string_view bytes, DxfParser& parser, bool at_end) {
    std::size_t at = 0;
    // Line breaks are taken in order: each pair's two, or one for a blank code line.
    scene3d::LineFeeds breaks(bytes.data(), bytes.data() + bytes.size());
    auto next_break = [&] {
        const char* lf = breaks.next();
        return lf ? static_cast<std::size_t>(lf - bytes.data()) : std::string_view::npos;
    };
    while (at < bytes.size()) {
        const std::size_t lf = next_break();
        // The code line is not complete yet. Returning its start lets the caller offer the same
        // bytes again with more data behind them.
        if (lf == std::string_view::npos && !at_end) return at;
        const std::string_view line =
            bytes.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        const std::string_view code_text = trim_dxf(line);
        // At the end of the file a last line without a line feed may be blank; otherwise it is a
        // code whose value is missing.
        if (lf == std::string_view::npos) {
            if (code_text.empty()) return bytes.size();
            return fail("ASCII-DXF endet zwischen Gruppencode und Wert.");
        }
        if (code_text.empty()) {
            at = lf + 1;
            continue;
        }
        const std::size_t value_lf = next_break();
        // The position still stands at the code line here, so the pair is read again as a whole
        // later. This has to come before count_group, or a pair split between pieces would be
        // counted twice.
        if (value_lf == std::string_view::npos && !at_end) return at;
        at = lf + 1;
        const std::int32_t code = parse_code(code_text);
        if (code == kNoCode) return fail("ASCII-DXF enthält einen ungültigen Gruppencode.");
        if (auto ok = parser.count_group(); !ok) return fail(ok.error());
        // The last value of a file may lack its line feed; npos then becomes the end of the data.
        const std::size_t value_end = std::min(value_lf, bytes.size());
        const std::string_view value = trim_dxf(bytes.substr(at, value_end - at));
        // For "0\nEOF\n" the breaks are at 1 and 5, the value is bytes 2 to 4, and the next pair
        // starts at 6.
        at = value_end == bytes.size() ? value_end : value_end + 1;
        // A negative code wraps, so -1 becomes 65535 and cannot be taken for group 0 or 2.
        const auto c = static_cast<std::uint16_t>(code);
        Result<void> fed;
        // Only values the parser can use are converted; all others are passed over after being
        // counted.
        if (c == 0 || (c == 2 && parser.names_section())) {
            // Valid text is its own lossy form; only broken text is copied.
            fed = text::is_valid_utf8(value) ? parser.feed_text(c, value)
                                             : parser.feed_text(c, text::lossy_utf8(value));
        } else if (parser.entity_open() && parser.wants_number(c) && parser.in_entities()) {
            // A plain decimal is ASCII, so only other values need the UTF-8 check.
            auto number = short_double(value);
            // Text that is no number is dropped without an error, so the entity simply lacks that
            // group.
            if (!number && text::is_valid_utf8(value)) number = parse_double(value);
            if (number) fed = parser.feed_number(c, *number);
        }
        if (!fed) return fail(fed.error());
        if (value_end == bytes.size()) return bytes.size();
    }
    return at;
}

// The rest of an ASCII file read a piece ahead of the parser on a thread of its own, so the kernel's copy of
// one piece overlaps the parse of the one before. Two buffers take turns.
class PieceReader {
public:
    // The view points into one of the reader's buffers and holds only until the following call of
    // next().
    struct Piece {
        std::string_view bytes;
        bool last = false; // the size checked at the start is reached, or the file ended before it
    };

    // The caller must keep the file alive as long as the reader and pass a from no greater than
    // to. Both buffers exist before the thread starts to fill them.
    PieceReader(const scene3d::ModelFile& file, std::uint64_t from, std::uint64_t to)
        : file_(file), to_(to), at_(from) {
        for (auto& slot : slots_)
            slot.data = std::make_unique_for_overwrite<char[]>(kReadPiece);
        try {
            thread_ = std::jthread([this] { read(); });
        } catch (const std::system_error&) {
            // Without a thread each piece is read in next()'s own turn: slower, not wrong.
        }
    }
    ~PieceReader() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so a thread about to wait cannot miss it. A fill already running
            // completes first; the thread's own destructor then joins it.
            stopping_ = true;
        }
        changed_.notify_all();
    }
    // The thread holds this object's address, so the object must stay where it is.
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // The next piece; the one before goes back to the reader.
    Result<Piece> next() {
        // Without a thread, one buffer is enough: the caller is done with the previous piece when
        // it asks for another.
        if (!thread_.joinable()) {
            Slot& slot = slots_[0];
            fill(slot);
            if (slot.error) return fail(*slot.error);
            return Piece{std::string_view(slot.data.get(), slot.size), slot.last};
        }
        std::unique_lock lock(mutex_);
        // Only now may the previous buffer be overwritten, which is why its view must not be used
        // after this call. Nothing has been handed out on the first call.
        if (taken_ > 0) {
            slots_[(taken_ - 1) % 2].state = Slot::Free;
            changed_.notify_all();
        }
        // Pieces are taken from slots 0, 1, 0, 1, the same order in which read() fills them, so
        // the file's order is kept.
        Slot& slot = slots_[taken_ % 2];
        // Do not call next() again after a last piece or a failure: the thread has ended by then,
        // and this wait would never finish.
        changed_.wait(lock, [&] { return slot.state == Slot::Filled; });
        ++taken_;
        if (slot.thrown) std::rethrow_exception(slot.thrown);
        if (slot.error) return fail(*slot.error);
        return Piece{std::string_view(slot.data.get(), slot.size), slot.last};
    }

private:
    // The state says who owns the slot: Free belongs to the reading thread, Filled to the caller
    // of next(). It changes only under the mutex, which also makes the other fields visible to the
    // new owner.
    struct Slot {
        enum State { Free, Filled } state = Free;
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        bool last = false;
        std::optional<std::string> error;
        std::exception_ptr thrown;
    };

    // The next piece into a slot no other thread touches meanwhile.
    void fill(Slot& slot) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, to_ - at_));
        slot.size = 0;
        bool ended = false;
        // A read may deliver fewer bytes than asked for, so it is repeated until the piece is
        // full, the file ends or an error occurs.
        while (slot.size < want && !slot.error) {
            auto n = file_.read_at(slot.data.get() + slot.size, want - slot.size, at_ + slot.size);
            if (!n)
                slot.error = fmt::format("DXF kann nicht gelesen werden: {}", n.error());
            else if (*n == 0)
                ended = true;
            if (!n || *n == 0) break;
            slot.size += *n;
        }
        at_ += slot.size;
        // For a file of 2.5 MiB whose first MiB is already read, the first fill gives 1 MiB and
        // the second 0.5 MiB with last set. An error also ends the sequence. If the file ended
        // early, a last piece may be empty.
        slot.last = ended || at_ >= to_ || slot.error;
    }

    void read() {
        for (std::size_t k = 0;; ++k) {
            Slot& slot = slots_[k % 2];
            {
                std::unique_lock lock(mutex_);
                // With both slots filled the thread sleeps here, so it never runs more than two
                // pieces ahead.
                changed_.wait(lock, [&] { return stopping_ || slot.state == Slot::Free; });
                if (stopping_) return;
            }
            // Only this thread touches a free slot.
            try {
                fill(slot);
            } catch (...) {
                // Nothing may leave the thread; next() throws it in the parser's turn.
                slot.thrown = std::current_exception();
                slot.last = true;
            }
            // Copied before the slot is handed over, because a filled slot no longer belongs to
            // this thread.
            const bool done = slot.last;
            {
                std::lock_guard lock(mutex_);
                slot.state = Slot::Filled;
            }
            changed_.notify_all();
            if (done) return;
        }
    }

    const scene3d::ModelFile& file_;
    const std::uint64_t to_;
    std::uint64_t at_; // the next piece's offset, the reader's alone
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, 2> slots_;
    // How many pieces next() has handed out. The reading thread does not use it; it counts with
    // its own k.
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::jthread thread_; // last: stops before the buffers go
};

// Parses the ASCII groups after `rest` (the unread end of the first piece) as the pieces come in. Most pieces
// are parsed where they lie; only the pair across a border is joined in `rest`, with a little of the next
// piece, or the whole of it when the pair is longer.
Result<void> parse_ascii_pieces(PieceReader& reader, std::string rest, DxfParser& parser) {
    constexpr std::size_t kJoin = 4096;
    for (;;) {
        auto piece = reader.next();
        if (!piece) return fail(piece.error());
        std::string_view bytes = piece->bytes;
        // The last piece is joined to the rest as a whole, so that one call with at_end set sees
        // the true end of the file.
        if (piece->last) {
            rest.append(bytes);
            auto used = parse_ascii(rest, parser, true);
            if (!used) return fail(used.error());
            return {};
        }
        // The length of the old rest marks the border: a used count below it means the pair across
        // the border is still incomplete.
        const std::size_t before = rest.size();
        std::size_t joined = std::min(bytes.size(), kJoin);
        rest.append(bytes.substr(0, joined));
        auto used = parse_ascii(rest, parser, false);
        if (!used) return fail(used.error());
        // The pair did not end within the joined bytes, so the remainder of the piece is added.
        // Parsing goes on from *used, since groups already fed must not be fed again.
        if (*used < before && joined < bytes.size()) {
            rest.append(bytes.substr(joined));
            joined = bytes.size();
            auto more = parse_ascii(std::string_view(rest).substr(*used), parser, false);
            if (!more) return fail(more.error());
            *used += *more;
        }
        // Either the pair needs yet another piece, or the whole piece already lies in rest. In
        // both cases the unread tail stays there for the next turn.
        if (*used < before || joined == bytes.size()) {
            rest.erase(0, *used);
            continue;
        }
        // Skips what was parsed from the joined copy: with 10 bytes in the old rest and 300 used,
        // the first 290 bytes of the piece are done.
        bytes.remove_prefix(*used - before);
        auto in_place = parse_ascii(bytes, parser, false);
        if (!in_place) return fail(in_place.error());
        // The tail is copied because the next call of next() gives this buffer back to the reader.
        rest.assign(bytes.substr(*in_place));
    }
}

} // namespace

Result<void> Drawing::push_segment(const Point& a, const Point& b) {
    // Tested before adding, so positions end at no more than 1,000,000. Each segment adds two
    // positions here, which makes that bound the first to be reached, at 500,000 segments.
    if (positions.size() > 999'998 || segments.size() > 1'999'999)
        return fail("DXF überschreitet das sichere Geometrielimit.");
    const double eps = std::numeric_limits<double>::epsilon();
    // A segment whose ends agree on all three axes is left out without an error. The comparison
    // uses the doubles, before they are narrowed to float.
    if (std::fabs(a[0] - b[0]) <= eps && std::fabs(a[1] - b[1]) <= eps && std::fabs(a[2] - b[2]) <= eps)
        return {};
    // Each segment gets two positions of its own, even where it continues the previous one, so its
    // indices are simply n and n + 1.
    const std::size_t n = positions.size();
    auto f = [](const Point& p) {
        return Vec3{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    };
    positions.push_back(f(a));
    positions.push_back(f(b));
    segments.push_back({n, n + 1});
    return {};
}

// Code gives x, code + 10 gives y and code + 20 gives z, so 11 goes with 21 and 31. Without an x
// there is no point, which is not an error; a missing y or z counts as zero.
Result<std::optional<Point>> Entity::point(const std::vector<Value>& values, std::uint16_t code) {
    const auto x = first(values, code);
    if (!x) return std::optional<Point>();
    const Point p{*x, first(values, code + 10).value_or(0), first(values, code + 20).value_or(0)};
    if (auto ok = check_point(p); !ok) return fail(ok.error());
    return std::optional<Point>(p);
}

// Each group 10 opens a new point, and later 20 and 30 groups fill in the newest one. With a
// default z of 5, the groups 10=1, 20=2, 10=3 give (1, 2, 5) and (3, 0, 5). A 20 or 30 before the
// first 10 is ignored.
Result<std::vector<Point>> Entity::repeated_points(const std::vector<Value>& values, double default_z) {
    if (!valid_coordinate(default_z)) return fail(kBadCoordinates);
    std::vector<Point> points;
    for (const auto& v : values) {
        if (v.code == 10)
            points.push_back({v.value, 0, default_z});
        else if (v.code == 20 && !points.empty())
            points.back()[1] = v.value;
        else if (v.code == 30 && !points.empty())
            points.back()[2] = v.value;
    }
    for (const auto& p : points)
        if (auto ok = check_point(p); !ok) return fail(ok.error());
    return points;
}

Result<void> DxfParser::too_many_groups() {
    return fail("DXF überschreitet das sichere Gruppenlimit.");
}

Result<void> DxfParser::too_many_values() {
    return fail("DXF-Entity überschreitet das sichere Wertelimit.");
}

Result<void> DxfParser::feed_text(std::uint16_t code, std::string_view text) {
    // A group 2 names a section only directly after SECTION; elsewhere it has no effect here.
    if (code == 2 && section_name_next_) {
        in_entities_ = upper_trimmed(text) == "ENTITIES";
        section_name_next_ = false;
        return {};
    }
    if (code != 0) return {};
    std::string kind = upper_trimmed(text);
    // A group 0 ends the open entity. It is drawn before the new kind is looked at, because that
    // kind may end the polyline this entity belongs to.
    if (auto ok = finish_current(); !ok) return fail(ok.error());
    // Views compare their lengths before their bytes; a string against a literal calls memcmp first.
    const std::string_view name = kind;
    // These markers also end a polyline that had no SEQEND, so its vertices are still drawn.
    if (name == "EOF" || name == "ENDSEC" || name == "SECTION") {
        if (auto ok = finish_polyline(); !ok) return fail(ok.error());
        in_entities_ = false;
        section_name_next_ = name == "SECTION";
        return {};
    }
    // Entities in other sections are not opened, so their values are not collected or drawn.
    if (!in_entities()) return {};
    // Kinds that draw nothing count towards the limit too.
    if (entities_ < std::numeric_limits<std::uint64_t>::max()) ++entities_;
    if (entities_ > kMaxEntities) return fail("DXF überschreitet das sichere Entitylimit.");
    current_ = Entity{std::move(kind), std::move(spare_values_)};
    return {};
}

Result<void> DxfParser::chain(const std::vector<Point>& points, bool closed) {
    if (points.size() < 2) return {};
    for (std::size_t i = 0; i + 1 < points.size(); ++i)
        if (auto ok = drawing_.push_segment(points[i], points[i + 1]); !ok) return fail(ok.error());
    // Two points are not closed, as the closing segment would only repeat the first one backwards.
    // Four closed points give four segments.
    if (closed && points.size() >= 3) return drawing_.push_segment(points.back(), points.front());
    return {};
}

Result<void> DxfParser::finish_polyline() {
    auto open = std::move(polyline_);
    // Moving from an optional leaves it engaged, so the reset is needed. Without it a second call
    // would find a polyline still open.
    polyline_.reset();
    if (!open) return {};
    return chain(open->vertices, open->closed);
}

Result<void> DxfParser::finish_current() {
    if (!current_) return {};
    // Taken out before it is drawn, so an entity is finished only once even when drawing fails.
    Entity entity = std::move(*current_);
    current_.reset();
    auto done = finish_entity(entity);
    // The next entity reuses the value list's memory.
    entity.values.clear();
    spare_values_ = std::move(entity.values);
    return done;
}

Result<void> DxfParser::finish_entity(const Entity& entity) {
    const std::string_view kind = entity.kind;
    if (kind == "VERTEX") {
        // A vertex outside a polyline is ignored, as is one without an x coordinate below.
        if (!polyline_) return {};
        auto p = Entity::point(entity.values, 10);
        if (!p) return fail(p.error());
        if (!*p) return {};
        if (polyline_->vertices.size() >= kMaxPolylineVertices)
            return fail("DXF-Polylinie überschreitet das sichere Vertexlimit.");
        polyline_->vertices.push_back(**p);
        return {};
    }
    if (kind == "SEQEND") return finish_polyline();
    // Any other entity ends an open polyline first, which keeps the segments in file order and
    // leaves at most one polyline open.
    if (auto ok = finish_polyline(); !ok) return fail(ok.error());
    if (kind == "POLYLINE") {
        // Only the closed flag is taken from the header entity. The vertices arrive as entities of
        // their own, and the polyline is drawn when it ends.
        polyline_ = Polyline{{}, closed_flag(entity.values)};
        return {};
    }
    return draw(entity);
}

Result<void> DxfParser::draw(const Entity& e) {
    const std::string_view k = e.kind;
    if (k == "LINE") {
        auto a = Entity::point(e.values, 10);
        if (!a) return fail(a.error());
        auto b = Entity::point(e.values, 11);
        if (!b) return fail(b.error());
        if (*a && *b) return drawing_.push_segment(**a, **b);
        return {};
    }
    if (k == "ARC" || k == "CIRCLE") return render_arc(e.values, k == "CIRCLE");
    if (k == "ELLIPSE") return ellipse(e.values);
    if (k == "LWPOLYLINE") {
        // One elevation, group 38, serves as z for all vertices that bring none of their own.
        auto points = Entity::repeated_points(e.values, first(e.values, 38).value_or(0));
        if (!points) return fail(points.error());
        return chain(*points, closed_flag(e.values));
    }
    if (k == "SOLID" || k == "TRACE" || k == "3DFACE") {
        std::vector<Point> points;
        for (const std::uint16_t code : {10, 11, 12, 13}) {
            auto p = Entity::point(e.values, code);
            if (!p) return fail(p.error());
            // A corner equal to the one before it is dropped, so a face whose fourth corner
            // repeats the third is drawn as a triangle.
            if (*p && (points.empty() || points.back() != **p)) points.push_back(**p);
        }
        return chain(points, true);
    }
    // The points of group 10 are joined by straight segments; no spline curve is evaluated.
    if (k == "SPLINE" || k == "LEADER" || k == "MLINE") {
        auto points = Entity::repeated_points(e.values, 0);
        if (!points) return fail(points.error());
        return chain(*points, false);
    }
    // Kinds not handled above are no error; finish() fails only when the whole file yields no
    // segment.
    return {};
}

Result<void> DxfParser::render_arc(const std::vector<Value>& values, bool full_circle) {
    auto centre = Entity::point(values, 10);
    if (!centre) return fail(centre.error());
    const auto radius = first(values, 40);
    // An arc without a usable centre or radius is skipped instead of failing the file. The negated
    // comparison also catches a NaN radius.
    if (!*centre || !radius || !(*radius > 0) || !valid_coordinate(*radius)) return {};
    double start = 0, sweep = 360;
    if (!full_circle) {
        start = first(values, 50).value_or(0);
        sweep = first(values, 51).value_or(start) - start;
        // This covers the start angle as well, since an infinite or NaN start makes the difference
        // non-finite.
        if (!std::isfinite(sweep)) return fail(kBadCoordinates);
        // Brings the sweep above 0 and up to 360: from 350 to 10 gives -340 and so 20, while equal
        // angles or a missing end give a full circle.
        if (sweep <= 0) sweep += 360 * (std::floor(-sweep / 360) + 1);
    }
    // About one segment for every 6 degrees, between 8 and 128: a circle gets 60, a quarter 15,
    // and 20 degrees the minimum of 8.
    const auto n = std::clamp<std::int64_t>(
        scene3d::saturating_cast<std::int64_t>(std::ceil(std::fabs(sweep) / 6)), 8, 128);
    const Point& c = **centre;
    std::optional<Point> previous;
    for (std::int64_t i = 0; i <= n; ++i) {
        const double angle =
            (start + sweep * static_cast<double>(i) / static_cast<double>(n)) * std::numbers::pi / 180;
        const Point p{c[0] + *radius * std::cos(angle), c[1] + *radius * std::sin(angle), c[2]};
        // Checked again although centre and radius passed on their own, since their sum can still
        // exceed the limit.
        if (auto ok = check_point(p); !ok) return fail(ok.error());
        if (previous)
            if (auto ok = drawing_.push_segment(*previous, p); !ok) return fail(ok.error());
        previous = p;
    }
    return {};
}

// Group 11 is the major axis as a vector from the centre, 40 the ratio of minor to major axis, and
// 41 and 42 the start and end parameters in radians.
Result<void> DxfParser::ellipse(const std::vector<Value>& values) {
    auto centre = Entity::point(values, 10);
    if (!centre) return fail(centre.error());
    auto axis = Entity::point(values, 11);
    if (!axis) return fail(axis.error());
    if (!*centre || !*axis) return {};
    // The lower bound keeps a zero ratio from collapsing the ellipse to a line; a missing ratio
    // gives a circle.
    const double ratio = std::clamp(std::fabs(first(values, 40).value_or(1)), 0.0001, 1.0);
    const double turn = 2 * std::numbers::pi;
    const double start = first(values, 41).value_or(0);
    double end = first(values, 42).value_or(turn);
    if (!std::isfinite(start) || !std::isfinite(end)) return fail(kBadCoordinates);
    // Adds whole turns until the end lies after the start: start 6 and end 1 give an end of about
    // 7.283.
    if (end <= start) end += turn * (std::floor((start - end) / turn) + 1);
    if (end <= start) end = start + turn; // rounding of very large parameters
    // Twelve segments per radian, between 12 and 128; a full turn needs 75.4 and gets 76.
    const auto n = std::clamp<std::int64_t>(
        scene3d::saturating_cast<std::int64_t>(std::ceil(std::fabs(end - start) * 12)), 12, 128);
    const Point& c = **centre;
    const Point& m = **axis;
    std::optional<Point> previous;
    for (std::int64_t i = 0; i <= n; ++i) {
        const double t = start + (end - start) * static_cast<double>(i) / static_cast<double>(n);
        // The minor axis is the major one turned by 90 degrees in the XY plane and scaled by the
        // ratio. With centre (0, 0), axis (2, 0) and ratio 0.5, a quarter turn gives (0, 1).
        const Point p{(c[0] + m[0] * std::cos(t)) - (ratio * m[1]) * std::sin(t),
                      (ratio * m[0]) * std::sin(t) + (c[1] + m[1] * std::cos(t)), c[2] + m[2] * std::cos(t)};
        if (auto ok = check_point(p); !ok) return fail(ok.error());
        if (previous)
            if (auto ok = drawing_.push_segment(*previous, p); !ok) return fail(ok.error());
        previous = p;
    }
    return {};
}

// Consumes the parser, whose drawing is moved out. The current entity is finished first because it
// may be the last vertex of the open polyline. A file without an EOF marker therefore keeps its
// last entity.
Result<Drawing> DxfParser::finish() && {
    if (auto ok = finish_current(); !ok) return fail(ok.error());
    if (auto ok = finish_polyline(); !ok) return fail(ok.error());
    if (drawing_.segments.empty()) return fail("DXF enthält keine unterstützte sichtbare Liniengeometrie.");
    return std::move(drawing_);
}

Result<Drawing> parse_dxf_bytes(std::string_view bytes) {
    DxfParser parser;
    // The length test comes first, so the comparison of 22 bytes, zero byte included, never reads
    // past the data.
    const bool binary = bytes.size() > 21 && std::memcmp(bytes.data(), kSentinel, 22) == 0;
    if (binary) {
        if (auto read = parse_binary(bytes, parser); !read) return fail(read.error());
    } else if (auto read = parse_ascii(bytes, parser, true); !read) {
        return fail(read.error());
    }
    return std::move(parser).finish();
}

Result<Drawing> decode_dxf(const fs::path& path) {
    auto file = scene3d::open_model_file(path);
    if (!file) return fail(fmt::format("DXF-Datei kann nicht gelesen werden: {}", file.error()));
    // Checked before any buffer is allocated, as a binary file is later held in memory at its full
    // size.
    if (file->size() < kMinFileBytes || file->size() > kMaxFileBytes)
        return fail("DXF-Dateigröße liegt außerhalb des sicheren Bereichs.");
    // The size checked is what is read: a file growing meanwhile is cut there. A text file is parsed in
    // pieces as it is read, so it never sits in memory whole; a binary one is.
    const auto size = static_cast<std::size_t>(file->size());
    std::size_t capacity = std::min<std::size_t>(size, kReadPiece);
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t held = 0, total = 0;
    // Adds to the first piece, limited by both the buffer and the checked size. The answer is
    // false once the file has ended or that size is reached.
    auto read_more = [&]() -> Result<bool> {
        auto n = file->read_some(buffer.get() + held, std::min(capacity - held, size - total));
        if (!n) return fail(fmt::format("DXF kann nicht gelesen werden: {}", n.error()));
        held += *n;
        total += *n;
        return *n > 0 && total < size;
    };
    bool more = true;
    // Single reads may be short, so the piece is filled up before the sentinel is tested.
    while (more && held < capacity) {
        auto read = read_more();
        if (!read) return fail(read.error());
        more = *read;
    }
    if (held > 21 && std::memcmp(buffer.get(), kSentinel, 22) == 0) {
        std::string bytes(buffer.get(), held);
        bytes.resize(size);
        std::size_t filled = held;
        while (more && filled < size) {
            auto n = file->read_some(bytes.data() + filled, size - filled);
            if (!n) return fail(fmt::format("DXF kann nicht gelesen werden: {}", n.error()));
            if (*n == 0) break;
            filled += *n;
        }
        // Cuts off the unfilled part when the file turned out shorter than its size at the start.
        bytes.resize(filled);
        return parse_dxf_bytes(bytes);
    }
    DxfParser parser;
    const std::string_view first(buffer.get(), held);
    // When the whole file fits in the first piece, more is false and this call is also the last.
    auto used = parse_ascii(first, parser, !more);
    if (!used) return fail(used.error());
    if (more) {
        // The reader goes on at the offset where the first piece ended. The unread tail of that
        // piece travels separately as rest, so no byte is lost or read twice.
        PieceReader reader(*file, total, size);
        if (auto ok = parse_ascii_pieces(reader, std::string(first.substr(*used)), parser); !ok)
            return fail(ok.error());
    }
    return std::move(parser).finish();
}

namespace {

// Looks for the last point itself, so a file named just ".dxf" passes too, and so does any mix of
// upper and lower case.
bool is_dxf_path(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && name.size() - dot - 1 == 3 &&
           text::ascii_iequals(std::string_view(name).substr(dot + 1), "dxf");
}

} // namespace

Result<model_preview::RgbImage> render_dxf_thumbnail(const fs::path& path, std::uint32_t side) {
    if (!is_dxf_path(path)) return fail("Der CAD-Previewpfad unterstützt nur DXF.");
    auto drawing = decode_dxf(path);
    if (!drawing) return fail(drawing.error());
    return model_preview::render_indexed_line_mesh(std::move(drawing->positions),
                                                   std::move(drawing->segments), side);
}

Result<viewer_scene::ViewerScene> load_dxf_viewer_scene(const fs::path& path) {
    if (!is_dxf_path(path)) return fail("Der CAD-Viewer unterstützt nur DXF.");
    auto drawing = decode_dxf(path);
    if (!drawing) return fail(drawing.error());
    // Taken before the segments are moved into the call below, where the size could no longer be
    // relied on.
    const std::uint64_t count = drawing->segments.size();
    return viewer_scene::line_scene("dxf", std::move(drawing->positions), std::move(drawing->segments),
                                    count);
}

} // namespace kestrova::dxf_preview
