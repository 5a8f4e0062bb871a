/*
 * Checks the reader of Kavra text files, from single faces and numbers up to files with long runs
 * of lines that are read on several threads. The small tests call parse_face, project_polygon,
 * triangulate, parse_finite_f64 and parse_count directly; the others write a file and compare the
 * mesh or the refusal message of parse_project. The long runs hold the reader to two rules: the
 * mesh equals what reading line by line gives, and of several bad lines the first in file order
 * decides the message. Expected numbers come from std::from_chars, expected triangles from
 * parse_face.
 */
#include "scene3d/kavra_preview.hpp"

#include "fixtures/kavra_builder.hpp"
#include "fixtures/stl_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include <fmt/format.h>

namespace kestrova::kavra_preview {
namespace {

namespace fs = std::filesystem;
using Corners = std::vector<CornerTriangle>;

test::KavraMesh triangle() {
    return {.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, .faces = {{0, 1, 2}}};
}

// The corner triangles of one planar face given by its corners, through the mesh path.
Result<Corners> corner_triangles(const std::vector<viewer_scene::Vec3>& points) {
    PreviewMesh mesh{.vertices = points};
    // Corner i refers to point i, so the indices in the resulting triangles are positions in the
    // given list.
    std::vector<std::uint32_t> corners(points.size());
    for (std::uint32_t i = 0; i < corners.size(); ++i)
        corners[i] = i;
    // A new budget for each call keeps one case from using up the work of the next.
    WorkBudget budget;
    if (auto ok = parse_face(corners, 0, mesh, budget); !ok) return fail(ok.error());
    Corners out;
    for (const auto& t : mesh.triangles)
        out.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                       static_cast<std::uint32_t>(t[2])});
    return out;
}

TEST(KavraFaces, FansEarsAndDegenerateFaces) {
    // Convex faces become a fan from corner 0 and keep their direction. In the dart corner 1 is
    // reflex, so the ear at corner 0, {3, 0, 1}, is cut first and {1, 2, 3} remains. In the L,
    // corner 0 is no ear at first, since (1, 1) lies on the line from (0, 2) to (2, 0); corners 1
    // and 2 go before it. Four corners on one line give nothing, while a face of three corners is
    // kept even when flat.
    const struct {
        std::string name;
        std::vector<viewer_scene::Vec3> points;
        Corners expected;
    } cases[] = {
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}},
        {"clockwise square", {{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}}, {{0, 1, 2}, {0, 2, 3}}},
        {"collinear quad", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {}},
        {"collinear triangle stays", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 1, 2}}},
        {"dart", {{0, 0, 0}, {2, 1, 0}, {4, 0, 0}, {2, 3, 0}}, {{3, 0, 1}, {1, 2, 3}}},
        {"L hexagon",
         {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}},
         {{0, 1, 2}, {0, 2, 3}, {5, 0, 3}, {3, 4, 5}}},
        // A dart standing in the plane x = 1 is seen along x.
        {"dart in x = 1", {{1, 0, 0}, {1, 2, 1}, {1, 4, 0}, {1, 2, 3}}, {{3, 0, 1}, {1, 2, 3}}},
    };
    for (const auto& c : cases) {
        auto got = corner_triangles(c.points);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.name;
    }

    // A triangle face that repeats a vertex is dropped; no message.
    PreviewMesh mesh{.vertices = {{0, 0, 0}, {1, 0, 0}}};
    WorkBudget budget;
    // Three corners but only two different vertices. This differs from the flat triangle above,
    // which has three different ones and stays.
    const std::vector<std::uint32_t> repeated{0, 1, 1};
    ASSERT_TRUE(parse_face(repeated, 0, mesh, budget));
    EXPECT_TRUE(mesh.triangles.empty());
}

TEST(KavraFaces, ProjectionDropsTheAxisTheNormalFavours) {
    // Normal (1, 1, 0): a tie between x and y goes to x.
    const std::vector<viewer_scene::Vec3> tilted{{0, 0, 0}, {1, -1, 0}, {1, -1, 1}, {0, 0, 1}};
    // Without x the second point (1, -1, 0) becomes (-1, 0). Had y been dropped, its first value
    // would be 1.
    const auto p = project_polygon(tilted);
    EXPECT_EQ(p[1].x, -1.0);
    EXPECT_EQ(p[1].y, 0.0);
    // Normal (0, 1, 1): y before z.
    const std::vector<viewer_scene::Vec3> other{{0, 0, 0}, {1, 0, 0}, {1, 1, -1}, {0, 1, -1}};
    // Without y the third point (1, 1, -1) becomes (1, -1). Had z been dropped, its second value
    // would be 1.
    const auto q = project_polygon(other);
    EXPECT_EQ(q[2].x, 1.0);
    EXPECT_EQ(q[2].y, -1.0);
}

// A comb: a long base with `teeth` notches, concave, 2 + 2 * teeth + ... corners.
std::vector<viewer_scene::Vec3> comb(unsigned corners) {
    std::vector<viewer_scene::Vec3> points{{0, 0, 0}};
    // For 512 corners this gives 255 teeth: the first point, 2 * 255 points for the teeth and the
    // closing point make 512. For 513 the division rounds down to 255 again and the loop below
    // adds the missing point. The argument must be at least 2, as the subtraction is unsigned.
    const unsigned teeth = (corners - 2) / 2;
    for (unsigned i = 0; i < teeth; ++i) {
        points.push_back({static_cast<float>(i) + 0.5f, 1.0f, 0});
        points.push_back({static_cast<float>(i) + 1.0f, 0.2f, 0});
    }
    while (points.size() + 1 < corners)
        points.push_back({static_cast<float>(teeth) + 0.5f, 0.1f, 0});
    points.push_back({static_cast<float>(teeth) + 1.0f, -1.0f, 0});
    return points;
}

TEST(KavraFaces, LimitsOnCornersTrianglesAndWork) {
    // A concave face may have 512 corners and no more. The circle below has 4096 and passes,
    // because a convex face is fanned without searching for ears.
    auto big = corner_triangles(comb(513));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "Kavra-Projekt enthält eine zu komplexe konkave Fläche.");
    auto fine = corner_triangles(comb(512));
    ASSERT_TRUE(fine) << fine.error();

    std::vector<viewer_scene::Vec3> circle;
    for (int i = 0; i < 4096; ++i)
        circle.push_back(
            {std::cos(i * 2 * 3.14159265f / 4096) * 100, std::sin(i * 2 * 3.14159265f / 4096) * 100, 0});
    auto fan = corner_triangles(circle);
    ASSERT_TRUE(fan) << fan.error();
    // A fan over n corners has n - 2 triangles.
    EXPECT_EQ(fan->size(), 4094u);

    // The limit counts the face's triangles before degenerate ones are dropped.
    PreviewMesh full{.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    // Room is left for one more triangle, and the quad needs two.
    full.triangles.assign(kMaxTriangles - 1, {0, 1, 2});
    WorkBudget budget;
    const std::vector<std::uint32_t> quad{0, 1, 2, 3};
    auto over = parse_face(quad, 0, full, budget);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Kavra-Projekt überschreitet das sichere Dreieckslimit.");

    // The work budget is shared by a file's faces: once spent, the next ear test fails.
    const auto points = project_polygon(comb(200));
    // 200 corners are well below the limit of 512, so only the spent budget can be the reason for
    // the refusal.
    WorkBudget small{.point_tests_left = 1000};
    auto first = triangulate(points, 1.0, small);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Kavra-Projekt enthält eine zu komplexe konkave Fläche.");
}

TEST(KavraNumbers, DecimalsAndCountsReadExactly) {
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, ...992.
    // A value too small for a double becomes 0 and is accepted, whereas one too large is refused
    // in the record tests further down.
    const struct {
        const char* token;
        double value;
    } decimals[] = {
        {"1.", 1.0},
        {".5", 0.5},
        {"-0.125", -0.125},
        {"+2.5e3", 2500.0},
        {"1E-2", 0.01},
        {"0.1", 0.1},
        {"123456789.123", 123456789.123},
        {"9007199254740993", 9007199254740992.0}, // past 2^53: the correctly rounded neighbour
        {"12345678901234567890123", 1.2345678901234568e22},
        {"1e-400", 0.0},
        {"4.9e-324", 4.9e-324},
    };
    for (const auto& d : decimals) {
        auto value = parse_finite_f64(d.token, "X");
        ASSERT_TRUE(value) << d.token << ": " << value.error();
        EXPECT_EQ(*value, d.value) << d.token;
    }
    // The exact short path agrees with the library's correctly rounding reader.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20'000; ++i) {
        // At most 8 + 7 digits keep the digits read as one whole number below 2^53. With the
        // fraction digits taken off the exponent, the powers of ten run from -27 to 18. Doubles
        // hold powers of ten exactly only up to 10^22, so the tokens fall on both sides of what
        // one exact multiplication or division can do.
        const std::string token =
            fmt::format("{}{}.{:0{}}e{}", i % 3 == 0 ? "-" : "", random() % 100'000'000, random() % 1'000'000,
                        static_cast<int>(random() % 7 + 1), static_cast<int>(random() % 40) - 20);
        double expected = 0;
        std::from_chars(token.data(), token.data() + token.size(), expected);
        auto value = parse_finite_f64(token, "X");
        ASSERT_TRUE(value) << token;
        ASSERT_EQ(*value, expected) << token;
    }
    // The whole token has to be a number: reading 1.2 from 1.2.3 or 1 from 1,5 and leaving the
    // rest would be wrong.
    for (const char* bad : {"1e", "e5", ".", "-", "+", "1.2.3", "1e5e5", "--1", "+-1", "0x1p3", "1,5"}) {
        auto value = parse_finite_f64(bad, "X");
        ASSERT_FALSE(value) << bad;
        EXPECT_EQ(value.error(), "Kavra-Projektwert für X ist ungültig.") << bad;
    }
    // 2^64 - 1 still fits the 64-bit count and fails only against the limit of 1,000,000; one more
    // cannot be held at all, hence the other message. A single plus sign is allowed.
    const struct {
        const char* line;
        std::string expected;
    } counts[] = {
        {"faces +12", "12"},
        {"faces 18446744073709551615",
         "Kavra-Projektanzahl für faces liegt außerhalb des sicheren Bereichs."},
        {"faces 18446744073709551616", "Kavra-Projektanzahl für faces ist ungültig."},
        {"faces 1x", "Kavra-Projektanzahl für faces ist ungültig."},
        {"faces ++1", "Kavra-Projektanzahl für faces ist ungültig."},
        {"face 1", "Kavra-Projekt erwartet den Abschnitt faces."},
    };
    for (const auto& c : counts) {
        auto value = parse_count(c.line, "faces", 1'000'000);
        // Value and message are compared as one string, so the table can hold both outcomes.
        EXPECT_EQ(value ? std::to_string(*value) : value.error(), c.expected) << c.line;
    }
}

// A decimal literal with a sign now and then, a fraction of 1 to 5 digits and an exponent in -15..14.
std::string random_literal(std::mt19937_64& random) {
    // The order in which the random() arguments are evaluated is not fixed by the language. The
    // same seed may therefore give other literals with another compiler, and a test must not count
    // on particular ones.
    return fmt::format("{}{}.{:0{}}e{}", random() % 3 == 0 ? "-" : "", random() % 100'000, random() % 100'000,
                       static_cast<int>(random() % 5 + 1), static_cast<int>(random() % 30) - 15);
}

// A first mesh of many faces: enough work that the parser hands the lines after it to its helpers.
std::string first_mesh() {
    // Later tests count on these sizes: 4 vertices, and 20,000 quads that become 40,000 triangles
    // ahead of those of the following meshes.
    std::string text = "mesh a\nvertices 4\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nfaces 20000\n";
    for (int i = 0; i < 20'000; ++i)
        text += "f 4 0 1 2 3\n";
    return text + "endmesh\n";
}

// One refused line put at a line of a long run, and the message the whole file must give.
struct BadLine {
    std::string line;
    // Counted from 0 within its run, not from the top of the file.
    int at;
    std::string expected;
};

// GoogleTest builds a new fixture for each test, so tests do not see one another's files. Within
// one test the cases mostly write to the same name, one after the other, so a write has to replace
// what was there.
class KavraFiles : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        test::write_file(p, bytes);
        return p;
    }
    // Success becomes "ok", which lets the tables list accepted texts beside refused ones.
    std::string parse_error(const std::string& bytes, const std::string& name = "p.kavra") {
        auto parsed = parse_project(write(name, bytes));
        return parsed ? "ok" : parsed.error();
    }
    test::TempDir dir;
};

TEST_F(KavraFiles, ProjectsAndNativeFilesGiveOneMesh) {
    // The grid has 3 x 3 vertices and 2 x 2 quads. Together with the single triangle that makes 3
    // + 9 = 12 vertices and 1 + 8 = 9 triangles.
    auto two = test::kavra_grid(2);
    two.uvs = true;
    two.hidden_edges = 3;
    // 32768 * 3051 is 99,975,168 pixels, the greatest height accepted at this width; 3052 is
    // refused in the next test. The data mixes + and / with - and _, so both Base64 alphabets have
    // to be accepted.
    two.extra = {"material 0.8 0.7 0.6 1", "texture_png 32768 3051 iVBORw0KGgo+/-_="};
    // Carriage returns at the line ends and an extension in capitals must make no difference.
    auto parsed = parse_project(write("Room.KAVRA", test::kavra_project({triangle(), two}, "\r\n")));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->format, "kavra");
    EXPECT_EQ(parsed->mesh.vertices.size(), 12u);
    ASSERT_EQ(parsed->mesh.triangles.size(), 9u);
    // In its own mesh this triangle is 0, 1, 4; the 3 vertices of the first mesh are added to each
    // index.
    EXPECT_EQ(parsed->mesh.triangles[1], (viewer_scene::Triangle{3, 4, 7}))
        << "second mesh's indices are offset";

    auto native = parse_project(write("part.kavra-native", test::kavra_native(triangle())));
    ASSERT_TRUE(native) << native.error();
    EXPECT_EQ(native->format, "kavra-native");
    // The header decides the kind, whatever the extension says.
    EXPECT_EQ(parse_error(test::kavra_native(triangle()), "n.kavra"), "ok");

    auto scene = load_kavra_viewer_scene(write("Room.kavra", test::kavra_project({two})));
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "kavra");
    EXPECT_EQ(scene->primitiveCount, 8u);
    auto picture = render_kavra_thumbnail(write("Room.kavra", test::kavra_project({two})), 200);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 200u);
}

// A text may break off behind the line it is about, because reading stops at the first refused
// line. Where a text simply ends too early, that end is the point of the case.
TEST_F(KavraFiles, RecordRulesHaveTheirOwnMessages) {
    const std::string head = "KAVRA_PROJECT 0.1\nscene S\n";
    const std::string body = test::kavra_body(triangle());
    // Only the lines above the mesh are supplied here. A case has to bring its own mesh and
    // endmesh lines, since several are about exactly those.
    const auto one = [&](const std::string& mesh_block) { return head + "meshes 1\n" + mesh_block; };
    const auto native = [](const std::string& text) { return "KAVRA_NATIVE 0.1\n" + text; };
    // The limits show in pairs: 4096 meshes pass the count and fail only for the missing mesh,
    // 4097 fail at once. The uvs count is bounded by the vertices, so 2 for one vertex is out of
    // range while 0 is a mismatch. 1e39 is a finite double but too large for a float. A face takes
    // 3 to 4096 corners, and with 3 vertices index 3 is already one too many.
    const struct {
        // The name after mesh may be empty, but the space before it is required and a tab does not
        // replace it. Between numbers the no-break space and U+3000 do separate. The last line may
        // end without a line feed or with a lone carriage return.
        std::string text, expected;
    } cases[] = {
        {"KAVRA_PROJECT 0.1 \n", "Kavra-Projektversion wird nicht unterstützt."},
        {test::kavra_project({triangle()}) + "\n",
         "Kavra-Projekt enthält unerwartete Daten nach dem letzten Körper."},
        {head + "meshes 4096\n", "Kavra-Projekt endet vor dem erwarteten Abschnitt mesh."},
        {head + "meshes 4097\n", "Kavra-Projektanzahl für meshes liegt außerhalb des sicheren Bereichs."},
        {head + "meshes 1 2\n", "Kavra-Projektanzahl für meshes liegt außerhalb des sicheren Bereichs."},
        {head + "meshes -1\n", "Kavra-Projektanzahl für meshes ist ungültig."},
        {head + "meshes +0\n", "Kavra-Projekt enthält keine darstellbare Dreiecksgeometrie."},
        {head + "meshes\n", "Kavra-Projektanzahl für meshes fehlt."},
        {"KAVRA_PROJECT 0.1\nscen\n", "Kavra-Projektname fehlt."},
        {one("mesh \n" + body + "endmesh\n"), "ok"},
        {one("mesh\n" + body + "endmesh\n"), "Kavra-Projektkörper besitzt keinen Namen."},
        {one("mesh\tx\n" + body + "endmesh\n"), "Kavra-Projektkörper besitzt keinen Namen."},
        {one("mesh a\n" + body + "endmesh \n"), "Kavra-Projektkörper besitzt keinen gültigen Abschluss."},
        {one("mesh a\n" + body), "Kavra-Projektkörper besitzt keinen gültigen Abschluss."},
        {one("mesh a\ntexture_png 1 1 AA\n" + body + "endmesh\n"),
         "Kavra-Projekttextur besitzt kein Material."},
        {one("mesh a\nmaterial 1 1 1\n" + body), "Kavra-Projektwert für Alpha fehlt."},
        {one("mesh a\nmaterial 1 1 1 1 1\n" + body), "Kavra-Projektmaterial enthält unerwartete Werte."},
        {one("mesh a\nmaterial 1 1 1 1\ntexture_png 32768 3052 AA\n" + body),
         "Kavra-Projekttextur besitzt zu viele Pixel."},
        {one("mesh a\nmaterial 1 1 1 1\ntexture_png 0 1 AA\n" + body),
         "Kavra-Projekttexturbreite liegt außerhalb des sicheren Bereichs."},
        {one("mesh a\nmaterial 1 1 1 1\ntexture_png 1 1 A*\n" + body),
         "Kavra-Projekttextur besitzt ungültige Base64-Daten."},
        {one("mesh a\nmaterial 1 1 1 1\ntexture_png 1 1\n" + body),
         "Kavra-Projekttextur besitzt keinen eingebetteten PNG-Inhalt."},
        {native("vertices 3\nv 1e39 0 0\n"),
         "Kavra-Projektkoordinate liegt außerhalb des darstellbaren Bereichs."},
        {native("vertices 3\nv nan 0 0\n"), "Kavra-Projektwert für X ist nicht endlich."},
        {native("vertices 3\nv 1e400 0 0\n"), "Kavra-Projektwert für X ist nicht endlich."},
        {native("vertices 3\nv 1 2\n"), "Kavra-Projektwert für Z fehlt."},
        {native("vertices 3\nv 1 2 x\n"), "Kavra-Projektwert für Z ist ungültig."},
        {native("vertices 3\nv 1 2 +-3\n"), "Kavra-Projektwert für Z ist ungültig."},
        {native("vertices 3\nv 1 2 nan(1)\n"), "Kavra-Projektwert für Z ist ungültig."},
        {native("vertices 3\nv 1 2 0x10\n"), "Kavra-Projektwert für Z ist ungültig."},
        {native("vertices 3\nv +1 -2 -Infinity\n"), "Kavra-Projektwert für Z ist nicht endlich."},
        {native("vertices 3\nv 1 2 3 4\n"), "Kavra-Projektvertex enthält unerwartete Werte."},
        {native("vertices 3\nvv 1 2 3\n"), "Kavra-Projekt enthält eine ungültige Vertexzeile."},
        {native("vertices 1\nv 1 2 3\nuvs 0\n"),
         "Kavra-Projekt-UV-Anzahl stimmt nicht mit den Vertices überein."},
        {native("vertices 1\nv 1 2 3\nuvs 2\n"),
         "Kavra-Projektanzahl für uvs liegt außerhalb des sicheren Bereichs."},
        {native("vertices 1\nv 1 2 3\nuvs 1\nuv 1 2 3\n"), "Kavra-Projekt-UV enthält unerwartete Werte."},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 2 0 1\n"),
         "Kavra-Projektfläche besitzt eine ungültige Vertexanzahl."},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 4097 0 1\n"),
         "Kavra-Projektfläche besitzt eine ungültige Vertexanzahl."},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 3 0 1 3\n"),
         "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 3 0 1 2 0\n"),
         "Kavra-Projektfläche enthält unerwartete Werte."},
        {native(body + "hidden_edges 1\nh 1 2\n"), "Kavra-Projekt enthält eine ungültige Hidden-Edge-Zeile."},
        {native(body + "\n"), "Kavra-Native-Datei enthält unerwartete Daten."},
        {native("vertices 3\nv 0 0 0\n"), "Kavra-Projekt endet vor dem erwarteten Abschnitt v."},
        {native("vertices 3\nv 0 0 \xFF\n"), "Kavra-Projektzeile 3 ist kein gültiges UTF-8."},
        {native("vertices\u00A03\nv\u30000 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 3 0 1 2\n"), "ok"},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 3 0 1 2"), "ok"},
        {native("vertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 1\nf 3 0 1 2\r"), "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(c.text), c.expected) << c.text.substr(0, 120);

    // A size of 0 is refused like one that is too large, before a header could be missed.
    EXPECT_EQ(parse_error("", "empty.kavra"), "Kavra-Projektgröße liegt außerhalb des sicheren Bereichs.");
    // The content is valid here, so the extension alone leads to the refusal.
    EXPECT_EQ(parse_error(test::kavra_native(triangle()), "p.obj"),
              "Der Renderer unterstützt nur Kavra-Projektdateien.");
}

TEST_F(KavraFiles, RecordsReadInPlaceMatchTheGeneralReader) {
    // Literals of every shape, mostly short ones read in place and some only the general reader takes,
    // each checked bit for bit against the library's correctly rounding reader.
    std::vector<std::string> literals = {"+1",
                                         "1.",
                                         ".5",
                                         "-0",
                                         "1E+05",
                                         "7e-3",
                                         "1e022",
                                         "1e0023",
                                         "1.5\r",
                                         "12345678901234567890.5",
                                         "9007199254740993",
                                         "18446744073709551617",
                                         "4.9e-324",
                                         "00000000000000000000001"};
    std::mt19937_64 random(11);
    // The listed literals come first and the random ones fill up the rest, so vertex i belongs to
    // literal i throughout.
    while (literals.size() < 30'000)
        literals.push_back(random_literal(random));
    // Lines of uneven length, so that some cross the 256 KiB read buffer; one in the middle is separated by
    // a Unicode space and leaves the plain window early.
    std::string text = fmt::format("KAVRA_NATIVE 0.1\nvertices {}\n", literals.size());
    for (std::size_t i = 0; i < literals.size(); ++i) {
        const std::string& x = literals[i];
        text += i == 15'000 ? fmt::format("v\u3000{} 0 1\n", x) : fmt::format("v {}  -2.5\t{}\n", x, x);
    }
    text += "faces 2\nf 4 0 1 2 3\nf 3 0 1 2\n";
    // Makes sure that the text fills more than two read buffers; in a shorter one no line would
    // have to cross a boundary.
    ASSERT_GT(text.size(), 2u * 262'144);
    auto parsed = parse_project(write("n.kavra-native", text));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->mesh.vertices.size(), literals.size());
    for (std::size_t i = 0; i < literals.size(); ++i) {
        std::string token = literals[i];
        while (token.back() == '\r')
            token.pop_back();
        // std::from_chars takes no leading plus, although the file format does.
        if (token.front() == '+') token.erase(0, 1);
        double expected = 0;
        std::from_chars(token.data(), token.data() + token.size(), expected);
        const auto& v = parsed->mesh.vertices[i];
        // Comparing bits tells -0 from 0, which == does not. The expected value goes through
        // double to float, and the reader has to round in the same two steps.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v[0]),
                  std::bit_cast<std::uint32_t>(static_cast<float>(expected)))
            << literals[i];
        ASSERT_EQ(v[2], i == 15'000 ? 1.0f : v[0]) << literals[i];
    }

    // Line numbers stay right across lines read in place (on several threads), the buffer's end, a line
    // only the general reader takes and a refused line.
    std::string bad = "KAVRA_NATIVE 0.1\nvertices 40000\n";
    for (int i = 0; i < 40'000; ++i)
        bad += i == 39'000   ? "v 0 0 \xFF\n"
               : i == 20'000 ? "v\u30000 0 0\n"
                             : fmt::format("v {} 0 {}.25\n", i, i % 977);
    EXPECT_EQ(parse_error(bad), "Kavra-Projektzeile 39003 ist kein gültiges UTF-8.");
    // One vertex line more than declared, far into a read buffer: no slice takes it as a vertex.
    std::string extra = "KAVRA_NATIVE 0.1\nvertices 29999\n";
    for (int i = 0; i < 30'000; ++i)
        extra += fmt::format("v {} 0 {}.25\n", i, i % 977);
    extra += "faces 1\nf 3 0 1 2\n";
    // The surplus vertex line is met where the faces section has to begin, so the message speaks
    // of that section.
    EXPECT_EQ(parse_error(extra), "Kavra-Projekt erwartet den Abschnitt faces.");
    // A sign, or a number of 20 digits that wraps round to a small one (2^64 + 1 and 2^64 + 3), is left to
    // the general reader, deep in a run of plain faces.
    const struct {
        const char* face;
        const char* message;
    } refused[] = {
        {"f +3 0 1 +3\n", "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
        {"f 3 0 1 18446744073709551617\n", "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
        {"f 18446744073709551619 0 1 2\n", "Kavra-Projektfläche besitzt eine ungültige Vertexanzahl."},
    };
    // In the first row the signed count +3 is valid; the face is refused for index 3, which is
    // past the last of 3 vertices. In the other two the wrapped values, index 1 and count 3, would
    // be valid, so a silent wrap would let the face through.
    for (const auto& r : refused) {
        std::string faces = "KAVRA_NATIVE 0.1\nvertices 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\nfaces 30000\n";
        for (int i = 0; i < 30'000; ++i)
            faces += i == 29'000 ? r.face : "f 3 0 1 2\n";
        EXPECT_EQ(parse_error(faces), r.message) << r.face;
    }
}

TEST_F(KavraFiles, LargeFaceRunsMatchFaceByFaceTriangulation) {
    // Convex, flat and concave quads, triangles and hexagons with repeated corners, in a run of many read
    // buffers: the mesh must be exactly what turning the faces one by one in file order gives.
    PreviewMesh expected;
    std::mt19937_64 random(5);
    std::string text = "KAVRA_NATIVE 0.1\nvertices 4096\n";
    for (int i = 0; i < 4096; ++i) {
        const float x = static_cast<float>(i % 64), y = static_cast<float>(i / 64);
        // A quarter of the vertices may be raised, by at most 0.1, so that many faces are not
        // quite plane.
        const float z = random() % 4 == 0 ? static_cast<float>(random() % 9) * 0.0125f : 0.0f;
        expected.vertices.push_back({x, y, z});
        // fmt writes the shortest text that reads back as the same float, which is why the
        // vertices can be compared exactly below.
        text += fmt::format("v {} {} {}\n", x, y, z);
    }
    std::vector<std::vector<std::uint32_t>> faces;
    for (int i = 0; i < 60'000; ++i) {
        const auto r = static_cast<std::uint32_t>(random() % 3600);
        // r / 60 is the row and r % 60 the column, both at most 59. The highest start is 59 + 64 *
        // 59 = 3835, and with the largest offset, 192, it reaches 4027 of 4096 vertices.
        const std::uint32_t a = r % 60 + 64 * (r / 60); // a cell with room for 3 x 3 cells beyond
        switch (random() % 6) {
        case 0:
            faces.push_back({a, a + 1, a + 65, a + 64});
            break;
        case 1:
            // In steps of the grid the corners are (0, 0), (3, 0), (1, 1) and (0, 3); the third is
            // the reflex one.
            faces.push_back({a, a + 3, a + 65, a + 192});
            break; // a dart: concave
        case 2:
            // Corner 2 repeats corner 1, so one of the two fan triangles has no area.
            faces.push_back({a, a + 1, a + 1, a + 64});
            break;
        case 3:
            // All four corners lie in one grid row: at equal heights they are on one line and give
            // no triangle.
            faces.push_back({a, a + 1, a + 2, a + 3});
            break; // flat
        case 4:
            faces.push_back({a, a + 64, a + 1});
            break;
        default:
            // The L of the small face test, drawn on the grid.
            faces.push_back({a, a + 2, a + 66, a + 65, a + 129, a + 128});
            break;
        }
    }
    text += fmt::format("faces {}\n", faces.size());
    // One budget serves all the faces, as it does within a file.
    WorkBudget budget;
    for (const auto& face : faces) {
        text += fmt::format("f {} {}\n", face.size(), fmt::join(face, " "));
        // The reference mesh grows here in file order, with the vertices already complete. Order
        // matters, because the triangle lists are compared element by element.
        ASSERT_TRUE(parse_face(face, 0, expected, budget));
    }
    ASSERT_GT(text.size(), 4u * 262'144);
    auto parsed = parse_project(write("faces.kavra-native", text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->mesh.vertices, expected.vertices);
    EXPECT_EQ(parsed->mesh.triangles, expected.triangles);

    // The limit holds in a run read in slices: the 1,000,001st quad is one triangle too many.
    std::string over = "KAVRA_NATIVE 0.1\nvertices 4\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nfaces 1050000\n";
    // 1,000,000 quads fill the limit exactly. Another 49,999 follow the one that breaks it, so the
    // refusal falls inside the run and not at its end.
    for (int i = 0; i < 1'050'000; ++i)
        over += "f 4 0 1 2 3\n";
    EXPECT_EQ(parse_error(over), "Kavra-Projekt überschreitet das sichere Dreieckslimit.");
}

TEST_F(KavraFiles, VertexTotalIsBoundedAcrossMeshes) {
    // Mesh a takes the whole allowance of 2,500,000 vertices. Mesh b with none is still accepted,
    // and the single vertex of mesh c is one too many, although it is tiny by itself.
    std::string text = "KAVRA_PROJECT 0.1\nscene S\nmeshes 3\nmesh a\nvertices 2500000\n";
    text.reserve(40'000'000);
    for (int i = 0; i < 2'500'000; ++i)
        text += "v 0 0 0\n";
    text += "faces 0\nendmesh\nmesh b\nvertices 0\nfaces 0\nendmesh\nmesh c\nvertices 1\n";
    EXPECT_EQ(parse_error(text), "Kavra-Projektanzahl für vertices liegt außerhalb des sicheren Bereichs.");
}

TEST_F(KavraFiles, LinesAreBoundedWithTheirNumber) {
    // Line 2 is 16,777,216 bytes with its line feed: read (and refused as a scene line only afterwards).
    std::string exact = "KAVRA_PROJECT 0.1\n" + std::string(kMaxLineBytes - 1, 'x') + "\n";
    EXPECT_EQ(parse_error(exact), "Kavra-Projektname fehlt.");
    // One character more than above: with the line feed the line is now kMaxLineBytes + 1 bytes
    // long.
    std::string over = "KAVRA_PROJECT 0.1\n" + std::string(kMaxLineBytes, 'x') + "\n";
    EXPECT_EQ(parse_error(over), "Kavra-Projektzeile 2 überschreitet das sichere Größenlimit.");
    const fs::path huge = write("huge.kavra", "");
    // Sets the length without writing the content, so the test needs no huge write. The file is
    // one byte over the limit and must be refused for its size alone.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxFileBytes) + 1), 0);
    auto parsed = parse_project(huge);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "Kavra-Projektgröße liegt außerhalb des sicheren Bereichs.");
}

TEST_F(KavraFiles, AHostileFileEndsWithinTheWorkBudget) {
    // Concave 512-corner faces, each well inside the budget alone: the budget is the file's, not the face's.
    const auto points = comb(512);
    test::KavraMesh mesh;
    for (const auto& p : points)
        mesh.vertices.push_back({p[0], p[1], p[2]});
    std::vector<std::uint32_t> face(points.size());
    for (std::uint32_t i = 0; i < face.size(); ++i)
        face[i] = i;
    mesh.faces.assign(1, face);
    const fs::path one = write("one.kavra-native", test::kavra_native(mesh));
    // The second argument is the work budget. The same face passes once and fails in 40 copies, so
    // the copies draw on one budget; one face must cost more than 1,000,000 / 40 = 25,000 tests on
    // average.
    ASSERT_TRUE(parse_project(one, 1'000'000)) << "one face fits the small budget";
    mesh.faces.assign(40, face);
    auto many = parse_project(write("many.kavra-native", test::kavra_native(mesh)), 1'000'000);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "Kavra-Projekt enthält eine zu komplexe konkave Fläche.");
}

TEST_F(KavraFiles, InALongFaceRunTheFirstFailingFaceInFileOrderDecides) {
    // Long runs are turned into triangles behind the parser: a face refused for its work must still win
    // over a bad line after it, and lose to a bad line before it, wherever the batches break.
    const auto points = comb(512);
    std::string head = "KAVRA_NATIVE 0.1\n";
    head += fmt::format("vertices {}\n", points.size());
    for (const auto& p : points)
        head += fmt::format("v {} {} {}\n", p[0], p[1], p[2]);
    // One concave face over all 512 points, the most corners such a face may have. A single one
    // passes; only many together use up the budget.
    std::string hostile = "f 512";
    for (std::uint32_t i = 0; i < 512; ++i)
        hostile += fmt::format(" {}", i);
    hostile += "\n";
    // The points are numbered 0 to 511, so 512 is the first index past the end.
    const std::string quad = "f 4 0 1 2 3\n", bad = "f 4 0 1 2 512\n";
    const std::string too_complex = "Kavra-Projekt enthält eine zu komplexe konkave Fläche.";
    const std::string bad_vertex = "Kavra-Projektfläche verweist auf einen ungültigen Vertex.";
    const struct {
        // The numbers of lines ahead of the two failures, of concave faces, and of quads placed
        // behind those. With 5 or 30,000 quads between the failures, they can fall close together
        // or far apart.
        int quads_before, hostile, quads_between;
        bool bad_first;
        std::string expected;
    } cases[] = {
        {0, 40, 30'000, false, too_complex},
        {25'000, 40, 5, false, too_complex},
        {30'000, 40, 30'000, true, bad_vertex},
        {5, 40, 0, true, bad_vertex},
    };
    for (const auto& c : cases) {
        std::string faces, run;
        for (int i = 0; i < c.quads_before; ++i)
            faces += quad;
        for (int i = 0; i < c.hostile; ++i)
            run += hostile;
        for (int i = 0; i < c.quads_between; ++i)
            run += quad;
        // Puts the bad line directly before the concave faces, or behind them and the quads that
        // follow. This alone decides which message is expected.
        faces += c.bad_first ? bad + run : run + bad;
        // The 1 stands for the bad line, and the 20,000 for quads that carry the run on past both
        // failures. The declared count has to match the lines written, or a different message
        // could come first.
        const int count = c.quads_before + c.hostile + c.quads_between + 1 + 20'000;
        for (int i = 0; i < 20'000; ++i)
            faces += quad;
        const std::string text = head + fmt::format("faces {}\n", count) + faces;
        // The budget has to be small enough for the 40 concave faces to exceed it; it is the one
        // used in the test above.
        auto parsed = parse_project(write("order.kavra-native", text), 1'000'000);
        ASSERT_FALSE(parsed) << c.quads_before;
        EXPECT_EQ(parsed.error(), c.expected) << c.quads_before << " quads, then bad first: " << c.bad_first;
    }
}

TEST_F(KavraFiles, LongUvRunsAreCheckedLineByLine) {
    // Texture coordinates are checked behind the parser: unusual but valid literals pass, a bad line gives
    // its own message although a bad face follows, and the face's message comes only when every line is good.
    constexpr int kLines = 40'000;
    // 2.5e+200 passes here although it is far beyond a float: unlike a vertex coordinate, a
    // texture coordinate only has to be a finite double.
    const std::string odd[] = {"uv 1e-300 2.5e+200", "uv\t+1 -0", "uv 0.5 0.5 \r", "uv 0.25\u30000.75",
                               "uv 123456789012345678901234 1"};
    // The vertices end at 39,999, so this face is always refused. It shows whether a failure
    // further up was reported first.
    const std::string bad_face = "f 3 0 1 40000\n";
    // The line in the last row is valid, so there the message of the face has to appear.
    const BadLine cases[] = {
        {"uv 0.5 x", 30'000, "Kavra-Projektwert für V ist ungültig."},
        {"uv 0.5", 17'000, "Kavra-Projektwert für V fehlt."},
        {"uv 1 2 3", 39'999, "Kavra-Projekt-UV enthält unerwartete Werte."},
        {"uv 1 nan", 20'000, "Kavra-Projektwert für V ist nicht endlich."},
        {"uvw 1 2", 25'000, "Kavra-Projekt enthält eine ungültige UV-Zeile."},
        {"uv 0 0", 0, "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
    };
    for (const auto& c : cases) {
        std::string text = fmt::format("KAVRA_NATIVE 0.1\nvertices {}\n", kLines);
        for (int i = 0; i < kLines; ++i)
            text += "v 0 0 0\n";
        text += fmt::format("uvs {}\n", kLines);
        // One line in 997 is an odd one, taken from the five in turn, so every shape occurs
        // several times across the run. The bad line has precedence if both fall on the same
        // place.
        for (int i = 0; i < kLines; ++i)
            text += (i == c.at ? c.line : i % 997 == 0 ? odd[i / 997 % 5] : "uv 0.125 0.5") + "\n";
        text += "faces 2\nf 3 0 1 2\n" + bad_face;
        EXPECT_EQ(parse_error(text, "uv.kavra-native"), c.expected) << c.line;
    }
}

TEST_F(KavraFiles, VertexLinesReadBehindTheParserKeepTheirPlaceAndMessages) {
    // A first mesh of many faces starts the mesh worker; the vertex lines after it may be read there, and
    // must come out in their places, bit for bit as the correctly rounding reader gives them.
    // Every 97th literal is one only the general reader takes, or an unusual one.
    const std::string odd[] = {"+1",
                               "1.",
                               ".5",
                               "-0",
                               "1E+05",
                               "7e-3",
                               "1e022",
                               "1e0023",
                               "12345678901234567890.5",
                               "9007199254740993",
                               "4.9e-324"};
    std::vector<std::string> literals;
    std::mt19937_64 random(17);
    // The two meshes below take 40,000 literals each. The index in this list is therefore also the
    // vertex index, once the 4 vertices of the first mesh are added.
    while (literals.size() < 80'000)
        literals.push_back(literals.size() % 97 == 0 ? odd[literals.size() / 97 % std::size(odd)]
                                                     : random_literal(random));
    std::string text = "KAVRA_PROJECT 0.1\nscene S\nmeshes 3\n" + first_mesh();
    for (int m = 0; m < 2; ++m) {
        text += fmt::format("mesh m{}\nvertices 40000\n", m);
        for (int i = 0; i < 40'000; ++i) {
            const std::string& x = literals[static_cast<std::size_t>(m * 40'000 + i)];
            text += i == 7'000   ? fmt::format("v\u3000{} 0 {}\n", x, x)
                    : i % 5 == 0 ? fmt::format("v {} 0 {}\r\n", x, x)
                                 : fmt::format("v {}\t-2.5  {}\n", x, x);
        }
        text += "faces 20000\n";
        // Three different vertices per face, so no face is dropped even if its points happen to
        // lie on one line. The triangle count below relies on that.
        for (int i = 0; i < 20'000; ++i)
            text += fmt::format("f 3 {} {} {}\n", i, i + 1, i + 2);
        text += "endmesh\n";
    }
    auto parsed = parse_project(write("v.kavra", text));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->mesh.vertices.size(), 4 + literals.size());
    for (std::size_t i = 0; i < literals.size(); ++i) {
        std::string_view token = literals[i];
        if (token.front() == '+') token.remove_prefix(1);
        double expected = 0;
        std::from_chars(token.data(), token.data() + token.size(), expected);
        const auto& v = parsed->mesh.vertices[4 + i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v[0]),
                  std::bit_cast<std::uint32_t>(static_cast<float>(expected)))
            << literals[i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(v[2]), std::bit_cast<std::uint32_t>(v[0])) << literals[i];
    }
    // Each mesh's faces index its own vertices.
    ASSERT_EQ(parsed->mesh.triangles.size(), 4u * 20'000);
    // Triangle 40,000 is the first behind the quads of the first mesh and starts at vertex 4.
    // Triangle 60,000 opens the last mesh, whose indices are moved by a further 40,000.
    EXPECT_EQ(parsed->mesh.triangles[2 * 20'000][0], 4u);
    EXPECT_EQ(parsed->mesh.triangles[3 * 20'000][0], 4u + 40'000);

    // A bad vertex line deep in the second mesh gives its own message although a bad face follows; the
    // face's message comes only when every vertex is good.
    const BadLine cases[] = {
        {"v 0.5 x 1", 30'000, "Kavra-Projektwert für Y ist ungültig."},
        {"v 1 2", 39'999, "Kavra-Projektwert für Z fehlt."},
        {"v 1 2 3 4", 12'000, "Kavra-Projektvertex enthält unerwartete Werte."},
        {"v 1e39 0 0", 25'000, "Kavra-Projektkoordinate liegt außerhalb des darstellbaren Bereichs."},
        {"vv 1 2 3", 35'000, "Kavra-Projekt enthält eine ungültige Vertexzeile."},
        {"v 1 2 3", 0, "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
    };
    // Position 39,999 is the last vertex line: its missing number must not be taken from the line
    // after it. The last row replaces a line by a valid one, which leaves the bad face as the only
    // failure.
    for (const auto& c : cases) {
        std::string bad =
            "KAVRA_PROJECT 0.1\nscene S\nmeshes 2\n" + first_mesh() + "mesh b\nvertices 40000\n";
        for (int i = 0; i < 40'000; ++i)
            bad += i == c.at ? c.line + "\n" : fmt::format("v {}.5 {} 0.25\n", i % 1000, i / 1000);
        bad += "faces 2\nf 3 0 1 2\nf 3 0 1 40000\nendmesh\n";
        EXPECT_EQ(parse_error(bad), c.expected) << c.line;
    }
}

TEST_F(KavraFiles, LinesReadOnThreeThreadsBuildTheMeshAndKeepTheEarliestMessage) {
    // Grid meshes after a first mesh that starts the helpers: their vertex lines may be read on either
    // helper and their faces are turned only once those vertices are in place (quads over unwritten, zero
    // vertices would be flat and dropped). Of two bad lines, read on different threads, the earlier one's
    // message wins.
    constexpr int kSide = 200, kVertices = kSide * kSide, kQuads = (kSide - 1) * (kSide - 1);
    // A bad vertex line, a bad uv line, the concave face at the head of the faces, or a quad with
    // an index past the end.
    enum What { kVertex, kUv, kFace, kIndex };
    struct Bad {
        int mesh;
        What what;
        // Position within the lines of its kind, from 0. It plays no part for kFace, which has one
        // fixed place.
        int at = 0;
    };
    // More than 512 corners with one reflex corner: the worker always refuses it, whoever reads the line.
    std::string concave = "f 520";
    // Along the lowest grid row from left to right: 200 corners.
    for (int x = 0; x < kSide; ++x)
        concave += fmt::format(" {}", x);
    // Back along the third row from right to left, except at x = 100, where the corner sits one
    // row lower. That dent makes the outline concave.
    for (int x = kSide - 1; x >= 0; --x)
        concave += fmt::format(" {}", x == 100 ? kSide + x : 2 * kSide + x);
    // Repeats the last corner 120 times: 200 + 200 + 120 = 520, over the limit of 512 without
    // changing the shape.
    for (int i = 0; i < 120; ++i)
        concave += fmt::format(" {}", 2 * kSide);
    concave += "\n";
    // Builds the whole file with the given bad lines put in; an empty list gives the valid file.
    const auto project = [&](const std::vector<Bad>& bad) {
        const auto is_bad = [&](int mesh, What what, int i) {
            return std::any_of(bad.begin(), bad.end(), [&](const Bad& b) {
                return b.mesh == mesh && b.what == what && (what == kFace || b.at == i);
            });
        };
        std::string text = "KAVRA_PROJECT 0.1\nscene S\nmeshes 3\n" + first_mesh();
        for (int m = 0; m < 2; ++m) {
            text += fmt::format("mesh m{}\nvertices {}\n", m, kVertices);
            for (int i = 0; i < kVertices; ++i)
                text += is_bad(m, kVertex, i) ? std::string("v 0.5 x 1\n")
                                              : fmt::format("v {}.25 {}.5 0\n", i % kSide, i / kSide);
            text += fmt::format("uvs {}\n", kVertices);
            for (int i = 0; i < kVertices; ++i)
                text += is_bad(m, kUv, i) ? "uv 0.5 x\n" : "uv 0.125 0.5\n";
            // True adds 1 to the declared number of faces below, which then matches the additional
            // concave line.
            const bool face = is_bad(m, kFace, 0);
            text += fmt::format("faces {}\n", kQuads + face) + (face ? concave : "");
            for (int y = 0; y + 1 < kSide; ++y)
                for (int x = 0; x + 1 < kSide; ++x) {
                    const int a = y * kSide + x;
                    // Quads are numbered row by row with 199 to a row: position 3,000 is y = 15, x
                    // = 15, as 15 * 199 + 15 = 3,000. The index kVertices is the first one past
                    // the end of the mesh.
                    text += is_bad(m, kIndex, y * (kSide - 1) + x)
                                ? fmt::format("f 4 0 1 2 {}\n", kVertices)
                                : fmt::format("f 4 {} {} {} {}\n", a, a + 1, a + kSide + 1, a + kSide);
                }
            text += "endmesh\n";
        }
        return text;
    };
    auto parsed = parse_project(write("grid.kavra", project({})));
    ASSERT_TRUE(parsed) << parsed.error();
    // The first mesh gives 40,000 triangles and each grid 2 * 199 * 199 = 79,202. A quad turned
    // before its vertices were in place would be missing here.
    ASSERT_EQ(parsed->mesh.triangles.size(), 2u * 20'000 + 2u * 2 * kQuads);
    // Behind the 4 vertices of the first mesh and one full grid, this is vertex 12,345 of the
    // second grid: 12,345 = 61 * 200 + 145, hence x = 145.25 and y = 61.5.
    EXPECT_EQ(parsed->mesh.vertices[4 + kVertices + 12'345], (viewer_scene::Vec3{145.25f, 61.5f, 0}));

    const std::string vertex = "Kavra-Projektwert für Y ist ungültig.",
                      uv = "Kavra-Projektwert für V ist ungültig.",
                      complex = "Kavra-Projekt enthält eine zu komplexe konkave Fläche.";
    const struct {
        // Within a mesh the vertices come first, then uvs, then faces, and mesh 0 comes before
        // mesh 1. The position in the file decides, not the number in `at`: a bad vertex at 39,000
        // wins over a bad uv at 100 of the same mesh.
        std::vector<Bad> bad;
        std::string expected;
    } cases[] = {
        {{{0, kUv, 30'000}, {1, kVertex, 20'000}}, uv},
        {{{0, kUv, 39'999}, {0, kFace}}, uv},
        {{{0, kFace}, {1, kUv, 100}}, complex},
        {{{1, kFace}, {1, kIndex, 3'000}}, complex},
        {{{1, kIndex, 30'000}}, "Kavra-Projektfläche verweist auf einen ungültigen Vertex."},
        {{{0, kVertex, 39'000}, {0, kUv, 100}}, vertex},
        {{{1, kVertex, 5'000}, {1, kUv, 2'000}}, vertex},
    };
    // The output on failure names only the first bad line of the row, its kind as a number in the
    // order of the enum.
    for (const auto& c : cases)
        EXPECT_EQ(parse_error(project(c.bad), "bad.kavra"), c.expected)
            << c.bad.front().mesh << " " << c.bad.front().what << " " << c.bad.front().at;
}

} // namespace
} // namespace kestrova::kavra_preview
