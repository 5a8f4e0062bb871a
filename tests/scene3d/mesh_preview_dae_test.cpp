/*
 * Tests the Collada reader with documents that are assembled from strings and written to a
 * temporary directory. Most cases wrap a shared square in a minimal document, add one primitive or
 * one defect, and compare the triangles or the error text. The reader follows a primitive's input
 * to its source and float list and fans polygons into triangles. Further tests cover number lists,
 * early stops, size limits, entities and random damage. The entry-point test poisons the parse
 * lock and resets it as its last step.
 */
#include "scene3d/mesh_preview_dae.hpp"

#include "fixtures/files.hpp"
#include "fixtures/model_builders.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kestrova::mesh_preview {
namespace {

namespace fs = std::filesystem;

// A document around one geometry's <mesh> content.
std::string document(const std::string& mesh, const std::string& head = "") {
    return head +
           "<?xml version=\"1.0\"?>\n<COLLADA version=\"1.4.1\"><library_geometries><geometry id=\"g\">"
           "<mesh>" +
           mesh + "</mesh></geometry></library_geometries></COLLADA>\n";
}

// Four corners of a unit square, numbered 0 to 3. A VERTEX input names #v, whose own POSITION
// input leads on to #s; a primitive may also name #s directly with a POSITION input.
const std::string kSquare =
    "<source id=\"s\"><float_array id=\"a\">0 0 0 1 0 0 1 1 0 0 1 0</float_array>"
    "<technique_common><accessor source=\"#a\" stride=\"3\"/></technique_common></source>"
    "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#s\"/></vertices>";

class DaeReader : public ::testing::Test {
protected:
    test::TempDir dir;

    Result<PreviewMesh> parse(const std::string& text, const std::string& name = "m.dae") {
        return parse_dae(dir.write(name, text));
    }
};

TEST_F(DaeReader, PrimitivesBecomeFanTriangles) {
    // A polygon with n corners gives n - 2 triangles, so a vcount of 4 3 makes 2 + 1 = 3. In the
    // last row 0 1 1 disappears for its repeated corner and 0 1 2 remains.
    const struct {
        std::string primitive;
        std::size_t triangles;
    } cases[] = {
        // VERTEX at offset 0 and NORMAL at 1: the stride is 2 and every other value is a position.
        {"<triangles><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><input semantic=\"NORMAL\" "
         "source=\"#n\" offset=\"1\"/><p>0 0 1 1 2 2</p></triangles>",
         1},
        {"<polylist><input semantic=\"VERTEX\" source=\"#v\"/><vcount>4 3</vcount><p>0 1 2 3 0 1 "
         "2</p></polylist>",
         3},
        {"<polygons><input semantic=\"POSITION\" source=\"#s\"/><p>0 1 2 3</p><p>3 2 1</p></polygons>", 3},
        // Repeated corners are dropped; numbers split by a comment are still three numbers.
        {"<triangles><input semantic=\"VERTEX\" source=\"#v\"/><p>0 1 1 0 1<!-- -->2</p></triangles>", 1},
    };
    for (const auto& c : cases) {
        auto mesh = parse(document(kSquare + c.primitive));
        ASSERT_TRUE(mesh) << c.primitive << ": " << mesh.error();
        EXPECT_EQ(mesh->triangles.size(), c.triangles) << c.primitive;
    }
    auto mesh = parse(document(kSquare + cases[1].primitive));
    EXPECT_EQ(mesh->positions.size(), 4u); // shared within the primitive
    // The first polygon fans into two triangles, so entry 2 is the second polygon. Its corners
    // lead back to positions 0, 1 and 2 instead of adding copies.
    EXPECT_EQ(mesh->triangles[2], (viewer_scene::Triangle{0, 1, 2}));
}

TEST_F(DaeReader, FloatsSplitByACommentAreJoinedWithABlank) {
    const std::string source =
        "<source id=\"s\"><float_array>0 0 0 1 0<!-- -->0 0 1 0</float_array></source>"
        "<triangles><input semantic=\"POSITION\" source=\"#s\"/><p>0 1 2</p></triangles>";
    // Without the blank the two zeros around the comment would merge into 00 and leave eight
    // numbers, one short of three points. The source has no accessor, so three values per point
    // also apply without one.
    auto mesh = parse(document(source));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->positions[1], (Vec3{1, 0, 0}));
    EXPECT_EQ(mesh->positions[2], (Vec3{0, 1, 0}));
}

TEST(DaeNumbers, ListsSplitAtUnicodeWhiteSpace) {
    // The separators include U+00A0, a vertical tab and U+3000. The literals are split because a
    // digit directly behind a \x escape would be read as part of it.
    auto floats = parse_floats(" 1.5\t-2e1\xC2\xA0"
                               "3\v4\xE3\x80\x80"
                               ".25 1e-2\n");
    ASSERT_TRUE(floats) << floats.error();
    EXPECT_EQ(*floats, (std::vector<float>{1.5f, -20, 3, 4, 0.25f, 0.01f}));
    EXPECT_EQ(parse_floats("1 2,5").error(), "DAE enthält eine ungültige Gleitkommazahl.");
    EXPECT_EQ(parse_floats("1 inf").error(), "DAE enthält eine nicht endliche Gleitkommazahl.");
    auto indices = parse_indices("+1\xE2\x80\x83"
                                 "2 18446744073709551615");
    ASSERT_TRUE(indices) << indices.error();
    // 2^64 - 1 is the largest 64-bit index and is accepted; the first entry of the list below is
    // one higher and is refused.
    EXPECT_EQ(indices->back(), 18446744073709551615u);
    for (const char* bad : {"18446744073709551616", "+", "1 -2", "3x"})
        EXPECT_EQ(parse_indices(bad).error(), "DAE enthält einen ungültigen Geometrieindex.") << bad;
}

TEST_F(DaeReader, BrokenDocumentsGiveTheirMessages) {
    const std::string v = "<input semantic=\"VERTEX\" source=\"#v\"/>";
    // A vcount of 4 3 asks for seven indices: eight are too many, six are too few, and without a
    // vcount all three are surplus. The square has corners 0 to 3, so index 4 finds no x
    // coordinate, while -2 already fails as a number.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {document(kSquare + "<polylist>" + v + "<vcount>4 3</vcount><p>0 1 2 3 0 1 2 3</p></polylist>"),
         "DAE-Polylist enthält überzählige Indizes."},
        {document(kSquare + "<polylist>" + v + "<vcount>4 3</vcount><p>0 1 2 3 0 1</p></polylist>"),
         "DAE-Polylist ist abgeschnitten."},
        {document(kSquare + "<polylist>" + v + "<p>0 1 2</p></polylist>"),
         "DAE-Polylist enthält überzählige Indizes."},
        {document(kSquare +
                  "<triangles><input semantic=\"VERTEX\" source=\"#v\" offset=\"64\"/></triangles>"),
         "DAE-Input-Offset liegt außerhalb des sicheren Bereichs."},
        {document(kSquare +
                  "<triangles><input semantic=\"VERTEX\" source=\"#v\" offset=\"-1\"/></triangles>"),
         "DAE-Input-Offset ist ungültig."},
        {document(kSquare + "<triangles>" + v + "<p>0 1 2 3</p></triangles>"),
         "DAE-Triangles enthalten kein Vielfaches von drei Vertices."},
        {document(kSquare + "<triangles>" + v + "<p>0 1 4</p></triangles>"), "DAE-X-Koordinate fehlt."},
        {document(kSquare + "<triangles>" + v + "<p>0 1 -2</p></triangles>"),
         "DAE enthält einen ungültigen Geometrieindex."},
        {document(kSquare + "<triangles><input semantic=\"NORMAL\" source=\"#n\"/><p>0 1 2</p></triangles>"),
         "DAE-Primitive besitzt keine Positionsquelle."},
        {document(kSquare + "<triangles><input semantic=\"VERTEX\" source=\"#w\"/><p>0 1 2</p></triangles>"),
         "DAE-Vertices verweisen auf keine Positionsquelle."},
        {document(kSquare + "<triangles><input semantic=\"VERTEX\"/></triangles>"),
         "DAE-Input besitzt keine Quelle."},
        {document("<source><float_array>1</float_array></source>"), "DAE-Quelle besitzt keine ID."},
        {document("<source id=\"s\"><accessor stride=\"65\"/></source>"),
         "DAE-Accessor-Stride liegt außerhalb des sicheren Bereichs."},
        {document("<source id=\"s\"><accessor stride=\"3x\"/></source>"),
         "DAE-Accessor-Stride ist ungültig."},
        {document("<source id=\"s\"><float_array>1 1e39</float_array></source>"),
         "DAE enthält eine nicht endliche Gleitkommazahl."},
        {document("<source id=\"s\"><float_array>1 0x1p3</float_array></source>"),
         "DAE enthält eine ungültige Gleitkommazahl."},
        {document("<source id=\"s\" id=\"t\"/>"), "DAE-Attribut ist ungültig: Attribut id ist doppelt"},
        {document("<source id=\"&bad;\"/>"),
         "DAE-Attribut kann nicht dekodiert werden: unbekannte Entität &bad;"},
        {document(kSquare), "DAE enthält keine unterstützte Dreiecksgeometrie."},
        {document(kSquare + "<triangles>"),
         "DAE-XML ist ungültig: Endtag </mesh> passt nicht zu <triangles>"},
        {document([] {
             std::string deep;
             // These elements are never closed and come on top of the four that document() opens
             // around them, 261 levels in all.
             for (int i = 0; i < 257; ++i)
                 deep += "<n>";
             return deep;
         }()),
         "DAE überschreitet das sichere XML-Tiefenlimit."},
        {"<COLLADA></COLLADA>", "DAE-Dateigröße liegt außerhalb des sicheren Bereichs."},
    };
    for (const auto& c : cases) {
        auto mesh = parse(c.text);
        ASSERT_FALSE(mesh) << c.text.substr(0, 300);
        // Only the beginning is compared, so a row may leave out details that follow its message.
        EXPECT_EQ(mesh.error().substr(0, c.message.size()), c.message) << c.text.substr(0, 300);
    }
}

TEST_F(DaeReader, ReadingStopsAfterALargeFirstGeometry) {
    // A strip of 150,000 triangles, then a broken second geometry that is never reached.
    std::string floats, indices;
    // Triangle i uses points i to i + 2. The last one, 149,999, needs point 150,001, hence 150,002
    // points.
    for (int i = 0; i < 150'002; ++i)
        floats +=
            std::to_string(i % 1000) + ' ' + std::to_string(i / 1000) + ' ' + std::to_string(i % 2) + ' ';
    for (int i = 0; i < 150'000; ++i)
        indices += std::to_string(i) + ' ' + std::to_string(i + 1) + ' ' + std::to_string(i + 2) + ' ';
    const std::string text =
        "<COLLADA><library_geometries><geometry><mesh><source id=\"s\"><float_array>" + floats +
        "</float_array></source><triangles><input semantic=\"POSITION\" source=\"#s\"/><p>" + indices +
        "</p></triangles></mesh></geometry><geometry><mesh><source id=\"&x;\"><broken";
    // The second geometry uses an undeclared entity and ends in the middle of a tag, so a mesh
    // without an error shows that reading stopped before it.
    auto mesh = parse(text);
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->triangles.size(), 150'000u);
}

// Only the first 256 MiB are read: a document cut there by the limit ends at the cut, even inside a comment.
TEST_F(DaeReader, ReadingEndsAtTheReadLimit) {
    const std::string geometry =
        "<COLLADA><library_geometries><geometry><mesh>" + kSquare +
        "<triangles><input semantic=\"VERTEX\" source=\"#v\"/><p>0 1 2</p></triangles>"
        "</mesh></geometry><!--";
    const auto sparse = [&](const std::string& name, const std::string& head, std::uint64_t size) {
        const fs::path p = dir.write(name, head);
        // Growing the file appends zero bytes, which lie inside the comment left open by the head.
        // The extra 4,096 bytes make the read limit, and not the end of the file, cut the
        // document.
        fs::resize_file(p, size);
        return p;
    };
    auto cut = parse_dae(sparse("cut.dae", geometry, kDaeReadBytes + 4'096));
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->triangles.size(), 1u);
    // The same cut without a geometry in front of it: the open comment is no error here either,
    // but nothing can be drawn.
    EXPECT_EQ(parse_dae(sparse("empty.dae", "<COLLADA><!--", kDaeReadBytes + 4'096)).error(),
              "DAE enthält im sicheren Lesebereich keine darstellbare Geometrie.");
    EXPECT_EQ(parse_dae(sparse("huge.dae", "<COLLADA>", kDaeMaxBytes + 1)).error(),
              "DAE-Dateigröße liegt außerhalb des sicheren Bereichs.");
}

// Damaged documents end in a message or a mesh, never in a crash (run under the sanitizers).
TEST_F(DaeReader, TruncatedAndBitFlippedDocumentsNeverCrash) {
    // A constant seed repeats the same damage in each run, so a failing round can be reproduced.
    std::mt19937 random(29);
    const std::string original =
        test::grid_dae(2) + document(kSquare + "<polylist><input semantic=\"VERTEX\" "
                                               "source=\"#v\"/><vcount>4 3</vcount>"
                                               "<p>0 1 2 3 0 1 2</p></polylist>");
    for (int round = 0; round < 400; ++round) {
        std::string bytes = original;
        // Every third round first cuts the text to between 32 and size - 1 bytes. All rounds then
        // make one to four bit flips, as round % 4 runs from 0 to 3.
        if (round % 3 == 0) bytes.resize(32 + random() % (bytes.size() - 32));
        for (int flips = 0; flips < 1 + round % 4; ++flips)
            bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
        auto mesh = parse(bytes);
        // A refusal is a valid outcome. A mesh that is returned may refer only to positions it
        // holds, however its indices were damaged.
        if (!mesh) continue;
        for (const auto& t : mesh->triangles)
            for (const auto i : t)
                ASSERT_LT(i, mesh->positions.size());
    }
}

TEST_F(DaeReader, DoctypeEntitiesAddNothingAndOpenNothing) {
    const fs::path other =
        dir.write("other.dae", document(kSquare + "<polygons><input semantic=\"VERTEX\" "
                                                  "source=\"#v\"/><p>0 1 2 3</p></polygons>"));
    const std::string head = "<!DOCTYPE COLLADA [<!ENTITY inner \"<geometry><mesh/></geometry>\">"
                             "<!ENTITY outer SYSTEM \"" +
                             other.string() + "\">]>";
    const std::string body = "<COLLADA>&outer;&inner;<library_geometries><geometry><mesh>" + kSquare +
                             "<triangles><input semantic=\"VERTEX\" source=\"#v\"/><p>0 1 2</p></triangles>"
                             "</mesh></geometry>&outer;</library_geometries></COLLADA>";
    auto mesh = parse(head + body);
    ASSERT_TRUE(mesh) << mesh.error();
    // Only the document's own triangle counts. Expanding outer would bring in the polygon from
    // other.dae, which fans into two more. The references in text are passed over, whereas the
    // unknown entity in an attribute is an error.
    EXPECT_EQ(mesh->triangles.size(), 1u);
}

TEST_F(DaeReader, EntryPointsCheckTheExtensionAndKeepTheFileAxes) {
    const fs::path grid = dir.write("GRID.DAE", test::grid_dae(3));
    auto scene = load_dae_viewer_scene(grid);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "dae");
    EXPECT_EQ(scene->sourceUpAxis, "y");
    // A grid of 3 by 3 squares with two triangles each.
    EXPECT_EQ(scene->sourcePrimitiveCount, 18u);
    auto image = render_dae_thumbnail(grid, 128);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 128u);

    const fs::path other = dir.write("grid.xml", test::grid_dae(3));
    // The content is the same as before, so the refusal rests on the extension alone. Each entry
    // point has its own wording.
    EXPECT_EQ(load_dae_viewer_scene(other).error(), "Der Collada-Viewer unterstützt nur DAE-Dateien.");
    EXPECT_EQ(render_dae_thumbnail(other, 128).error(), "Der Collada-Renderer unterstützt nur DAE-Dateien.");
    MESH_PARSE_LOCK().poison_for_test();
    // EXPECT, unlike ASSERT, goes on after a wrong message, so the reset below still runs and
    // later tests do not find the lock poisoned.
    EXPECT_EQ(load_dae_viewer_scene(grid).error(), "Die STL-/DAE-Vorschausperre ist beschädigt.");
    MESH_PARSE_LOCK().reset_for_test();
}

// The fixture builder checked once against independent readers.
TEST_F(DaeReader, FixtureIsReadByAssimpAndXmllint) {
    const fs::path grid = dir.write("grid.dae", test::grid_dae(3));
    // With --noout xmllint prints nothing for a well-formed document, so empty output is the pass.
    // The single quotes keep a path with blanks together in the shell.
    EXPECT_EQ(test::command_output("xmllint --noout '" + grid.string() + "'"), "");
    const std::string output = test::command_output("assimp info '" + grid.string() + "'");
    // The searched text includes the column spacing of the tool's output, so a different layout
    // fails just like a wrong count.
    EXPECT_NE(output.find("Faces:              18"), std::string::npos) << output;
}

} // namespace
} // namespace kestrova::mesh_preview
