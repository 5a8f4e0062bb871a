/*
 * Checks the FBX reader from single polygons up to finished viewer scenes and thumbnails. The
 * early tests fill geometry, scene and skeleton structures by hand; the fixture tests write
 * generated files to a temp directory and decode them. Decoding has two modes, chosen by the flag
 * of decode_fbx_with_scene: false gives local positions for a thumbnail, true also applies the
 * model transforms. Several tests run both modes on one file to pin where they differ. Refusals
 * are compared by their German messages, so changing a text in the reader breaks tests here.
 */
#include "scene3d/fbx_preview.hpp"

#include "fixtures/fbx_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>

namespace kestrova::fbx_preview {
namespace {

namespace fs = std::filesystem;
namespace fbx = test::fbx;
using Triangles = std::vector<Triangle>;

GeometryArrays arrays(std::vector<double> v, std::vector<std::int64_t> p,
                      std::optional<std::int64_t> id = {}) {
    return {.id = id, .vertices = std::move(v), .polygon_vertex_index = std::move(p)};
}

// Flat XYZ triples, so vertex i starts at element 3 * i. The corners run around the square, which
// lets a fan from corner 0 cover it.
const std::vector<double> kQuad = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
const std::vector<double> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

// The tolerance absorbs the rounding of sines and cosines, which rarely give an exact 0 or 1.
void expect_near(const Vec3& got, const Vec3& want) {
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], want[k], 1e-5) << "axis " << k;
}

TEST(FbxGeometry, AppendFansPolygonsOrRefusesTheMesh) {
    struct Case {
        std::vector<double> vertices;
        std::vector<std::int64_t> polygon;
        Triangles triangles;
        std::string error;
    };
    // FBX marks the last corner of a polygon by storing the bitwise complement of its index: -3 is
    // ~2, so {0, 1, -3} means corners 0, 1, 2. The smallest int64 is the extreme case, since
    // negating it would overflow.
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // The quad fans out from its first corner into (0,1,2) and (0,2,3). Two corners, as in {0,
    // -2}, give no triangle and no error, while a list without a closing negative index is
    // refused. The value 1e39 is finite as a double but exceeds the float range, whose maximum is
    // about 3.4e38.
    const std::vector<Case> cases = {
        {kTriangle, {0, 1, -3}, {{0, 1, 2}}, ""},
        {kQuad, {0, 1, 2, -4}, {{0, 1, 2}, {0, 2, 3}}, ""},
        {kQuad, {0, -2}, {}, ""},
        {kQuad, {0, 1, 2}, {}, "FBX-Polygonliste ist unvollständig."},
        {kTriangle, {0, 1, -4}, {}, "FBX-Polygon verweist auf einen ungültigen Vertex."},
        {{0, 0, 0, 1, 0, 0, 1}, {0, 1, -3}, {}, "FBX-Vertexliste besitzt keine vollständigen XYZ-Werte."},
        {{0, 0, 0, 1e39, 0, 0, 0, 1, 0}, {0, 1, -3}, {}, "FBX enthält ungültige Vertexkoordinaten."},
        {kTriangle, {0, min}, {}, "FBX enthält einen ungültigen Polygonindex."},
    };
    for (const auto& c : cases) {
        PreviewGeometry g;
        auto r = g.append(arrays(c.vertices, c.polygon, 7));
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(g.triangles, c.triangles);
        // The result has two layers: the outer one reports a refusal, the inner optional is empty
        // when a mesh was skipped without error. Both must be checked before the range is read.
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->id, 7);
        // The range is half open and counts vertices, not coordinates: nine values make {0, 3}.
        EXPECT_EQ((*r)->range, (PositionRange{0, c.vertices.size() / 3}));
    }

    PreviewGeometry g;
    ASSERT_TRUE(g.append(GeometryArrays{.id = {}, .vertices = kQuad, .polygon_vertex_index = {}}));
    EXPECT_TRUE(g.positions.empty()); // a mesh without its index list adds nothing
    ASSERT_TRUE(g.append(arrays(kTriangle, {0, 1, -3})));
    auto second = g.append(arrays(kTriangle, {2, 1, -1}));
    ASSERT_TRUE(second && *second);
    // The quad added no positions, so the first triangle took 0 to 2 and this one starts at 3. Its
    // corners 2, 1, 0 are shifted by that start and become 5, 4, 3.
    EXPECT_EQ((*second)->range, (PositionRange{3, 6}));
    EXPECT_EQ(g.triangles.back(), (Triangle{5, 4, 3}));
}

TEST(FbxGeometry, VertexLimitSkipsSilentlyOnlyOnceTrianglesExist) {
    PreviewGeometry empty;
    // One free place is left and the mesh brings two vertices, so it goes over the limit by
    // exactly one.
    empty.positions.resize(kMaxPositions - 1);
    auto refused = empty.append(arrays({0, 0, 0, 1, 1, 1}, {0, 1, -1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FBX überschreitet das sichere Vertexlimit.");

    PreviewGeometry filled;
    filled.positions.resize(kMaxPositions - 1);
    // A single stored triangle changes the outcome: there is already something to show, so the
    // mesh is left out and the positions stay as they were. Without it the same mesh is an error.
    filled.triangles.push_back({0, 1, 2});
    auto skipped = filled.append(arrays({0, 0, 0, 1, 1, 1}, {0, 1, -1}));
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(filled.positions.size(), kMaxPositions - 1);
}

TEST(FbxGeometry, TriangleStoreSamplesDeterministicallyAndStopsAtTheSourceLimit) {
    auto run = [] {
        PreviewGeometry g;
        // The store is filled directly and source_triangles set to match, so each of the 1000
        // calls that follow meets a full store. The size must not grow; a new triangle can only
        // replace an old one.
        g.triangles.assign(kMaxStoredTriangles, Triangle{0, 0, 0});
        g.source_triangles = kMaxStoredTriangles;
        for (std::size_t i = 0; i < 1000; ++i)
            EXPECT_TRUE(g.store_triangle({i, i, i}));
        return g;
    };
    // Two runs over the same input must choose the same slots, otherwise one file could give a
    // different picture each time.
    const PreviewGeometry a = run(), b = run();
    EXPECT_EQ(a.triangles.size(), kMaxStoredTriangles);
    EXPECT_EQ(a.triangles, b.triangles);
    EXPECT_NE(a.triangles, Triangles(kMaxStoredTriangles, Triangle{0, 0, 0})); // some slots were replaced

    PreviewGeometry g;
    // The limit applies to triangles seen, not stored: this geometry holds none yet. The first
    // call uses up the last place, so store_triangle has to advance the count itself for the
    // second to be refused.
    g.source_triangles = kMaxSourceTriangles - 1;
    EXPECT_TRUE(g.store_triangle({0, 1, 2}));
    auto over = g.store_triangle({0, 1, 2});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "FBX überschreitet das sichere Dreieckslimit.");
}

// One model owning a one-triangle geometry whose only position is `local`.
Vec3 placed(const Vec3& local, std::unordered_map<std::int64_t, SceneModel> models,
            std::vector<Connection> connections) {
    SceneData scene;
    scene.models = std::move(models);
    scene.connections = std::move(connections);
    // Geometry 10 owns the half-open range {0, 1}, that is position 0 alone. Connections run from
    // child to parent, so {10, 1} hangs it under model 1.
    scene.geometry_ranges[10] = {{0, 1}};
    std::vector<Vec3> positions{local};
    scene.apply_to_geometry(positions);
    return positions[0];
}

TEST(FbxScene, ModelTransformsComposeInTheFileOrder) {
    SceneModel translated;
    translated.translation = {1, 2, 3};
    expect_near(placed({0, 0, 0}, {{1, translated}}, {{10, 1}}), {1, 2, 3});

    SceneModel pre;
    // The X turn leaves (1,0,0) alone and the Z pre-rotation then takes it to (0,1,0). In the
    // opposite order the point would end at (0,0,1).
    pre.pre_rotation = {0, 0, 90};
    pre.rotation = {90, 0, 0};
    expect_near(placed({1, 0, 0}, {{1, pre}}, {{10, 1}}), {0, 1, 0}); // local rotation first

    SceneModel xz;
    // X is applied before Z: (0,1,0) goes to (0,0,1), which the Z turn does not move. Z first
    // would give (-1,0,0).
    xz.rotation = {90, 0, 90};
    expect_near(placed({0, 1, 0}, {{1, xz}}, {{10, 1}}), {0, 0, 1});

    SceneModel parent, child;
    // The parent's scale acts on the child's offset too, so the child's origin at (1,0,0) lands at
    // (2,0,0).
    parent.scaling = {2, 2, 2};
    child.translation = {1, 0, 0};
    expect_near(placed({0, 0, 0}, {{1, child}, {2, parent}}, {{10, 1}, {1, 2}}), {2, 0, 0});

    SceneModel shifted;
    // The geometric offset is added before the model's rotation: (0,0,5) turned by 90 degrees
    // about X becomes (0,-5,0). Added afterwards it would stay on the Z axis.
    shifted.geometric_translation = {0, 0, 5};
    shifted.rotation = {90, 0, 0};
    expect_near(placed({0, 0, 0}, {{1, shifted}}, {{10, 1}}), {0, -5, 0});

    // A cycle leaves both unresolved; of two owners the later connection counts.
    expect_near(placed({4, 5, 6}, {{1, translated}, {2, translated}}, {{10, 1}, {1, 2}, {2, 1}}), {4, 5, 6});
    SceneModel other;
    other.translation = {-1, 0, 0};
    expect_near(placed({0, 0, 0}, {{1, translated}, {2, other}}, {{10, 1}, {10, 2}}), {-1, 0, 0});
}

TEST(FbxScene, SkeletonBecomesBoxesPerBone) {
    SkeletonData skeleton;
    skeleton.bones[1] = {};
    skeleton.bones[2] = {.translation = {0, 0, 1}, .rotation = {}, .pre_rotation = {}};
    auto lone = skeleton.into_preview_geometry();
    ASSERT_TRUE(lone);
    EXPECT_TRUE(lone->positions.empty()); // no connection between them
    // The link makes bone 2 a child of bone 1, and this one parent-child pair yields one box: 8
    // corners and 6 faces of two triangles each. The bone runs along Z, so its thickness shows in
    // X and Y.
    skeleton.connections.push_back({2, 1});
    auto boxes = skeleton.into_preview_geometry();
    ASSERT_TRUE(boxes) << boxes.error();
    EXPECT_EQ(boxes->positions.size(), 8u);
    EXPECT_EQ(boxes->triangles.size(), 12u);
    for (const auto& p : boxes->positions) {
        EXPECT_NEAR(std::abs(p[0]), 0.006f, 1e-6);
        EXPECT_NEAR(std::abs(p[1]), 0.006f, 1e-6);
    }
}

// Gives each test its own temp directory. The counter n gives the generated files distinct names,
// so a test can write several without one replacing another.
class FbxFiles : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& bytes) { return dir.write(name, bytes); }
    fs::path binary(const std::vector<fbx::Node>& nodes, std::uint32_t version = 7400) {
        return write("m" + std::to_string(++n) + ".fbx", fbx::binary(nodes, version));
    }
    test::TempDir dir;
    int n = 0;
};

TEST_F(FbxFiles, HeadersAndSizesAreChecked) {
    std::string old = fbx::binary({}, 7400);
    // The version is a little-endian number that starts at byte 23, after the signature. Both 7400
    // and 6100 fit in its two low bytes, so the upper two can stay as they are.
    old[23] = static_cast<char>(6100 & 0xff), old[24] = static_cast<char>(6100 >> 8);
    std::string broken = fbx::binary({}, 7400);
    // Byte 19 still belongs to the signature. The file has to be refused as a bad binary header,
    // not handed to the ASCII reader.
    broken[19] = 'X';
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "FBX-Dateigröße liegt außerhalb des sicheren Limits."},
        {std::string(17, 'K'), "FBX-Dateikopf ist abgeschnitten: "},
        {old, "Binärer FBX-Kopf ist ungültig: "},
        {broken, "Binärer FBX-Kopf ist ungültig: "},
    };
    for (const auto& [bytes, message] : cases) {
        auto r = decode_fbx_with_scene(write("h" + std::to_string(++n) + ".fbx", bytes), false);
        ASSERT_FALSE(r);
        // The messages that end in a colon and a space carry further detail, so only the start is
        // compared.
        EXPECT_TRUE(r.error().starts_with(message)) << r.error();
    }
    const fs::path big = dir / "big.fbx";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file with ftruncate gives it 200 MiB of zeros without writing them. It has no
    // binary signature, so the limit for ASCII files applies.
    ASSERT_EQ(::ftruncate(fd, 200ll << 20), 0);
    ::close(fd);
    auto r = decode_fbx_with_scene(big, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ASCII-FBX überschreitet das sichere Dateilimit.");
}

TEST_F(FbxFiles, BinaryMeshesInBothRecordWidthsAndEncodings) {
    // ~3 is -4, the closing corner of the quad. Vertex 2 at (1,1,0) stays there in local mode and
    // moves to (2,3,3) once the translation (1,2,3) is applied.
    fbx::Mesh quad{.vertices = kQuad, .polygon = {0, 1, 2, ~3}, .translation = {1, 2, 3}};
    // Record headers use 32-bit fields up to version 7400 and 64-bit fields from 7500 on, so the
    // loop covers both widths, each with raw and zlib arrays.
    for (const std::uint32_t version : {7400u, 7500u})
        for (const bool zlib : {false, true}) {
            SCOPED_TRACE(testing::Message() << version << (zlib ? " zlib" : " raw"));
            const fs::path file = binary(fbx::document({quad}, zlib), version);
            auto local = decode_fbx_with_scene(file, false);
            ASSERT_TRUE(local) << local.error();
            EXPECT_EQ(local->triangles, (Triangles{{0, 1, 2}, {0, 2, 3}}));
            expect_near(local->positions[2], {1, 1, 0});
            auto world = decode_fbx_with_scene(file, true);
            ASSERT_TRUE(world) << world.error();
            expect_near(world->positions[2], {2, 3, 3});
        }
}

TEST_F(FbxFiles, OnlyDirectChildrenOfAGeometryAreItsArrays) {
    fbx::Node geometry = fbx::mesh_geometry(1, kTriangle, {0, 1, -3});
    // The vertex array moves one level down, under Layer. The geometry then has an index list but
    // no vertices of its own, which gives an empty result and no error.
    geometry.children[0] = {"Layer", {}, {{"Vertices", {fbx::f64_array(kTriangle)}, {}}}};
    auto r = decode_fbx_with_scene(binary({{"Objects", {}, {geometry}}}), false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->triangles.empty());
}

TEST_F(FbxFiles, ArrayLoadersRefuseWrongKindsAndOversizedCountsBeforeInflating) {
    const std::string tiny(16, 'x');
    struct Case {
        fbx::Attr vertices;
        std::string contains;
    };
    // The first two arrays declare over six million values but carry 16 bytes. They must fail on
    // the declared count; if the payload were read first, the message would report damage instead.
    // In the last case three doubles need 24 bytes and only 23 are present.
    const std::vector<Case> cases = {
        {fbx::declared_array('f', 6'000'003, 0, tiny), "FBX-Vertexlimit"},
        {fbx::declared_array('d', 6'000'001, 1, tiny), "FBX-Vertexlimit"},
        {fbx::i32_array({0, 0, 0}), "i32 array"},
        {fbx::declared_array('d', 3, 1, "not a zlib stream"), "Binäres FBX ist beschädigt: "},
        {fbx::declared_array('d', 3, 0, std::string(23, '\0')), "Binäres FBX ist beschädigt: "},
    };
    for (const auto& c : cases) {
        fbx::Node geometry = fbx::mesh_geometry(1, kTriangle, {0, 1, -3});
        geometry.children[0].attrs = {c.vertices};
        auto r = decode_fbx_with_scene(binary({{"Objects", {}, {geometry}}}), false);
        ASSERT_FALSE(r) << c.contains;
        EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    }
    // A zlib stream that inflates to more than the declared count is as damaged as a short one.
    fbx::Attr longer = fbx::f64_array({0, 0, 0, 1, 0, 0, 0, 1, 0, 5}, true);
    // Lowers the declared count from 10 to 9 while the stream still holds ten doubles.
    longer.bytes[0] = 9;
    fbx::Node geometry = fbx::mesh_geometry(1, kTriangle, {0, 1, -3});
    geometry.children[0].attrs = {longer};
    auto r = decode_fbx_with_scene(binary({{"Objects", {}, {geometry}}}), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Binäres FBX ist beschädigt: ")) << r.error();
}

TEST_F(FbxFiles, TruncatedOrBitFlippedFilesEndInAMessage) {
    const std::string good =
        fbx::binary(fbx::document({{.vertices = kQuad, .polygon = {0, 1, 2, ~3}}}, true));
    // The first 27 bytes are the signature and version, which the header test covers, so the
    // damage starts behind them.
    for (std::size_t cut = 27; cut < good.size(); cut += 7) {
        auto r = decode_fbx_with_scene(write("cut.fbx", good.substr(0, cut)), true);
        if (r) {
            // A damaged file may still decode in part, but the mesh has two triangles, so a higher
            // count would mean that invented data got through.
            EXPECT_LE(r->triangles.size(), 2u);
        }
    }
    for (std::size_t at = 27; at < good.size(); at += 5) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
        auto r = decode_fbx_with_scene(write("flip.fbx", flipped), true);
        if (r) {
            EXPECT_LE(r->triangles.size(), 2u);
        }
    }
}

TEST_F(FbxFiles, DeepNestingEndsTheThumbnailButKeepsSceneTriangles) {
    fbx::Node deep{"Deep", {}, {}};
    // The loop wraps the first node 129 times, which makes a chain of 130. It comes last in the
    // file, so the mesh and its connections have been read before the limit is hit.
    for (int i = 0; i < 129; ++i)
        deep = fbx::Node{"Deep", {}, {deep}};
    auto nodes = fbx::document({{.vertices = kTriangle, .polygon = {0, 1, -3}, .translation = {0, 0, 4}}});
    nodes.push_back(deep);
    const fs::path file = binary(nodes);
    auto thumb = decode_fbx_with_scene(file, false);
    ASSERT_FALSE(thumb);
    EXPECT_EQ(thumb.error(), "FBX überschreitet das sichere Knotenlimit.");
    auto scene = decode_fbx_with_scene(file, true);
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_EQ(scene->triangles.size(), 1u);
    // The offset of 4 shows that the transforms are still applied to what was read before the
    // limit.
    expect_near(scene->positions[0], {0, 0, 4});
}

TEST_F(FbxFiles, PropertiesNeedThreeNumbers) {
    fbx::Mesh mesh{.vertices = kTriangle, .polygon = {0, 1, -3}};
    auto nodes = fbx::document({mesh});
    // The path goes through the objects to the model and then to its property list. props is a
    // reference into nodes, so both changes below reach the next file written.
    auto& props = nodes[1].children[1].children[1].children;
    // Two numbers are too few for a vector: the property is ignored, not filled up with a zero,
    // and vertex 1 stays at (1,0,0).
    props.push_back(fbx::property("Lcl Translation", {1, 2}));
    auto r = decode_fbx_with_scene(binary(nodes), true);
    ASSERT_TRUE(r) << r.error();
    expect_near(r->positions[1], {1, 0, 0});
    props.back() = fbx::property("Lcl Translation", {1, 2, 3});
    // Extra values after the three numbers do no harm: (1,0,0) plus (1,2,3) gives (2,2,3).
    props.back().attrs.push_back(fbx::str("trailing text is not a number"));
    r = decode_fbx_with_scene(binary(nodes), true);
    ASSERT_TRUE(r) << r.error();
    expect_near(r->positions[1], {2, 2, 3});
}

TEST_F(FbxFiles, ConnectionIdsMustBeIntegers) {
    auto nodes = fbx::document({{.vertices = kTriangle, .polygon = {0, 1, -3}}});
    nodes[2].children.push_back({"C", {fbx::str("OP"), fbx::i64(1), fbx::i64(2), fbx::str("x")}, {}});
    EXPECT_TRUE(decode_fbx_with_scene(binary(nodes), true));
    // The source id is the text "1". It looks like a number but has the wrong attribute type, and
    // the whole file is refused, while the OP connection above passes.
    nodes[2].children.push_back({"C", {fbx::str("OO"), fbx::str("1"), fbx::i64(2)}, {}});
    auto r = decode_fbx_with_scene(binary(nodes), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("FBX-Verbindungsquelle ist ungültig: ")) << r.error();
}

TEST_F(FbxFiles, SkeletonOnlyFileGivesBoneBoxesInBothModes) {
    // The bones form the chain 3 to 2 to 1. Its two parent-child pairs give two boxes, hence 16
    // positions and 24 triangles; the link from 1 to 0 adds none, as 0 is not a bone.
    const std::vector<fbx::Node> nodes = {
        {"Objects",
         {},
         {fbx::model(1, "LimbNode"), fbx::model(2, "LimbNode", {fbx::property("Lcl Translation", {0, 2, 0})}),
          fbx::model(3, "LimbNode", {fbx::property("Lcl Translation", {0, 2, 0})})}},
        {"Connections", {}, {fbx::connection(2, 1), fbx::connection(3, 2), fbx::connection(1, 0)}}};
    const fs::path file = binary(nodes, 7500);
    for (const bool scene : {false, true}) {
        auto r = decode_fbx_with_scene(file, scene);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->positions.size(), 16u);
        EXPECT_EQ(r->triangles.size(), 24u);
    }
}

TEST_F(FbxFiles, ThumbnailStopsAfterTheMeshThatReachesItsTriangleCount) {
    fbx::Mesh big = fbx::grid(450); // 405,000 triangles
    // -9 stands for vertex 8 of a mesh that has three. The thumbnail has enough triangles after
    // the grid and never gets to this mesh, whereas scene mode reads on and fails on it.
    fbx::Mesh bad{.geometry_id = 1001, .model_id = 2001, .vertices = kTriangle, .polygon = {0, 1, -9}};
    const fs::path file = binary(fbx::document({big, bad}, true), 7500);
    auto thumb = decode_fbx_with_scene(file, false);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->triangles.size(), 405'000u);
    auto scene = decode_fbx_with_scene(file, true);
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error(), "FBX-Polygon verweist auf einen ungültigen Vertex.");
}

TEST(FbxAscii, ScansMeshBlocks) {
    // Neither later block may count: the one in the middle sits behind a comment sign, and the
    // last is a Shape, not a Mesh. Only the triangle of the first block remains.
    const std::string text = fbx::ascii({{.vertices = kTriangle, .polygon = {0, 1, -3}}}) +
                             "; Geometry: 5, \"x\", \"Mesh\" {\n" +
                             fbx::ascii({{.vertices = kQuad, .polygon = {0, 1, 2, -4}}}, "Shape");
    auto r = parse_ascii_fbx_text(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->triangles, (Triangles{{0, 1, 2}}));

    // Braces inside quotes must not change the nesting depth, and an escaped quote must not end
    // the string. The empty entry between two commas is skipped, so nine coordinates remain, and
    // +0 counts as a valid index.
    const std::string tricky = "Geometry: 1, \"g\", \"Mesh\" {\n Name: \"a}b\\\"{\", \"}\\\\\"\n Vertices: "
                               "{\n a: 0,0,,0, 1,0,0 ,0,1,0\n}\n"
                               " PolygonVertexIndex: {\n a: +0,1,-3\n }\n}\n";
    auto braces = parse_ascii_fbx_text(tricky);
    ASSERT_TRUE(braces) << braces.error();
    EXPECT_EQ(braces->triangles, (Triangles{{0, 1, 2}}));
    EXPECT_TRUE(parse_ascii_fbx_text("; nothing here\n")->triangles.empty());
}

TEST(FbxAscii, ArrayRefusals) {
    auto mesh = [](const std::string& vertices, const std::string& polygon) {
        return "Geometry: 1, \"g\", \"Mesh\" {\n" + vertices + polygon + "}\n";
    };
    const std::string good_v = "Vertices: *9 {\n a: 0,0,0,1,0,0,0,1,0\n}\n";
    const std::string good_p = "PolygonVertexIndex: *3 {\n a: 0,1,-3\n}\n";
    // A declared length over the limit is refused even though only three values follow. Indices
    // must be whole numbers, so 1.0 fails although it is integral, and so does a sign without
    // digits. Values need the a: label, and the last text lacks the brace that closes its
    // geometry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mesh("Vertices: *9000000 {\n a: 0,0,0\n}\n", good_p),
         "ASCII-FBX-Array überschreitet das sichere Limit."},
        {mesh("Vertices: * {\n a: 0,0,0\n}\n", good_p), "ASCII-FBX-Arraylänge ist ungültig."},
        {mesh(good_v, ""), "ASCII-FBX-Feld PolygonVertexIndex: fehlt."},
        {mesh(good_v, "PolygonVertexIndex: {\n a: 0,1.0,-3\n}\n"), "ASCII-FBX-Zahl ist ungültig."},
        {mesh(good_v, "PolygonVertexIndex: {\n a: 0,-,-3\n}\n"), "ASCII-FBX-Zahl ist ungültig."},
        {mesh("Vertices: {\n 0,0,0\n}\n", good_p), "ASCII-FBX-Arraywerte fehlen."},
        {"Geometry: 1, \"g\", \"Mesh\" {\n" + good_v, "ASCII-FBX-Geometrieblock ist unvollständig."},
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_ascii_fbx_text(text);
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error(), message);
    }
}

// A fan of k + 2 points on a circle: k triangles.
fbx::Mesh fan(std::size_t k) {
    fbx::Mesh m;
    for (std::size_t i = 0; i < k + 2; ++i) {
        const double a = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(k + 2);
        m.vertices.insert(m.vertices.end(), {std::cos(a), std::sin(a), 0.0});
        // All points form a single polygon, so only the last index is complemented. Splitting k +
        // 2 corners from the first one gives k triangles.
        m.polygon.push_back(i + 1 == k + 2 ? ~static_cast<std::int32_t>(i) : static_cast<std::int32_t>(i));
    }
    return m;
}

TEST_F(FbxFiles, ViewerSceneKeepsUpToItsBudgetAndClustersBeyond) {
    // Exactly 300,000 triangles pass unchanged and one more triggers the reduction.
    // sourcePrimitiveCount keeps the original number.
    auto whole = load_fbx_viewer_scene(binary(fbx::document({fan(300'000)}, true)));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->format, "fbx");
    EXPECT_EQ(whole->primitiveCount, 300'000u);
    EXPECT_FALSE(whole->sampled);
    auto reduced = load_fbx_viewer_scene(binary(fbx::document({fan(300'001)}, true)));
    ASSERT_TRUE(reduced) << reduced.error();
    EXPECT_TRUE(reduced->sampled);
    EXPECT_EQ(reduced->sourcePrimitiveCount, 300'001u);
    EXPECT_LE(reduced->primitiveCount, 300'000u);
    EXPECT_GT(reduced->primitiveCount, 0u);
}

// The viewer counts its clustering trials and builds the clusters once; its result must still be the one
// the shared clustering gives for the same triangles: fine and coarse grids, a long strip, duplicate
// triangles, placed meshes, and nothing when no resolution keeps a triangle. A small budget keeps the meshes
// small.
TEST_F(FbxFiles, ViewerClusteringEqualsTheSharedClustering) {
    constexpr std::size_t kBudget = 2'000;
    fbx::Mesh noisy = fbx::grid(60);
    // Starts at 2 and steps by 3, so only Z changes. The heights are multiples of 0.05 up to 0.6,
    // and they look irregular but are the same on each run.
    for (std::size_t i = 2; i < noisy.vertices.size(); i += 3)
        noisy.vertices[i] = static_cast<double>((i * 7919) % 13) * 0.05;
    fbx::Mesh twice = fbx::grid(32); // 2,048 triangles, each stored twice
    twice.polygon.insert(twice.polygon.end(), twice.polygon.begin(), twice.polygon.end());
    fbx::Mesh needles; // two corners of every triangle coincide
    for (std::int32_t i = 0; i < 2'001; ++i) {
        const double x = i;
        needles.vertices.insert(needles.vertices.end(), {x, 0, 0, x, 0, 0, x, 1, 0.5});
        // The first two corners have different indices but the same position. They share a cell at
        // any resolution, so every triangle collapses and no clustering can keep one.
        needles.polygon.insert(needles.polygon.end(), {3 * i, 3 * i + 1, ~(3 * i + 2)});
    }
    fbx::Mesh strip; // 10 rows of 600 vertices: it fits between 64 and 128 cells per axis
    for (std::int32_t i = 0; i < 600; ++i)
        for (std::int32_t j = 0; j < 10; ++j)
            strip.vertices.insert(strip.vertices.end(), {double(i), double(j), 0});
    for (std::int32_t i = 0; i + 1 < 600; ++i)
        for (std::int32_t j = 0; j + 1 < 10; ++j)
            strip.polygon.insert(strip.polygon.end(),
                                 {10 * i + j, 10 * (i + 1) + j, 10 * (i + 1) + j + 1, ~(10 * i + j + 1)});
    fbx::Mesh placed = fbx::grid(25);
    // Its own ids keep the two meshes and their models apart in one document. Each grid has 25 *
    // 25 * 2 = 1,250 triangles, so only both together exceed the budget.
    placed.geometry_id = 1001, placed.model_id = 2001;
    placed.translation = {12, 0, 4}, placed.rotation = {0, 40, 0};
    const std::vector<std::pair<std::string, std::vector<fbx::Mesh>>> cases = {
        {"fan", {fan(kBudget + 1)}}, {"noisy grid", {noisy}}, {"duplicates", {twice}},
        {"needles", {needles}},      {"strip", {strip}},      {"two placed", {fbx::grid(25), placed}},
    };
    for (const auto& [name, meshes] : cases) {
        SCOPED_TRACE(name);
        auto geometry = decode_fbx_with_scene(binary(fbx::document(meshes, true), 7500), true);
        ASSERT_TRUE(geometry) << geometry.error();
        ASSERT_GT(geometry->triangles.size(), kBudget);
        auto bounds = viewer_scene::position_bounds(geometry->positions, "fbx");
        ASSERT_TRUE(bounds) << bounds.error();
        auto ours = clustered_viewer_geometry(geometry->positions, geometry->triangles, *bounds, kBudget);
        // The shared function takes no budget argument, so the guard has to be alive while it
        // runs. It goes out of scope at the end of each round.
        viewer_scene::BudgetGuard budget(kBudget, false);
        auto shared =
            viewer_scene::clustered_triangle_geometry(geometry->positions, geometry->triangles, *bounds);
        ASSERT_EQ(ours.has_value(), shared.has_value());
        if (name == "needles") {
            EXPECT_FALSE(ours);
        }
        if (!ours) continue;
        EXPECT_EQ(ours->indices, shared->indices);
        EXPECT_EQ(ours->positions, shared->positions);
        EXPECT_LE(ours->indices.size(), kBudget * 3);
    }
    const std::vector<Vec3> two = {{0, 0, 0}, {1, 1, 1}};
    // Corner 2 does not exist among two positions and the other triangle repeats a corner. The
    // answer has to be empty, without a read past the end.
    EXPECT_FALSE(clustered_viewer_geometry(two, {{0, 1, 2}, {0, 1, 1}}, {two[0], two[1]}, 1));
}

TEST_F(FbxFiles, ViewerSceneExtents) {
    auto wide = load_fbx_viewer_scene(
        binary(fbx::document({{.vertices = {0, 0, 0, 10, 0, 0, 10, 2, 0}, .polygon = {0, 1, -3}}})));
    ASSERT_TRUE(wide) << wide.error();
    // Each minimum starts above its maximum, so the vertices themselves set the range. A vertex
    // takes six floats, with X and Y at offsets 0 and 1.
    float lo = 1, hi = -1, ylo = 1, yhi = -1;
    for (std::size_t i = 0; i < wide->vertexCount; ++i) {
        lo = std::min(lo, wide->vertices[6 * i]), hi = std::max(hi, wide->vertices[6 * i]);
        ylo = std::min(ylo, wide->vertices[6 * i + 1]), yhi = std::max(yhi, wide->vertices[6 * i + 1]);
    }
    EXPECT_FLOAT_EQ(lo, -1);
    EXPECT_FLOAT_EQ(hi, 1);
    // One scale serves all axes: the width 10 is mapped to 2, a factor of 0.2, so the height 2
    // becomes 0.4 and the proportions survive.
    EXPECT_NEAR(yhi - ylo, 0.4f, 1e-6);
    auto point = load_fbx_viewer_scene(
        binary(fbx::document({{.vertices = {1, 1, 1, 1, 1, 1, 1, 1, 1}, .polygon = {0, 1, -3}}})));
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error(), "FBX-Geometrie besitzt keine darstellbare Ausdehnung.");
    // A text file without geometry parses without error, so it is the viewer that has to report
    // that there is nothing to show.
    auto nothing = load_fbx_viewer_scene(write("empty.fbx", "; a text file without any geometry\n"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "FBX enthält keine darstellbare Geometrie.");
}

TEST_F(FbxFiles, ViewerWaitsWhileAThumbnailHoldsTheLock) {
    const fs::path file = binary(fbx::document({{.vertices = kTriangle, .polygon = {0, 1, -3}}}));
    std::atomic<bool> done{false};
    // Declared outside the callback so that the thread is joined after the lock is released.
    // Joining inside would deadlock, since the thread waits for the lock that the callback holds.
    std::jthread viewer;
    ASSERT_TRUE(FBX_PREVIEW_LOCK().with([&](std::monostate&) {
        viewer = std::jthread([&] {
            EXPECT_TRUE(load_fbx_viewer_scene(file));
            done = true;
        });
        // Gives the viewer time to start and, if it ignored the lock, to finish this tiny file,
        // which the check on done would then reveal.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(done.load());
    }));
    viewer.join();
    EXPECT_TRUE(done.load());
    auto thumb = render_fbx_thumbnail(file, 64);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_GT(thumb->width, 0u);
}

} // namespace
} // namespace kestrova::fbx_preview
