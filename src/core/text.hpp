#pragma once

// Text rules shared by every subsystem. Strings are UTF-8; functions that take text from outside (file names,
// metadata, server answers) never assume it is valid unless they say so.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::text {

bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence (each maximal ill-formed subpart) becomes U+FFFD; valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Trimming by the Unicode White_Space property (spaces, tabs, line breaks, NBSP, ideographic space, ...).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full Unicode lower-casing in the root locale (no language rules; "Σ" at a word's end becomes "ς").
std::string to_lower(std::string_view text);

// Canonical composition (NFC): a name typed precomposed and one stored decomposed become the same bytes.
std::string to_nfc(std::string_view text);

// Full Unicode upper-casing in the root locale.
std::string to_upper(std::string_view text);

// The words between runs of Unicode white space (line breaks included), and those words joined by single
// spaces.
std::vector<std::string_view> split_white_space(std::string_view text);
std::string collapse_white_space(std::string_view text);

bool is_white_space(char32_t c);
// The Unicode Alphabetic property or a numeric general category (letters with diacritics count).
bool is_alphanumeric(char32_t c);

// ASCII-only case changes: every other byte stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Lengths of valid UTF-8 text (an invalid byte counts as one replacement character).
std::size_t count_scalars(std::string_view text);
std::size_t count_utf16_units(std::string_view text);

// The first `max_scalars` scalar values, never cutting inside a character.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The quoted debug form of a text or path used inside messages: "\"/a/b\"" with \t \r \n \0 \\ \" \'
// escapes, \u{..} for unprintable characters and \xNN for bytes that are not UTF-8.
std::string debug_quoted(std::string_view bytes);
std::string debug_path(const std::filesystem::path& path);
// The same for a string value, where a single quote stays as it is ("string \"it's\"" in reader messages).
std::string debug_str(std::string_view text);

// Code points for drawing text one glyph at a time. Lossy: every malformed byte becomes U+FFFD, so untrusted
// bytes always decode.
std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

} // namespace kestrova::text
