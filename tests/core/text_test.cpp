/*
 * Checks the text helpers on UTF-8 byte strings: validity and repair, trimming, case changes,
 * counting, cutting and the quoted debug form. Two rules recur: cuts and counts go by whole code
 * points and not by bytes, and input that is not valid UTF-8 must still give a defined result.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::text {
namespace {

TEST(Text, Utf8ValidityAndLossyReplacement) {
    struct Case {
        std::string input;
        bool valid;
        std::string lossy;
    };
    // The number of replacements depends on how far a sequence could have been valid. E2 82 is a
    // proper start of a three-byte character, so it becomes one U+FFFD. C0 can start nothing and
    // ED may not be followed by A0, so there every byte gets its own.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"Fotos/Übersicht.jpg", true, "Fotos/Übersicht.jpg"},
        {"\xF0\x9F\x93\x82", true, "\xF0\x9F\x93\x82"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong slash
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\xE2\x82", false, "\xEF\xBF\xBD"}, // truncated: one maximal subpart
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        // Past and across the eight-byte ASCII steps.
        {"01234567\xFF", false, "01234567\xEF\xBF\xBD"},
        {"0123456\xE2\x82\xAC"
         "89abcdef",
         true,
         "0123456\xE2\x82\xAC"
         "89abcdef"},
        {"0123456789abcde\xE2\x82", false, "0123456789abcde\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << debug_quoted(c.input);
        EXPECT_EQ(lossy_utf8(c.input), c.lossy) << debug_quoted(c.input);
    }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  \t\n a b \r\n"), "a b");
    // Covers the no-break space, the ideographic space, the paragraph separator and the next-line
    // control, which an ASCII-only trim would leave in place.
    EXPECT_EQ(trim("\u00A0\u3000Bild\u2029\u0085"), "Bild");
    EXPECT_EQ(trim_start("\u2003x "), "x ");
    EXPECT_EQ(trim_end(" x\u2003"), " x");
    EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B"); // zero-width space is not White_Space
    EXPECT_EQ(trim(" \t "), "");
    // The invalid byte is not white space, so trimming stops there and keeps it.
    EXPECT_EQ(trim("a\xFF "), "a\xFF");
}

TEST(Text, LowerCasingIsFullAndLocaleFree) {
    EXPECT_EQ(to_lower("ÄÖÜ Straße"), "äöü straße");
    // The result has two code points, so lower-casing can change the length of a text.
    EXPECT_EQ(to_lower("İ"), "i\u0307"); // full mapping, not the Turkish one
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος"); // final sigma
    EXPECT_EQ(to_lower("IMG_0001.JPG"), "img_0001.jpg");
    EXPECT_EQ(ascii_lower("JPĞ"), "jpĞ");
    // The ASCII helpers change only letters below 0x80. The bytes C2 B9 pass through, as does the
    // non-ASCII letter above.
    EXPECT_EQ(ascii_upper("con\xC2\xB9"), "CON\xC2\xB9");
    EXPECT_TRUE(ascii_iequals("MakeFile", "makefile"));
    EXPECT_FALSE(ascii_iequals("Ä", "ä"));
}

TEST(Text, CountsAndCutting) {
    struct Case {
        std::string text;
        std::size_t scalars, utf16;
    };
    for (const auto& c :
         std::vector<Case>{{"", 0, 0}, {"abc", 3, 3}, {"äö", 2, 2}, {"a\xF0\x9F\x98\x80", 2, 3}}) {
        EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
        EXPECT_EQ(count_utf16_units(c.text), c.utf16) << c.text;
    }
    EXPECT_EQ(truncate_scalars("äöü", 2), "äö");
    // The limit counts code points, so the four-byte emoji is kept whole as the second one.
    EXPECT_EQ(truncate_scalars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_scalars("ab", 10), "ab");
    EXPECT_EQ(truncate_scalars("ab", 0), "");
}

TEST(Text, DebugFormOfPaths) {
    struct Case {
        std::string path;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {"/a/b", R"("/a/b")"},
        {"/Fotos/Über 2024", R"("/Fotos/Über 2024")"},
        {"a\"b\\c'd", R"("a\"b\\c\'d")"},
        {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"a\x01"
         "b",
         R"("a\u{1}b")"},
        {"nb\u00A0sp", R"("nb\u{a0}sp")"},
        {"soft\u00ADhyphen", R"("soft\u{ad}hyphen")"},
        {"e\u0301", R"("e\u{301}")"},
        {"bad\xFF\xFE", R"("bad\xFF\xFE")"},
        {"😀", R"("😀")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_path(c.path), c.debug);
    // Unlike debug_path, this form leaves the single quote unescaped.
    EXPECT_EQ(debug_str("it's \"x\"\n"), R"("it's \"x\"\n")");
}

} // namespace
} // namespace kestrova::text
