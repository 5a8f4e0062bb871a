/*
 * Tests the OBJ and 3DS mesh readers and the scenes and thumbnails built from their meshes. The
 * fixtures write small models into a temporary directory, parse them, and compare triangles,
 * positions or the error text. OBJ bodies grow from shared vertex lists, while 3DS bytes are
 * nested chunk by chunk with small helpers. Many OBJ cases parse the same lines across different
 * buffer edges, range sizes and thread counts and expect one result. The last test poisons a
 * shared lock and must reset it before its assertions.
 */
#include "scene3d/legacy_mesh_preview.hpp"

#include "fixtures/model_builders.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/path_checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstring>

namespace kestrova::legacy_mesh_preview {
namespace {

namespace fs = std::filesystem;

using Triangles = std::vector<Triangle>;

// Writes each body to disk and parses that file, so the extension, size and content checks run as
// well as the line parser. Both helpers use m.obj by default, and a test may inspect the file its
// last call left there.
class ObjReader : public ::testing::Test {
protected:
    // The mesh's triangles, or the error text as the only entry of `error`.
    Triangles triangles(const std::string& body, std::string* error = nullptr) {
        auto mesh = parse_obj(dir.write("m.obj", body));
        if (!mesh) {
            if (error) *error = mesh.error();
            return {};
        }
        return mesh->triangles;
    }
    std::string error(const std::string& body, const std::string& name = "m.obj") {
        auto mesh = parse_obj(dir.write(name, body));
        return mesh ? "ok" : mesh.error();
    }
    test::TempDir dir;
};

const std::string kThree = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
const std::string kEight = kThree + "v 1 1 0\nv 2 0 0\nv 2 1 0\nv 3 0 0\nv 3 1 0\n";

// A face becomes a fan around its first usable corner; a corner that names no existing vertex is
// left out and the rest go on. With eight vertices "f 1 2 0 3" keeps 0, 1, 2 and gives one
// triangle, while "f 1 2 9" keeps two corners and gives none. The corners of "f 7/2/4 7//4 8 1/1"
// are 6, 6, 7, 0: (6, 6, 7) is dropped for its repeated corner and (6, 7, 0) stays.
TEST_F(ObjReader, FacesFollowTheFanAndIndexRules) {
    const struct {
        std::string body;
        Triangles expected;
    } cases[] = {
        {kEight + "f 1 2 3 4\n", {{0, 1, 2}, {0, 2, 3}}},
        {kThree + "f -3 -2 -1\n", {{0, 1, 2}}},
        {kThree + "f 1 1 2 3\n", {{0, 1, 2}}}, // (0, 0, 1) is skipped, the fan goes on
        {kEight + "f 1 2 9\nf 1 2 3\n", {{0, 1, 2}}},
        {kEight + "f 1 2 0 3\n", {{0, 1, 2}}},
        {kEight + "f -9 1 2 3\n", {{0, 1, 2}}},
        {kEight + "f 7/2/4 7//4 8 1/1\n", {{6, 7, 0}}},
        {kEight + "f +1 2 3 99999999999999999999\n", {{0, 1, 2}}},      // beyond 64 bits: no index
        {"v 0 0 0\nf 1 2 3\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", {{0, 1, 2}}}, // later vertices are not yet there
        {kThree + "vn 0 0 1\nvt 0 0\ng x\nusemtl m\nfo 1 2 3\n# f 1 2 3\n\tf\t1\t2\t3\r\n", {{0, 1, 2}}},
    };
    for (const auto& c : cases) {
        std::string failure;
        const auto got = triangles(c.body, &failure);
        EXPECT_EQ(got, c.expected) << c.body << failure;
    }
}

TEST_F(ObjReader, BadVerticesAndEmptyModelsAreRefused) {
    const std::string bad = "OBJ enthält eine ungültige Vertexkoordinate.";
    // Each bad line stands between three valid vertices and a valid face. A reader that merely
    // skipped it would still produce a triangle, so the error proves that one bad coordinate
    // refuses the whole file.
    for (const std::string_view line :
         {"v 1 2\n", "v 1 2 nan\n", "v 1 2 inf\n", "v 0x1 2 3\n", "v 1,5 2 3\n"})
        EXPECT_EQ(error(kThree + std::string(line) + "f 1 2 3\n"), bad) << line;
    EXPECT_EQ(error(kThree), "OBJ enthält im sicheren Lesebereich keine darstellbare Geometrie.");
    // The fan is (0, 0, 1), which has a repeated corner, so a file with a face can still end
    // without geometry.
    EXPECT_EQ(error(kThree + "f 1 1 2\n"),
              "OBJ enthält im sicheren Lesebereich keine darstellbare Geometrie.");
}

TEST_F(ObjReader, SourceChecksComeFirst) {
    EXPECT_EQ(error("v 0 0 0\n", "m.objx"), "Der Renderer unterstützt nur OBJ-Dateien.");
    EXPECT_EQ(error("v 0 0 0\n", "obj"), "Der Renderer unterstützt nur OBJ-Dateien.");
    EXPECT_EQ(error("v 0 "), "OBJ-Dateigröße liegt außerhalb des sicheren Bereichs.");
    EXPECT_EQ(error(kThree + "f 1 2 3\n", "UPPER.OBJ"), "ok");
    const fs::path huge = dir.write("huge.obj", "");
    // The file has 17,179,869,185 bytes, all of them zero. The text check would refuse zero bytes
    // with another message, so the message below also shows that the size is tested first.
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 34) + 1), 0); // sparse
    auto mesh = parse_obj(huge);
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error(), "OBJ-Dateigröße liegt außerhalb des sicheren Bereichs.");
    auto missing = parse_obj(dir / "missing.obj");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("OBJ kann nicht gelesen werden: ")) << missing.error();
}

TEST_F(ObjReader, TheSniffTellsModelsFromObjectCode) {
    const std::string not_text = "Die .obj-Datei ist kein textbasiertes Wavefront-3D-Modell.";
    std::string with_nul = kThree + "f 1 2 3\n";
    with_nul[3] = '\0';
    EXPECT_EQ(error(with_nul), not_text);
    // Reads the m.obj that the call above just wrote; another call to error() in between would
    // change what is tested.
    EXPECT_FALSE(path_checks::is_wavefront_obj_file(dir / "m.obj"));
    // Vertices only after the first 64 KiB of faces and comments.
    EXPECT_EQ(error(std::string(65536, '#') + "\n" + kThree + "f 1 2 3\n"), not_text);
    EXPECT_EQ(error("\x7f"
                    "ELF\x02\x01 v 1 2 3\n"),
              not_text);

    // The numbers are read the same under a locale whose decimal mark is a comma.
    const std::string model = dir.write("locale.obj", "v 1.5 2.5 3.5\n").string();
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string behind the returned pointer.
    const std::string saved = previous ? previous : "C";
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_TRUE(is_wavefront_obj_file(model));
    // The locale belongs to the whole process, so it is put back before anything else runs. EXPECT
    // above, unlike ASSERT, lets the test reach this point after a failure.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!german) GTEST_LOG_(INFO) << "no German locale here; checked under the C locale only";

    for (const std::string_view head : {"v 1 2 3", "# c\n  v\t1 2 3 4\r\n", "vn 0 0 1\nv -1e3 +2 .5\n"})
        EXPECT_TRUE(path_checks::is_wavefront_obj_text(head)) << head;
    // 1e39 is a well-formed number but exceeds the float range of about 3.4e38, and a form feed
    // does not separate the keyword from its numbers.
    for (const std::string_view head :
         {"", "v 1 2", "v 0x1 2 3", "v 1 2 nan", "v 1 2 1e39", "f 1 2 3", "v\f1 2 3"})
        EXPECT_FALSE(path_checks::is_wavefront_obj_text(head)) << head;
    EXPECT_FALSE(is_wavefront_obj_file(dir.write("model.ob", "v 1 2 3\n")));
}

TEST_F(ObjReader, LinesAreBoundedWhileReading) {
    // A comment line of exactly the limit, line break included, then a face.
    std::string line = "#" + std::string(kObjMaxLine - 2, 'x') + "\n";
    EXPECT_EQ(error(kThree + line + "f 1 2 3\n"), "ok");
    // One more byte makes kObjMaxLine + 1 with the line break, the shortest line that is refused.
    line.insert(1, "x");
    EXPECT_EQ(error(kThree + line + "f 1 2 3\n"), "OBJ enthält eine übergroße Zeile.");
    // The last line need not end in a line break.
    EXPECT_EQ(triangles(kThree + "f 1 2 3"), (Triangles{{0, 1, 2}}));
}

TEST_F(ObjReader, LinesCutByTheReadBufferAreJoined) {
    // The buffer's edge lands at each place of a vertex line, on its line break, and inside a comment
    // longer than two buffers; every line still counts once and whole.
    const std::string vertex = "v 1.25 -2.5 3\n";
    // cut is the number of bytes of the vertex line that lie in front of the buffer's edge. The
    // line has 14 bytes: 0 starts it on the edge, 13 leaves just its break for the next buffer, 14
    // ends it on the edge.
    for (std::size_t cut = 0; cut <= vertex.size(); ++cut) {
        for (const std::size_t comment : {std::size_t{0}, 2 * kReadBuffer + 100}) {
            std::string body = kThree;
            if (comment) body += "#" + std::string(comment, 'c') + "\n";
            std::size_t edge = (body.size() / kReadBuffer + 1) * kReadBuffer;
            // filler is unsigned, so an edge too close to the body would make the subtraction
            // below wrap to a huge length. The next edge leaves enough room.
            if (edge - cut < body.size() + 2) edge += kReadBuffer;
            // Makes the vertex line start at edge - cut. With the 24 bytes of kThree, a cut of 14
            // and edge equal to kReadBuffer, filler is kReadBuffer - 40, and 24 + 1 + filler + 1
            // gives kReadBuffer - 14.
            const std::size_t filler = edge - cut - body.size() - 2; // "#" and its line break
            body += "#" + std::string(filler, ' ') + "\n" + vertex + "f 1 2 4\nf -1 -2 -3\n";
            auto mesh = parse_obj(dir.write("cut.obj", body));
            ASSERT_TRUE(mesh) << mesh.error();
            ASSERT_EQ(mesh->positions.size(), 4u) << cut << " " << comment;
            EXPECT_EQ(mesh->positions[3], (Vec3{1.25f, -2.5f, 3.0f})) << cut << " " << comment;
            // The first face needs the joined vertex by its number, the second counts back from
            // it: with four vertices -1, -2, -3 are 3, 2, 1.
            EXPECT_EQ(mesh->triangles, (Triangles{{0, 1, 3}, {3, 2, 1}})) << cut << " " << comment;
        }
    }
}

TEST_F(ObjReader, ReadingStopsAtTheTriangleLimitBeforeTheNextLine) {
    std::string body = kThree;
    for (std::size_t i = 0; i < kObjLineTriangles; ++i)
        body += "f 1 2 3\n";
    body += "v 1 2\n"; // never read
    auto mesh = parse_obj(dir.write("many.obj", body));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->triangles.size(), kObjLineTriangles);
}

// A parse as comparable text: the positions and triangles, or the error.
std::string outcome(const Result<Mesh>& mesh) {
    if (!mesh) return "error: " + mesh.error();
    std::string text;
    // The default float format writes the shortest digits that read back to the same value, so
    // equal texts mean equal coordinates.
    for (const auto& p : mesh->positions)
        text += fmt::format("v {} {} {}\n", p[0], p[1], p[2]);
    for (const auto& t : mesh->triangles)
        text += fmt::format("f {} {} {}\n", t[0], t[1], t[2]);
    return text;
}

// 2^40 bytes exceed every size the reader accepts, as 2^34 + 1 is already refused. The whole file
// is therefore one range and serves as the reference.
constexpr ObjSplit kOnePass{.rangeBytes = std::uint64_t{1} << 40, .threads = 1};

TEST_F(ObjReader, RangesParsedApartJoinToTheOnePassMesh) {
    // Range borders land on every byte: inside keywords, numbers and line breaks, on blank lines, on the
    // last line without a break. Relative and forward face numbers depend on the vertices of earlier ranges.
    const std::string bodies[] = {
        kEight + "f 1 2 3 4\r\nf -3 -2 -1\n# c\n\nv 4 4 4\nf -1 -2 -3\nf 1 2 99\n  f\t7//4 8/1 1\nf 1 2 3",
        "v 0 0 0\nf 1 2 3\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf -1 -2 -3 -4\n\n\n\nv 5 5 5\nf -4 -3 -1\n",
        kThree + "f 1 2 3\nv 1 2\nf 1 2 3\n",
        kThree + "f 1 2 3\nv 1 2",
        "\n\n#" + std::string(40, 'c') + "\nv 1 1 1\n\nv 2 2 2\n\nv 3 3 3\n\nf 1 2 3\n\n",
    };
    for (const auto& body : bodies) {
        const fs::path file = dir.write("split.obj", body);
        // The reference may be an error, which each split must then repeat. In the second body "f
        // -1 -2 -3 -4" meets three vertices, loses its last corner and gives (2, 1, 0); after "v 5
        // 5 5" the face "f -4 -3 -1" gives (0, 1, 3).
        const std::string expected = outcome(parse_obj(file, kOnePass));
        for (std::uint64_t bytes = 1; bytes <= body.size() + 1; ++bytes)
            for (const unsigned threads : {1u, 3u})
                ASSERT_EQ(outcome(parse_obj(file, {.rangeBytes = bytes, .threads = threads})), expected)
                    << body << "\nranges of " << bytes << " bytes, " << threads << " threads";
    }
}

TEST_F(ObjReader, RangesKeepTheLimitsOfOnePass) {
    // The first size is a multiple of the eight-byte vertex line, so its borders fall between the
    // lines of a long vertex block. The second, 3,145,735, leaves a remainder of 7 and cuts lines
    // apart.
    const ObjSplit splits[] = {{.rangeBytes = 65'536, .threads = 4},
                               {.rangeBytes = 3 * 1'048'576 + 7, .threads = 2}};
    std::string full;
    for (std::size_t i = 0; i < kMaxVertices; ++i)
        full += "v 1 2 3\n";
    const std::string over_line = "#" + std::string(kObjMaxLine, 'x') + "\n";
    std::string faces;
    for (std::size_t i = 0; i < kObjLineTriangles; ++i)
        faces += "f 1 2 3\n";
    // In the first case the stored vertices end at 1,500,000, so "f -1 -2 -3" gives 1499999,
    // 1499998, 1499997, and the last face loses corner 1500001 and adds nothing. The second case
    // drops one vertex line, which makes the bad line the 1,500,000th vertex, so it is read and
    // refused. In the last case substr(2) shortens the oversized line to exactly kObjMaxLine
    // bytes.
    const struct {
        std::string body;
        std::string expected; // the error, or the triangle and vertex counts
    } cases[] = {
        // Past the vertex limit a bad vertex is not read, and relative numbers count from the limit.
        {full + "v 1 2\nv 9 9 9\nf -1 -2 -3\nf 1500000 1500001 1\n", "1 1500000"},
        {full.substr(8) + "v 1 2\nf -1 -2 -3\n", "error: OBJ enthält eine ungültige Vertexkoordinate."},
        // After the triangle limit nothing is read, not even an oversized line.
        {kThree + faces + "v 1 2\n" + over_line, fmt::format("{} 3", kObjLineTriangles)},
        {kThree + "f 1 2 3\n" + over_line + "f 1 2 3\n", "error: OBJ enthält eine übergroße Zeile."},
        {kThree + over_line.substr(2) + "f 1 2 3\n", "1 3"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.write("limits.obj", c.body);
        const auto one_pass = parse_obj(file, kOnePass);
        for (const auto& split : splits) {
            const auto mesh = parse_obj(file, split);
            EXPECT_EQ(mesh ? fmt::format("{} {}", mesh->triangles.size(), mesh->positions.size())
                           : "error: " + mesh.error(),
                      c.expected)
                << c.body.size() << " bytes in ranges of " << split.rangeBytes;
            ASSERT_EQ(mesh.has_value(), one_pass.has_value());
            if (mesh) {
                EXPECT_TRUE(mesh->positions == one_pass->positions);
                EXPECT_TRUE(mesh->triangles == one_pass->triangles);
            }
        }
    }
}

using test::chunk_3ds;
using test::le16;
using test::le_f32;

std::string vertices(const std::vector<Vec3>& points) {
    // The count is a 16-bit field, so more than 65,535 points would wrap.
    std::string body = le16(static_cast<std::uint16_t>(points.size()));
    for (const auto& p : points)
        body += le_f32(p[0]) + le_f32(p[1]) + le_f32(p[2]);
    return chunk_3ds(0x4110, body);
}
std::string faces(const std::vector<std::array<std::uint16_t, 3>>& list, const std::string& children = "") {
    // Each face takes four 16-bit words, three corners and a trailing 0. Children follow the
    // entries inside the same chunk and are not part of this count.
    std::string body = le16(static_cast<std::uint16_t>(list.size()));
    for (const auto& f : list)
        body += le16(f[0]) + le16(f[1]) + le16(f[2]) + le16(0);
    return chunk_3ds(0x4120, body + children);
}
std::string object(const std::string& name, const std::string& mesh) {
    // The zero byte that ends the name is added as a one-character string, because the literal
    // "\0" would append nothing.
    return chunk_3ds(0x4000, name + std::string(1, '\0') + chunk_3ds(0x4100, mesh));
}
std::string file3ds(const std::string& objects) {
    return chunk_3ds(0x4d4d, chunk_3ds(0x0002, le16(3) + le16(0)) + chunk_3ds(0x3d3d, objects));
}
const std::vector<Vec3> kTriangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

class ThreeDsReader : public ::testing::Test {
protected:
    std::string error(const std::string& bytes) {
        auto mesh = parse_3ds(dir.write("m.3ds", bytes));
        return mesh ? "ok" : mesh.error();
    }
    test::TempDir dir;
};

TEST_F(ThreeDsReader, MeshesAreMergedWithOffsetIndices) {
    // The second object lists its faces before its vertices; a material chunk in the face list is skipped.
    const std::string bytes =
        file3ds(
            object("a", vertices(kTriangle) + faces({{0, 1, 2}, {0, 0, 1}})) +
            object("b", faces({{0, 1, 2}, {0, 1, 7}}, chunk_3ds(0x4130, "mat\0xx")) + vertices(kTriangle)) +
            chunk_3ds(0xb000, std::string(100, 'k'))) +
        "tail"; // fewer than 6 bytes after the last chunk
    auto mesh = parse_3ds(dir.write("two.3ds", bytes));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->positions.size(), 6u);
    // The second object's corners move up by the three positions before it. (0, 0, 1) is dropped
    // for its repeated corner, (0, 1, 7) because its object has three vertices.
    EXPECT_EQ(mesh->triangles, (Triangles{{0, 1, 2}, {3, 4, 5}}));
}

TEST_F(ThreeDsReader, BrokenStructureIsRefusedWithItsOwnMessage) {
    std::string short_length = chunk_3ds(0x4d4d, "");
    // Byte 2 is the lowest byte of the little-endian length behind the two-byte id. The length
    // includes the six header bytes, so 5 is impossible.
    short_length[2] = 5;
    std::string beyond_parent = chunk_3ds(0x4d4d, chunk_3ds(0x3d3d, std::string(10, 'x')));
    // The child has 6 + 10 = 16 bytes and the parent 22. A length of 12 ends the parent right
    // after the child's header.
    beyond_parent[2] = 12; // the parent ends inside its child
    std::string nested = object("a", vertices(kTriangle) + faces({{0, 1, 2}}));
    // With the object, mesh and list chunks this makes 68 levels, four more than deep_ok below.
    for (int i = 0; i < 65; ++i)
        nested = chunk_3ds(0x3d3d, nested);
    std::string deep_ok = object("a", vertices(kTriangle) + faces({{0, 1, 2}}));
    for (int i = 0; i < 61; ++i) // with the object and mesh chunks: 64 levels
        deep_ok = chunk_3ds(0x3d3d, deep_ok);
    std::array<float, 12> axes{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::string matrix;
    for (const float f : axes)
        matrix += le_f32(f);
    std::string nan_matrix = matrix;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 8 is the third of twelve floats. The untouched matrix is accepted below, so this one
    // value causes the refusal.
    std::memcpy(nan_matrix.data() + 8, &nan, 4);
    std::string unterminated = chunk_3ds(0x4000, "abc");

    // The six-byte MM entry is an empty main chunk; its size is passed explicitly because its zero
    // bytes would otherwise end the string early. The five bytes of the last entry cannot hold
    // even one chunk header.
    const struct {
        std::string bytes;
        std::string message;
    } cases[] = {
        {short_length, "3DS enthält eine ungültige Chunklänge."},
        {beyond_parent, "3DS enthält eine ungültige Chunklänge."},
        {nested, "3DS überschreitet das sichere Verschachtelungslimit."},
        {deep_ok, "ok"},
        {file3ds(object(std::string(4096, 'n'), vertices(kTriangle) + faces({{0, 1, 2}}))), "ok"},
        {file3ds(object(std::string(4097, 'n'), vertices(kTriangle) + faces({{0, 1, 2}}))),
         "3DS-Objektname ist ungültig."},
        {file3ds(unterminated), "3DS-Objektname ist ungültig."},
        {file3ds(object("a", vertices(kTriangle) + faces({{0, 1, 2}}) + chunk_3ds(0x4160, matrix))), "ok"},
        {file3ds(object("a", vertices(kTriangle) + faces({{0, 1, 2}}) + chunk_3ds(0x4160, nan_matrix))),
         "3DS enthält eine ungültige Koordinate."},
        {file3ds(object("a", vertices({{0, 0, 0}, {1, 0, 0}}) + faces({{0, 1, 2}}))),
         "3DS enthält keine darstellbare Dreiecksgeometrie."},
        {file3ds(object("a", vertices({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}) + faces({{0, 0, 1}}))),
         "3DS enthält keine darstellbare Dreiecksgeometrie."},
        {std::string("MM\x06\0\0\0", 6), "3DS enthält keine darstellbare Dreiecksgeometrie."},
        {"12345", "3DS-Dateigröße liegt außerhalb des sicheren Bereichs."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.bytes), c.message) << c.message;

    // The chunk counter runs over the whole file: the main chunk and 999,999 empty ones pass, one more fails.
    std::string empties;
    for (int i = 0; i < 999'999; ++i)
        empties += chunk_3ds(0x0002, "");
    const std::string mesh = object("a", vertices(kTriangle) + faces({{0, 1, 2}}));
    EXPECT_EQ(error(chunk_3ds(0x4d4d, empties) + mesh), "3DS überschreitet das sichere Chunklimit.");
    // Removing four six-byte chunks makes room for the object, mesh, vertex list and face list: 1
    // + 999,995 + 4.
    EXPECT_EQ(error(chunk_3ds(0x4d4d, empties.substr(4 * 6)) + mesh), "ok"); // exactly 1,000,000 with its 4

    // A vertex list whose count runs past the end of the file.
    EXPECT_EQ(error(file3ds(object("a", faces({{0, 1, 2}}))) +
                    chunk_3ds(0x4110, le16(3) + le_f32(0) + le_f32(0) + le_f32(0))),
              "3DS-Daten sind abgeschnitten.");
}

TEST(LegacyMeshOutputs, ThumbnailAndSceneAreBuiltFromTheMesh) {
    test::TempDir dir;
    const fs::path obj = dir.write("cube.obj", kEight + "f 1 2 4 3\nf 5 6 8 7\nf 1 2 6 5\n");
    const fs::path tds = dir.write("m.3DS", file3ds(object("a", vertices(kTriangle) + faces({{0, 1, 2}}))));
    for (const auto& [path, label] : {std::pair{obj, "obj"}, std::pair{tds, "3ds"}}) {
        auto scene = std::string(label) == "obj" ? load_obj_viewer_scene(path) : load_3ds_viewer_scene(path);
        ASSERT_TRUE(scene) << scene.error();
        EXPECT_EQ(scene->format, label);
        EXPECT_EQ(scene->primitiveMode, "triangles");
        EXPECT_EQ(scene->sourcePrimitiveCount, std::string(label) == "obj" ? 6u : 1u);
        auto image =
            std::string(label) == "obj" ? render_obj_thumbnail(path, 200) : render_3ds_thumbnail(path, 200);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 200u);
        // The model covers part of the background.
        const auto background = model_preview::draw_background(200);
        std::size_t covered = 0;
        // A pixel has three bytes and counts once, however many of them differ.
        for (std::size_t i = 0; i < image->pixels.size(); i += 3)
            covered += std::memcmp(&image->pixels[i], &background.pixels[i], 3) != 0;
        EXPECT_GT(covered, 1000u) << label;
    }
    LEGACY_MESH_LOCK().poison_for_test();
    auto poisoned = load_obj_viewer_scene(obj);
    // Reset before the assertions: ASSERT leaves the test at once, and a lock left poisoned would
    // make later loads in the same process fail.
    LEGACY_MESH_LOCK().reset_for_test();
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "Die OBJ-/3DS-Vorschausperre ist beschädigt.");
}

} // namespace
} // namespace kestrova::legacy_mesh_preview
