/*
 * Checks the code preview through two entry points: render, which reads and vets a file before
 * drawing it, and render_source, which takes the text and a path directly. Both return either a
 * canvas or an error string, so refusal tests compare messages and the others compare pixels.
 * Whole cards match only if title and body agree; where the fingerprints in the titles differ, the
 * comparison skips the top rows.
 */
#include "thumbnails/code_preview.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "thumbnails/bitmap_font.hpp"

namespace kestrova::windows_code_preview {
namespace {

using namespace std::literals;
using thumbnails::hex;
using thumbnails::RgbCanvas;

// Whether a colour appears anywhere inside the given rows.
bool has_colour(const RgbCanvas& c, thumbnails::Colour colour, uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < std::min(y1, c.height); ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            if (c.at(x, y) == colour) return true;
    return false;
}

TEST(CodePreview, BoundedReadRefusesWhatIsNotPlainText) {
    test::TempDir dir;
    const std::string fits(65536, 'a');
    struct Case {
        std::string name, bytes, error;
    };
    // The limit is inclusive: 65536 bytes pass and one more fails. The s suffix keeps the embedded
    // NUL, at which a plain literal would end. The bidi and C1 cases are valid UTF-8 and are
    // refused for the characters they hold, while tab and CRLF pass.
    const Case cases[] = {
        {"fits.rs", fits, ""},
        {"over.rs", fits + "a", "Code preview source exceeds the 65536 byte limit"},
        {"nul.rs", "fn a() {}\0"s, "Code preview source contains binary NUL bytes"},
        {"latin1.py", "x = '\xE9'\n", "Code preview source is not valid UTF-8"},
        {"ff.c", "int a;\f\n", "Code preview source contains unsuitable control characters"},
        {"vt.c", "int a;\v\n", "Code preview source contains unsuitable control characters"},
        {"bidi.js", "let a = 1; // \xE2\x80\xAE\n",
         "Code preview source contains unsuitable control characters"},
        {"c1.js", "let a = \xC2\x85;\n", "Code preview source contains unsuitable control characters"},
        {"crlf.js", "let a = 1;\r\n\tlet b;\r\n", ""},
        {"blank.go", "   \n\t\n", "Code preview contains no visible content"},
        {"notes.txt", "text", "This file type has no safe source-code renderer"},
    };
    for (const Case& k : cases) {
        const auto path = dir.write(k.name, k.bytes);
        const auto result = render(path, 512);
        EXPECT_EQ(result.has_value() ? "" : result.error(), k.error) << k.name;
    }
    // Only the prefix is compared; the rest of the message is left open.
    EXPECT_EQ(render(dir / "missing.rs", 512).error().rfind("Code preview source could not be opened: ", 0),
              0u);
    std::filesystem::create_directory(dir / "folder.rs");
    EXPECT_EQ(render(dir / "folder.rs", 512).error(), "Code preview source is not a regular file");
    // Opening a FIFO for reading normally waits for a writer, so a plain blocking open would hang
    // this test instead of returning the error.
    ASSERT_EQ(::mkfifo((dir / "pipe.rs").c_str(), 0600), 0);
    EXPECT_EQ(render(dir / "pipe.rs", 512).error(), "Code preview source is not a regular file");
}

TEST(CodePreview, ByteOrderMarkIsDroppedOnlyAtTheStart) {
    test::TempDir dir;
    const auto plain = render(dir.write("a.rs", "fn main() {}\n"), 512);
    const auto bom = render(dir.write("b.rs", "\xEF\xBB\xBF"
                                              "fn main() {}\n"),
                            512);
    ASSERT_TRUE(plain && bom);
    EXPECT_EQ(plain->pixels, bom->pixels);
    // Away from the start the mark is not refused; it is drawn like an unknown character, as a
    // question mark.
    const auto inner = render_source("fn \xEF\xBB\xBFmain() {}\n", "a.rs", 512);
    const auto question = render_source("fn ?main() {}\n", "a.rs", 512);
    ASSERT_TRUE(inner && question);
    // Same glyphs in the body; the titles differ because the fingerprints do.
    const uint32_t body = 32 + 16 * 2;
    EXPECT_TRUE(std::equal(inner->pixels.begin() + body * 512 * 3, inner->pixels.end(),
                           question->pixels.begin() + body * 512 * 3));
}

TEST(CodePreview, LayoutLimitsAndVisibleContent) {
    std::string forty_blank(40, '\n');
    EXPECT_EQ(render_source(forty_blank + "fn late() {}\n", "a.rs", 512).error(),
              "Code preview contains no visible content");
    EXPECT_TRUE(render_source(std::string(39, '\n') + "fn late() {}\n", "a.rs", 512));
    EXPECT_EQ(render_source("a\0b"sv, "a.rs", 512).error(),
              "Code preview source contains unsuitable control characters");
    // A huge single line is cut, not refused.
    EXPECT_TRUE(render_source(std::string(100000, 'x'), "a.rs", 512));
}

TEST(CodePreview, FingerprintIgnoresTrailingBlankLines) {
    EXPECT_EQ(fnv1a32(""), 2166136261u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    const auto base = render_source("fn main() {}\n", "a.rs", 512);
    for (std::string_view text :
         {"fn main() {}", "fn main() {}\n\n\n", "fn main() {}\n   \n\t\n", "fn main() {}\r\n"}) {
        const auto other = render_source(text, "a.rs", 512);
        ASSERT_TRUE(other) << text;
        EXPECT_EQ(other->pixels, base->pixels) << text;
    }
    EXPECT_NE(render_source("fn main() { }\n", "a.rs", 512)->pixels, base->pixels);
}

TEST(CodePreview, TitleLabels) {
    // Whole file names win over extensions, so CMakeLists.txt is not TXT. Long extensions are cut
    // to ten characters, and a missing or invalid one gives CODE.
    const std::pair<const char*, const char*> cases[] = {
        {"Makefile", "MAKE"},     {"makefile", "MAKE"}, {"CMakeLists.txt", "CMAKE"},
        {"Dockerfile", "DOCKER"}, {"main.rs", "RS"},    {"x.typescriptreact", "TYPESCRIPT"},
        {"wall.GDL", "GDL"},      {"part.gsm", "GSM"},  {"LICENSE", "CODE"},
        {"bad.\xFF", "CODE"},
    };
    for (const auto& [path, label] : cases)
        EXPECT_EQ(title_label(path), label) << path;
}

TEST(CodePreview, ScaleAndAccentColours) {
    const struct {
        uint32_t requested, side, scale;
    } sizes[] = {{64, 128, 1}, {239, 239, 1}, {240, 240, 1}, {480, 480, 2}, {512, 512, 2}, {1000, 768, 3}};
    // The cases fit side / 240 with a minimum of 1, taken after the side is clamped to 128..768:
    // 1000 becomes 768, and 768 / 240 = 3.
    for (const auto& s : sizes) {
        const auto c = render_source("x\n", "a.rs", s.requested);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->width, s.side) << s.requested;
        // The accent bar is 2s wide from the margin.
        const uint32_t m = s.side / 16;
        // At side 512, m is 32 and the bar covers columns 32 to 35, so column 36 must differ.
        EXPECT_EQ(c->at(m + 2 * s.scale - 1, m), hex(0xDE6D4A)) << s.requested;
        EXPECT_NE(c->at(m + 2 * s.scale, m), hex(0xDE6D4A)) << s.requested;
    }
    const std::pair<const char*, uint32_t> accents[] = {
        {"a.gdl", 0x4AC9B7},          {"a.gsm", 0x4AC9B7}, {"a.CPP", 0x6A81B5},    {"a.tsx", 0x3178C6},
        {"CMakeLists.txt", 0x67B6E2}, {"a.go", 0x67B6E2},  {"Makefile", 0x67B6E2},
    };
    for (const auto& [path, accent] : accents)
        EXPECT_EQ(render_source("x", path, 512)->at(32, 32), hex(accent)) << path;
}

TEST(CodePreview, LineClassesColourTheText) {
    // Line 1 sits at y = m + 16s = 64 on a 512 card, 14 rows tall.
    const struct {
        std::string line;
        uint32_t colour;
    } cases[] = {
        {"\tfn main() {}", 0xDE6D4A}, {"// note", 0x6F8978},    {"  # heading", 0x6F8978},
        {"\"quoted\"", 0xCBB16F},     {"key: \"v\"", 0xCBB16F}, {"let x = \"v\"", 0xCBB16F},
        {"SELECT 1", 0xDE6D4A},       {"select 1", 0xCAD3E2},   {"fnord()", 0xCAD3E2},
    };
    // A leading tab or spaces do not hide a line's class. Keywords match case and need a word end,
    // so select and fnord() stay plain.
    for (const auto& k : cases) {
        const auto c = render_source(k.line + "\n", "a.rs", 512);
        ASSERT_TRUE(c) << k.line;
        // Searching from row 64 leaves out the accent bar seen at row 32, which on .rs cards has
        // the keyword colour.
        EXPECT_TRUE(has_colour(*c, hex(k.colour), 64, 78)) << k.line;
    }
    // The tab expands to four columns: the text starts 4 cells right of a plain line's start.
    const auto tabbed = render_source("\tfn x\n", "a.rs", 512);
    const auto spaced = render_source("    fn x\n", "a.rs", 512);
    // Starts at row 60 to leave the title out, as the two sources are different texts and only
    // their bodies must agree.
    EXPECT_EQ(std::vector<uint8_t>(tabbed->pixels.begin() + 60 * 512 * 3, tabbed->pixels.end()),
              std::vector<uint8_t>(spaced->pixels.begin() + 60 * 512 * 3, spaced->pixels.end()));
}

} // namespace
} // namespace kestrova::windows_code_preview
