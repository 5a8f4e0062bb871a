/*
 * Reads STEP text in two stages: a scan that finds where records begin and end, and a later decode
 * of one record's parameters into values. find_data_start gives the start position, next_entity
 * steps from there record by record, EntityIndex maps ids to parameter ranges, and Decoder looks a
 * range up and runs ValueParser over it. Types and ranges from the scan refer to the scanned
 * bytes, so decoding must use that same buffer. Damaged records are counted and skipped to a ';',
 * while decode errors come back as failed results. unit_scales builds on Decoder, following
 * references from a unit assignment to its units.
 */
#include "scene3d/ifc_step.hpp"

#include "core/text.hpp"
#include "scene3d/flat_hash.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrova::ifc_step {

namespace {

// Byte classes by table: the scan asks these for every byte of every type name and blank run.
enum : std::uint8_t { kSpaceClass = 1, kNameClass = 2 };
// Built at compile time. The two classes share no byte, so one value per entry is enough and the
// tests can compare with ==.
constexpr auto kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (const unsigned char c : std::string_view(" \t\n\r\f\v"))
        t[c] = kSpaceClass;
    for (int c = 0; c < 256; ++c)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            t[static_cast<std::size_t>(c)] = kNameClass;
    return t;
}();
bool is_space(char c) {
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index.
    return kClasses[static_cast<unsigned char>(c)] == kSpaceClass;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_name(char c) {
    return kClasses[static_cast<unsigned char>(c)] == kNameClass;
}

// Past a comment starting at pos ("/*"); to the end of the bytes when it never closes.
std::size_t skip_comment(std::string_view b, std::size_t pos) {
    const auto close = b.find("*/", pos + 2);
    return close == std::string_view::npos ? b.size() : close + 2;
}

// Past a string starting at pos (the quote); '' inside is an escaped quote. npos when it never closes.
std::size_t skip_string(std::string_view b, std::size_t pos) {
    std::size_t i = pos + 1;
    for (;;) {
        const auto q = b.find('\'', i);
        if (q == std::string_view::npos) return q;
        // For 'it''s' the first quote found has another right behind it, so the search resumes
        // after both and stops at the last quote. A quote in the final byte has no neighbour to
        // test and closes the string.
        if (q + 1 < b.size() && b[q + 1] == '\'') {
            i = q + 2;
            continue;
        }
        return q + 1;
    }
}

// Comments count as blanks here. The result can be b.size(), so a caller has to compare it with
// the size before reading the byte there.
std::size_t skip_blank(std::string_view b, std::size_t pos) {
    while (pos < b.size()) {
        if (is_space(b[pos])) {
            ++pos;
        } else if (b[pos] == '/' && pos + 1 < b.size() && b[pos + 1] == '*') {
            pos = skip_comment(b, pos);
        } else {
            break;
        }
    }
    return pos;
}

// The next ';' outside strings and comments, for resynchronising after a malformed record.
std::size_t resync(std::string_view b, std::size_t pos) {
    // The result lies past the starting position or is b.size(), which keeps the record scan
    // moving forward whatever the bytes are. A string that never closes uses up the rest of the
    // input.
    while (pos < b.size()) {
        const char c = b[pos];
        if (c == ';') return pos + 1;
        if (c == '\'') {
            pos = skip_string(b, pos);
            if (pos == std::string_view::npos) return b.size();
        } else if (c == '/' && pos + 1 < b.size() && b[pos + 1] == '*') {
            pos = skip_comment(b, pos);
        } else {
            ++pos;
        }
    }
    return pos;
}

// Bytes the bracket walk must look at; everything else is skipped in one test.
constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("()'/;\""))
        t[c] = true;
    return t;
}();

// Past the bracket opened at pos; npos when unclosed, deeper than kMaxDepth, or a ';' comes first.
std::size_t close_bracket(std::string_view b, std::size_t pos) {
    // pos must be at a '('. The outer bracket counts as depth 1, and a ')' met at depth 0 would
    // wrap the unsigned counter. Because that bracket is counted, the limit is kMaxDepth + 1,
    // which leaves the kMaxDepth nested levels that ValueParser accepts.
    std::size_t depth = 0;
    const std::size_t n = b.size();
    const char* d = b.data();
    while (pos < n) {
#ifdef __SSE2__
        // Sixteen bytes at a time: brackets are counted from the masks, anything else leaves the block.
        if (pos + 16 <= n) {
            // An unaligned load, since pos can be at any byte; the check before it keeps the read
            // inside the bytes.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
            const auto open = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('('))));
            const auto close =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(')'))));
            const __m128i other_v = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
            const auto other = static_cast<unsigned>(_mm_movemask_epi8(other_v));
            unsigned all = open | close | other;
            bool left = false;
            while (all != 0) {
                // Isolates the lowest set bit, which is the earliest byte. For a block starting
                // "(a)" the masks are open = 1 and close = 4, so all = 5: bit 1 raises the depth
                // to 1, then bit 4 brings it to 0 and the result is pos + 2 + 1, just past the
                // ')'.
                const unsigned bit = all & (0u - all);
                if (other & bit) {
                    // Brackets before this byte are already counted, so pos must land exactly on
                    // it: earlier would count them twice, later would miss the quote, slash or
                    // semicolon. The switch below handles the byte, and the next round may start a
                    // new block after it.
                    pos += static_cast<std::size_t>(std::countr_zero(all));
                    left = true;
                    break;
                }
                if (open & bit) {
                    if (++depth > kMaxDepth + 1) return std::string_view::npos;
                } else if (--depth == 0) {
                    return pos + static_cast<std::size_t>(std::countr_zero(all)) + 1;
                }
                all &= all - 1;
            }
            if (!left) {
                pos += 16;
                continue;
            }
        }
#endif
        const auto c = static_cast<unsigned char>(d[pos]);
        if (!kSpecial[c]) {
            ++pos;
            continue;
        }
        switch (c) {
        case '(':
            if (++depth > kMaxDepth + 1) return std::string_view::npos;
            ++pos;
            break;
        case ')':
            ++pos;
            if (--depth == 0) return pos;
            break;
        case '\'':
            pos = skip_string(b, pos);
            if (pos == std::string_view::npos) return pos;
            break;
        case '"': {
            const auto q = b.find('"', pos + 1);
            if (q == std::string_view::npos) return q;
            pos = q + 1;
            break;
        }
        case '/':
            // A slash that opens no comment is an ordinary byte.
            pos = pos + 1 < n && d[pos + 1] == '*' ? skip_comment(b, pos) : pos + 1;
            break;
        default: // ';' inside brackets: the record is broken
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::size_t> find_data_start(std::string_view b) {
    std::size_t pos = 0;
    while (pos < b.size()) {
        const char c = b[pos];
        if (c == '\'') {
            pos = skip_string(b, pos);
            if (pos == std::string_view::npos) return std::nullopt;
            continue;
        }
        if (c == '/' && pos + 1 < b.size() && b[pos + 1] == '*') {
            pos = skip_comment(b, pos);
            continue;
        }
        // The byte before must not belong to a name, so the end of "METADATA;" does not match.
        // Blanks and comments may stand between the keyword and its ';'.
        if (c == 'D' && b.compare(pos, 4, "DATA") == 0 && (pos == 0 || !is_name(b[pos - 1]))) {
            const std::size_t after = skip_blank(b, pos + 4);
            if (after < b.size() && b[after] == ';') return after + 1;
        }
        ++pos;
    }
    return std::nullopt;
}

namespace detail {

// A state machine over one record: '#', digits, '=', optional name, bracket, ';'. Each failing
// check raises one counter, moves pos to the resync point and returns Skipped, so a caller can
// loop until End. out is written only once the whole record has passed, so after Skipped it still
// holds the previous record.
Step next_entity(std::string_view b, std::size_t& pos, Entity& out, ScanDiagnostics& diag) {
    pos = skip_blank(b, pos);
    if (pos >= b.size()) return Step::End;
    if (b[pos] != '#') {
        if (b.compare(pos, 6, "ENDSEC") == 0) return Step::End;
        ++diag.malformed_records;
        pos = resync(b, pos);
        return Step::Skipped;
    }
    std::size_t i = pos + 1;
    std::uint64_t id = 0;
    bool oversized = false;
    const std::size_t digits_from = i;
    while (i < b.size() && is_digit(b[i])) {
        id = id * 10 + static_cast<std::uint64_t>(b[i] - '0');
        // Clamping lets the loop run over any number of digits without overflow, since
        // 4,294,967,295 * 10 + 9 fits easily in 64 bits. The flag keeps the clamped value from
        // being taken for a real identifier.
        if (id > std::numeric_limits<std::uint32_t>::max()) {
            oversized = true;
            id = std::numeric_limits<std::uint32_t>::max();
        }
        ++i;
    }
    // Comes before the oversized check, so a too large number followed by letters counts as
    // malformed, not oversized.
    if (i == digits_from || id == 0 || (i < b.size() && is_name(b[i]))) {
        ++diag.malformed_ids;
        pos = resync(b, i);
        return Step::Skipped;
    }
    if (oversized) {
        ++diag.oversized_ids;
        pos = resync(b, i);
        return Step::Skipped;
    }
    i = skip_blank(b, i);
    if (i >= b.size() || b[i] != '=') {
        ++diag.malformed_records;
        pos = resync(b, i);
        return Step::Skipped;
    }
    i = skip_blank(b, i + 1);
    const std::size_t name_from = i;
    while (i < b.size() && is_name(b[i]))
        ++i;
    const std::size_t name_to = i;
    i = skip_blank(b, i);
    if (i >= b.size() || b[i] != '(') {
        ++diag.malformed_records;
        pos = resync(b, i);
        return Step::Skipped;
    }
    const std::size_t open = i;
    const std::size_t close = close_bracket(b, open);
    if (close == std::string_view::npos) {
        ++diag.malformed_records;
        // Resyncs from the bracket because a ';' inside it may be what broke the record. In
        // "#1=A((;#2=B();" the scan continues right after the first ';' and still finds record 2.
        pos = resync(b, open);
        return Step::Skipped;
    }
    i = skip_blank(b, close);
    if (i >= b.size() || b[i] != ';') {
        ++diag.malformed_records;
        pos = resync(b, i);
        return Step::Skipped;
    }
    pos = i + 1;
    out.id = static_cast<std::uint32_t>(id);
    out.type = b.substr(name_from, name_to - name_from);
    // close is one past the ')', so the end is the index of the ')' itself, exclusive. In
    // "#5=A(1);" open is 4 and close is 7, which gives the range 5 to 6, the single byte "1", and
    // pos becomes 8.
    out.parameters = {open + 1, close - 1};
    return Step::Entity;
}

} // namespace detail

std::size_t index_presize(std::uint64_t file_size) {
    // A file of 1,000,000 bytes gives 20,000; from 100,000,050 bytes on the cap applies.
    return static_cast<std::size_t>(std::min<std::uint64_t>(file_size / 50, kMaxIndexPresize));
}

// Fixes for good which ids go to the vector: 20,000 expected records give a limit of 80,000, and
// 2,000,001 give 8,000,004, which is kMaxDenseIds. Moving the limit later would strand entries
// already stored on the other side. The slot count must be a power of two, because mask_ replaces
// a modulo.
EntityIndex::EntityIndex(std::size_t expected)
    : dense_limit_(std::min<std::size_t>(std::max<std::size_t>(expected * 4, 65'536), kMaxDenseIds)) {
    dense_.reserve(std::min(expected + 1, dense_limit_));
    const std::size_t slots = 1024;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
}

void EntityIndex::grow() {
    // Slots depend on mask_, so entries are inserted again rather than copied. insert_sparse
    // counts sparse_ up from zero; size_ stays as it is, since no identifier is new.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    sparse_ = 0;
    for (const Slot& s : old)
        if (s.id != 0) insert_sparse(s.id, s.range);
}

bool EntityIndex::insert(std::uint32_t id, ByteRange range) {
    if (id < dense_limit_) {
        // Grows to at least double, so rising ids do not resize the vector each time, but never
        // past dense_limit_. New entries have end 0 and so read as free.
        if (id >= dense_.size())
            dense_.resize(
                std::min<std::size_t>(std::max<std::size_t>(id + 1, dense_.size() * 2), dense_limit_));
        const bool fresh = dense_[id].end == 0;
        dense_[id] = range;
        // Adds 1 for a new identifier and 0 for a replaced one.
        size_ += fresh;
        return fresh;
    }
    const bool fresh = insert_sparse(id, range);
    size_ += fresh;
    return fresh;
}

bool EntityIndex::insert_sparse(std::uint32_t id, ByteRange range) {
    // Keeps at least a quarter of the slots empty, which is what ends the probe loops here and in
    // find. With 1024 slots, the insert after 768 entries doubles the table. This has to precede
    // the probe, because growing changes mask_.
    if ((sparse_ + 1) * 4 > slots_.size() * 3) grow();
    for (std::size_t i = scene3d::mix64(id) & mask_;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.id == id) {
            s.range = range;
            return false;
        }
        if (s.id == 0) {
            s = Slot{id, range};
            ++sparse_;
            return true;
        }
    }
}

std::optional<ByteRange> EntityIndex::find(std::uint32_t id) const {
    if (id == 0) return std::nullopt;
    if (id < dense_limit_) {
        // An id past the vector's current size was not inserted, as insert extends the vector
        // first. A free entry inside it is reported as missing too.
        if (id >= dense_.size() || dense_[id].end == 0) return std::nullopt;
        return dense_[id];
    }
    for (std::size_t i = scene3d::mix64(id) & mask_;; i = (i + 1) & mask_) {
        // Probes in the same order as insert_sparse. Nothing is ever removed, so the first empty
        // slot proves the id is absent.
        const Slot& s = slots_[i];
        if (s.id == id) return s.range;
        if (s.id == 0) return std::nullopt;
    }
}

std::optional<double> Value::number() const {
    // Looks through one typed wrapper, so a measure written as TYPE(25.4) gives 25.4.
    const Value& v = untyped();
    if (v.kind == Kind::Real) return v.real;
    if (v.kind == Kind::Integer) return static_cast<double>(v.integer);
    return std::nullopt;
}

namespace {

// Recursive descent over one parameter range. value() leaves pos_ just after what it has read, and
// the caller then checks for the comma or closing bracket. The first error ends the whole parse,
// with no partial result.
class ValueParser {
public:
    // The view is cut only at the end, so pos_ stays an offset into the full bytes while no search
    // can run into the next record.
    ValueParser(std::string_view b, std::size_t pos, std::size_t end) : b_(b.substr(0, end)), pos_(pos) {}

    // Comma-separated values up to the end of the range.
    Result<std::vector<Value>> parameters() {
        std::vector<Value> out;
        pos_ = skip_blank(b_, pos_);
        // An empty range is a record without parameters and succeeds with an empty vector. After a
        // comma a value must follow, so "1," fails.
        if (pos_ >= b_.size()) return out;
        for (;;) {
            auto v = value(0);
            if (!v) return fail(v.error());
            out.push_back(std::move(*v));
            pos_ = skip_blank(b_, pos_);
            if (pos_ >= b_.size()) return out;
            if (b_[pos_] != ',') return fail(error());
            ++pos_;
        }
    }

private:
    std::string error() const { return "STEP-Datensatz ist fehlerhaft."; }

    Result<Value> value(std::size_t depth) {
        pos_ = skip_blank(b_, pos_);
        if (pos_ >= b_.size()) return fail(error());
        Value v;
        const char c = b_[pos_];
        if (c == '$' || c == '*') {
            v.kind = c == '$' ? Kind::Null : Kind::Derived;
            ++pos_;
            return v;
        }
        if (c == '#') {
            std::uint64_t id = 0;
            std::size_t i = pos_ + 1;
            // Stops as soon as the number passes 32 bits, so long digit runs cannot overflow; the
            // check below then rejects it.
            while (i < b_.size() && is_digit(b_[i]) && id <= std::numeric_limits<std::uint32_t>::max())
                id = id * 10 + static_cast<std::uint64_t>(b_[i++] - '0');
            if (i == pos_ + 1 || id == 0 || id > std::numeric_limits<std::uint32_t>::max())
                return fail(error());
            v.kind = Kind::Ref;
            v.ref = static_cast<std::uint32_t>(id);
            pos_ = i;
            return v;
        }
        if (c == '\'') {
            const auto end = skip_string(b_, pos_);
            if (end == std::string_view::npos) return fail(error());
            v.kind = Kind::String;
            // end is one past the closing quote, so taking off two leaves the text between the
            // quotes.
            const std::string_view raw = b_.substr(pos_ + 1, end - pos_ - 2);
            // Copied between quotes; each '' inside (the scan guarantees pairs) keeps one quote.
            v.text.reserve(raw.size());
            // For it''s the first round copies "it", adds one quote and jumps to k = 4, and the
            // second copies "s". Other bytes are copied unchanged.
            for (std::size_t k = 0; k < raw.size();) {
                const auto q = std::min(raw.find('\'', k), raw.size());
                v.text.append(raw.substr(k, q - k));
                if (q == raw.size()) break;
                v.text.push_back('\'');
                k = q + 2;
            }
            pos_ = end;
            return v;
        }
        if (c == '"') {
            const auto q = b_.find('"', pos_ + 1);
            if (q == std::string_view::npos) return fail(error());
            v.kind = Kind::Binary;
            v.text = std::string(b_.substr(pos_ + 1, q - pos_ - 1));
            pos_ = q + 1;
            return v;
        }
        if (c == '.') {
            const auto q = b_.find('.', pos_ + 1);
            if (q == std::string_view::npos) return fail(error());
            v.kind = Kind::Enum;
            v.text = text::ascii_upper(b_.substr(pos_ + 1, q - pos_ - 1));
            pos_ = q + 1;
            return v;
        }
        if (c == '(') {
            // Lists and typed values share this depth count, which bounds the recursion and so the
            // stack use.
            if (depth >= kMaxDepth) return fail("STEP-Liste ist zu tief verschachtelt.");
            ++pos_;
            v.kind = Kind::List;
            pos_ = skip_blank(b_, pos_);
            if (pos_ < b_.size() && b_[pos_] == ')') {
                ++pos_;
                return v;
            }
            for (;;) {
                auto item = value(depth + 1);
                if (!item) return item;
                v.items.push_back(std::move(*item));
                pos_ = skip_blank(b_, pos_);
                if (pos_ >= b_.size()) return fail(error());
                if (b_[pos_] == ')') {
                    ++pos_;
                    return v;
                }
                if (b_[pos_] != ',') return fail(error());
                ++pos_;
            }
        }
        if (c == '-' || c == '+' || is_digit(c)) return number();
        if (is_name(c)) {
            std::size_t i = pos_;
            while (i < b_.size() && is_name(b_[i]))
                ++i;
            v.kind = Kind::Typed;
            v.text = text::ascii_upper(b_.substr(pos_, i - pos_));
            pos_ = skip_blank(b_, i);
            if (pos_ >= b_.size() || b_[pos_] != '(') return fail(error());
            if (depth >= kMaxDepth) return fail("STEP-Liste ist zu tief verschachtelt.");
            ++pos_;
            // Exactly one value is read, so a typed value with empty brackets or with two
            // arguments fails.
            auto inner = value(depth + 1);
            if (!inner) return inner;
            v.items.push_back(std::move(*inner));
            pos_ = skip_blank(b_, pos_);
            if (pos_ >= b_.size() || b_[pos_] != ')') return fail(error());
            ++pos_;
            return v;
        }
        return fail(error());
    }

    Result<Value> number() {
        // Collects a loose run of number characters and leaves the strict check to from_chars. A
        // dot or an exponent makes it a real, so "1E3" is not an integer.
        std::size_t i = pos_;
        if (b_[i] == '+' || b_[i] == '-') ++i;
        bool real = false;
        while (i < b_.size()) {
            const char c = b_[i];
            if (is_digit(c)) {
                ++i;
            } else if (c == '.' || c == 'E' || c == 'e') {
                real = true;
                ++i;
                if ((c == 'E' || c == 'e') && i < b_.size() && (b_[i] == '+' || b_[i] == '-')) ++i;
            } else {
                break;
            }
        }
        std::string_view token = b_.substr(pos_, i - pos_);
        // from_chars accepts a leading minus but not a plus.
        if (!token.empty() && token.front() == '+') token.remove_prefix(1);
        Value v;
        if (real) {
            // "1." and "1.E3" are valid STEP reals; from_chars wants a digit after the dot.
            std::string fixed(token);
            // Turns "1." into "1.0" and "1.E3" into "1.0E3".
            if (const auto dot = fixed.find('.');
                dot != std::string::npos && (dot + 1 == fixed.size() || !is_digit(fixed[dot + 1])))
                fixed.insert(dot + 1, "0");
            const auto r = std::from_chars(fixed.data(), fixed.data() + fixed.size(), v.real);
            // The whole token must be used up: for "1.2.3" from_chars stops at the second dot and
            // the value is rejected.
            if (r.ec != std::errc() || r.ptr != fixed.data() + fixed.size() || !std::isfinite(v.real))
                return fail(error());
            v.kind = Kind::Real;
        } else {
            // An integer beyond 64 bits fails here instead of wrapping.
            const auto r = std::from_chars(token.data(), token.data() + token.size(), v.integer);
            if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return fail(error());
            v.kind = Kind::Integer;
        }
        pos_ = i;
        return v;
    }

    std::string_view b_;
    std::size_t pos_;
};

} // namespace

Result<std::vector<Value>> decode_parameters(std::string_view bytes, ByteRange range) {
    // ValueParser relies on begin <= end <= size, so a range that does not fit these bytes is
    // refused first.
    if (range.end > bytes.size() || range.begin > range.end) return fail("STEP-Datensatz ist fehlerhaft.");
    return ValueParser(bytes, static_cast<std::size_t>(range.begin), static_cast<std::size_t>(range.end))
        .parameters();
}

Result<Decoder::Record> Decoder::decode(std::uint32_t id) const {
    const auto range = index_.find(id);
    if (!range) return fail("STEP-Verweis auf ein fehlendes Objekt.");
    auto parameters = decode_parameters(bytes_, *range);
    if (!parameters) return fail(parameters.error());
    // The type name ends just before the opening bracket (blanks between are rare but allowed).
    std::size_t end = static_cast<std::size_t>(range->begin) - 1;
    // The index keeps no type name, so it is read backwards from the bracket. For "#5=A(1);" the
    // range begins at 5, end is 4 and from stops at 3, giving "A". A record without a name stops
    // at the '=' and gets an empty type.
    while (end > 0 && is_space(bytes_[end - 1]))
        --end;
    std::size_t from = end;
    while (from > 0 && is_name(bytes_[from - 1]))
        --from;
    return Record{text::ascii_upper(bytes_.substr(from, end - from)), std::move(*parameters)};
}

namespace {

double si_prefix(std::string_view prefix) {
    static constexpr std::pair<std::string_view, double> kPrefixes[] = {
        {"EXA", 1e18},  {"PETA", 1e15},  {"TERA", 1e12},   {"GIGA", 1e9},   {"MEGA", 1e6},   {"KILO", 1e3},
        {"HECTO", 1e2}, {"DECA", 1e1},   {"DECI", 1e-1},   {"CENTI", 1e-2}, {"MILLI", 1e-3}, {"MICRO", 1e-6},
        {"NANO", 1e-9}, {"PICO", 1e-12}, {"FEMTO", 1e-15}, {"ATTO", 1e-18}};
    for (const auto& [name, factor] : kPrefixes)
        if (name == prefix) return factor;
    // A prefix outside the table counts as no prefix.
    return 1;
}

// A unit's size in its SI base (metres, radians), following conversion-based units a few levels deep.
std::optional<double> unit_factor(const Decoder& d, std::uint32_t id, std::string_view kind, int depth) {
    // The depth cap also ends units that refer to each other in a circle. An empty result covers
    // both an unreadable unit and one of another kind.
    if (depth > 8) return std::nullopt;
    auto rec = d.decode(id);
    if (!rec) return std::nullopt;
    const auto& p = rec->parameters;
    if (rec->type == "IFCSIUNIT" && p.size() >= 4) {
        if (p[1].kind != Kind::Enum || p[1].text != kind) return std::nullopt;
        // An omitted prefix gives 1, so plain metres give 1 and MILLI gives 0.001.
        return p[2].kind == Kind::Enum ? si_prefix(p[2].text) : 1.0;
    }
    if ((rec->type == "IFCCONVERSIONBASEDUNIT" || rec->type == "IFCCONVERSIONBASEDUNITWITHOFFSET") &&
        p.size() >= 4) {
        if (p[1].kind != Kind::Enum || p[1].text != kind || p[3].kind != Kind::Ref) return std::nullopt;
        auto measure = d.decode(p[3].ref);
        if (!measure || measure->type != "IFCMEASUREWITHUNIT" || measure->parameters.size() < 2)
            return std::nullopt;
        const auto value = measure->parameters[0].number();
        if (!value || measure->parameters[1].kind != Kind::Ref) return std::nullopt;
        const auto base = unit_factor(d, measure->parameters[1].ref, kind, depth + 1);
        if (!base) return std::nullopt;
        // An inch defined as 25.4 of a millimetre unit gives 25.4 * 0.001 = 0.0254. Zero, negative
        // and non-finite factors are dropped, so a returned scale can be used as a divisor.
        const double f = *value * *base;
        if (!std::isfinite(f) || f <= 0) return std::nullopt;
        return f;
    }
    return std::nullopt;
}

} // namespace

UnitScales unit_scales(const Decoder& decoder, const std::vector<std::uint32_t>& assignments) {
    UnitScales scales;
    // Without a readable first assignment both scales stay 1; later assignments are not tried.
    if (assignments.empty()) return scales;
    auto rec = decoder.decode(assignments.front());
    if (!rec || rec->parameters.empty() || rec->parameters[0].kind != Kind::List) return scales;
    bool length = false, angle = false;
    for (const Value& unit : rec->parameters[0].items) {
        if (unit.kind != Kind::Ref) continue;
        // The flag is set only when a factor was found, so a unit of another kind or an unreadable
        // one leaves the search open for the next, and the first usable unit of each kind wins.
        if (!length)
            if (auto f = unit_factor(decoder, unit.ref, "LENGTHUNIT", 0)) scales.length = *f, length = true;
        if (!angle)
            if (auto f = unit_factor(decoder, unit.ref, "PLANEANGLEUNIT", 0))
                scales.plane_angle = *f, angle = true;
    }
    return scales;
}

} // namespace kestrova::ifc_step
