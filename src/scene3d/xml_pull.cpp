/*
 * Reads XML piece by piece from a source callback and hands it out as a sequence of events, one
 * per call of next(). The first unread byte decides whether markup, a reference or a run of text
 * follows, and the method for it consumes exactly that piece from a shared buffer. The unread
 * bytes lie between begin_ and end_, offset_ counts the bytes consumed for the error messages, and
 * a stack of open element names checks the nesting. Attributes are split only on request and stay
 * raw until decode_attribute expands them. Independently of the reader, Words cuts a text at white
 * space.
 */
#include "scene3d/xml_pull.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kestrova::xml_pull {

namespace {

// Only the four blanks XML itself knows. Words uses the wider Unicode set of space_at.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Puts the top bits in the lead byte and six bits in each byte after it: U+20AC becomes E2 82 AC.
// Surrogates and values above 0x10FFFF are not rejected here; expand_reference does that before it
// calls.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "#38", "#x26" or a predefined name; anything else (names a DTD would declare) is refused.
Result<void> expand_reference(std::string_view name, std::string& out) {
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [n, c] : kPredefined)
        if (name == n) return out += c, Result<void>{};
    if (name.size() < 2 || name[0] != '#') return fail(fmt::format("unbekannte Entität &{};", name));
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits at most, so the number cannot overflow 32 bits: the largest are FFFFFFFF in hex
    // and 99,999,999 in decimal. Leading zeros count as digits.
    if (digits.empty() || digits.size() > 8) return fail(fmt::format("ungültiger Zeichenverweis &{};", name));
    std::uint32_t cp = 0;
    for (char c : digits) {
        // Stays -1 for a character that is no digit of the base, so "&#2F;" is refused while
        // "&#x2F;" is accepted.
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return fail(fmt::format("ungültiger Zeichenverweis &{};", name));
        // "#x26" gives 2 * 16 + 6 = 38, the ampersand.
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Leaves out what XML 1.0 forbids even as a reference, such as NUL, most control characters
    // and the surrogates.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return fail(fmt::format("ungültiger Zeichenverweis &{};", name));
    append_utf8(out, cp);
    return {};
}

} // namespace

Source memory_source(std::span<const std::uint8_t> bytes) {
    // The callable keeps its own read position but only a view of the bytes, which must outlive
    // it. Once all are handed out it answers 0, which the reader takes as the end of the input.
    return [bytes, at = std::size_t{0}](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(size, bytes.size() - at);
        // An empty span may have a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (n > 0) std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return n;
    };
}

// The minimum of 16 keeps a chunk size of 0 from asking the source for no bytes, whose answer of 0
// would look like the end of the input.
Reader::Reader(Source source, std::size_t chunk_bytes)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(chunk_bytes, 16)),
      chunk_(std::max<std::size_t>(chunk_bytes, 16)) {}

std::string Reader::at_offset() const {
    return fmt::format(" (Byte {})", offset_);
}

// Moves the unread bytes to the front and reads one chunk more; false at the end of the input.
Result<bool> Reader::fill() {
    // Once the source has answered 0 it is not called again.
    if (eof_) return false;
    if (begin_ > 0) {
        // Moves the bytes, so pointers and views into the buffer are stale after this call.
        // Callers that read on keep positions relative to begin_.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Grows only when unread bytes leave less than a chunk of room: with chunks of 16 and 10 bytes
    // left over, the buffer becomes 26 bytes. This is how a long tag comes to lie in one piece.
    if (buffer_.size() - end_ < chunk_) buffer_.resize(end_ + chunk_);
    auto n = source_(buffer_.data() + end_, buffer_.size() - end_);
    if (!n) return fail(n.error());
    if (*n == 0) return eof_ = true, false;
    end_ += *n;
    consumed_ += *n;
    return true;
}

// Makes at least `count` unread bytes available, in a loop because a source may deliver fewer than
// asked for. False means that the input ended first; the shorter rest is still in the buffer.
Result<bool> Reader::ensure(std::size_t count) {
    while (end_ - begin_ < count) {
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return false;
    }
    return true;
}

// Finds where a bounded construct starting at begin_ ends: `step` sees each byte (from `from` on) and answers
// true on the last one. The answer is the construct's length.
template <class Step> Result<std::size_t> Reader::scan_markup(std::size_t from, Step step, const char* what) {
    // Counted from begin_, since fill() moves the bytes. Nothing is consumed here: the caller
    // advances after success, so an error message gives the offset where the construct starts.
    std::size_t i = from;
    for (;;) {
        while (begin_ + i < end_) {
            // Each byte is shown to `step` once, also across chunks, so it can carry state such as
            // an open quote.
            if (step(buffer_[begin_ + i])) return i + 1;
            // The construct stays in the buffer until it is complete, so this limit also bounds
            // how far the buffer can grow.
            if (++i > kMaxMarkupBytes) return fail(fmt::format("{} ist zu lang{}", what, at_offset()));
        }
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return fail(fmt::format("Dateiende in {}{}", what, at_offset()));
    }
}

// Skips up to and including `twice` `twice` ">" (the ends of comments and CDATA), never buffering more than a
// chunk; the search runs by ">" with the bytes before it, carried across chunks.
Result<void> Reader::skip_until(char twice, const char* what) {
    std::size_t carry = 0; // `twice` bytes (up to 2) just before begin_
    // Counts the `twice` bytes directly before `at`, up to two. If the count reaches the first
    // unread byte, it goes on with what the previous chunk ended in: with "--" at the end of one
    // chunk and ">" at the start of the next, run is 0, carry is 2 and the end is recognised.
    auto run_before = [&](const char* at, std::size_t available) {
        std::size_t run = 0;
        while (run < 2 && run < available && at[-1 - static_cast<std::ptrdiff_t>(run)] == twice)
            ++run;
        return run == available ? std::min<std::size_t>(2, run + carry) : run;
    };
    for (;;) {
        while (begin_ < end_) {
            const char* from = buffer_.data() + begin_;
            const std::size_t size = end_ - begin_;
            const auto* gt = static_cast<const char*>(std::memchr(from, '>', size));
            // No ">" left in the chunk: everything is consumed, and only the length of the closing
            // run is remembered.
            if (gt == nullptr) {
                carry = run_before(from + size, size);
                begin_ = end_, offset_ += size;
                break;
            }
            const auto k = static_cast<std::size_t>(gt - from);
            const std::size_t run = run_before(gt, k);
            begin_ += k + 1, offset_ += k + 1;
            if (run >= 2) return {};
            // This ">" ended nothing, and it now stands right before the unread bytes, so no run
            // reaches across it.
            carry = 0;
        }
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return fail(fmt::format("Dateiende in {}{}", what, at_offset()));
    }
}

// Consumes text up to the next "<", "&" or the end of the input. A reference therefore splits a
// text: "a&amp;b" comes as Text, Reference, Text. With a capture of 0 the text is skipped and not
// stored.
Result<Event> Reader::text_run(std::size_t capture) {
    text_.clear();
    for (;;) {
        const char* from = buffer_.data() + begin_;
        const auto* lt = static_cast<const char*>(std::memchr(from, '<', end_ - begin_));
        const std::size_t run = lt != nullptr ? static_cast<std::size_t>(lt - from) : end_ - begin_;
        // Searches only the part before the "<", so i ends up at whichever of the two comes first.
        const auto* amp = static_cast<const char*>(std::memchr(from, '&', run));
        const std::size_t i = begin_ + (amp != nullptr ? static_cast<std::size_t>(amp - from) : run);
        if (capture > 0 && text_.size() <= capture) {
            // Stores one byte more than asked for, so that a size above `capture` shows the text
            // was cut: a capture of 5 on "abcdefgh" stores "abcdef".
            const std::size_t room = capture + 1 - text_.size();
            text_.append(buffer_.data() + begin_, std::min(i - begin_, room));
        }
        offset_ += i - begin_;
        begin_ = i;
        // Stopping before end_ means a delimiter was found. Otherwise the chunk is used up and the
        // same text may go on in the next.
        if (i < end_) return Event::Text;
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return Event::Text;
    }
}

// Reads one reference and leaves its name unexpanded. Stopping at "<" and "&" as well makes a
// stray ampersand fail at once instead of swallowing text up to some distant semicolon.
Result<Event> Reader::reference() {
    auto length = scan_markup(
        1, [](char c) { return c == ';' || c == '<' || c == '&'; }, "einem Verweis");
    if (!length) return fail(length.error());
    // A length below 3 is "&;", which has no name.
    if (buffer_[begin_ + *length - 1] != ';' || *length < 3)
        return fail(fmt::format("Verweis ist fehlerhaft{}", at_offset()));
    name_ = std::string_view(buffer_.data() + begin_ + 1, *length - 2);
    begin_ += *length;
    offset_ += *length;
    return Event::Reference;
}

// The second byte decides: "!" leads to a comment, CDATA or DOCTYPE, "?" to an instruction, and
// anything else is a start or end tag.
Result<Event> Reader::markup() {
    auto have = ensure(2);
    if (!have) return fail(have.error());
    if (!*have) return fail(fmt::format("Dateiende in einem Tag{}", at_offset()));
    const char second = buffer_[begin_ + 1];

    if (second == '!') {
        // Nine bytes are the length of both "<![CDATA[" and "<!DOCTYPE". Getting fewer is no error
        // yet, since a file may end with the seven bytes of "<!---->".
        auto enough = ensure(9);
        if (!enough) return fail(enough.error());
        const std::string_view head(buffer_.data() + begin_, end_ - begin_);
        if (starts_with(head, "<!--")) {
            // The opening is consumed before the search, so its own dashes cannot count towards
            // the end: "<!-->" is still open.
            begin_ += 4, offset_ += 4;
            if (auto ok = skip_until('-', "einem Kommentar"); !ok) return fail(ok.error());
            return Event::Comment;
        }
        if (starts_with(head, "<![CDATA[")) {
            begin_ += 9, offset_ += 9;
            if (auto ok = skip_until(']', "einem CDATA-Abschnitt"); !ok) return fail(ok.error());
            return Event::CData;
        }
        if (!starts_with(head, "<!DOCTYPE"))
            return fail(fmt::format("unbekannte Deklaration{}", at_offset()));
        // Skipped whole: brackets of the internal subset, quoted literals and comments may hold ">" (and a
        // comment an unpaired quote).
        int brackets = 0;
        char quote = 0;
        bool comment = false;
        std::uint32_t last = 0; // the last four bytes
        auto length = scan_markup(
            2,
            [&](char c) {
                // Shifting keeps the latest four bytes in one number, so the comment marks are
                // recognised even when a chunk ends between them.
                last = last << 8 | static_cast<unsigned char>(c);
                // The comma form updates the state and answers false, meaning the declaration goes
                // on. The order matters: inside a comment quotes are ignored, and inside a literal
                // a comment mark is.
                if (comment) return comment = (last & 0xFFFFFF) != 0x2D2D3E, false; // "-->"
                if (quote != 0) return quote = c == quote ? 0 : quote, false;
                if (last == 0x3C212D2D) return comment = true, false; // "<!--"
                if (c == '"' || c == '\'') return quote = c, false;
                if (c == '[') ++brackets;
                if (c == ']' && brackets > 0) --brackets;
                return c == '>' && brackets == 0;
            },
            "der DOCTYPE-Deklaration");
        if (!length) return fail(length.error());
        begin_ += *length, offset_ += *length;
        return Event::DocType;
    }

    if (second == '?') {
        // Starts empty, so the question mark of "<?" cannot also serve as the closing one: "<?>"
        // is not complete.
        char previous = 0;
        auto length = scan_markup(
            2,
            [&](char c) {
                const bool end = previous == '?' && c == '>';
                previous = c;
                return end;
            },
            "einer Verarbeitungsanweisung");
        if (!length) return fail(length.error());
        const std::string_view body(buffer_.data() + begin_ + 2, *length - 4);
        // The blank after "xml" matters: "<?xml-stylesheet ...?>" is an ordinary instruction.
        const bool declaration = starts_with(body, "xml") && (body.size() == 3 || is_blank(body[3]));
        begin_ += *length, offset_ += *length;
        return declaration ? Event::Declaration : Event::Instruction;
    }

    char quote = 0;
    auto length = scan_markup(
        1,
        [&](char c) {
            // Inside a quoted value a ">" does not end the tag, nor does the other kind of quote
            // end the value.
            if (quote != 0) return quote = c == quote ? 0 : quote, false;
            if (c == '"' || c == '\'') return quote = c, false;
            return c == '>';
        },
        "einem Tag");
    if (!length) return fail(length.error());
    const std::string_view tag(buffer_.data() + begin_, *length);
    // Saved for the messages below, as offset_ moves past the tag next. The view `tag` stays
    // usable, because advancing begin_ moves no bytes.
    const std::uint64_t at = offset_;
    begin_ += *length, offset_ += *length;

    if (second == '/') {
        std::string_view inner = tag.substr(2, tag.size() - 3);
        // Blanks are allowed after the name of an end tag but not before it: "</ a>" fails the
        // comparison below.
        while (!inner.empty() && is_blank(inner.back()))
            inner.remove_suffix(1);
        if (open_.empty())
            return fail(fmt::format("Endtag </{}> ohne Starttag (Byte {})", inner.substr(0, 256), at));
        if (inner != open_.back())
            return fail(fmt::format("Endtag </{}> passt nicht zu <{}> (Byte {})", inner.substr(0, 256),
                                    std::string_view(open_.back()).substr(0, 256), at));
        // The name is moved out before the pop, so it outlives its stack entry.
        end_name_ = std::move(open_.back());
        open_.pop_back();
        name_ = end_name_;
        return Event::End;
    }

    const bool empty = tag.size() >= 3 && tag[tag.size() - 2] == '/';
    // Drops "<" and either ">" or "/>": both "<a>" (3 - 2) and "<a/>" (4 - 3) leave "a".
    std::string_view inner = tag.substr(1, tag.size() - (empty ? 3 : 2));
    std::size_t name_end = 0;
    while (name_end < inner.size() && !is_blank(inner[name_end]))
        ++name_end;
    name_ = inner.substr(0, name_end);
    // Keeps the blank in front of the first attribute, which attributes() needs as its separator.
    // Errors in the attributes show up only when they are asked for.
    attributes_ = inner.substr(name_end);
    if (name_.empty() || name_.find_first_of("<>\"'=/&") != std::string_view::npos)
        return fail(fmt::format("Elementname ist ungültig (Byte {})", at));
    // An empty element is not put on the stack, and no End event follows it.
    if (empty) return Event::Empty;
    open_.emplace_back(name_);
    return Event::Start;
}

Result<Event> Reader::next(std::size_t text_capture) {
    name_ = {};
    attributes_ = {};
    text_.clear();
    if (!started_) {
        started_ = true;
        // A UTF-8 byte order mark is skipped once, at the very start. An input shorter than three
        // bytes is fine and is simply read on.
        auto have = ensure(3);
        if (!have) return fail(have.error());
        if (*have && std::memcmp(buffer_.data() + begin_, "\xEF\xBB\xBF", 3) == 0) begin_ += 3, offset_ += 3;
    }
    if (begin_ == end_) {
        // A successful fill brings at least one byte, so the access to buffer_[begin_] below is
        // valid.
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) {
            // The input may end only when every start tag has had its end tag.
            if (!open_.empty())
                return fail(fmt::format("Dateiende vor dem Endtag von <{}>",
                                        std::string_view(open_.back()).substr(0, 256)));
            return Event::Eof;
        }
    }
    const char c = buffer_[begin_];
    if (c == '<') return markup();
    if (c == '&') return reference();
    return text_run(text_capture);
}

Result<std::vector<Attribute>> Reader::attributes() const {
    std::vector<Attribute> out;
    if (auto ok = attributes(out); !ok) return fail(ok.error());
    return out;
}

// Refills the caller's list, so one list can serve many elements. After an error it holds the
// attributes read before it.
Result<void> Reader::attributes(std::vector<Attribute>& out) const {
    out.clear();
    std::string_view rest = attributes_;
    auto skip_blanks = [&] {
        while (!rest.empty() && is_blank(rest.front()))
            rest.remove_prefix(1);
    };
    for (;;) {
        // Looks before the blanks are skipped: a="1"b="2" is refused because nothing separates the
        // two.
        const bool separated = rest.empty() || is_blank(rest.front());
        skip_blanks();
        if (rest.empty()) return {};
        if (!separated)
            return fail(fmt::format("Attribute von <{}> sind nicht getrennt", name_.substr(0, 256)));
        std::size_t n = 0;
        // The name ends at a blank or at "=", and blanks are accepted on both sides of the "=".
        while (n < rest.size() && !is_blank(rest[n]) && rest[n] != '=')
            ++n;
        const std::string_view name = rest.substr(0, n);
        rest.remove_prefix(n);
        skip_blanks();
        if (name.empty() || rest.empty() || rest.front() != '=')
            return fail(fmt::format("Attribut von <{}> ist fehlerhaft", name_.substr(0, 256)));
        rest.remove_prefix(1);
        skip_blanks();
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
            return fail(
                fmt::format("Attributwert von {} steht nicht in Anführungszeichen", name.substr(0, 256)));
        const char quote = rest.front();
        const std::size_t close = rest.find(quote, 1);
        if (close == std::string_view::npos)
            return fail(fmt::format("Attributwert von {} ist nicht abgeschlossen", name.substr(0, 256)));
        // The raw value without its quotes: for "ab" in quotes close is 3, so two bytes are taken.
        // References in it are not expanded.
        const std::string_view value = rest.substr(1, close - 1);
        if (value.find('<') != std::string_view::npos)
            return fail(fmt::format("Attributwert von {} enthält \"<\"", name.substr(0, 256)));
        // Compares with each attribute so far, so the cost grows with the square of their number.
        for (const auto& a : out)
            if (a.name == name) return fail(fmt::format("Attribut {} ist doppelt", name.substr(0, 256)));
        out.push_back({name, value});
        rest.remove_prefix(close + 1);
    }
}

Result<std::string> decode_attribute(std::string_view raw) {
    // Checked before anything is copied; the references expanded below add only whole characters.
    if (!text::is_valid_utf8(raw)) return fail("Attributwert ist kein gültiges UTF-8");
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A character from a reference goes in as it is: "&#10;" stays a line feed, while a line
        // feed written literally becomes a space.
        if (c == '&') {
            const std::size_t semicolon = raw.find(';', i + 1);
            if (semicolon == std::string_view::npos)
                return fail("Verweis im Attributwert ist nicht abgeschlossen");
            if (auto ok = expand_reference(raw.substr(i + 1, semicolon - i - 1), out); !ok)
                return fail(ok.error());
            // Points at the semicolon, and the loop's increment moves past it.
            i = semicolon;
        } else if (c == '\r') {
            out += ' ';
            // A carriage return and line feed together count as one line end and give one space,
            // not two.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            out += (c == '\t' || c == '\n') ? ' ' : c;
        }
    }
    return out;
}

namespace {

// The byte length of the white space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    // Answers 0 past the end, so a character cut off there matches none of the patterns.
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    // U+0085 and U+00A0. The lines below cover U+1680, U+3000, U+2000 to U+200A, U+2028, U+2029,
    // U+202F and U+205F in the same way.
    if (b == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    if (b == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    if (b == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    if (b != 0xE2) return 0;
    const unsigned c1 = byte(1), c2 = byte(2);
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) && c2 >= 0x80) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
}

} // namespace

// Returns the next word as a view into the text. An empty view means there are no more, since a
// word has at least one byte.
std::string_view Words::next() {
    while (at_ < text_.size()) {
        const std::size_t n = space_at(text_, at_);
        if (n == 0) break;
        at_ += n;
    }
    const std::size_t from = at_;
    while (at_ < text_.size()) {
        // ASCII is decided right here; only a byte from 0x80 up needs the longer test.
        const auto b = static_cast<unsigned char>(text_[at_]);
        if (b < 0x80 ? (b == ' ' || (b >= 0x09 && b <= 0x0D)) : space_at(text_, at_) != 0) break;
        // Going byte by byte is fine inside a multi-byte character: space_at matches only at the
        // lead bytes C2, E1, E2 and E3, never at a continuation byte.
        ++at_;
    }
    return text_.substr(from, at_ - from);
}

} // namespace kestrova::xml_pull
