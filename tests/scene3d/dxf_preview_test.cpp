/*
 * Checks the DXF preview reader, from single groups of code and value up to viewer scenes and
 * thumbnails. Small builders turn lists of groups into text or binary bytes, parse_dxf_bytes turns
 * those into a drawing, and the tests compare segment counts, positions or the exact German
 * messages. The file tests go through decode_dxf, which reads a text from disk in pieces; where
 * borders matter, parse_dxf_bytes on the same bytes gives the result to match. Two positions
 * belong to each segment of a drawing.
 */
#include "scene3d/dxf_preview.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kestrova::dxf_preview {
namespace {

namespace fs = std::filesystem;

using Groups = std::vector<std::pair<int, std::string>>;

// A group takes two lines, the code and then the value. An empty value still gets its own line, or
// the next code would be read as the value.
std::string ascii(const Groups& groups) {
    std::string out;
    for (const auto& [code, value] : groups)
        out += std::to_string(code) + "\n" + value + "\n";
    return out;
}

// An ENTITIES section around the given groups, then EOF.
std::string entities(const Groups& groups) {
    // Two groups go before the given ones and two after, so a LINE of 8 groups makes 12 in all;
    // the limit test counts on that.
    Groups all{{0, "SECTION"}, {2, "ENTITIES"}};
    all.insert(all.end(), groups.begin(), groups.end());
    all.insert(all.end(), {{0, "ENDSEC"}, {0, "EOF"}});
    return ascii(all);
}

// std::to_string writes six decimals, so 0.125 and 2.5 come through exactly while finer steps are
// rounded away; 1e21 is written out in full, without an exponent.
Groups line(double x0, double y0, double x1, double y1) {
    return {{0, "LINE"},
            {8, "0"},
            {10, std::to_string(x0)},
            {20, std::to_string(y0)},
            {30, "0"},
            {11, std::to_string(x1)},
            {21, std::to_string(y1)},
            {31, "0"}};
}

Groups operator+(Groups a, const Groups& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the number of segments, or 0 when the parser refuses the bytes. A drawing without visible
// lines is refused too, so the cases that expect 0 are met through the error path.
std::size_t segments(const std::string& bytes, std::string* error = nullptr) {
    auto drawing = parse_dxf_bytes(bytes);
    if (!drawing) {
        if (error) *error = drawing.error();
        return 0;
    }
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function that
    // returns a count cannot do.
    EXPECT_EQ(drawing->positions.size(), 2 * drawing->segments.size());
    return drawing->segments.size();
}

std::string error(const std::string& bytes) {
    auto drawing = parse_dxf_bytes(bytes);
    return drawing ? "ok" : drawing.error();
}

TEST(DxfEntities, EachKindDrawsItsSegments) {
    const Groups circle{{0, "CIRCLE"}, {10, "0"}, {20, "0"}, {40, "2"}};
    // A full circle gives 60 segments, one per 6 degrees, and the arc from 0 to 720 gives 120. The
    // 20-degree arc gets 8, although that step would give 4. Equal start and end angles mean a
    // full turn. A full ellipse gives 76, the quarter up to 1.5708 gives 19. Closing a polyline
    // adds a segment with three points (3 instead of 2), but not with two.
    const struct {
        // In the 3DFACE case the last two corners are equal, so one of four edges has no length
        // and 3 are left. In the SPLINE case "1,5" is no number and adds no point, and group 11 is
        // not drawn, which leaves one segment.
        Groups groups;
        std::size_t expected;
    } cases[] = {
        {line(0, 0, 1, 1), 1},
        {line(0, 0, 1e-17, 0), 0},                                                   // shorter than epsilon
        {{{0, "ARC"}, {10, "0"}, {20, "0"}, {40, "1"}, {50, "350"}, {51, "10"}}, 8}, // sweeps 20 degrees
        {{{0, "ARC"}, {10, "0"}, {20, "0"}, {40, "1"}, {50, "45"}, {51, "45"}}, 60}, // a full circle
        {{{0, "ARC"}, {10, "0"}, {20, "0"}, {40, "1"}, {50, "0"}, {51, "720"}}, 120},
        {circle, 60},
        {{{0, "CIRCLE"}, {10, "0"}, {20, "0"}, {40, "-1"}}, 0},
        {{{0, "CIRCLE"}, {10, "0"}, {20, "0"}}, 0},
        {{{0, "ELLIPSE"}, {10, "0"}, {20, "0"}, {11, "2"}, {21, "0"}, {40, "0.5"}}, 76},
        {{{0, "ELLIPSE"}, {10, "0"}, {20, "0"}, {11, "2"}, {21, "0"}, {40, "0.5"}, {41, "0"}, {42, "1.5708"}},
         19},
        {{{0, "ELLIPSE"}, {10, "0"}, {20, "0"}, {40, "0.5"}}, 0},
        {{{0, "LWPOLYLINE"}, {70, "1"}, {10, "0"}, {20, "0"}, {10, "1"}, {20, "0"}}, 1},
        {{{0, "LWPOLYLINE"}, {70, "1"}, {10, "0"}, {20, "0"}, {10, "1"}, {20, "0"}, {10, "1"}, {20, "1"}}, 3},
        {{{0, "LWPOLYLINE"}, {70, "0"}, {10, "0"}, {20, "0"}, {10, "1"}, {20, "0"}, {10, "1"}, {20, "1"}}, 2},
        // Flags that are no whole number saturate instead of trapping.
        {{{0, "LWPOLYLINE"}, {70, "nan"}, {10, "0"}, {20, "0"}, {10, "1"}, {10, "1"}, {20, "1"}}, 2},
        {{{0, "LWPOLYLINE"}, {70, "1e300"}, {10, "0"}, {20, "0"}, {10, "1"}, {10, "1"}, {20, "1"}}, 3},
        {{{0, "3DFACE"},
          {10, "0"},
          {20, "0"},
          {11, "1"},
          {21, "0"},
          {12, "1"},
          {22, "1"},
          {13, "1"},
          {23, "1"}},
         3},
        {{{0, "SOLID"},
          {10, "0"},
          {20, "0"},
          {11, "1"},
          {21, "0"},
          {12, "1"},
          {22, "1"},
          {13, "0"},
          {23, "1"}},
         4},
        {{{0, "SPLINE"}, {10, "0"}, {20, "0"}, {10, "1,5"}, {10, "1"}, {20, "1"}, {11, "9"}}, 1},
        // VERTEX entities followed directly by a LINE: the polyline ends there.
        {Groups{{0, "POLYLINE"},
                {70, "1"},
                {0, "VERTEX"},
                {10, "0"},
                {20, "0"},
                {0, "VERTEX"},
                {10, "1"},
                {0, "VERTEX"},
                {10, "1"},
                {20, "1"}} +
             line(5, 5, 6, 6),
         4},
        {{{0, "POLYLINE"}, {0, "VERTEX"}, {10, "0"}, {0, "VERTEX"}, {10, "1"}, {0, "SEQEND"}}, 1},
        {{{0, "INSERT"}, {10, "0"}, {11, "1"}, {0, "TEXT"}, {10, "0"}}, 0},
    };
    for (const auto& c : cases) {
        std::string failure;
        EXPECT_EQ(segments(entities(c.groups), &failure), c.expected) << ascii(c.groups) << failure;
    }

    // Lower-case section names open the section; other sections are not drawn.
    EXPECT_EQ(segments("  0\nSECTION\n  2\nentities\n" + ascii(line(0, 0, 1, 0))), 1u);
    // BLOCKS holds 61 segments here, a LINE and the circle; the expected 1 is the LINE in ENTITIES
    // alone.
    EXPECT_EQ(segments(ascii(Groups{{0, "SECTION"}, {2, "BLOCKS"}} + line(0, 0, 1, 0) + circle +
                             Groups{{0, "ENDSEC"}, {0, "SECTION"}, {2, "ENTITIES"}} + line(0, 0, 1, 0))),
              1u);
    // CR LF line ends and blank lines before code lines.
    EXPECT_EQ(segments("0\r\nSECTION\r\n\r\n  \r\n2\r\nENTITIES\r\n" + ascii(line(0, 0, 2, 2))), 1u);
}

// The centre is (1, 2, 3) and the major axis (4, 0, 0), so x must reach 4 from the centre while z
// stays at 3.
TEST(DxfEntities, TheEllipseHonoursItsRatioAndAxis) {
    auto drawing = parse_dxf_bytes(entities(
        {{0, "ELLIPSE"}, {10, "1"}, {20, "2"}, {30, "3"}, {11, "4"}, {21, "0"}, {31, "0"}, {40, "0"}}));
    ASSERT_TRUE(drawing) << drawing.error();
    float y_extent = 0, x_extent = 0;
    for (const auto& p : drawing->positions) {
        y_extent = std::max(y_extent, std::fabs(p[1] - 2));
        x_extent = std::max(x_extent, std::fabs(p[0] - 1));
        EXPECT_FLOAT_EQ(p[2], 3);
    }
    EXPECT_FLOAT_EQ(x_extent, 4);
    // The 0.0004 is found as a difference from 2, where floats are about 2e-7 apart. That rounding
    // is too coarse for EXPECT_FLOAT_EQ, hence the fixed tolerance.
    EXPECT_NEAR(y_extent, 4 * 0.0001, 1e-6); // ratio 0 is drawn as 0.0001
}

TEST(DxfFaults, MessagesForBrokenFilesAndLimits) {
    // One bad number refuses the whole drawing, even after a good LINE, as with the ARC whose
    // start angle is inf. Blank lines after EOF are no fault; that text fails for having nothing
    // to draw.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"abc\nLINE\n", "ASCII-DXF enthält einen ungültigen Gruppencode."},
        {"0\nSECTION\n+\nX\n", "ASCII-DXF enthält einen ungültigen Gruppencode."},
        {"70000\nX\n", "ASCII-DXF enthält einen ungültigen Gruppencode."},
        {"0\nSECTION\n2\nENTITIES\n0", "ASCII-DXF endet zwischen Gruppencode und Wert."},
        {entities(line(0, 0, 1e21, 0)), "DXF enthält ungültige Koordinaten."},
        {entities(line(0, 0, 1, 0) + Groups{{0, "ARC"}, {10, "0"}, {40, "1"}, {50, "inf"}}),
         "DXF enthält ungültige Koordinaten."},
        {entities({{0, "ELLIPSE"}, {10, "0"}, {11, "1"}, {41, "nan"}}), "DXF enthält ungültige Koordinaten."},
        {entities({{0, "LWPOLYLINE"}, {38, "1e30"}, {10, "0"}, {10, "1"}}),
         "DXF enthält ungültige Koordinaten."},
        {entities(line(0, 0, 1e-17, 0)), "DXF enthält keine unterstützte sichtbare Liniengeometrie."},
        {"0\nEOF\n\n\n  \n", "DXF enthält keine unterstützte sichtbare Liniengeometrie."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.bytes), c.message) << c.bytes;

    // The drawing below has 12 groups.
    std::string filler;
    // A filler is one group, code 999 with an empty value. It stands after EOF and still counts:
    // kMaxGroups - 12 of them bring the file to exactly kMaxGroups, which passes, and one more is
    // refused.
    for (std::uint64_t i = 0; i < kMaxGroups - 12; ++i)
        filler += "999\n\n";
    EXPECT_EQ(error(entities(line(0, 0, 1, 0)) + filler), "ok");
    EXPECT_EQ(error(entities(line(0, 0, 1, 0)) + filler + "999\n\n"),
              "DXF überschreitet das sichere Gruppenlimit.");

    // Equal segments are not merged, so 500,000 copies fill the drawing and the next is refused.
    // Pushing them directly tests this limit without a text.
    Drawing drawing;
    for (int i = 0; i < 500'000; ++i)
        ASSERT_TRUE(drawing.push_segment({0, 0, 0}, {1, 0, 0}));
    auto over = drawing.push_segment({0, 0, 0}, {1, 0, 0});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "DXF überschreitet das sichere Geometrielimit.");
}

// Binary groups: a 16-bit code and a typed value.
class Binary {
public:
    // Eighteen letters and spaces, CR, LF and 0x1a make 21 bytes; the closing zero byte is the
    // 22nd.
    Binary() : bytes(std::string("AutoCAD Binary DXF\r\n\x1a", 21) + '\0') {}
    Binary& text(std::uint16_t code, const std::string& value) { return put(code).raw(value + '\0'); }
    Binary& real(std::uint16_t code, double value) { return put(code).put(value); }
    Binary& shorts(std::uint16_t code, std::int16_t value) { return put(code).put(value); }
    // The argument's type sets how many bytes are written, which is why callers name it, as in
    // std::uint8_t{3}. A plain 3 would go out as an int and shift the groups after it.
    template <class T> Binary& put(T v) {
        return raw(std::string(reinterpret_cast<const char*>(&v), sizeof v));
    }
    Binary& raw(const std::string& s) {
        bytes += s;
        return *this;
    }
    std::string bytes;
};

// Leaves the section open, without ENDSEC or EOF, so that a test can append a group or cut the
// end. The last group is code 31 with an 8-byte real.
Binary binary_line() {
    Binary b;
    b.text(0, "SECTION").text(2, "ENTITIES").text(0, "LINE").text(8, "layer").shorts(62, 7);
    b.put(std::uint16_t{310}).put(std::uint8_t{3}).raw("abc"); // a binary chunk, skipped
    b.real(10, 0).real(20, 0).real(30, 0).real(11, 3).real(21, 4).real(31, 0);
    return b;
}

TEST(DxfBinary, GroupsAreReadByTheirTypes) {
    Binary b = binary_line();
    b.text(0, "ENDSEC").text(0, "EOF");
    auto drawing = parse_dxf_bytes(b.bytes);
    ASSERT_TRUE(drawing) << drawing.error();
    ASSERT_EQ(drawing->segments.size(), 1u);
    EXPECT_EQ(drawing->positions[1], (Vec3{3, 4, 0}));

    EXPECT_EQ(error(Binary().bytes), "DXF enthält keine unterstützte sichtbare Liniengeometrie.");
    Binary unknown = binary_line();
    unknown.put(std::uint16_t{1006}).put(std::int16_t{0});
    EXPECT_EQ(error(unknown.bytes), "Binär-DXF enthält einen unbekannten Gruppentyp.");
    const std::string cut = binary_line().bytes;
    // Three bytes off the end leave 5 of the last real's 8, and one byte added is half of a 16-bit
    // code. Both count as cut off.
    EXPECT_EQ(error(cut.substr(0, cut.size() - 3)), "Binär-DXF ist abgeschnitten.");
    EXPECT_EQ(error(cut + "\x01"), "Binär-DXF ist abgeschnitten.");
    Binary open = binary_line();
    open.put(std::uint16_t{1}).raw("no end");
    EXPECT_EQ(error(open.bytes), "Binär-DXF-Text ist nicht abgeschlossen.");
    Binary long_text = binary_line();
    // The text has its closing zero, so its length alone is the cause of the refusal.
    long_text.text(1, std::string(kMaxBinaryText + 1, 'x'));
    EXPECT_EQ(error(long_text.bytes), "Binär-DXF-Text überschreitet das sichere Limit.");
}

TEST(DxfFiles, SizeExtensionAndOutputs) {
    test::TempDir dir;
    auto small = decode_dxf(dir.write("s.dxf", std::string(15, '\n')));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "DXF-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto missing = decode_dxf(dir / "missing.dxf");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("DXF-Datei kann nicht gelesen werden: ")) << missing.error();

    const std::string drawing = entities(line(0, 0, 1, 0) + Groups{{0, "CIRCLE"}, {10, "0"}, {40, "1"}});
    const fs::path path = dir.write("plan.DXF", drawing);
    auto scene = load_dxf_viewer_scene(path);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "dxf");
    EXPECT_EQ(scene->primitiveMode, "lines");
    EXPECT_EQ(scene->sourcePrimitiveCount, 61u);
    auto image = render_dxf_thumbnail(path, 256);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 256u);

    // The same bytes under an ending that merely begins with dxf: the name alone causes the
    // refusal, and each entry point words it differently.
    const fs::path other = dir.write("plan.dxf2", drawing);
    auto wrong_scene = load_dxf_viewer_scene(other);
    auto wrong_thumb = render_dxf_thumbnail(other, 256);
    ASSERT_FALSE(wrong_scene);
    ASSERT_FALSE(wrong_thumb);
    EXPECT_EQ(wrong_scene.error(), "Der CAD-Viewer unterstützt nur DXF.");
    EXPECT_EQ(wrong_thumb.error(), "Der CAD-Previewpfad unterstützt nur DXF.");
}

TEST(DxfFiles, PairsAcrossTheReadBordersAreJoined) {
    // The reader takes the text in pieces of 1 MiB. A leading comment moves every place of a LINE entity's
    // pairs onto the first border, and values of a few KiB and of more than a piece run across it; a
    // trailing comment keeps the piece after the border from being the last.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    test::TempDir dir;
    Groups lines{{0, "SECTION"}, {2, "ENTITIES"}};
    for (int i = 0; i < 3'000; ++i) {
        const Groups one = line(i * 0.5, 2.5, i * 0.5 - 1, 0.125);
        lines.insert(lines.end(), one.begin(), one.end());
    }
    // Gives exactly end bytes: 4 for the code line, end - 5 letters and a line break. Below 5 the
    // unsigned difference would wrap around.
    auto comment_to = [](std::size_t end) { return "999\n" + std::string(end - 5, 'c') + "\n"; };
    const std::string drawing =
        ascii(lines) + comment_to(kPiece + 100) + ascii(Groups{{0, "ENDSEC"}, {0, "EOF"}});
    std::vector<std::string> texts;
    // The border falls k bytes into the drawing. The first 21 bytes are the section head, so from
    // k = 22 on the cut lies inside the first LINE.
    for (std::size_t k = 0; k < 80; ++k)
        texts.push_back(comment_to(kPiece - k) + drawing);
    // The value starts 4 bytes after its code, so with before = 10 the border comes after 6
    // letters. A value of kPiece + 10 letters then ends 4 bytes past the second border as well;
    // with before = 5000 it crosses just the first.
    for (const std::size_t value : {std::size_t{6000}, kPiece + 10})
        for (const std::size_t before : {std::size_t{10}, std::size_t{5000}})
            texts.push_back(comment_to(kPiece - before) + "999\n" + std::string(value, 'v') + "\n" + drawing);
    for (const auto& text : texts) {
        auto whole = parse_dxf_bytes(text);
        ASSERT_TRUE(whole) << whole.error();
        auto pieces = decode_dxf(dir.write("b.dxf", text));
        ASSERT_TRUE(pieces) << pieces.error();
        EXPECT_EQ(pieces->segments.size(), 3'000u);
        EXPECT_EQ(pieces->positions, whole->positions) << text.size();
        EXPECT_EQ(pieces->segments, whole->segments) << text.size();
    }
}

} // namespace
} // namespace kestrova::dxf_preview

namespace kestrova::dxf_preview {
namespace {

// A text file is read in 1 MiB pieces: pairs cut by a piece's end, a value longer than a piece and a fault
// in a later piece give what the whole text gives.
TEST(DxfFiles, ReadingInPiecesGivesWhatTheWholeTextGives) {
    test::TempDir dir;
    // 20,000 lines of at least 70 bytes make more than 1 MiB, so a border falls among them and
    // text added at the end lies in the second piece.
    Groups many{{0, "SECTION"}, {2, "ENTITIES"}};
    for (int i = 0; i < 20'000; ++i) {
        const Groups one = line(i * 0.25, 1.5, i * 0.25 + 1, -2.75);
        many.insert(many.end(), one.begin(), one.end());
    }
    const std::string body = ascii(many);
    const std::string drawing = body + ascii(Groups{{0, "ENDSEC"}, {0, "EOF"}});
    // 3 MiB of value, so at least two whole pieces hold no line break.
    const std::string long_comment = "999\n" + std::string(3 << 20, 'c') + "\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"cut pairs", drawing},
        {"long value", long_comment + drawing},
        {"late fault", body + "x1\nLINE\n"},
        {"no last line break", body + "0\nEOF"},
        {"code without value", body + "0"},
        {"crlf",
         [&] {
             std::string crlf;
             for (const char c : drawing)
                 crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }()},
    };
    for (const auto& c : cases) {
        auto whole = parse_dxf_bytes(c.text);
        auto pieces = decode_dxf(dir.write("p.dxf", c.text));
        // Has to be an ASSERT: what follows reads the error or the drawing of both results, which
        // needs them to agree on which one they hold.
        ASSERT_EQ(pieces.has_value(), whole.has_value()) << c.name;
        if (!whole) {
            EXPECT_EQ(pieces.error(), whole.error()) << c.name;
            continue;
        }
        EXPECT_EQ(pieces->positions, whole->positions) << c.name;
        EXPECT_EQ(pieces->segments, whole->segments) << c.name;
    }
}

} // namespace
} // namespace kestrova::dxf_preview
