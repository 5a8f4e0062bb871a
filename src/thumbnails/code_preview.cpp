/*
 * Draws the first lines of a small source file as a picture with line numbers and a colour per
 * line. render checks the file's type, size and encoding, then passes the text to render_source,
 * which unifies line ends, cuts the text to fixed limits and paints what fits.
 * generate_code_thumbnail takes that route for gdl files only; other files, and gdl files that
 * fail it, go to representation_or_card with the editor card as substitute. Failures travel back
 * as Result values, and no canvas is made before the checks have passed.
 */
#include "thumbnails/code_preview.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/console_log.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "thumbnails/bitmap_font.hpp"
#include "thumbnails/card_fallback.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::windows_code_preview {

namespace {

using text::decode_utf8;
using text::encode_utf8;
using thumbnails::Colour;
using thumbnails::hex;

// All three limits apply together: 40 full lines would hold 6400 characters, so long lines reach
// the character limit first.
constexpr size_t kMaxLines = 40;
constexpr size_t kMaxColumns = 160;
constexpr size_t kMaxChars = 4096;

const char* kUnsafe = "Code preview source contains unsuitable control characters";

// The Unicode White_Space set, spelled out so the result does not depend on the locale.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Colour code_accent(const std::filesystem::path& path) {
    const auto ext = thumbnails::card_extension(path);
    if (!ext) return hex(0x67B6E2);
    // Library-part sources (GDL scripts and the objects that hold them) share one teal.
    if (*ext == "gdl" || *ext == "gsm") return hex(0x4AC9B7);
    // Only the shared table is asked, so a go file gets the default blue here although the editor
    // card has a colour for it.
    return thumbnails::language_accent(*ext).value_or(hex(0x67B6E2));
}

bool starts_with(std::u32string_view s, std::string_view ascii) {
    if (s.size() < ascii.size()) return false;
    for (size_t i = 0; i < ascii.size(); ++i)
        if (s[i] != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

bool contains(std::u32string_view s, std::string_view ascii) {
    // Written as a sum because s.size() - ascii.size() would wrap when the line is shorter than
    // the pattern.
    for (size_t i = 0; i + ascii.size() <= s.size(); ++i)
        if (starts_with(s.substr(i), ascii)) return true;
    return false;
}

// Picks one colour for the whole line from simple text patterns, and the first match wins:
// comment, string, keyword, plain. Thus const x = "a" takes the string colour although it starts
// with a keyword, and an #include line counts as a comment.
Colour line_colour(std::u32string_view line, Colour accent) {
    size_t lead = 0;
    while (lead < line.size() && is_white_space(line[lead]))
        ++lead;
    const std::u32string_view t = line.substr(lead);
    for (std::string_view p : {"//", "/*", "*", "<!--", "--", "#", "!"})
        if (starts_with(t, p)) return hex(0x6F8978);
    if (starts_with(t, "\"") || starts_with(t, "'") || contains(t, ": \"") || contains(t, "= \""))
        return hex(0xCBB16F);
    // The trailing space keeps "letter" from matching "let ". Matching is case-sensitive.
    for (std::string_view k : {"fn ", "def ", "class ", "struct ", "enum ", "impl ", "function ", "const ",
                               "let ", "var ", "import ", "export ", "use ", "pub ", "SELECT ", "FROM "})
        if (starts_with(t, k)) return accent;
    return hex(0xCAD3E2);
}

} // namespace

// Refuses control characters except tab, line feed and carriage return, plus invisible characters
// and those that change text direction, which could make the picture read differently from the
// file. NUL counts as unsafe too.
bool is_unsafe_control(char32_t c) {
    if (c <= 0x1F) return c != 0x09 && c != 0x0A && c != 0x0D;
    return (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069);
}

// 32-bit FNV-1a: XOR first, then multiply, with unsigned overflow as part of the algorithm. Bytes
// are read as unsigned char because a negative char would be sign-extended and change the hash.
uint32_t fnv1a32(std::string_view bytes) {
    uint32_t h = 2166136261u;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

std::string title_label(const std::filesystem::path& path) {
    const std::string name = text::ascii_lower(path.filename().native());
    // Whole names come before the extension; otherwise CMakeLists.txt would be labelled "TXT".
    if (name == "makefile") return "MAKE";
    if (name == "cmakelists.txt") return "CMAKE";
    if (name == "dockerfile") return "DOCKER";
    const auto ext = thumbnails::card_extension(path);
    if (!ext) return "CODE";
    // Cut by characters, not bytes, so a long non-ASCII extension never splits a sequence.
    const std::u32string chars = decode_utf8(text::ascii_upper(*ext));
    return encode_utf8(std::u32string_view(chars).substr(0, 10));
}

Result<thumbnails::RgbCanvas> render_source(std::string_view text, const std::filesystem::path& path,
                                            uint32_t requested) {
    const std::u32string chars = decode_utf8(text);
    // Checked here as well as in render, so a direct caller gets the same refusal.
    for (char32_t c : chars)
        if (c == 0 || is_unsafe_control(c)) return fail(kUnsafe);

    std::u32string normalised;
    normalised.reserve(chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        // CRLF and a lone CR each become one line feed, so "a\r\nb\rc" gives three lines.
        if (chars[i] == U'\r') {
            normalised.push_back(U'\n');
            if (i + 1 < chars.size() && chars[i + 1] == U'\n') ++i;
            continue;
        }
        normalised.push_back(chars[i]);
    }

    std::vector<std::u32string> lines;
    size_t total = 0;
    size_t start = 0;
    for (;;) {
        if (lines.size() >= kMaxLines || total >= kMaxChars) break;
        const size_t end = normalised.find(U'\n', start);
        const std::u32string_view piece =
            std::u32string_view(normalised)
                .substr(start, end == std::u32string::npos ? std::u32string::npos : end - start);
        std::u32string line;
        for (char32_t c : piece) {
            if (line.size() >= kMaxColumns || total >= kMaxChars) break;
            if (c == U'\t') {
                // Tabs advance to the next multiple of 4: at column 5 that is 3 spaces. The result
                // is then cut to what the line and the total still allow.
                size_t spaces = 4 - line.size() % 4;
                spaces = std::min({spaces, kMaxColumns - line.size(), kMaxChars - total});
                line.append(spaces, U' ');
                total += spaces;
                continue;
            }
            line.push_back(c);
            ++total;
        }
        lines.push_back(std::move(line));
        if (end == std::u32string::npos) break;
        start = end + 1;
    }
    // Drops blank lines at the end only. Those at the start or in between stay, so the printed
    // numbers match the file's lines.
    while (!lines.empty()) {
        const auto& last = lines.back();
        if (!std::all_of(last.begin(), last.end(), is_white_space)) break;
        lines.pop_back();
    }
    if (lines.empty()) return fail("Code preview contains no visible content");

    // The hash covers the lines after cutting and tab expansion, so files that differ only in
    // line-end style or beyond the limits share it. It can include lines that do not fit in the
    // picture.
    std::string fingerprint_bytes;
    for (const auto& line : lines) {
        fingerprint_bytes += encode_utf8(line);
        fingerprint_bytes.push_back('\n');
    }
    const std::string title = fmt::format("{} {:08X}", title_label(path), fnv1a32(fingerprint_bytes));
    const Colour accent = code_accent(path);

    const uint32_t S = thumbnails::card_side(requested);
    // The whole-number scale would be 0 below 240, so small requests use 1. A request of 480 gives
    // 2, and 768 or more gives 3.
    const uint32_t s = requested >= 240 ? S / 240 : 1;
    const uint32_t m = S / 16;
    thumbnails::RgbCanvas c(S);
    using thumbnails::fill_rect;
    fill_rect(c, 0, 0, S, S, hex(0x141B2B));
    fill_rect(c, m + 3 * s, m + 3 * s, S - m + 3 * s, S - m + 3 * s, hex(0x080C15));
    fill_rect(c, m, m, S - m, S - m, hex(0x1C2230));
    fill_rect(c, m, m, S - m, m + 12 * s, hex(0x0D121D));
    fill_rect(c, m, m + 12 * s, m + 25 * s, S - m, hex(0x161B27));
    fill_rect(c, m, m, m + 2 * s, m + 12 * s, accent);
    windows_text_preview::draw_text(c, title, m + 5 * s, m + 2 * s, s, hex(0xE1E7F2));

    // Sixteen units above the first line and three below the last are reserved. At S = 256 that
    // leaves 205 pixels, or 22 lines of 9, with 32 characters each.
    const int64_t free_height = int64_t{S} - 2 * int64_t{m} - 19 * int64_t{s};
    if (free_height < 9 * int64_t{s}) return c;
    const int64_t per_line_chars = (int64_t{S} - 2 * int64_t{m} - 32 * int64_t{s}) / (6 * int64_t{s});
    const size_t drawn_chars = per_line_chars > 0 ? static_cast<size_t>(per_line_chars) : 0;
    const size_t drawn_lines = static_cast<size_t>(free_height / (9 * int64_t{s}));
    for (size_t k = 1; k <= lines.size() && k <= drawn_lines; ++k) {
        const uint32_t y = m + 16 * s + static_cast<uint32_t>(k - 1) * 9 * s;
        windows_text_preview::draw_text(c, fmt::format("{:>3}", k), m + 3 * s, y, s, hex(0x5B677F));
        const std::u32string_view line = lines[k - 1];
        // The text is cut to the visible width, but the colour is chosen from the whole stored
        // line, so a quote past the edge still counts.
        windows_text_preview::draw_text(c, encode_utf8(line.substr(0, drawn_chars)), m + 29 * s, y, s,
                                        line_colour(line, accent));
    }
    return c;
}

Result<thumbnails::RgbCanvas> render(const thumbnails::SourceFile& source, uint32_t requested) {
    if (!is_code_file(source.path)) return fail("This file type has no safe source-code renderer");
    // The checked open never blocks: a FIFO under a code name cannot stall the worker.
    auto reader = thumbnails::open_source(source);
    if (!reader) {
        if (reader.error().code == EINVAL || reader.error().code == EISDIR)
            return fail("Code preview source is not a regular file");
        return fail(
            fmt::format("Code preview source could not be opened: {}", std::strerror(reader.error().code)));
    }
    // Refuses a large file before any of it is read.
    if (static_cast<uint64_t>(reader->st.st_size) > kMaxSourceBytes)
        return fail("Code preview source exceeds the 65536 byte limit");
    // One more byte than allowed: a file that grew since the fstat is still refused, never cut.
    auto read = file_access::read_at(reader->fd, 0, kMaxSourceBytes + 1);
    if (!read) return fail(fmt::format("Code preview source could not be read: {}", read.error()));
    if (read->size() > kMaxSourceBytes) return fail("Code preview source exceeds the 65536 byte limit");
    std::string bytes = std::move(*read);
    // NUL is valid UTF-8, so the next check would let it through.
    if (bytes.find('\0') != std::string::npos) return fail("Code preview source contains binary NUL bytes");
    if (!text::is_valid_utf8(bytes)) return fail("Code preview source is not valid UTF-8");
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (char32_t c : decode_utf8(text))
        if (is_unsafe_control(c)) return fail(kUnsafe);
    return render_source(text, source.path, requested);
}

} // namespace kestrova::windows_code_preview

namespace kestrova::thumbnails {

Result<void> generate_code_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                     uint32_t requested, const CardServices& services) {
    if (card_extension(source.path) == "gdl") {
        auto card = windows_code_preview::render(source, requested);
        // Once the card is drawn, a failure to store it goes straight to the caller; only a failed
        // render falls through.
        if (card) return store_thumbnail(*card, thumb, services);
        console_log::err().warn("GDL code preview unavailable: {} ({})", card.error(), source.path.string());
    }
    // The lambda may capture by reference because representation_or_card calls it, if at all,
    // before returning.
    return representation_or_card(
        source, thumb, requested, false, [&] { return paint_editor_card(source.path, requested); }, services);
}

} // namespace kestrova::thumbnails
