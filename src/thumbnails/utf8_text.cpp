/*
 * Converts between UTF-8 bytes and UTF-32 text. decode_utf8 walks the bytes with one index, which
 * scalar_at moves past a valid sequence and leaves alone on a bad one, so the caller decides how
 * far to skip. encode_utf8 picks one to four bytes by the size of each code point.
 */
#include "thumbnails/utf8_text.hpp"

#include <optional>

namespace kestrova::thumbnails {

namespace {

// One scalar value at i, or none for a malformed, overlong or surrogate sequence.
std::optional<char32_t> scalar_at(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // n counts the continuation bytes after the lead byte; 0 also catches a stray continuation
    // byte.
    const size_t n = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) return std::nullopt;
    // The shift keeps just the payload bits of the lead byte: for C3 A9, n is 1, 0xC3 & 0x1F is 3,
    // and (3 << 6) | 0x29 gives 0xE9.
    char32_t cp = b & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += n + 1;
    return cp;
}

} // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (const auto cp = scalar_at(bytes, i)) {
            out.push_back(*cp);
            continue;
        }
        out.push_back(0xFFFD);
        // Skipping a single byte lets decoding resume at the next possible lead byte; a cut-off E2
        // 82 at the end gives two U+FFFD.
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

} // namespace kestrova::thumbnails
