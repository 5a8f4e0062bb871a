#pragma once

// A bounded XML pull tokenizer for the model readers (COLLADA, 3MF). It hands out one event at a time and
// keeps only what the current event needs:
// - start, empty and end elements with their raw names (end names must match the open start name) and the raw
//   attribute text, split and checked on request;
// - text runs, one event per run however the input arrives, captured only when the caller asks (otherwise
//   skipped unbuffered);
// - references in text, comments, CDATA, processing instructions, the XML declaration and the DOCTYPE as
//   events of their own. A DOCTYPE is skipped whole and never interpreted: no DTD, entity declaration or
//   external entity is ever read or expanded.
// Tags, instructions, declarations and the DOCTYPE are bounded (kMaxMarkupBytes); comments and CDATA are
// skipped unbuffered.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::xml_pull {

inline constexpr std::size_t kMaxMarkupBytes = 1'048'576;

enum class Event {
    Start,
    Empty,
    End,
    Text,
    Reference,
    Comment,
    CData,
    Instruction,
    Declaration,
    DocType,
    Eof
};

struct Attribute {
    std::string_view name;      // raw, prefix included
    std::string_view raw_value; // between the quotes, nothing expanded
};

// Fills up to `size` bytes; 0 at the end of the input.
using Source = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// A source over bytes in memory (they must outlive the reader).
Source memory_source(std::span<const std::uint8_t> bytes);

class Reader {
public:
    explicit Reader(Source source, std::size_t chunk_bytes = 65'536);

    // The next event. `text_capture` 0 skips text runs; otherwise up to text_capture + 1 bytes of a run are
    // kept (so a longer run shows as text().size() > text_capture and the caller can refuse it).
    // Errors are the tokenizer's own texts for a reader's message to follow.
    Result<Event> next(std::size_t text_capture = 0);

    // Start, empty and end elements: the raw name. References: the name between "&" and ";".
    std::string_view name() const { return name_; }
    // A captured text run.
    std::string_view text() const { return text_; }
    // The attributes of a start or empty element, in order; malformed or repeated names fail.
    Result<std::vector<Attribute>> attributes() const;
    // The same into a list the caller keeps, so a reader of many small elements reuses its memory.
    Result<void> attributes(std::vector<Attribute>& out) const;
    // Bytes taken from the source so far.
    std::uint64_t consumed() const { return consumed_; }

private:
    Result<bool> fill();
    Result<bool> ensure(std::size_t count);
    template <class Step> Result<std::size_t> scan_markup(std::size_t from, Step step, const char* what);
    Result<void> skip_until(char twice, const char* what);
    Result<Event> text_run(std::size_t capture);
    Result<Event> reference();
    Result<Event> markup();
    std::string at_offset() const;

    Source source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t chunk_;
    bool eof_ = false;
    bool started_ = false;
    std::uint64_t consumed_ = 0;
    std::uint64_t offset_ = 0; // of buffer_[begin_] in the input
    std::vector<std::string> open_;
    std::string_view name_;
    std::string_view attributes_;
    std::string text_;
    std::string end_name_;
};

// An attribute value as the XML standard reads it: the predefined and numeric references expanded, tab, line
// feed and carriage return (a CR LF pair once) each become one blank. Unknown references and bytes that are
// not UTF-8 fail.
Result<std::string> decode_attribute(std::string_view raw);

// The pieces of a UTF-8 text between runs of Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as the model formats' number lists are split.
class Words {
public:
    explicit Words(std::string_view text) : text_(text) {}
    // The next piece; empty at the end.
    std::string_view next();

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace kestrova::xml_pull
