/*
 * Feeds hand-built PLY files to the decoder and checks the mesh that comes out or the exact German
 * error text. Headers and bodies are put together as strings by ascii() and binary(), with Body
 * supplying the binary values; the fixture writes them to a temporary folder and decodes them from
 * there. The tables go through header, body and file checks, and the last test carries one file on
 * to the viewer scene and the thumbnail. One piece of state outlives a test, the lock behind
 * PLY_PARSE_LOCK(), so a test that poisons it must reset it.
 */
#include "scene3d/ply_preview.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace kestrova::ply_preview {
namespace {

namespace fs = std::filesystem;
using Triangles = std::vector<Triangle>;

// Promises exactly four vertices, matching the four rows of kQuad. A body with another number of
// rows shifts which tokens are read as the face.
const std::string kVertexHeader = "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
const std::string kFaceHeader = "element face 1\nproperty list uchar int vertex_indices\n";
const std::string kQuad = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";

// The end_header line is appended directly, so elements must end with a newline.
std::string ascii(const std::string& elements, const std::string& body) {
    return "ply\nformat ascii 1.0\ncomment made by a test\n" + elements + "end_header\n" + body;
}

// Binary bodies in either byte order: values are appended as their declared types.
class Body {
public:
    // With little false, each value is stored with its most significant byte first.
    explicit Body(bool little) : little_(little) {}
    // The argument's type decides how many bytes are written, so it must match the property type
    // in the header: 0.f for float, std::uint8_t{4} for uchar. The value's bits are taken as an
    // unsigned integer of the same width, which lets floats be swapped like integers. On a
    // little-endian host, put(std::int32_t{1}) appends 01 00 00 00, or 00 00 00 01 after the swap.
    template <class T> Body& put(T value) {
        auto bits = std::bit_cast<std::conditional_t<
            sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>(value);
        if (!little_) bits = std::byteswap(bits);
        bytes.append(reinterpret_cast<const char*>(&bits), sizeof bits);
        return *this;
    }
    std::string bytes;

private:
    bool little_;
};

std::string binary(bool little, const std::string& elements, const std::string& body) {
    return std::string("ply\nformat ") + (little ? "binary_little_endian" : "binary_big_endian") + " 1.0\n" +
           elements + "end_header\n" + body;
}

// A quad as two float vertices' worth of rows and one uchar/int face, in the given byte order.
std::string binary_quad(bool little) {
    // The body is 12 floats, one count byte and four 32-bit indices: 48 + 1 + 16 = 65 bytes.
    Body b(little);
    for (const float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f})
        b.put(v);
    b.put(std::uint8_t{4})
        .put(std::int32_t{0})
        .put(std::int32_t{1})
        .put(std::int32_t{2})
        .put(std::int32_t{3});
    return binary(little, kVertexHeader + kFaceHeader, b.bytes);
}

class PlyReader : public ::testing::Test {
protected:
    Result<PreviewMesh> decode(const std::string& bytes, const std::string& name = "m.ply") {
        return decode_ply(dir.write(name, bytes));
    }
    // Success becomes the text "ok", so one table can hold accepted and refused files.
    std::string error(const std::string& bytes, const std::string& name = "m.ply") {
        auto mesh = decode(bytes, name);
        return mesh ? "ok" : mesh.error();
    }
    test::TempDir dir;
};

TEST_F(PlyReader, AsciiAndBinaryBodiesGiveTheFannedPolygons) {
    // A polygon is split into a fan around its first vertex: 0 1 2 3 gives {0, 1, 2} and {0, 2,
    // 3}.
    const Triangles quad{{0, 1, 2}, {0, 2, 3}};
    // Line breaks carry no meaning in an ASCII body: the same 17 numbers as the quad, broken at
    // odd places, must give the same mesh.
    const std::string split_rows = "0 0\n0 1 0 0 1 1\n0 0 1 0 4 0 1\n2 3";
    const std::string two_lists = kVertexHeader +
                                  "element face 1\nproperty list uchar int vertex_index\n"
                                  "property list uchar uint vertex_indices\nproperty float quality\n";
    // The face 3 0 0 1 repeats a vertex and leaves no triangle, so only the quad after it is
    // expected. In the case with the edge element, the row 7 2 5 6 is the int 7 and a list of two
    // values, which must be consumed exactly for the vertices to start at the right token.
    const struct {
        std::string bytes;
        Triangles expected;
    } cases[] = {
        {ascii(kVertexHeader + kFaceHeader, kQuad + "4 0 1 2 3\n"), quad},
        {ascii(kVertexHeader + kFaceHeader, split_rows), quad},
        {ascii(kVertexHeader + kFaceHeader, kQuad + "3 0 1 2 extra tokens are ignored"), {{0, 1, 2}}},
        {ascii(kVertexHeader + "element face 2\nproperty list uchar int vertex_indices\n",
               kQuad + "3 0 0 1\n4 0 1 2 3\n"),
         quad},
        {ascii(two_lists, kQuad + "3 0 1 2 3 1 2 3 nan\n"), {{1, 2, 3}}}, // the last list counts
        // Faces before the vertices, float32 for float and other elements read past.
        {ascii("element face 1\nproperty list uint8 uint32 vertex_indices\nelement edge 1\nproperty int a\n"
               "property list int int b\nelement vertex 4\nproperty float32 x\nproperty float32 y\n"
               "property float64 z\nproperty uchar red\n",
               "3 2 1 0\n7 2 5 6\n0 0 0 1\n1 0 0 2\n1 1 0 3\n0 1 0 4\n"),
         {{2, 1, 0}}},
        {binary_quad(true), quad},
        {binary_quad(false), quad},
    };
    for (const auto& c : cases) {
        auto mesh = decode(c.bytes);
        ASSERT_TRUE(mesh) << mesh.error() << "\n" << c.bytes;
        EXPECT_EQ(mesh->triangles, c.expected) << c.bytes;
        EXPECT_EQ(mesh->positions.size(), 4u);
    }
    auto little = decode(binary_quad(true));
    auto big = decode(binary_quad(false));
    ASSERT_TRUE(little && big);
    EXPECT_EQ(little->positions, big->positions);
    // Both orders could agree on the same wrong numbers, so one vertex is held against its known
    // value.
    EXPECT_EQ(little->positions[2], (Vec3{1, 1, 0}));
}

TEST_F(PlyReader, HeaderFaultsHaveTheirOwnMessages) {
    const std::string v = kVertexHeader;
    // The first end_header closes the header even inside a comment, so the format line after it is
    // not seen. CRLF line ends are accepted, but a space after end_header is not. The case without
    // end_header carries kQuad twice as filler, since a file that stops after the format line is
    // already refused for its size.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"ply\nformat ascii 1.0\n" + v + "end_header \n" + kQuad,
         "PLY-Header besitzt kein gültiges Zeilenende."},
        {"ply\r\nformat ascii 1.0\r\n" + v + kFaceHeader + "end_header\r\n" + kQuad + "3 0 1 2", "ok"},
        {"ply\ncomment end_header\nformat ascii 1.0\n" + v + kFaceHeader + "end_header\n",
         "PLY-Formatangabe fehlt."},
        {"ply\nformat ascii 1.1\n" + v + "end_header\n" + kQuad,
         "Nur PLY 1.0 wird für Vorschauen unterstützt."},
        {"ply\nformat binary_middle_endian 1.0\nend_header\n" + kQuad,
         "PLY verwendet eine nicht unterstützte Kodierung."},
        {"plyx\nformat ascii 1.0\nend_header\n" + kQuad, "Datei besitzt keinen gültigen PLY-Header."},
        {"ply\nformat ascii 1.0\n" + kQuad + kQuad, "PLY-Header ist unvollständig oder zu groß."},
        {ascii("element vertex -1\n", ""), "PLY-Elementanzahl ist ungültig."},
        {ascii("element vertex\n", ""), "PLY-Elementanzahl fehlt."},
        {ascii("element a 3000000\nelement b 3000000\n", ""), "PLY enthält zu viele Elementzeilen."},
        {ascii("property float x\n", ""), "PLY-Property steht vor einem Element."},
        {ascii("element vertex 1\nproperty half x\n", ""), "PLY-Propertytyp wird nicht unterstützt."},
        {ascii("element f 1\nproperty list uchar\n", ""), "PLY-Listenelementtyp fehlt."},
        {ascii("element f 1\nproperty list half int v\n", ""), "PLY-Listenzählertyp wird nicht unterstützt."},
        {ascii("element f 1\nproperty list uchar int\n", ""), "PLY-Listenname fehlt."},
        {ascii("element vertex 1\nunknown field\n", ""), "PLY-Headerfeld unknown wird nicht unterstützt."},
        {"ply\nformat ascii 1.0\ncomment \xff\n" + v + "end_header\n" + kQuad,
         "PLY-Header ist kein gültiges UTF-8/ASCII."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.bytes), c.message) << c.bytes;
    // Zero rows per element keep the limit on total rows out of play, so 65 elements fail on their
    // number alone.
    std::string many;
    for (int i = 0; i < 65; ++i)
        many += "element e" + std::to_string(i) + " 0\n";
    EXPECT_EQ(error(ascii(many, "")), "PLY enthält zu viele Elemente.");
    std::string wide = "element e 0\n";
    for (int i = 0; i < 129; ++i)
        wide += "property int p" + std::to_string(i) + "\n";
    EXPECT_EQ(error(ascii(wide, "")), "PLY-Element besitzt zu viele Properties.");
}

TEST_F(PlyReader, BodyFaultsHaveTheirOwnMessages) {
    const std::string vf = kVertexHeader + kFaceHeader;
    // Finite as a double but far above the largest float, about 3.4e38, so it is refused as a
    // coordinate.
    const double huge = 1e300;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One row holding a double and three floats. The last float, nx, is not a coordinate, which
    // shows that a binary body has its other floats checked too.
    auto binary_row = [](bool little, double x, float nx) {
        Body b(little);
        b.put(x).put(0.f).put(0.f).put(nx);
        return binary(
            little,
            "element vertex 1\nproperty double x\nproperty float y\nproperty float z\nproperty float nx\n",
            b.bytes);
    };
    // Two float list values, of which 0.5 is no whole number and so cannot be an index.
    Body fractional(true);
    fractional.put(std::uint8_t{2}).put(0.5f).put(1.0f);
    // The list count itself is -1. No values follow, because reading must stop at the count.
    Body negative(true);
    negative.put(std::int8_t{-1});
    // With four vertices the highest index is 3, so 4 is refused. -1 parses as a number and fails
    // as an index, while 1.5 and the twenty nines fail as integers already. The count 100001 is
    // refused before its values are read; otherwise the three indices after it would give the
    // message for a cut-off list. The bad coordinate rows stand before kQuad, so they are the
    // first rows read.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {ascii(vf, kQuad + "3 0 1 4\n"), "PLY-Dreieck verweist auf einen ungültigen Vertex."},
        {ascii(vf, kQuad + "3 0 0 1\n"), "PLY enthält keine darstellbare Dreiecksgeometrie."},
        {ascii(vf, kQuad + "3 0 1\n"), "ASCII-PLY-Liste ist abgeschnitten."},
        {ascii(vf, "0 0 0\n1 0"), "ASCII-PLY ist abgeschnitten."},
        {ascii(vf, kQuad + "3 0 -1 2\n"), "PLY enthält einen negativen oder zu großen Index."},
        {ascii(vf, kQuad + "3 0 1.5 2\n"), "PLY enthält eine ungültige Ganzzahl."},
        {ascii(vf, kQuad + "3 0 1 99999999999999999999\n"), "PLY enthält eine ungültige Ganzzahl."},
        {ascii(vf, kQuad + "100001 0 1 2\n"), "PLY-Polygon überschreitet das sichere Vertexlimit."},
        {ascii(vf, "0 0 nan\n" + kQuad), "PLY enthält eine ungültige Gleitkommazahl."},
        {ascii(vf, "0 0 0x1\n" + kQuad), "PLY enthält eine ungültige Gleitkommazahl."},
        {ascii("element vertex 3\nproperty float x\nproperty float y\nproperty float nz\n", "0 0 0\n"),
         "PLY-Vertex besitzt keine vollständigen X/Y/Z-Koordinaten."},
        {ascii(vf, "0 0 0\n\xff"), "ASCII-PLY enthält ungültiges UTF-8."},
        {binary_row(true, huge, 0), "PLY-Koordinate ist zu groß."},
        {binary_row(false, huge, 0), "PLY-Koordinate ist zu groß."},
        {binary_row(true, 0, nan), "PLY enthält eine ungültige Gleitkommazahl."},
        {binary(true, "element t 1\nproperty list uchar float uv\n", fractional.bytes),
         "PLY enthält einen negativen oder zu großen Index."},
        {binary(true, "element t 1\nproperty list char int uv\n", negative.bytes),
         "PLY enthält einen negativen oder zu großen Index."},
        {binary_quad(true).substr(0, binary_quad(true).size() - 1), "Binär-PLY ist abgeschnitten."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.bytes), c.message) << c.message;
    // In an ASCII body only the coordinates are numbers that are read.
    EXPECT_EQ(error(ascii(kVertexHeader + "property float nx\n" + kFaceHeader,
                          "0 0 0 nan\n1 0 0 x\n1 1 0 1\n0 1 0 1\n3 0 1 2\n")),
              "ok");
}

TEST_F(PlyReader, FileChecksComeFirst) {
    const std::string good = ascii(kVertexHeader + kFaceHeader, kQuad + "3 0 1 2\n");
    EXPECT_EQ(error(good, "M.PLY"), "ok");
    // The name "ply" has no extension at all and is refused like a wrong one.
    for (const std::string name : {"m.ply2", "ply", "m.py"})
        EXPECT_EQ(error(good, name), "Der PLY-Renderer unterstützt nur PLY-Dateien.") << name;
    EXPECT_EQ(error("ply\nformat ascii 1.0\n"), "PLY-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto missing = decode_ply(dir / "missing.ply");
    ASSERT_FALSE(missing);
    // Only the start is compared, because the rest of the message describes the system's error.
    EXPECT_TRUE(missing.error().starts_with("PLY kann nicht gelesen werden: ")) << missing.error();

    // The lock is shared by the whole process. The result is stored first and compared only after
    // the reset, so later tests find a usable lock whatever the comparison says.
    PLY_PARSE_LOCK().poison_for_test();
    const std::string poisoned = error(good);
    PLY_PARSE_LOCK().reset_for_test();
    EXPECT_EQ(poisoned, "Die PLY-Vorschausperre ist beschädigt.");
}

TEST_F(PlyReader, TriangleLimitIsCheckedBeforeEveryFanTriangle) {
    PreviewMesh mesh;
    // Room is left for one triangle while the quad needs two. The first is added and the second
    // refused, so the mesh ends exactly at the limit: a refused fan keeps what it had already
    // added.
    mesh.triangles.resize(kMaxTriangles - 1);
    const std::size_t quad[] = {0, 1, 2, 3};
    auto over = mesh.push_triangle_fan(quad);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "PLY überschreitet das sichere Dreieckslimit.");
    EXPECT_EQ(mesh.triangles.size(), kMaxTriangles);
}

TEST_F(PlyReader, ThumbnailAndSceneComeFromTheMesh) {
    const fs::path path = dir.write("quad.ply", binary_quad(true));
    auto scene = load_ply_viewer_scene(path);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "ply");
    // The file has one face, but primitives are counted after the fan split, which makes two
    // triangles.
    EXPECT_EQ(scene->sourcePrimitiveCount, 2u);
    EXPECT_EQ(scene->primitiveCount, 2u);
    auto image = render_ply_thumbnail(path, 160);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 160u);
}

} // namespace
} // namespace kestrova::ply_preview
