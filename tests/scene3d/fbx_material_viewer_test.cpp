/*
 * Checks that FBX files with materials become viewer scenes and that files without a usable
 * material view fall back to a neutral one. Tests build an FBX in a temporary folder and pass it
 * to load_fbx_material_viewer_scene, which relies on a separate helper program; two tests feed
 * append_mesh and the record decoder directly. The helper's configuration is shared and outlives a
 * test, so the fixture sets it before and after each one. The later tests name a helper that does
 * not exist: a refusal with a specific cause then shows that the check came before any start.
 */
#include "scene3d/fbx_material_viewer.hpp"

#include "fixtures/fbx_builder.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/folder_visibility.hpp"
#include "scene3d/scene_load.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace kestrova::fbx_material_viewer {
namespace {

namespace fs = std::filesystem;
namespace fbx = test::fbx;
namespace rec = fbx_material_record;

// Two quads side by side, one material each, UVs from (0.25, 0.75) on.
fbx::MaterialMesh two_materials() {
    // A negative index ends a polygon and is the complement of its last corner: ~3 is -4 and
    // stands for point 3. The quads are 0-1-2-3 and 1-4-5-2 with the edge 1-2 in common. Their
    // eight corners need eight UV pairs.
    fbx::MaterialMesh m;
    m.vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0};
    m.polygon = {0, 1, 2, ~3, 1, 4, 5, ~2};
    for (int i = 0; i < 8; ++i)
        m.uvs.insert(m.uvs.end(), {0.25, 0.75});
    m.face_material = {0, 1};
    m.materials = {{.diffuse = {0.5, 0.4, 0.3}, .factor = 0.5, .transparency = 0.25, .texture = ""},
                   {.diffuse = {0, 0, 1}, .factor = 1, .transparency = 0, .texture = ""}};
    return m;
}

class FbxMaterialViewer : public ::testing::Test {
protected:
    void SetUp() override {
        folder_visibility::reset_for_test();
        configure_material_helper({.executable = KESTROVA_FBX_HELPER});
        root = fs::canonical(dir.path());
    }
    // Some tests name a missing helper or shorten the deadline. The real settings are put back
    // here even after a failed ASSERT, because TearDown still runs then.
    void TearDown() override { configure_material_helper({.executable = KESTROVA_FBX_HELPER}); }
    fs::path write(const std::string& name, const std::vector<fbx::Node>& nodes) {
        return dir.write(name, fbx::binary(nodes, 7400));
    }
    test::TempDir dir;
    fs::path root;
};

TEST_F(FbxMaterialViewer, TwoMaterialsGiveTwoDrawRangesInTheViewerFrame) {
    auto scene =
        load_fbx_material_viewer_scene(write("two.fbx", fbx::material_document(two_materials())), root);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "fbx");
    ASSERT_EQ(scene->materials.size(), 2u);
    EXPECT_EQ(scene->drawRanges.size(), 2u);
    // The factor scales the colour, 0.5 * (0.5, 0.4, 0.3) = (0.25, 0.2, 0.15), and transparency is
    // turned into opacity, 1 - 0.25 = 0.75. This see-through material is marked BLEND.
    const auto& first = scene->materials[0];
    EXPECT_NEAR(first.baseColorFactor[0], 0.25f, 1e-6);
    EXPECT_NEAR(first.baseColorFactor[1], 0.2f, 1e-6);
    EXPECT_NEAR(first.baseColorFactor[2], 0.15f, 1e-6);
    EXPECT_NEAR(first.baseColorFactor[3], 0.75f, 1e-6);
    EXPECT_EQ(first.alphaMode, "BLEND");
    EXPECT_EQ(scene->vertexStrideFloats, 8u);
    // A vertex takes 8 floats, with u and v at places 6 and 7. The file's v of 0.75 comes out as 1
    // - 0.75 = 0.25, so both places hold the same number.
    for (std::size_t i = 0; i < scene->vertexCount; ++i) {
        EXPECT_FLOAT_EQ(scene->vertices[8 * i + 6], 0.25f);
        EXPECT_FLOAT_EQ(scene->vertices[8 * i + 7], 0.25f);
    }
}

TEST_F(FbxMaterialViewer, SixtyFiveMaterialsAreRefused) {
    // Assimp keeps only the materials that faces use: one triangle per material.
    fbx::MaterialMesh mesh;
    // Triangle i has three points of its own and material i; for i = 1 the polygon is 3, 4, ~5. No
    // material is used twice, so all 65 stay in use.
    for (int i = 0; i < 65; ++i) {
        mesh.vertices.insert(mesh.vertices.end(), {double(i), 0, 0, i + 1.0, 0, 0, double(i), 1, 0});
        mesh.polygon.insert(mesh.polygon.end(), {3 * i, 3 * i + 1, ~(3 * i + 2)});
        mesh.uvs.insert(mesh.uvs.end(), {0, 0, 1, 0, 0, 1});
        mesh.face_material.push_back(i);
    }
    mesh.materials.resize(65);
    auto scene = load_fbx_material_viewer_scene(write("many.fbx", fbx::material_document(mesh)), root);
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error(), "FBX überschreitet das sichere Materiallimit.");
}

TEST_F(FbxMaterialViewer, InstancesKeepTheirOwnVerticesAndTheAxisChange) {
    MaterialGeometry g;
    rec::Instance i;
    i.vertices = {{{1, 2, 3}, {0, 0, 1}, {0.25f, 0.75f}},
                  {{0, 0, 0}, {0, 0, 1}, {0, 0}},
                  {{1, 0, 0}, {0, 0, 1}, {0, 0}}};
    i.triangles = {{0, 1, 2}, {0, 0, 1}};
    ASSERT_TRUE(append_mesh(g, i, 0));
    ASSERT_TRUE(append_mesh(g, i, 1));
    EXPECT_EQ(g.positions.size(), 6u);
    // (x, y, z) becomes (x, z, -y), so (1, 2, 3) gives (1, 3, -2). Normals turn the same way, and
    // v becomes 1 - v.
    EXPECT_EQ(g.positions[0], (viewer_scene::Vec3{1, 3, -2}));
    EXPECT_EQ(g.normals[0], (viewer_scene::Vec3{0, 1, 0}));
    EXPECT_EQ(g.uvs[0], (viewer_scene::Vec2{0.25f, 0.25f}));
    // The second append starts after the three vertices already there, so 0, 1, 2 becomes 3, 4, 5.
    // triangle_materials has one entry per kept triangle; an entry for a dropped one would shift
    // the materials after it.
    EXPECT_EQ(g.triangles,
              (std::vector<viewer_scene::Triangle32>{{0, 1, 2}, {3, 4, 5}})); // collapsed one dropped
    EXPECT_EQ(g.triangle_materials, (std::vector<std::size_t>{0, 1}));
    i.vertices[1].position[0] = INFINITY;
    EXPECT_EQ(append_mesh(g, i, 0).error(), "FBX enthält ungültige Materialkoordinaten.");
}

TEST_F(FbxMaterialViewer, RecordsThatBreakTheirLayoutOrLimitsAreRefused) {
    // A small valid record: one material and one instance, whose triangle names its single point
    // three times. The decoder accepts such a collapsed triangle, as its indices are in range;
    // append_mesh is what drops it.
    rec::Record r;
    r.materials.resize(1);
    r.instances.push_back(
        {.material = 0, .vertices = {{{0, 0, 0}, {0, 0, 1}, {0, 0}}}, .triangles = {{0, 0, 0}}});
    const std::string good = rec::encode(r);
    // The span points into the string and owns nothing. The temporaries passed below live until
    // the end of their full expression, long enough for decode to read them.
    auto span = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    ASSERT_TRUE(rec::decode(span(good)));
    EXPECT_FALSE(rec::decode(span(good.substr(0, good.size() - 1))));
    EXPECT_FALSE(rec::decode(span(good + "x")));
    rec::Record bad_index = r;
    // With one vertex and one material the valid index is 0, so 1 is the first out of range.
    // encode writes such values into the record, and decode has to find them.
    bad_index.instances[0].triangles = {{0, 0, 1}};
    EXPECT_FALSE(rec::decode(span(rec::encode(bad_index))));
    rec::Record bad_material = r;
    bad_material.instances[0].material = 1;
    EXPECT_FALSE(rec::decode(span(rec::encode(bad_material))));
    // Turning over all eight bits of one byte at a time spoils each part of the record in turn.
    // Some changed values may still decode, so neither answer is a failure.
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
        (void)rec::decode(span(flipped)); // must not read out of bounds
    }
}

TEST_F(FbxMaterialViewer, TexturesAreFoundNextToTheModelByTheirStoredName) {
    ASSERT_TRUE(test::start_vips());
    ASSERT_TRUE(test::write_picture(dir / "wood.png", 4, 4, 3, ".png"));
    auto mesh = two_materials();
    // The stored path names folders that do not exist here: the last part is what counts, and its
    // letter case is ignored, so Wood.PNG finds wood.png beside the model.
    mesh.materials[0].texture = "C:\\Models\\Tex\\Wood.PNG";
    mesh.materials[1].texture = "../outside.png";
    ASSERT_TRUE(test::write_picture(
        dir.path().parent_path() / (dir.path().filename().string() + "-outside.png"), 4, 4, 3, ".png"));
    auto scene = load_fbx_material_viewer_scene(write("tex.fbx", fbx::material_document(mesh)), root);
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_EQ(scene->materials.size(), 2u);
    ASSERT_TRUE(scene->materials[0].baseColorTexture);
    EXPECT_EQ(scene->materials[0].baseColorTexture->mimeType, "image/png");
    EXPECT_FALSE(scene->materials[1].baseColorTexture);
    fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.png"));
}

TEST_F(FbxMaterialViewer, EmbeddedImagesNeedNoFile) {
    ASSERT_TRUE(test::start_vips());
    const fs::path png = dir / "source" / "inside.png";
    fs::create_directories(png.parent_path());
    ASSERT_TRUE(test::write_picture(png, 4, 4, 3, ".png"));
    std::ifstream in(png, std::ios::binary);
    auto mesh = two_materials();
    mesh.materials[0].texture = "inside.png";
    mesh.materials[0].embedded.assign(std::istreambuf_iterator<char>(in), {});
    // The picture lay in a folder below the model's and is deleted before the load, so the texture
    // has to come from the bytes embedded in the FBX.
    fs::remove(png);
    auto scene = load_fbx_material_viewer_scene(write("embedded.fbx", fbx::material_document(mesh)), root);
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_TRUE(scene->materials[0].baseColorTexture);
    EXPECT_EQ(scene->materials[0].baseColorTexture->mimeType, "image/png");
}

TEST_F(FbxMaterialViewer, FailuresFallBackToTheNeutralSceneWithOneLogLine) {
    // One triangle, with -3 as ~2 for its last corner, and no material, so the material loader has
    // nothing to show and refuses.
    const fs::path plain = dir.write(
        "plain.fbx",
        fbx::binary(fbx::document({{.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0}, .polygon = {0, 1, -3}}})));
    auto material = load_fbx_material_viewer_scene(plain, root);
    ASSERT_FALSE(material);
    EXPECT_EQ(material.error(), "FBX besitzt keine passiv darstellbaren Materialien.");
    // The captured text is fetched before the next ASSERT; one that returned first would leave the
    // capture running into later tests.
    testing::internal::CaptureStderr();
    auto scene = viewer_scene::load(plain, root);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_TRUE(scene->materials.empty());
    EXPECT_EQ(log, "FBX-Materialansicht nicht verfügbar, neutrale Vorschau wird verwendet: "
                   "FBX besitzt keine passiv darstellbaren Materialien.\n");

    // One millisecond is too short for a helper process to start and answer, so the two-quad
    // document that loads in the first test fails here.
    configure_material_helper({.executable = KESTROVA_FBX_HELPER, .deadline = std::chrono::milliseconds(1)});
    const fs::path two = write("two.fbx", fbx::material_document(two_materials()));
    auto late = load_fbx_material_viewer_scene(two, root);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("FBX-Materialansicht konnte nicht gelesen werden: "))
        << late.error();
    testing::internal::CaptureStderr();
    auto neutral = viewer_scene::load(two, root);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(neutral) << neutral.error();
    EXPECT_TRUE(neutral->drawRanges.empty());
}

// Files the helper could not answer are told from their headers: the helper named here does not exist, so a
// start would fail with a different cause.
TEST_F(FbxMaterialViewer, FilesBeyondTheHelpersReachFallBackWithoutStartingIt) {
    configure_material_helper({.executable = dir.path() / "no-such-helper"});
    const std::string not_started = "FBX-Materialansicht konnte nicht gelesen werden: ";

    // A layer declaring 70 million elements asks for far more than 2 GiB; the neutral reader never loads it.
    fbx::MaterialMesh heavy = two_materials();
    std::vector<fbx::Node> nodes = fbx::material_document(heavy);
    // The added layer claims 70 million doubles, 560 MB for the values alone, but carries a single
    // x as data. The file stays small, and the refusal has to rest on the declared count.
    for (auto& top : nodes)
        for (auto& object : top.children)
            if (object.name == "Geometry")
                object.children.push_back(
                    {"LayerElementNormal",
                     {fbx::i32(0)},
                     {{"Normals", {fbx::declared_array('d', 70'000'000, 1, "x")}, {}}}});
    const fs::path big = write("heavy.fbx", nodes);
    auto refused = load_fbx_material_viewer_scene(big, root);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(not_started + "geschätzter Speicherbedarf von "))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with("übersteigt das Limit von 2048 MiB")) << refused.error();
    testing::internal::CaptureStderr();
    auto neutral = viewer_scene::load(big, root);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(neutral) << neutral.error();
    EXPECT_TRUE(neutral->materials.empty());
    EXPECT_EQ(log, "FBX-Materialansicht nicht verfügbar, neutrale Vorschau wird verwendet: " +
                       refused.error() + "\n");

    // 1,002,528 triangles shown by five models pass the record's 5,000,000; by four they do not, and the
    // helper is started.
    fbx::Mesh grid = fbx::grid(708);
    // 708 * 708 squares of two triangles give 1,002,528. Five times that is 5,012,640, over the
    // limit; four times is 4,010,112, under it.
    for (const auto& [models, refusal] : {std::pair{5, true}, std::pair{4, false}}) {
        std::vector<fbx::Node> doc = fbx::document({grid}, true);
        // The document already has one model, so the loop adds models - 1 more. Each needs two
        // links, geometry to model and model to 0, the root.
        for (int m = 1; m < models; ++m) {
            doc[1].children.push_back(fbx::model(grid.model_id + m, "Mesh"));
            doc[2].children.push_back(fbx::connection(grid.geometry_id, grid.model_id + m));
            doc[2].children.push_back(fbx::connection(grid.model_id + m, 0));
        }
        // An orphan model shows nothing, whatever it links to.
        doc[1].children.push_back(fbx::model(90, "Mesh"));
        // The orphan gets the geometry but no link to 0. Were it counted, the case of four models
        // would also reach 5,012,640 and be refused for its triangles.
        doc[2].children.push_back(fbx::connection(grid.geometry_id, 90));
        auto r = load_fbx_material_viewer_scene(write("shown" + std::to_string(models) + ".fbx", doc), root);
        ASSERT_FALSE(r);
        // Both cases fail to load. With four models the message must be a different one, since the
        // missing helper is then what stops the load.
        EXPECT_EQ(r.error() == not_started + "FBX überschreitet das sichere Dreieckslimit.", refusal)
            << models << ": " << r.error();
    }
}

// The app's helper's address-space need (the Release app started as it starts its helper, the least limit it
// answered under, in 16 MiB steps, less the text file it holds) on meshes of several shapes: the estimate
// must not fall below it. Its libraries alone take about 600 MiB; many small meshes are all converted before
// the answer, and each costs its objects whatever its size; a mesh without UVs has few lists for its corners.
TEST_F(FbxMaterialViewer, TheEstimateCoversTheHelpersNeedOnMeshesOfManyShapes) {
    struct Case {
        const char* name;
        std::uint32_t meshes, points, corners; // points and polygon corners of each mesh
        bool uvs, normals;                     // UVs by corner through an index, normals by corner
        std::uint32_t material_polygons;       // polygons of a by-polygon material list, 0 for none
        std::uint64_t measured_mib;
    };
    // A grid of n by n quads has (n + 1) * (n + 1) points and 4 * n * n corners: grid300 has 301 *
    // 301 = 90,601 and 360,000. The last figures are measurements and do not rise evenly with
    // size, as 1070 for grid500 and 1030 for grid700 show, so a new row has to be measured, not
    // interpolated.
    const Case cases[] = {
        {"tiny", 1, 32, 32, false, false, 0, 602},
        {"grid100", 1, 10'201, 40'000, false, false, 0, 618},
        {"grid300", 1, 90'601, 360'000, false, false, 0, 775},
        {"grid500", 1, 251'001, 1'000'000, false, false, 0, 1070},
        {"grid700", 1, 491'401, 1'960'000, false, false, 0, 1030},
        {"grid900", 1, 811'801, 3'240'000, false, false, 0, 2018},
        {"grid1100", 1, 1'212'201, 4'840'000, false, false, 0, 2716},
        {"grid300uv", 1, 90'601, 360'000, true, false, 0, 755},
        {"grid500uv", 1, 251'001, 1'000'000, true, false, 0, 1061},
        {"grid700uv", 1, 491'401, 1'960'000, true, false, 0, 1786},
        {"grid900uv", 1, 811'801, 3'240'000, true, false, 0, 1967},
        {"grid700normals", 1, 491'401, 1'960'000, false, true, 0, 1860},
        {"strip500k", 1, 1'000'002, 2'000'000, false, false, 0, 1627},
        {"strip1muv", 1, 2'000'002, 4'000'000, true, false, 0, 2952},
        {"strip250knormals", 1, 500'002, 1'000'000, false, true, 0, 1331},
        {"2000meshes", 2000, 289, 1024, false, false, 0, 1147},
        {"4000meshesuv", 4000, 289, 1024, true, false, 0, 2574},
        {"20000quads", 20'000, 4, 4, false, false, 0, 868},
        {"50000quads", 50'000, 4, 4, false, false, 0, 1274},
        {"75000quads", 75'000, 4, 4, false, false, 0, 1633},
        {"grid700of64materials", 1, 491'401, 1'960'000, false, false, 490'000, 1075},
        {"grid700of8materialsuv", 1, 491'401, 1'960'000, true, false, 490'000, 1536},
        {"grid300of2000materials", 1, 90'601, 360'000, false, false, 90'000, 694},
        {"octagons", 1, 2'000'000, 2'000'000, false, false, 0, 1915},
        {"32-gons", 1, 1'920'000, 1'920'000, false, false, 0, 1522},
        {"16-gonsuv", 1, 1'920'000, 1'920'000, true, false, 0, 2236},
        {"32-gonsuvnormals", 1, 1'920'000, 1'920'000, true, true, 0, 3083},
    };
    for (const Case& c : cases) {
        // Geometry ids start at 1000 and model ids at 100,000. In the largest case, 75,000 meshes,
        // the geometries end at 75,999, so the two ranges stay apart and each link names one
        // object.
        std::vector<fbx::Mesh> meshes(c.meshes);
        for (std::uint32_t i = 0; i < c.meshes; ++i)
            meshes[i] = {.geometry_id = 1000 + i,
                         .model_id = 100'000 + i,
                         .vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0},
                         .polygon = {0, 1, -3}};
        std::vector<fbx::Node> nodes = fbx::document(meshes);
        // Declared lists only: the survey reads their counts, never their values.
        for (auto& top : nodes)
            for (auto& object : top.children) {
                if (object.name != "Geometry") continue;
                // The starting triangle's two lists are replaced by declarations: three
                // coordinates per point and one index per corner.
                for (auto& list : object.children) {
                    if (list.name == "Vertices")
                        list.attrs = {fbx::declared_array('d', 3 * c.points, 1, "x")};
                    if (list.name == "PolygonVertexIndex")
                        list.attrs = {fbx::declared_array('i', c.corners, 1, "x")};
                }
                // UVs are two values per point, picked by one index per corner; the normals below
                // are three values per corner without an index.
                if (c.uvs)
                    object.children.push_back(
                        {"LayerElementUV",
                         {fbx::i32(0)},
                         {{"UV", {fbx::declared_array('d', 2 * c.points, 1, "x")}, {}},
                          {"UVIndex", {fbx::declared_array('i', c.corners, 1, "x")}, {}}}});
                if (c.normals)
                    object.children.push_back(
                        {"LayerElementNormal",
                         {fbx::i32(0)},
                         {{"Normals", {fbx::declared_array('d', 3 * c.corners, 1, "x")}, {}}}});
                if (c.material_polygons > 0)
                    object.children.push_back(
                        {"LayerElementMaterial",
                         {fbx::i32(0)},
                         {{"Materials", {fbx::declared_array('i', c.material_polygons, 1, "x")}, {}}}});
            }
        // The limit is the measured need itself. An estimate above it brings the refusal by size;
        // one below it would go on to the missing helper and fail with another message, which the
        // search for the text tells apart.
        configure_material_helper(
            {.executable = dir.path() / "no-such-helper", .address_space_bytes = c.measured_mib << 20});
        auto r = load_fbx_material_viewer_scene(write(std::string(c.name) + ".fbx", nodes), root);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find("geschätzter Speicherbedarf von "), std::string::npos)
            << c.name << ": " << r.error();
    }
}

// A text file is scanned once for the same figures; its lists' values are counted, never parsed.
TEST_F(FbxMaterialViewer, TextFilesBeyondTheHelpersReachFallBackWithoutStartingIt) {
    configure_material_helper({.executable = dir.path() / "no-such-helper"});
    const std::string not_started = "FBX-Materialansicht konnte nicht gelesen werden: ";
    // Closes the objects and opens the links in the text from fbx::ascii, so one search finds the
    // place for both insertions.
    const std::string connections = "}\nConnections:  {\n";
    // Extra models of the first mesh's geometry, placed under the root, and an orphan that shows nothing.
    const auto with_models = [&](std::string text, const fbx::Mesh& m, int models) {
        std::string objects, links;
        // The mesh already has a model of its own, and the last one added gets no link to 0. With
        // models = 5 the geometry is therefore shown five times, by its own model and four added
        // ones, and the fifth is the orphan.
        for (int i = 1; i <= models; ++i) {
            const std::string id = std::to_string(m.model_id + i);
            objects += "\tModel: " + id + ", \"Model::m\", \"Mesh\" {\n\t\tVersion: 232\n\t}\n";
            links += "\tC: \"OO\"," + std::to_string(m.geometry_id) + "," + id + "\n";
            if (i < models) links += "\tC: \"OO\"," + id + ",0\n";
        }
        const auto at = text.find(connections);
        // The links go in first, at the later place. The other way round, the objects would push
        // the marker along and at would no longer point to it.
        text.insert(at + connections.size(), links);
        text.insert(at, objects);
        return text;
    };

    // 1,002,528 triangles shown by five models pass the record's 5,000,000; by four they do not, and the
    // helper is started.
    const fbx::Mesh grid = fbx::grid(708);
    const std::string one = fbx::ascii({grid});
    for (const auto& [models, refusal] : {std::pair{5, true}, std::pair{4, false}}) {
        const auto text = with_models(one, grid, models); // the last added model is the orphan
        auto r =
            load_fbx_material_viewer_scene(dir.write("shown" + std::to_string(models) + ".fbx", text), root);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error() == not_started + "FBX überschreitet das sichere Dreieckslimit.", refusal)
            << models << ": " << r.error();
    }

    // Seventeen million normals need more than 2 GiB; the closing braces in the comment close nothing.
    std::string normals = "\t\tLayerElementNormal: 0 {\n\t\t\t; }} in a comment\n"
                          "\t\t\tNormals: *17000000 {\n\t\t\t\ta: ";
    normals.reserve(normals.size() + 34'000'100);
    // Each thousandth value is one character longer than the others, so the count does not follow
    // from the length of the text.
    for (int i = 0; i < 17'000'000; ++i)
        normals += i % 1000 ? "0," : "-1,";
    normals.back() = '\n';
    normals += "\t\t\t}\n\t\t}\n";
    std::string heavy = fbx::ascii({{.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0}, .polygon = {0, 1, -3}}});
    // The layer has to stand inside the Geometry block, and the place just before the polygon list
    // is in it.
    heavy.insert(heavy.find("\t\tPolygonVertexIndex:"), normals);
    auto refused = load_fbx_material_viewer_scene(dir.write("heavy.fbx", heavy), root);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(not_started + "geschätzter Speicherbedarf von "))
        << refused.error();
}

// Assimp ends a string at the next quote whatever stands before it ("a\" is a whole string to it), so the
// survey must too: read as an escape, the backslash would hide the geometry that follows inside a string.
TEST_F(FbxMaterialViewer, ABackslashBeforeAQuoteEndsTheStringAsForTheHelper) {
    configure_material_helper({.executable = dir.path() / "no-such-helper"});
    std::string normals = "\t\tLayerElementNormal: 0 {\n\t\t\tNormals: *17000000 {\n\t\t\t\ta: ";
    // Seventeen million times two characters is 34,000,000; the 100 spare ones take the closing
    // lines, so the text grows without being moved.
    normals.reserve(normals.size() + 34'000'100);
    for (int i = 0; i < 17'000'000; ++i)
        normals += "0,";
    normals.back() = '\n';
    normals += "\t\t\t}\n\t\t}\n";
    std::string heavy = fbx::ascii({{.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0}, .polygon = {0, 1, -3}}});
    heavy.insert(heavy.find("\t\tPolygonVertexIndex:"), normals);
    const std::string plain = "\"Geometry::\"";
    const auto at = heavy.find(plain);
    ASSERT_NE(at, std::string::npos);
    // Raw strings, so the backslashes stand as written. Read as an escape, the first name would
    // run on to the next quote and turn strings and text round from there. The second ends at the
    // same quote under both readings. The third makes two strings, each with a backslash at its
    // end.
    for (const std::string name : {R"("Geometry::a\")", R"("Geometry::\\")", R"("Geometry::\", "x\")"}) {
        std::string text = heavy;
        text.replace(at, plain.size(), name);
        auto refused = load_fbx_material_viewer_scene(dir.write("named.fbx", text), root);
        ASSERT_FALSE(refused) << name;
        // The refusal by size needs the 17 million normals to be counted, so it shows that the
        // geometry after the name was seen.
        EXPECT_NE(refused.error().find("geschätzter Speicherbedarf von "), std::string::npos)
            << name << ": " << refused.error();
    }
}

} // namespace
} // namespace kestrova::fbx_material_viewer
