/*
 * Decodes, measures, trims, re-cases, normalises and quotes UTF-8 text that may be malformed. Most
 * functions walk the bytes with decode_at, which tells how far to step even on bad input, so their
 * loops always advance. ICU supplies character properties, case mapping and composition; the last
 * two work on UTF-16, so text is first repaired by lossy_utf8 and converted there and back.
 * decode_utf8 has a decoder of its own that replaces malformed input byte by byte, so it can yield
 * more replacement characters than lossy_utf8 does.
 */
#include "core/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace kestrova::text {
namespace {

// Check `valid` before `scalar`: a failed decode leaves 0 there, which is also what a real NUL
// byte gives.
struct Decoded {
    char32_t scalar = 0;
    std::size_t length = 0; // bytes consumed; when !valid, the length of the ill-formed subpart
    bool valid = false;
};

// Decodes one scalar value at `i` by the well-formed byte sequences of Unicode (no overlongs, no surrogates,
// nothing above U+10FFFF). An ill-formed start consumes its maximal subpart, at least one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The first byte is read unchecked, so `i` must lie inside `s`.
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // Only the second byte's range ever narrows, because it alone reveals the bad forms: E0 80
    // would be overlong, ED A0 a surrogate, F4 90 above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is
        // consumed alone.
        return {0, 1, false};
    }
    // `k` counts the bytes accepted so far, lead included. The offending byte is not consumed: E2
    // 82 41 fails with length 2 and the next call decodes 41 as A.
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, k, true};
}

// Printable as the debug form understands it: no controls, format characters, surrogates, private use,
// unassigned code points or separators other than the plain space.
bool is_printable(char32_t c) {
    // The plain space is itself a space separator, so it must be answered before the switch
    // refuses that category.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    default:
        return true;
    }
}

} // namespace

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // The mask takes in decimal digits, letter numbers and other numbers, so a superscript two
    // counts although it is not alphabetic.
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means the walk is between words. The answered views point into `text`, which must
    // outlive them.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        // Malformed bytes count as part of a word, never as a gap.
        const bool space = d.valid && is_white_space(d.scalar);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += d.length;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (auto word : split_white_space(text)) {
        // Words are never empty, so an empty `out` can only mean the first word; leading and
        // trailing white space leaves no trace.
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the bulk of model and document text, eight bytes at a time.
        std::uint64_t word = 0;
        // The size check must come before the copy, which reads eight bytes. The mask tests the
        // top bit of each byte, so byte order does not matter; one non-ASCII byte sends the walk
        // to decode_at for a single character before the fast path is tried again.
        if (i + 8 <= bytes.size() &&
            (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const auto d = decode_at(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Only a starting size: a lone FF grows from one byte to the three of U+FFFD, so `out` may
    // still reallocate.
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.length));
        else
            out += "\xEF\xBF\xBD";
        i += d.length;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // A malformed byte is content and ends the trimming.
        if (!d.valid || !is_white_space(d.scalar)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    // Walk forward so that multi-byte characters are decoded from their start; remember the end of the
    // last character that is not white space.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        i += d.length;
        // `i` has already moved past the character, so `end` includes all its bytes. Text of white
        // space alone leaves `end` at 0 and gives an empty view.
        if (!d.valid || !is_white_space(d.scalar)) end = i;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string to_upper(std::string_view text) {
    const auto valid = lossy_utf8(text);
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // Full mapping can change the length: "ß" becomes "SS".
    unicode.toUpper(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string to_lower(std::string_view text) {
    const auto valid = lossy_utf8(text);
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The text is mapped as a whole because a mapping can depend on neighbouring letters, as with
    // the final sigma.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string to_nfc(std::string_view text) {
    const auto valid = lossy_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // On an ICU failure the caller gets the repaired text uncomposed, still valid UTF-8.
    if (U_FAILURE(status)) return valid;
    const auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    const icu::UnicodeString composed = nfc->normalize(unicode, status);
    if (U_FAILURE(status)) return valid;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters are all 0x80 or above, outside the tested range, so they
    // survive intact.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so unequal sizes settle the answer.
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    // A malformed subpart counts once however many bytes it has, matching what lossy_utf8 would
    // write.
    for (std::size_t i = 0; i < text.size(); ++count)
        i += decode_at(text, i).length;
    return count;
}

std::size_t count_utf16_units(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        // Scalars from U+10000 up need a surrogate pair in UTF-16: U+1F600 counts 2, "é" counts 1.
        count += d.valid && d.scalar >= 0x10000 ? 2 : 1;
        i += d.length;
    }
    return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t i = 0;
    // With a limit of 2, "aé€" keeps three bytes, one for a and two for é. Malformed subparts use
    // up one count each and are kept unrepaired.
    for (std::size_t n = 0; n < max_scalars && i < text.size(); ++n)
        i += decode_at(text, i).length;
    return text.substr(0, i);
}

namespace {

std::string debug_form(std::string_view bytes, bool escape_single_quote) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (!d.valid) {
            // Every byte of the subpart is shown, so E2 82 reads \xE2\x82 and nothing is lost.
            for (std::size_t k = 0; k < d.length; ++k)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i + k]));
            i += d.length;
            continue;
        }
        const char32_t c = d.scalar;
        switch (c) {
        case U'\0':
            out += "\\0";
            break;
        case U'\t':
            out += "\\t";
            break;
        case U'\r':
            out += "\\r";
            break;
        case U'\n':
            out += "\\n";
            break;
        case U'\\':
            out += "\\\\";
            break;
        case U'"':
            out += "\\\"";
            break;
        case U'\'':
            if (escape_single_quote)
                out += "\\'";
            else
                out += '\'';
            break;
        default:
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !is_printable(c))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(bytes.substr(i, d.length));
        }
        i += d.length;
    }
    out += '"';
    return out;
}

} // namespace

std::string debug_quoted(std::string_view bytes) {
    return debug_form(bytes, true);
}

std::string debug_path(const std::filesystem::path& path) {
    return debug_form(path.native(), true);
}

std::string debug_str(std::string_view text) {
    return debug_form(text, false);
}

namespace {

// One scalar value at i, or none for a malformed, overlong or surrogate sequence.
std::optional<char32_t> decode_scalar_at(std::string_view s, size_t& i) {
    // `i` moves only on success; after a failure the caller must step on itself.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // `n` is the number of continuation bytes. C0 and C1 pass here as two-byte leads and are
    // refused by the minimum below.
    const size_t n = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) return std::nullopt;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3.
    char32_t cp = b & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by `n`, the smallest code point that needs that many continuation bytes: C0 80
    // decodes to 0, below 0x80, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += n + 1;
    return cp;
}

} // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // Each pass consumes at least one byte and adds one code point, so this is always enough.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (const auto cp = decode_scalar_at(bytes, i)) {
            out.push_back(*cp);
            continue;
        }
        out.push_back(0xFFFD);
        // Stepping a single byte makes a cut-off E2 82 two replacement characters.
        ++i;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // For U+20AC the top four bits give E2, the middle six 82 and the low six AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace kestrova::text
