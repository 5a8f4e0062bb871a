#include "scene3d/gltf_mesh.hpp"

#include "fixtures/gltf_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace kestrova::model_preview {
namespace {

using nlohmann::json;
using Triangles = std::vector<std::array<std::uint32_t, 3>>;

const std::vector<std::array<float, 3>> kQuad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// The document of a builder as parse_glb reads it from a file.
GlbDocument document_of(const test::GltfBuilder& model) {
    test::TempDir tmp;
    auto doc = parse_glb(tmp.write("m.glb", model.glb()));
    EXPECT_TRUE(doc) << doc.error();
    return doc ? std::move(*doc) : GlbDocument{};
}

std::string decode_error(const test::GltfBuilder& model) {
    auto mesh = decode_mesh(document_of(model));
    return mesh ? "ok" : mesh.error();
}

// A quad model after one edit of its JSON.
template <class F> test::GltfBuilder edited_quad(F edit) {
    test::GltfBuilder model = test::quad_model();
    edit(model.json);
    return model;
}

TEST(GltfMesh, SceneSelectionAndHierarchyFaults) {
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;
    } cases[] = {
        {"scene 5", [](json& j) { j["scene"] = 5; }, "GLB-Standardszene ist ungültig."},
        {"scene text", [](json& j) { j["scene"] = "1"; }, "ok"},
        {"empty scenes", [](json& j) { j["scenes"] = json::array(); }, "GLB-Standardszene ist ungültig."},
        {"no scenes", [](json& j) { j.erase("scenes"); }, "ok"},
        {"empty scene", [](json& j) { j["scenes"][0]["nodes"] = json::array(); }, "ok"},
        {"scene node -1", [](json& j) { j["scenes"][0]["nodes"] = {-1}; },
         "GLB-Szenenknoten fehlt oder ist ungültig."},
        {"self child", [](json& j) { j["nodes"][0]["children"] = {0}; },
         "GLB-Knotenhierarchie enthält einen Zyklus."},
        {"self child, no scenes",
         [](json& j) {
             j.erase("scenes");
             j["nodes"][0]["children"] = {0};
         },
         "GLB enthält keine darstellbare Dreiecksgeometrie."},
        {"missing node", [](json& j) { j["scenes"][0]["nodes"] = {3}; }, "GLB-nodes-Index 3 ist ungültig."},
        {"zero rotation",
         [](json& j) {
             j["nodes"][0]["rotation"] = {0, 0, 0, 0};
         },
         "GLB-Knotenrotation ist ungültig."},
        {"short rotation",
         [](json& j) {
             j["nodes"][0]["rotation"] = {0, 0, 1};
         },
         "GLB-Knotenfeld rotation ist ungültig."},
        {"matrix 15", [](json& j) { j["nodes"][0]["matrix"] = json(std::vector<int>(15, 1)); },
         "GLB-Knotenmatrix ist ungültig."},
        {"matrix text", [](json& j) { j["nodes"][0]["matrix"] = json(std::vector<std::string>(16, "1")); },
         "GLB-Knotenmatrix enthält einen ungültigen Wert."},
        {"mesh text", [](json& j) { j["nodes"][0]["mesh"] = "0"; },
         "GLB enthält keine darstellbare Dreiecksgeometrie."},
        {"primitives object", [](json& j) { j["meshes"][0]["primitives"] = json::object(); },
         "GLB-Mesh enthält keine Primitives."},
        {"lines", [](json& j) { j["meshes"][0]["primitives"][0]["mode"] = 1; },
         "GLB enthält keine darstellbare Dreiecksgeometrie."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error(edited_quad(c.edit)), c.error) << c.name;
}

TEST(GltfMesh, NodeChainsPassUpTo129Levels) {
    for (const auto& [levels, error] :
         {std::pair{129, "ok"}, std::pair{130, "GLB-Knotenhierarchie ist zu tief."}}) {
        test::GltfBuilder model = test::quad_model();
        // Node 0 holds the mesh at the bottom; the scene root is the top of the chain.
        for (int i = 1; i < levels; ++i)
            model.json["nodes"].push_back({{"children", {i - 1}}});
        model.json["scenes"][0]["nodes"] = {levels - 1};
        EXPECT_EQ(decode_error(model), error) << levels;
    }
}

TEST(GltfMesh, TransformsMoveNormalsByTheInverseTranspose) {
    // Scale (1, 1, -1) mirrors z; a node shared by two parents appears twice; the matrix wins over TRS.
    test::GltfBuilder model;
    model.add_mesh_node(
        json::array({test::add_primitive(model, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {}, true, true)}));
    model.json["nodes"][0]["scale"] = {2, 1, -1};
    model.json["nodes"][0]["translation"] = {0, 0, 5};
    auto mesh = decode_mesh(document_of(model));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->positions[1], (Vec3{2, 0, 4}));
    EXPECT_NEAR(mesh->normals[0][2], -1.0f, 1e-6f);

    model.json["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
    model.json["nodes"].push_back({{"children", {0}}});
    model.json["nodes"].push_back({{"children", {0}}});
    model.json["scenes"][0]["nodes"] = {1, 2};
    mesh = decode_mesh(document_of(model));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_EQ(mesh->positions.size(), 6u);
    EXPECT_EQ(mesh->positions[1], (Vec3{11, 0, 1}));
    EXPECT_EQ(mesh->triangles, (Triangles{{0, 1, 2}, {3, 4, 5}}));

    // A zero scale axis fails only a primitive carrying normals.
    model.json["nodes"][0].erase("matrix");
    model.json["nodes"][0]["scale"] = {1, 0, 1};
    EXPECT_EQ(decode_error(model), "GLB-Knotentransformation besitzt keine gültige Normalenmatrix.");
    model.json["meshes"][0]["primitives"][0]["attributes"].erase("NORMAL");
    EXPECT_EQ(decode_error(model), "ok");

    // A rotation (0, 0, 0, 2) is the identity once normalised.
    model.json["nodes"][0]["scale"] = {1, 1, 1};
    model.json["nodes"][0]["rotation"] = {0, 0, 0, 2};
    mesh = decode_mesh(document_of(model));
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->positions[1], (Vec3{1, 0, 6}));
}

TEST(GltfMesh, TheFirstFaultyVertexNamesTheFault) {
    // Vertex by vertex, position before normal before uv, as the message depends on which fault comes first.
    // The node's x scale of 1e10 makes x = 1e30 overflow and a normal of x = 1e30 too long.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr const char* kBadFloat = "GLB enthält eine ungültige Gleitkommazahl.";
    constexpr const char* kOverflow = "GLB-Knotentransformation erzeugt ungültige Koordinaten.";
    constexpr const char* kBadNormal = "GLB-Normale ist ungültig.";
    struct Fault {
        char attribute; // 'p', 'n' or 'u'
        std::size_t vertex;
        std::array<float, 3> value;
    };
    const struct {
        std::vector<Fault> faults;
        const char* error;
    } cases[] = {
        {{}, "ok"},
        {{{'u', 1, {kNaN, 0, 0}}, {'p', 2, {1e30f, 0, 0}}}, kBadFloat},
        {{{'p', 1, {1e30f, 0, 0}}, {'u', 2, {kNaN, 0, 0}}}, kOverflow},
        {{{'n', 0, {0, 0, 0}}, {'p', 3, {kNaN, 0, 0}}}, kBadNormal},
        {{{'n', 0, {0, 0, 0}}, {'p', 0, {kNaN, 0, 0}}}, kBadFloat},
        {{{'n', 2, {kInf, 0, 0}}, {'n', 3, {0, 0, 0}}}, kBadFloat},
        {{{'n', 1, {1e30f, 0, 0}}}, kBadNormal},
        {{{'u', 3, {0, kInf, 0}}}, kBadFloat},
        {{{'p', 3, {0, -kInf, 0}}}, kBadFloat},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        std::vector<float> positions, normals, uvs;
        for (const auto& p : kQuad) {
            positions.insert(positions.end(), p.begin(), p.end());
            normals.insert(normals.end(), {0, 0, 1});
            uvs.insert(uvs.end(), {p[0], p[1]});
        }
        for (const Fault& f : c.faults) {
            auto& list = f.attribute == 'p' ? positions : f.attribute == 'n' ? normals : uvs;
            const std::size_t width = f.attribute == 'u' ? 2 : 3;
            std::copy_n(f.value.begin(), width, list.begin() + static_cast<std::ptrdiff_t>(f.vertex * width));
        }
        test::GltfBuilder model;
        model.add_mesh_node(json::array({{{"attributes",
                                           {{"POSITION", model.add_floats(positions, "VEC3")},
                                            {"NORMAL", model.add_floats(normals, "VEC3")},
                                            {"TEXCOORD_0", model.add_floats(uvs, "VEC2")}}}}}));
        model.json["nodes"][0]["scale"] = {1e10, 1, 1};
        EXPECT_EQ(decode_error(model), c.error) << "case " << k;
    }

    // A primitive large enough for its passes to run side by side: a bad uv near its end still comes
    // before a bad first index.
    test::GltfBuilder big = test::grid_model(256);
    const json& primitive = big.json["meshes"][0]["primitives"][0];
    auto view_start = [&](const json& accessor) {
        const json& a = big.json["accessors"][accessor.get<std::size_t>()];
        return big.json["bufferViews"][a["bufferView"].get<std::size_t>()].value("byteOffset",
                                                                                 std::size_t{0}) +
               a.value("byteOffset", std::size_t{0});
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::size_t uv_at = view_start(primitive["attributes"]["TEXCOORD_0"]) + 8 * 66'000;
    std::memcpy(big.bin.data() + uv_at, &nan, 4);
    const json& indices = big.json["accessors"][primitive["indices"].get<std::size_t>()];
    const std::size_t width = indices["componentType"] == 5125 ? 4 : indices["componentType"] == 5123 ? 2 : 1;
    std::memset(big.bin.data() + view_start(primitive["indices"]), 0xFF, width);
    EXPECT_EQ(decode_error(big), "GLB enthält eine ungültige Gleitkommazahl.");
    const float zero = 0;
    std::memcpy(big.bin.data() + uv_at, &zero, 4);
    EXPECT_EQ(decode_error(big), "GLB-Dreieck verweist auf einen ungültigen Vertex.");
}

TEST(GltfMesh, GlbReadByRangesDecodesAsTheHeldBuffer) {
    // A GLB is read from its file in windows while a .gltf data URI is held whole: the same model must give
    // the same lists either way. Interleaved attributes (stride 32) and 32-bit indices over a few megabytes
    // cross many window ends, and a strip (16-bit) takes the triangle-by-triangle path.
    constexpr std::size_t kVertices = 70'000; // enough for the passes to run side by side
    std::string interleaved(kVertices * 32, '\0');
    std::vector<std::uint32_t> list, strip;
    for (std::size_t i = 0; i < kVertices; ++i) {
        const float f = static_cast<float>(i);
        const float values[8] = {
            f * 0.5f, std::sin(f), -f, std::cos(f), 1.0f, std::sin(f * 3), f / static_cast<float>(kVertices),
            0.25f};
        std::memcpy(interleaved.data() + i * 32, values, sizeof values);
        for (const std::size_t v :
             {(i * 7) % kVertices, i, (i + 1) % kVertices, i, (i + 5) % kVertices, 3 * i})
            list.push_back(static_cast<std::uint32_t>(v % kVertices));
        strip.push_back(static_cast<std::uint32_t>((i * 13) % 65'536));
    }
    test::GltfBuilder model;
    const std::size_t view = model.add_view(interleaved, 32);
    auto accessor = [&](std::size_t offset, const char* type) {
        model.json["accessors"].push_back({{"bufferView", view},
                                           {"byteOffset", offset},
                                           {"componentType", 5126},
                                           {"count", kVertices},
                                           {"type", type}});
        return model.json["accessors"].size() - 1;
    };
    const json attributes = {{"POSITION", accessor(0, "VEC3")},
                             {"NORMAL", accessor(12, "VEC3")},
                             {"TEXCOORD_0", accessor(24, "VEC2")}};
    model.add_mesh_node(json::array(
        {{{"attributes", attributes}, {"indices", model.add_indices(list)}},
         {{"attributes", attributes}, {"indices", model.add_indices(strip, 5123)}, {"mode", 5}}}));
    model.json["nodes"][0]["rotation"] = {0.0, 0.6, 0.0, 0.8};

    test::TempDir tmp;
    const auto glb = parse_glb(tmp.write("m.glb", model.glb()));
    ASSERT_TRUE(glb) << glb.error();
    const auto gltf = parse_gltf(tmp.write("m.gltf", model.gltf_embedded()));
    ASSERT_TRUE(gltf) << gltf.error();
    const auto from_file = decode_mesh(*glb);
    const auto held = decode_mesh(*gltf);
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(from_file->positions.size(), 2 * kVertices);
    EXPECT_EQ(from_file->triangles.size(), 2 * kVertices + kVertices - 2);
    EXPECT_EQ(from_file->positions, held->positions);
    EXPECT_EQ(from_file->normals, held->normals);
    EXPECT_EQ(from_file->uvs, held->uvs);
    EXPECT_EQ(from_file->triangles, held->triangles);

    // The file cut after parsing: the decode reports it instead of reading past its end.
    std::filesystem::resize_file(tmp / "m.glb", glb->offset + glb->length / 2);
    const auto cut = decode_mesh(*glb);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "GLB-Daten sind abgeschnitten.");
}

TEST(GltfMesh, DrawingModesAndIndexWidths) {
    const struct {
        unsigned mode;
        std::vector<std::uint32_t> indices;
        Triangles triangles;
    } cases[] = {
        {4, {0, 1, 2, 2, 3, 4, 0}, {{0, 1, 2}, {2, 3, 4}}},
        {5, {0, 1, 2, 3}, {{0, 1, 2}, {2, 1, 3}}},
        {6, {0, 1, 2, 3, 4}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
    };
    const std::vector<std::array<float, 3>> five = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 2, 1}};
    for (const auto& c : cases)
        for (const std::uint32_t width : {5121u, 5123u, 5125u}) {
            test::GltfBuilder model;
            json primitive = test::add_primitive(model, five, {}, false, false);
            primitive["indices"] = model.add_indices(c.indices, width);
            primitive["mode"] = c.mode;
            model.add_mesh_node(json::array({primitive}));
            auto mesh = decode_mesh(document_of(model));
            ASSERT_TRUE(mesh) << mesh.error();
            EXPECT_EQ(mesh->triangles, c.triangles) << c.mode << " " << width;
            EXPECT_FALSE(mesh->single_material);
        }
    // "mode" 4.0 and -1 count as triangles; an index equal to the vertex count is refused.
    for (const json& mode : {json(4.0), json(-1)}) {
        auto model = edited_quad([&](json& j) { j["meshes"][0]["primitives"][0]["mode"] = mode; });
        EXPECT_EQ(decode_error(model), "ok") << mode;
    }
    test::GltfBuilder model;
    model.add_mesh_node(json::array({test::add_primitive(model, kQuad, {0, 1, 4}, false, false)}));
    EXPECT_EQ(decode_error(model), "GLB-Dreieck verweist auf einen ungültigen Vertex.");
}

TEST(GltfMesh, AccessorRangesAndTypes) {
    // Accessor 0 is POSITION (4 VEC3 floats, 48 bytes in view 0).
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;
    } cases[] = {
        {"stride 8", [](json& j) { j["bufferViews"][0]["byteStride"] = 8; },
         "GLB-Accessor besitzt eine ungültige Schrittweite."},
        {"stride 4097", [](json& j) { j["bufferViews"][0]["byteStride"] = 4097; },
         "GLB-Accessor besitzt eine ungültige Schrittweite."},
        {"stride 12", [](json& j) { j["bufferViews"][0]["byteStride"] = 12; }, "ok"},
        {"one byte past the view", [](json& j) { j["accessors"][0]["byteOffset"] = 1; },
         "GLB-Accessor reicht über seinen BufferView hinaus."},
        {"buffer 1", [](json& j) { j["bufferViews"][0]["buffer"] = 1; },
         "Nur der eingebettete GLB-Buffer wird unterstützt."},
        {"no view", [](json& j) { j["accessors"][0].erase("bufferView"); },
         "GLB-BufferView fehlt oder ist ungültig."},
        {"sparse", [](json& j) { j["accessors"][0]["sparse"] = nullptr; },
         "Sparse GLB-Accessors werden für Vorschauen nicht unterstützt."},
        {"type", [](json& j) { j["accessors"][0]["type"] = "VEC4"; },
         "GLB-Accessor 0 besitzt den falschen Datentyp."},
        {"normalised uv", [](json& j) { j["accessors"][2]["componentType"] = 5123; },
         "GLB-Accessor verwendet einen nicht unterstützten Komponententyp."},
        {"component 2^32", [](json& j) { j["accessors"][0]["componentType"] = 4294967296ull; },
         "GLB-Accessor besitzt keinen gültigen Komponententyp."},
        {"count 0", [](json& j) { j["accessors"][0]["count"] = 0; }, "GLB-Accessor ist leer."},
        {"byteLength 0", [](json& j) { j["buffers"][0]["byteLength"] = 0; },
         "GLB-Accessor reicht über seinen BufferView hinaus."},
        {"no POSITION", [](json& j) { j["meshes"][0]["primitives"][0]["attributes"].erase("POSITION"); },
         "GLB enthält keine darstellbare Dreiecksgeometrie."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error(edited_quad(c.edit)), c.error) << c.name;

    // A stride of 4,096 passes with a view long enough for it.
    test::GltfBuilder wide;
    std::string bytes(4096 * 2 + 12, '\0');
    for (std::size_t i = 0; i < 3; ++i) {
        const float v[3] = {float(i), float(i % 2), 0};
        std::memcpy(bytes.data() + i * 4096, v, 12);
    }
    const std::size_t view = wide.add_view(bytes, 4096);
    wide.json["accessors"].push_back(
        {{"bufferView", view}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}});
    wide.add_mesh_node(json::array({{{"attributes", {{"POSITION", 0}}}}}));
    EXPECT_EQ(decode_error(wide), "ok");
}

TEST(GltfMesh, ShortAttributesAndMaterialsClearTheSingleMaterialFlag) {
    test::GltfBuilder model;
    const json a = test::add_primitive(model, kQuad, {0, 1, 2}, true, true, 0);
    model.add_mesh_node(json::array({a}));
    auto mesh = decode_mesh(document_of(model));
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(mesh->single_material);
    EXPECT_EQ(mesh->material_index, 0u);

    // A second primitive with material 1 keeps index 0 and clears the flag.
    json b = test::add_primitive(model, kQuad, {0, 1, 2}, true, true, 1);
    model.json["meshes"][0]["primitives"].push_back(b);
    mesh = decode_mesh(document_of(model));
    ASSERT_TRUE(mesh);
    EXPECT_FALSE(mesh->single_material);
    EXPECT_EQ(mesh->material_index, 0u);

    // NORMAL of half the POSITION count, ending at the buffer's end: vertices past it get (0, 1, 0).
    test::GltfBuilder half;
    json p = test::add_primitive(half, kQuad, {}, false, true, 0);
    p["mode"] = 6;
    const std::vector<float> normals = {0, 0, 1, 0, 0, 1};
    p["attributes"]["NORMAL"] = half.add_floats(normals, "VEC3");
    half.add_mesh_node(json::array({p}));
    mesh = decode_mesh(document_of(half));
    ASSERT_TRUE(mesh) << mesh.error();
    EXPECT_FALSE(mesh->single_material);
    EXPECT_EQ(mesh->normals[1], (Vec3{0, 0, 1}));
    EXPECT_EQ(mesh->normals[2], (Vec3{0, 1, 0}));
    EXPECT_EQ(mesh->uvs[3], (std::array<float, 2>{0, 1}));
}

TEST(GltfMesh, VertexAndTriangleLimits) {
    // 2,500,000 vertices over one shared view pass; one more is refused before any vertex is added.
    for (const auto& [extra, error] :
         {std::pair{0, "ok"}, std::pair{1, "GLB überschreitet das sichere Vertexlimit."}}) {
        test::GltfBuilder model;
        std::vector<float> p(3 * 1'250'000);
        for (std::size_t i = 0; i < p.size(); i += 3)
            p[i] = static_cast<float>(i % 7), p[i + 1] = static_cast<float>(i % 5);
        const std::size_t a = model.add_floats(p, "VEC3");
        const std::size_t b = model.add_floats(std::vector<float>(3 * (1'250'000 + extra), 1.0f), "VEC3");
        model.add_mesh_node(
            json::array({{{"attributes", {{"POSITION", a}}}}, {{"attributes", {{"POSITION", b}}}}}));
        EXPECT_EQ(decode_error(model), error);
    }
    Mesh mesh;
    mesh.triangle_count = kMaxPreviewPrimitives - 1;
    EXPECT_TRUE(mesh.push_triangle(0, 1, 2));
    EXPECT_EQ(mesh.push_triangle(0, 1, 2).error(), "GLB überschreitet das sichere Dreieckslimit.");
    Mesh wide;
    EXPECT_EQ(wide.push_triangle(0, 1, std::uint64_t{1} << 32).error(), "GLB-Vertexindex ist zu groß.");

    // A triangle list crossing the limit fails on its first triangle past it, after that one's vertex check.
    const struct {
        std::vector<std::uint32_t> indices; // none: the vertices in order
        const char* error;
    } near_limit[] = {
        {{}, "ok"},
        {{0, 1, 2}, "ok"},
        {{0, 1, 2, 0, 2, 3}, "GLB überschreitet das sichere Dreieckslimit."},
        {{0, 1, 2, 0, 2, 4}, "GLB-Dreieck verweist auf einen ungültigen Vertex."},
        {{0, 1, 4, 0, 2, 3}, "GLB-Dreieck verweist auf einen ungültigen Vertex."},
    };
    for (const auto& c : near_limit) {
        test::GltfBuilder model;
        model.add_mesh_node(json::array({test::add_primitive(model, kQuad, c.indices, false, false)}));
        const GlbDocument doc = document_of(model);
        Mesh near;
        near.triangle_count = kMaxPreviewPrimitives - 1;
        auto ok = append_mesh(doc, 0, kIdentity, near);
        EXPECT_EQ(ok ? "ok" : ok.error(), c.error) << c.indices.size();
        if (ok) {
            EXPECT_EQ(near.triangles, (Triangles{{0, 1, 2}}));
            EXPECT_EQ(near.triangle_count, kMaxPreviewPrimitives);
        }
    }
}

} // namespace
} // namespace kestrova::model_preview
