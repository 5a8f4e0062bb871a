/*
 * Writes small IFC files as text, loads them through the public entry point and checks the scene
 * that comes out. Most tests join a few records to a common base that describes a wall 4 wide, 0.2
 * thick and 3 high, then look at triangle counts, extents or whether a line of sight hits a face.
 * Expected positions are in the viewer's frame, where y points up and the model is centred and
 * scaled so that its longest side spans 2. Header detection and mesh appending are also tested
 * directly. Record ids are plain numbers in the text, so records added to a test must avoid those
 * the shared pieces already use.
 */
#include "scene3d/ifc_preview.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fmt/format.h>

namespace kestrova::ifc_preview {
namespace {

using viewer_scene::ViewerScene;
using P3 = std::array<float, 3>;
using Tri = std::array<P3, 3>;

// Shared records: the origin, a world placement, +z, and a wall 4 x 0.2 x 3 (x 0..4, y 0..0.2, z 0..3).
const std::string kBase = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                          "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                          "#3=IFCLOCALPLACEMENT($,#2);\n"
                          "#4=IFCDIRECTION((0.,0.,1.));\n"
                          "#10=IFCCARTESIANPOINT((2.,0.1));\n"
                          "#11=IFCAXIS2PLACEMENT2D(#10,$);\n"
                          "#12=IFCRECTANGLEPROFILEDEF(.AREA.,$,#11,4.,0.2);\n"
                          "#13=IFCEXTRUDEDAREASOLID(#12,#2,#4,3.);\n";

// Frames the records with a complete header and footer and puts kBase in front, so callers can
// refer to its ids. Records may also refer forward, as several tests do.
std::string ifc(const std::string& records) {
    return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition'),'2;1');\n"
           "FILE_NAME('t.ifc','',(''),(''),'','','');\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" +
           kBase + records + "ENDSEC;\nEND-ISO-10303-21;\n";
}

// An element `id` of `type` at placement `place` whose Body holds `items`; uses ids id+1 and id+2.
std::string product(int id, const std::string& type, const std::string& place, const std::string& items) {
    // product(20, "IFCWALL", "#3", "#13") writes #21 as the representation holding #13, #22 as the
    // shape holding #21, and #20 as the wall placed at #3 with shape #22. Two products need ids at
    // least three apart.
    return fmt::format("#{}=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',({}));\n"
                       "#{}=IFCPRODUCTDEFINITIONSHAPE($,$,(#{}));\n"
                       "#{}={}('g{}',$,$,$,$,{},#{},$,$);\n",
                       id + 1, items, id + 2, id + 1, id, type, id, place, id + 2);
}

const std::string kWall = product(20, "IFCWALL", "#3", "#13");

// A window opening 1 x 0.4 x 1 through the wall (x 1..2, y -0.1..0.3, z 1..2), placed relative to the wall.
const std::string kOpening = "#30=IFCCARTESIANPOINT((0.,0.,1.));\n"
                             "#31=IFCAXIS2PLACEMENT3D(#30,$,$);\n"
                             "#32=IFCCARTESIANPOINT((1.5,0.1));\n"
                             "#33=IFCAXIS2PLACEMENT2D(#32,$);\n"
                             "#34=IFCRECTANGLEPROFILEDEF(.AREA.,$,#33,1.,0.4);\n"
                             "#35=IFCEXTRUDEDAREASOLID(#34,#31,#4,1.);\n"
                             "#36=IFCLOCALPLACEMENT(#3,#2);\n" +
                             product(40, "IFCOPENINGELEMENT", "#36", "#35") +
                             "#50=IFCRELVOIDSELEMENT('v',$,$,$,#20,#40);\n";

// Keeps the load result as it came, so a test can look at either the scene or the message.
struct Loaded {
    Result<ViewerScene> scene;
    // Reads the scene without checking for success, so assert that the load worked first.
    std::vector<Tri> triangles() const {
        std::vector<Tri> out;
        const auto& v = scene->vertices;
        const auto stride = scene->vertexStrideFloats;
        for (std::size_t i = 0; i + 2 < scene->indices.size(); i += 3) {
            Tri t;
            for (int k = 0; k < 3; ++k) {
                // Indices count vertices while the array holds floats, so the index is multiplied
                // by the stride. With six floats per vertex, vertex 2 starts at float 12, and its
                // first three floats are the position.
                const std::size_t at = scene->indices[i + k] * stride;
                t[k] = {v[at], v[at + 1], v[at + 2]};
            }
            out.push_back(t);
        }
        return out;
    }
};

Loaded load_text(const std::string& text) {
    test::TempDir dir;
    return {load_ifc_viewer_scene(dir.write("model.ifc", text))};
}

// Whether a line parallel to z through (x, y) crosses a triangle (viewer frame, normalised).
bool covered(const std::vector<Tri>& tris, float x, float y) {
    for (const Tri& t : tris) {
        auto side = [&](const P3& a, const P3& b) {
            // Twice the signed area of a, b and (x, y): positive on one side of the edge, negative
            // on the other, zero on it.
            return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
        };
        const float d0 = side(t[0], t[1]), d1 = side(t[1], t[2]), d2 = side(t[2], t[0]);
        // The point is outside only when the signs are mixed, which makes the test independent of
        // winding and counts points on an edge as covered.
        const bool neg = d0 < 0 || d1 < 0 || d2<0, pos = d0> 0 || d1 > 0 || d2 > 0;
        // Three zeros mean a triangle seen edge-on in line with the point, such as a reveal face.
        // It must not count as covering, or it could hide an open hole.
        if (!(neg && pos) && (d0 != 0 || d1 != 0 || d2 != 0)) return true;
    }
    return false;
}

bool near(float a, float b) {
    // An absolute tolerance is enough because normalised coordinates stay within -1 to 1.
    return std::abs(a - b) < 1e-4f;
}

// The wall normalises to x -1..1 (world x 0..4), y -0.75..0.75 (world z 0..3); the window's centre, world
// (1.5, 1.5), is at (-0.25, 0); world x = 1 is at -0.5.
TEST(IfcPreview, AWallWithAWindowHasAHoleWithRevealFaces) {
    // An opening deeper than the wall, and one flush with both of its faces.
    for (const std::string depth : {"0.4", "0.2"}) {
        std::string opening = kOpening;
        // The search text is the seven characters that end the opening's profile record, so only
        // the depth changes. The profile is centred on y = 0.1, so a depth of 0.4 reaches 0.1
        // beyond each face and 0.2 ends exactly on them.
        opening.replace(opening.find("1.,0.4)"), 7, "1.," + depth + ")");
        const auto loaded = load_text(ifc(kWall + opening));
        SCOPED_TRACE(depth);
        ASSERT_TRUE(loaded.scene) << loaded.scene.error();
        EXPECT_EQ(loaded.scene->format, "ifc");
        const auto tris = loaded.triangles();
        // The three probes are the window's centre, the wall to its left at world x = 0.5, and the
        // wall above it at world z = 2.5.
        EXPECT_FALSE(covered(tris, -0.25f, 0.f));
        EXPECT_TRUE(covered(tris, -0.75f, 0.f));
        EXPECT_TRUE(covered(tris, -0.25f, 0.5f));
        std::size_t left_reveal = 0, top_reveal = 0;
        for (const Tri& t : tris) {
            // The left reveal lies in the plane world x = 1, the top one in world z = 2, which is
            // (2 - 1.5) / 2 = 0.25 in the viewer.
            if (near(t[0][0], -0.5f) && near(t[1][0], -0.5f) && near(t[2][0], -0.5f)) ++left_reveal;
            if (near(t[0][1], 0.25f) && near(t[1][1], 0.25f) && near(t[2][1], 0.25f)) ++top_reveal;
        }
        // A rectangular reveal takes at least two triangles; the cut may divide it further, so the
        // count is only a lower bound.
        EXPECT_GE(left_reveal, 2u);
        EXPECT_GE(top_reveal, 2u);
        // Reveals lie within the wall's thickness (world y 0..0.2 -> viewer z -0.1..0 after scaling).
        for (const Tri& t : tris)
            for (const P3& p : t)
                EXPECT_TRUE(p[2] >= -0.05f - 1e-4f && p[2] <= 0.05f + 1e-4f) << p[2];
    }

    // Without the relation the opening is only skipped, and the wall stays whole.
    std::string unrelated = kOpening;
    // The relation is the last record of kOpening, so erasing from its id to the end removes
    // nothing else.
    unrelated.replace(unrelated.find("#50="), std::string::npos, "");
    const auto whole = load_text(ifc(kWall + unrelated));
    ASSERT_TRUE(whole.scene) << whole.scene.error();
    EXPECT_TRUE(covered(whole.triangles(), -0.25f, 0.f));
    // Twelve triangles are the plain wall alone, which shows that the opening's own box is not
    // drawn either.
    EXPECT_EQ(whole.scene->primitiveCount, 12u);
}

TEST(IfcPreview, AnOpeningOfAnAssemblyCutsItsParts) {
    std::string opening = kOpening;
    // The relation now names the assembly #60, which has no geometry of its own, instead of the
    // wall. The cut must reach the wall through the aggregation.
    opening.replace(opening.find("#50="), std::string::npos, "#50=IFCRELVOIDSELEMENT('v',$,$,$,#60,#40);\n");
    // The aggregation also runs back from the wall to the assembly: the walk must still end.
    const std::string assembly = "#60=IFCELEMENTASSEMBLY('a',$,$,$,$,#3,$,$,$,$);\n"
                                 "#61=IFCRELAGGREGATES('r',$,$,$,#60,(#20));\n"
                                 "#62=IFCRELAGGREGATES('s',$,$,$,#20,(#60));\n";
    const auto loaded = load_text(ifc(kWall + opening + assembly));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    EXPECT_FALSE(covered(loaded.triangles(), -0.25f, 0.f));
}

TEST(IfcPreview, AnOpeningOfTwoSolidsCutsBoth) {
    // A second window, x 2.5..3.5, as another item of the same opening: the two boxes together are not
    // convex, each alone is.
    std::string opening = kOpening;
    // Record #41 is the representation of the opening product(40, ...). Only its item list grows,
    // and the relation and the placement stay as they are.
    opening.replace(opening.find("#41="), opening.find("#42=") - opening.find("#41="),
                    "#41=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#35,#39));\n");
    const std::string second = "#37=IFCCARTESIANPOINT((3.,0.1));\n#38=IFCAXIS2PLACEMENT2D(#37,$);\n"
                               "#39=IFCEXTRUDEDAREASOLID(#45,#31,#4,1.);\n"
                               "#45=IFCRECTANGLEPROFILEDEF(.AREA.,$,#38,1.,0.4);\n";
    const auto loaded = load_text(ifc(kWall + opening + second));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    // The windows are centred at world x = 1.5 and 3, in the viewer -0.25 and 0.5. The third
    // probe, 0.125, is world x = 2.25 in the strip between them, which would be lost if both boxes
    // were cut as one convex hull.
    EXPECT_FALSE(covered(loaded.triangles(), -0.25f, 0.f));
    EXPECT_FALSE(covered(loaded.triangles(), 0.5f, 0.f));
    EXPECT_TRUE(covered(loaded.triangles(), 0.125f, 0.f));
}

TEST(IfcPreview, AConcaveOpeningLeavesTheWallWhole) {
    // An L-shaped opening profile: its extrusion is not convex.
    std::string opening = kOpening;
    // Swaps the profile but keeps its id, so the extrusion #35 picks up the L shape without
    // further changes.
    opening.replace(opening.find("#34="), opening.find("#35=") - opening.find("#34="),
                    "#34=IFCLSHAPEPROFILEDEF(.AREA.,$,#33,1.,1.,0.2,$,$,$,$);\n");
    const auto loaded = load_text(ifc(kWall + opening));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    // An opening that cannot be cut is no error: the load succeeds and the wall keeps its 12
    // triangles.
    EXPECT_EQ(loaded.scene->primitiveCount, 12u);
    EXPECT_TRUE(covered(loaded.triangles(), -0.25f, 0.f));
}

TEST(IfcPreview, FailureReasonsWhenNothingCanBeShown) {
    struct Case {
        std::string name, records, error;
    };
    // The messages tell three situations apart: no element of a kind that is shown, elements whose
    // geometry could not be resolved, and elements without any representation. A malformed or
    // oversized id fails the file even though a good wall stands beside it.
    const std::vector<Case> cases = {
        {"spaces and openings only", product(20, "IFCSPACE", "#3", "#13") + kOpening,
         "IFC-Datei enthält keine unterstützten räumlichen Bauteile."},
        {"unsupported item", "#14=IFCSWEPTDISKSOLID(#99,0.1,$,$,$);\n" + product(20, "IFCBEAM", "#3", "#14"),
         "IFC-Datei enthält keine sicher tessellierbare Bauteilgeometrie."},
        {"cyclic placement",
         "#5=IFCLOCALPLACEMENT(#6,#2);\n#6=IFCLOCALPLACEMENT(#5,#2);\n" + product(20, "IFCWALL", "#5", "#13"),
         "IFC-Datei enthält keine sicher tessellierbare Bauteilgeometrie."},
        {"missing reference", product(20, "IFCWALL", "#3", "#777"),
         "IFC-Datei enthält keine sicher tessellierbare Bauteilgeometrie."},
        {"no representation", "#20=IFCWALL('g',$,$,$,$,#3,$,$,$);\n",
         "IFC-Datei enthält keine darstellbare Dreiecksgeometrie."},
        {"bad identifier", kWall + "#12a=IFCWALL();\n",
         "IFC-Datei enthält eine ungültige oder übergroße Entity-ID."},
        {"oversized identifier", kWall + "#99999999999=IFCWALL();\n",
         "IFC-Datei enthält eine ungültige oder übergroße Entity-ID."},
    };
    for (const auto& c : cases) {
        const auto loaded = load_text(ifc(c.records));
        ASSERT_FALSE(loaded.scene) << c.name;
        EXPECT_EQ(loaded.scene.error(), c.error) << c.name;
    }
    // One failing element does not hide the others.
    const auto mixed =
        load_text(ifc("#5=IFCLOCALPLACEMENT(#5,#2);\n" + product(60, "IFCWALL", "#5", "#13") + kWall));
    ASSERT_TRUE(mixed.scene) << mixed.scene.error();
    // The wall #60 hangs on a placement that refers to itself and is dropped. The 12 triangles
    // belong to the good wall #20.
    EXPECT_EQ(mixed.scene->primitiveCount, 12u);

    // These two texts skip the ifc() frame because the frame itself is tested: a DATA section
    // without records, and a first line with the wrong standard number.
    EXPECT_EQ(load_text("ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\n").scene.error(),
              "IFC-Datei enthält keine lesbaren DATA-Objekte.");
    EXPECT_EQ(load_text("ISO-10303-22;\nDATA;\n").scene.error(),
              "Datei besitzt keinen gültigen IFC/STEP-Part-21-Kopf.");
}

TEST(IfcPreview, HeaderLineWithinTheFirstWindow) {
    const std::string h = "ISO-10303-21;";
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Blank space may come before the header line, and so may a byte order mark, but a mark
    // followed by blank space is refused. The line is 13 bytes long, so after 4083 newlines it
    // ends exactly at byte 4096 and still counts; one more newline pushes its last byte out of the
    // window.
    const std::vector<Case> cases = {
        {h + "\n", true},
        {"\n\r\n   \t" + h + "  \t\nHEADER;", true},
        {bom + h + "\n", true},
        {bom + "\n" + h + "\n", false},
        {bom + " " + h + "\n", false},
        {"HEADER;\n" + h, false},
        {"", false},
        {"\n  \n", false},
        {std::string(4096 - h.size(), '\n') + h, true},
        {std::string(4097 - h.size(), '\n') + h, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_step_header(c.bytes), c.valid) << c.bytes.size();
}

TEST(IfcPreview, FileSizeLimits) {
    test::TempDir dir;
    EXPECT_EQ(load_ifc_viewer_scene(dir.write("empty.ifc", "")).error(), "IFC-Datei ist leer.");
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(load_ifc_viewer_scene(dir / "missing.ifc")
                  .error()
                  .rfind("IFC-Datei konnte nicht geprüft werden: ", 0),
              0u);
    // Sparse files: the limit is checked on the size, the file at the limit is read (and has no header).
    for (const auto& [size, error] :
         {std::pair<off_t, std::string>{kMaxFileBytes + 1,
                                        "IFC-Datei überschreitet das Viewer-Limit von 256 MiB."},
          {kMaxFileBytes, "Datei besitzt keinen gültigen IFC/STEP-Part-21-Kopf."}}) {
        const auto path = dir / "big.ifc";
        // Both sizes use the same path; truncating on open makes the second round start from an
        // empty file again.
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Growing the file this way writes no data, and the added range reads as zero bytes. At
        // exactly the limit the size check therefore passes and the header check is the one to
        // refuse.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        EXPECT_EQ(load_ifc_viewer_scene(path).error(), error) << size;
    }
}

TEST(IfcPreview, AppendTurnsZUpIntoYUpAndChecksEveryMesh) {
    Geometry g;
    // The three parts of the mesh are the positions, an offset added to each of them, and the
    // triangle indices.
    ASSERT_TRUE(append_mesh(g, {{1, 2, 3, 0, 0, 0, 1, 0, 0}, {0, 0, 0}, {0, 1, 2}}));
    // World (1, 2, 3) becomes (1, 3, -2): x stays, z becomes the height, and y changes its sign to
    // keep the frame right-handed.
    EXPECT_EQ(g.vertices[0], (viewer_scene::Vec3{1, 3, -2}));
    // The offset is added in 64 bits before rounding: 0.25 survives beside a large origin.
    ASSERT_TRUE(append_mesh(g, {{0.25f, 0, 0, 0, 0, 0, 0, 0, 1}, {1e6, 0, 0}, {0, 1, 2}}));
    // Near one million, neighbouring floats are 0.0625 apart, so 1000000.25 can be held exactly
    // and the comparison needs no tolerance.
    EXPECT_EQ(g.vertices[3][0], 1000000.25f);
    // The first mesh left three vertices in place, so the second one's indices 0, 1, 2 are shifted
    // to 3, 4, 5.
    EXPECT_EQ(g.triangles[1], (viewer_scene::Triangle32{3, 4, 5}));

    // Two floats are not a whole vertex, and two indices in the next call are not a whole
    // triangle. Both give the same message.
    EXPECT_EQ(append_mesh(g, {{1, 2}, {}, {}}).error(), "IFC enthält unvollständige Dreiecksgeometrie.");
    EXPECT_EQ(append_mesh(g, {{1, 2, 3}, {}, {0, 0}}).error(),
              "IFC enthält unvollständige Dreiecksgeometrie.");
    EXPECT_EQ(append_mesh(g, {{1, 2, 3}, {}, {0, 0, 1}}).error(),
              "IFC enthält einen ungültigen Vertexverweis.");
    // 1e308 is finite as a double but far beyond the largest float, so the coordinate is refused
    // when it is narrowed.
    EXPECT_EQ(append_mesh(g, {{1, 2, 3}, {1e308, 0, 0}, {0, 0, 0}}).error(),
              "IFC enthält ungültige Koordinaten.");
    // Still the six vertices of the two good meshes: refused meshes leave nothing behind.
    EXPECT_EQ(g.vertices.size(), 6u);
}

TEST(IfcPreview, VertexLimitComesBeforeTheTriangleLimit) {
    Geometry g;
    ElementMesh big;
    // Three floats per vertex, stopping six vertices short of the limit. The mesh has no indices,
    // which is accepted.
    big.positions.assign(3 * (kMaxVertices - 6), 0.f);
    ASSERT_TRUE(append_mesh(g, big));
    ElementMesh six{std::vector<float>(18, 0.f), {}, {0, 1, 2}};
    ASSERT_TRUE(append_mesh(g, six));
    // Eighteen floats are six vertices, so the limit is reached exactly and still allowed. The
    // next single vertex is one too many.
    EXPECT_EQ(g.vertices.size(), kMaxVertices);
    EXPECT_EQ(append_mesh(g, {{0, 0, 0}, {}, {}}).error(),
              "IFC-Geometrie überschreitet das Viewer-Limit von 8000000 Quellvertices.");

    Geometry t;
    // Fills only the triangle list, so the vertex limit cannot be what refuses the next mesh.
    t.triangles.resize(kMaxTriangles);
    EXPECT_EQ(append_mesh(t, {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}, {0, 1, 2}}).error(),
              "IFC-Geometrie überschreitet das Viewer-Limit von 5000000 Quelldreiecken.");
}

// Extents of the normalised scene along the viewer's axes.
P3 extent(const ViewerScene& s) {
    // Starts far outside any normalised coordinate so that the first vertex replaces every bound.
    // The plain wall gives 2, 1.5 and 0.1.
    P3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    for (std::size_t i = 0; i < s.vertexCount; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], s.vertices[i * s.vertexStrideFloats + k]);
            hi[k] = std::max(hi[k], s.vertices[i * s.vertexStrideFloats + k]);
        }
    return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

// A column extruded 1 high over the given profile.
std::string profile_solid(const std::string& profile) {
    // Uses ids 70 and 71 as well as 20 to 22 for the column.
    return "#70=" + profile + ";\n#71=IFCEXTRUDEDAREASOLID(#70,#2,#4,1.);\n" +
           product(20, "IFCCOLUMN", "#3", "#71");
}

TEST(IfcPreview, ItemKindsBecomeTriangles) {
    struct Case {
        std::string name, records;
        std::uint64_t triangles;
    };
    const std::string cube_points =
        "#60=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(1.,1.,0.),(0.,1.,0.),"
        "(0.,0.,1.),(1.,0.,1.),(1.,1.,1.),(0.,1.,1.)));\n";
    std::string brep;
    // Corner numbers count from 1 as in the IFC lists, and each side is wound with its normal
    // outwards. Corner q is written as record #(99 + q), so corner 1 is #100.
    const int quads[6][4] = {{1, 4, 3, 2}, {5, 6, 7, 8}, {1, 2, 6, 5},
                             {2, 3, 7, 6}, {3, 4, 8, 7}, {4, 1, 5, 8}};
    const float corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                 {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (int i = 0; i < 8; ++i)
        brep += fmt::format("#{}=IFCCARTESIANPOINT(({},{},{}));\n", 100 + i, corners[i][0], corners[i][1],
                            corners[i][2]);
    std::string faces;
    for (int f = 0; f < 6; ++f) {
        // Face f takes three ids from 110 + 3f: the loop, its bound and the face. The last one, f
        // = 5, ends at #127, below the shell at #130.
        brep += fmt::format(
            "#{}=IFCPOLYLOOP((#{},#{},#{},#{}));\n#{}=IFCFACEOUTERBOUND(#{},.T.);\n#{}=IFCFACE((#{}));\n",
            110 + 3 * f, 99 + quads[f][0], 99 + quads[f][1], 99 + quads[f][2], 99 + quads[f][3], 111 + 3 * f,
            110 + 3 * f, 112 + 3 * f, 111 + 3 * f);
        // Builds the reference list "#112,#115" and so on up to #127; only the first entry goes
        // without a comma.
        faces += (f ? ",#" : "#") + std::to_string(112 + 3 * f);
    }
    brep += "#130=IFCCLOSEDSHELL((" + faces + "));\n#131=IFCFACETEDBREP(#130);\n";

    // An extruded profile with n corners gives 2(n - 2) triangles for its two caps and 2n for its
    // sides: 12 + 16 for the eight corners of the T, U and Z, 20 + 24 for the twelve of the C. The
    // rounded rectangle's 76 + 80 means 40 corners, ten for each rounding. The full revolution has
    // no caps: 36 steps, four profile edges, two triangles each.
    const std::vector<Case> cases = {
        {"faceted brep", brep + product(20, "IFCSLAB", "#3", "#131"), 12},
        {"triangulated face set through PnIndex",
         cube_points + "#61=IFCTRIANGULATEDFACESET(#60,$,.F.,((1,2,3),(1,3,4)),(8,7,6,5));\n" +
             product(20, "IFCSLAB", "#3", "#61"),
         2},
        {"polygonal face set, a face with a hole",
         "#60=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(4.,0.,0.),(4.,4.,0.),(0.,4.,0.),(1.,1.,0.),(1.,3.,0.),"
         "(3.,3.,0.),(3.,1.,0.),(0.,0.,1.)));\n"
         "#62=IFCINDEXEDPOLYGONALFACEWITHVOIDS((1,2,3,4),((5,6,7,8)));\n#63=IFCINDEXEDPOLYGONALFACE((1,2,9));"
         "\n"
         "#61=IFCPOLYGONALFACESET(#60,.F.,(#62,#63),$);\n" +
             product(20, "IFCSLAB", "#3", "#61"),
         8 + 1},
        {"profile with a void over polylines",
         "#70=IFCCARTESIANPOINT((0.,0.));#71=IFCCARTESIANPOINT((4.,0.));#72=IFCCARTESIANPOINT((4.,4.));"
         "#73=IFCCARTESIANPOINT((0.,4.));#74=IFCCARTESIANPOINT((1.,1.));#75=IFCCARTESIANPOINT((3.,1.));"
         "#76=IFCCARTESIANPOINT((3.,3.));#77=IFCCARTESIANPOINT((1.,3.));\n"
         "#78=IFCPOLYLINE((#70,#71,#72,#73,#70));#79=IFCPOLYLINE((#74,#75,#76,#77,#74));\n"
         "#80=IFCARBITRARYPROFILEDEFWITHVOIDS(.AREA.,$,#78,(#79));\n#81=IFCEXTRUDEDAREASOLID(#80,#2,#4,1.);"
         "\n" +
             product(20, "IFCSLAB", "#3", "#81"),
         2 * 8 + 2 * 8},
        {"indexed poly curve with an arc",
         "#70=IFCCARTESIANPOINTLIST2D(((0.,0.),(2.,0.),(1.,1.)));\n"
         "#71=IFCINDEXEDPOLYCURVE(#70,(IFCLINEINDEX((1,2)),IFCARCINDEX((2,3,1))),$);\n"
         "#72=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#71);\n#73=IFCEXTRUDEDAREASOLID(#72,#2,#4,1.);\n" +
             product(20, "IFCCOLUMN", "#3", "#73"),
         0},
        {"T profile", profile_solid("IFCTSHAPEPROFILEDEF(.AREA.,$,$,3.,2.,0.2,0.3,$,$,$,$,$)"), 12 + 16},
        {"U profile", profile_solid("IFCUSHAPEPROFILEDEF(.AREA.,$,$,3.,2.,0.2,0.3,$,$,$)"), 12 + 16},
        {"Z profile", profile_solid("IFCZSHAPEPROFILEDEF(.AREA.,$,$,3.,2.,0.2,0.3,$,$)"), 12 + 16},
        {"C profile", profile_solid("IFCCSHAPEPROFILEDEF(.AREA.,$,$,3.,2.,0.2,0.6,$)"), 20 + 24},
        {"rounded rectangle", profile_solid("IFCROUNDEDRECTANGLEPROFILEDEF(.AREA.,$,$,3.,2.,0.5)"), 76 + 80},
        // A trim far beyond one turn is folded into it, not walked turn by turn.
        {"composite of a line and a far trimmed arc",
         "#70=IFCCARTESIANPOINT((1.,0.));#71=IFCCARTESIANPOINT((-1.,0.));#72=IFCPOLYLINE((#71,#70));\n"
         "#73=IFCAXIS2PLACEMENT2D(#1,$);#74=IFCCIRCLE(#73,1.);\n"
         "#75=IFCTRIMMEDCURVE(#74,(IFCPARAMETERVALUE(1.E300)),(IFCPARAMETERVALUE(0.)),.T.,.PARAMETER.);\n"
         "#76=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#72);#77=IFCCOMPOSITECURVESEGMENT(.CONTINUOUS.,.T.,#"
         "75);\n"
         "#78=IFCCOMPOSITECURVE((#76,#77),.F.);#79=IFCARBITRARYCLOSEDPROFILEDEF(.AREA.,$,#78);\n"
         "#80=IFCEXTRUDEDAREASOLID(#79,#2,#4,1.);\n" +
             product(20, "IFCCOLUMN", "#3", "#80"),
         1},
        {"full revolution",
         "#90=IFCCARTESIANPOINT((0.,0.,0.));#91=IFCDIRECTION((0.,1.,0.));"
         "#92=IFCAXIS1PLACEMENT(#90,#91);#93=IFCCARTESIANPOINT((3.,1.));"
         "#94=IFCAXIS2PLACEMENT2D(#93,$);#95=IFCRECTANGLEPROFILEDEF(.AREA.,$,#94,1.,2.);\n"
         "#96=IFCREVOLVEDAREASOLID(#95,#2,#92,6.283185307179586);\n" +
             product(20, "IFCMEMBER", "#3", "#96"),
         36 * 4 * 2},
    };
    for (const auto& c : cases) {
        const auto loaded = load_text(ifc(c.records));
        ASSERT_TRUE(loaded.scene) << c.name << ": " << loaded.scene.error();
        // 0: a tessellated curve, more than a plain polygon gives; 1: loading at all is the point.
        if (c.triangles > 1) {
            EXPECT_EQ(loaded.scene->primitiveCount, c.triangles) << c.name;
        } else if (c.triangles == 0) {
            // The curve's three listed points alone would make a prism with 2 cap and 6 side
            // triangles, so more than 8 shows that the arc was divided.
            EXPECT_GT(loaded.scene->primitiveCount, 8u) << c.name;
        }
    }
}

TEST(IfcPreview, MappedItemsArePlacedByTheirTargets) {
    const std::string records = "#70=IFCREPRESENTATIONMAP(#2,#71);\n"
                                "#71=IFCSHAPEREPRESENTATION($,'Body','SweptSolid',(#13));\n"
                                "#72=IFCCARTESIANPOINT((0.,10.,0.));\n"
                                "#73=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#1,$,$);\n"
                                "#74=IFCCARTESIANTRANSFORMATIONOPERATOR3D($,$,#72,2.,$);\n"
                                "#75=IFCMAPPEDITEM(#70,#73);\n#76=IFCMAPPEDITEM(#70,#74);\n" +
                                product(20, "IFCFURNITURE", "#3", "#75,#76");
    const auto loaded = load_text(ifc(records));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    // Both items map the same wall, one as it is and one doubled and moved by 10 in y, each with
    // its own 12 triangles.
    EXPECT_EQ(loaded.scene->primitiveCount, 24u);
    // World: x 0..8, y 0..10.4, z 0..6 -> viewer x, y = z, z = -y; the longest side (y world) spans 2.
    const P3 e = extent(*loaded.scene);
    // Every length is scaled by 2 / 10.4, so the 8 along x become about 1.54 and the 6 along z
    // about 1.15.
    EXPECT_NEAR(e[2], 2.f, 1e-4f);
    EXPECT_NEAR(e[0], 8.f / 10.4f * 2, 1e-4f);
    EXPECT_NEAR(e[1], 6.f / 10.4f * 2, 1e-4f);
}

TEST(IfcPreview, AHalfSpaceClipsAndCapsTheSolid) {
    // The wall cut at z = 1.5; with AgreementFlag false the half space is on the normal's side (above).
    const std::string records = "#80=IFCCARTESIANPOINT((0.,0.,1.5));\n#81=IFCAXIS2PLACEMENT3D(#80,$,$);\n"
                                "#82=IFCPLANE(#81);\n#83=IFCHALFSPACESOLID(#82,.F.);\n"
                                "#84=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#13,#83);\n" +
                                product(20, "IFCWALL", "#3", "#84");
    const auto loaded = load_text(ifc(records));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    const P3 e = extent(*loaded.scene);
    EXPECT_NEAR(e[0], 2.f, 1e-4f);
    // What remains is 4 wide and 1.5 high. The width still sets the scale of one half, so the
    // height is 0.75.
    EXPECT_NEAR(e[1], 0.75f, 1e-4f);
    // Centred on zero, the cut face lies at 0.75 / 2 = 0.375. Triangles lying wholly in that plane
    // are the cap that closes the solid where it was cut.
    std::size_t caps = 0;
    for (const Tri& t : loaded.triangles())
        if (near(t[0][1], 0.375f) && near(t[1][1], 0.375f) && near(t[2][1], 0.375f)) ++caps;
    EXPECT_GE(caps, 2u);

    std::string flipped = records;
    // The first ".F." in the text is the AgreementFlag of #83. The plane sits at mid height, so
    // the upper half that now remains is 0.75 tall as well.
    flipped.replace(flipped.find(".F."), 3, ".T.");
    const auto below = load_text(ifc(flipped));
    ASSERT_TRUE(below.scene) << below.scene.error();
    EXPECT_NEAR(extent(*below.scene)[1], 0.75f, 1e-4f);

    // Bounded by a square over world x -1..2 the cut takes the top off the left half only.
    std::string bounded = records;
    // Replaces #83 with a bounded half space under the same id and puts its polygon records in
    // front, so the clipping result #84 stays unchanged.
    bounded.replace(
        bounded.find("#83="), bounded.find("#84=") - bounded.find("#83="),
        "#85=IFCCARTESIANPOINT((-1.,-1.));#86=IFCCARTESIANPOINT((2.,-1.));#87=IFCCARTESIANPOINT((2.,1.));"
        "#88=IFCCARTESIANPOINT((-1.,1.));#89=IFCPOLYLINE((#85,#86,#87,#88,#85));\n"
        "#83=IFCPOLYGONALBOUNDEDHALFSPACE(#82,.F.,#2,#89);\n");
    const auto half = load_text(ifc(bounded));
    ASSERT_TRUE(half.scene) << half.scene.error();
    // The probes are world (x 1, z 2.5), which is cut away, (x 3, z 2.5) beyond the polygon, and
    // (x 1, z 0.5) below the plane. The right part keeps its full height, so the scale is that of
    // the whole wall.
    EXPECT_FALSE(covered(half.triangles(), -0.5f, 0.5f));
    EXPECT_TRUE(covered(half.triangles(), 0.5f, 0.5f));
    EXPECT_TRUE(covered(half.triangles(), -0.5f, -0.5f));
}

TEST(IfcPreview, LengthUnitsScaleTheModelTogether) {
    // A millimetre wall and a metre-offset do not matter to the normalised scene, but the offset of a
    // georeferenced origin must not cost the wall its shape.
    const std::string records =
        "#90=IFCCARTESIANPOINT((500000.,6000000.,0.));\n#91=IFCAXIS2PLACEMENT3D(#90,$,$);\n"
        "#92=IFCLOCALPLACEMENT($,#91);\n#93=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
        "#94=IFCUNITASSIGNMENT((#93));\n" +
        product(20, "IFCWALL", "#92", "#13");
    // Near 6000000 neighbouring floats are 0.5 apart, more than the wall's thickness of 0.2, which
    // is why a large origin is a case of its own.
    const auto loaded = load_text(ifc(records));
    ASSERT_TRUE(loaded.scene) << loaded.scene.error();
    const P3 e = extent(*loaded.scene);
    // The same 2 by 1.5 as for a wall at the origin, since offset and unit affect all points
    // alike. The tolerances are wider than in the other tests.
    EXPECT_NEAR(e[0], 2.f, 1e-3f);
    EXPECT_NEAR(e[1], 1.5f, 1e-2f);
}

} // namespace
} // namespace kestrova::ifc_preview

namespace kestrova::ifc_preview {
namespace {

// Cut and scrambled copies of a model with every item kind must fail cleanly or load: never read outside
// the bytes or loop (the sanitizers watch).
TEST(IfcPreview, DamagedFilesEndWithASceneOrAMessage) {
    // Combines a wall with its opening and a second wall clipped by a half space, so the damage
    // can hit relations, placements, profiles and boolean operations.
    const std::string good = ifc(kWall + kOpening +
                                 "#80=IFCCARTESIANPOINT((0.,0.,1.5));\n#81=IFCAXIS2PLACEMENT3D(#80,$,$);\n"
                                 "#82=IFCPLANE(#81);\n#83=IFCHALFSPACESOLID(#82,.F.);\n"
                                 "#84=IFCBOOLEANCLIPPINGRESULT(.DIFFERENCE.,#13,#83);\n" +
                                 product(90, "IFCWALL", "#3", "#84"));
    test::TempDir dir;
    const auto path = dir / "damaged.ifc";
    // A fixed seed makes each run damage the same bytes, so a failure can be repeated.
    std::uint32_t seed = 33;
    // Returns the new state. The unsigned arithmetic wraps modulo 2^32, which is well defined.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::size_t scenes = 0;
    // Lengths grow in steps of 5, so they are odd and even by turns: odd ones are only cut short,
    // even ones also get three characters overwritten. The first copy is empty and must be left
    // out, since the remainder by its size would divide by zero.
    for (std::size_t cut = 0; cut < good.size(); cut += 5) {
        std::string bytes = good.substr(0, cut);
        if (!bytes.empty() && cut % 2 == 0)
            for (int k = 0; k < 3; ++k)
                bytes[next() % bytes.size()] = "()',;#$.*/"[next() % 10];
        dir.write("damaged.ifc", bytes);
        auto scene = load_ifc_viewer_scene(path);
        scenes += scene.has_value();
        if (!scene) {
            // A failure without a message would leave the user with nothing to read, so the text
            // must not be empty.
            EXPECT_FALSE(scene.error().empty());
        }
    }
    // Without this a loader that refused every file would pass. Some of the copies must still give
    // a scene.
    EXPECT_GT(scenes, 0u);
}

} // namespace
} // namespace kestrova::ifc_preview
