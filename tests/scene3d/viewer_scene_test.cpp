/*
 * Checks how scenes are encoded and packed into the binary blob that the page reads. Most tests
 * build a small scene with one of the encoders, hand it to into_ipc_bytes, and take the result
 * apart again with parse_blob, which yields the JSON header and the offset of the vertex data.
 * Others look at the encoded scene or the returned error text directly. The last test stands apart
 * and covers the scoped override of the primitive budget and decimation switch.
 */
#include "scene3d/viewer_scene.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kestrova::viewer_scene {
namespace {

// length counts the header bytes without the zero fill; data_offset is measured from the start of
// the blob and lies after the fill.
struct Parsed {
    std::uint32_t length = 0;
    std::string header;
    std::size_t data_offset = 0;
};

// Reads a blob the way the page's viewer does; fails the test where the page would refuse it.
Parsed parse_blob(const std::vector<std::uint8_t>& blob) {
    Parsed p;
    EXPECT_GE(blob.size(), 8u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KVS1");
    std::memcpy(&p.length, blob.data() + 4, 4);
    EXPECT_LE(8 + p.length, blob.size());
    p.header.assign(blob.begin() + 8, blob.begin() + 8 + p.length);
    // Rounds the header's end up to a multiple of 4. A length of 5 ends at 13, and (13 + 3) / 4 *
    // 4 gives 16.
    p.data_offset = (8 + p.length + 3) / 4 * 4;
    const Json h = Json::parse(p.header);
    // Equality rather than an upper bound, so stray bytes after the indices fail too.
    EXPECT_EQ(p.data_offset + h["vertexByteLength"].get<std::size_t>() +
                  h["indexByteLength"].get<std::size_t>(),
              blob.size());
    return p;
}

// The three normals are deliberately not unit length: one too long, one zero, one 3-4-5, so the
// encoder has to normalise each differently.
ViewerScene triangle(std::string label = "stl") {
    auto s = encode_scene(label, "triangles", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                          {{0, 0, 2}, {0, 0, 0}, {3, 4, 0}}, {0, 1, 2}, 3, 1, false);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
}

TEST(ViewerSceneBlob, HeaderHasTheTenKeysInOrderAndTheDataFollowsAligned) {
    auto blob = into_ipc_bytes(triangle("STL"));
    ASSERT_TRUE(blob) << blob.error();
    const Parsed p = parse_blob(*blob);
    const Json h = Json::parse(p.header);
    std::vector<std::string> keys;
    for (const auto& [k, v] : h.items())
        keys.push_back(k);
    // The order counts here, not just the set of keys. A scene without materials also gains no
    // extra key.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "primitiveMode", "vertexCount", "primitiveCount",
                                              "sourcePrimitiveCount", "sampled", "vertexStrideFloats",
                                              "sourceUpAxis", "vertexByteLength", "indexByteLength"}));
    // Comparing the raw text also pins spacing and number formatting. The label went in as "STL"
    // and comes out in lower case.
    EXPECT_EQ(p.header,
              R"({"format":"stl","primitiveMode":"triangles","vertexCount":3,"primitiveCount":1,)"
              R"("sourcePrimitiveCount":1,"sampled":false,"vertexStrideFloats":6,"sourceUpAxis":"y",)"
              R"("vertexByteLength":72,"indexByteLength":12})");

    // Normals: (0,0,2) -> (0,0,1); a zero sum -> (0,1,0); (3,4,0) -> (0.6,0.8,0).
    std::vector<float> v(18);
    // 3 vertices * 6 floats * 4 bytes = 72. Each vertex is position then normal, so the normals
    // start at floats 3, 9 and 15.
    std::memcpy(v.data(), blob->data() + p.data_offset, 72);
    EXPECT_EQ(std::vector<float>(v.begin() + 3, v.begin() + 6), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(std::vector<float>(v.begin() + 9, v.begin() + 12), (std::vector<float>{0, 1, 0}));
    EXPECT_FLOAT_EQ(v[15], 0.6f);
    EXPECT_FLOAT_EQ(v[16], 0.8f);
    std::uint32_t idx[3];
    std::memcpy(idx, blob->data() + p.data_offset + 72, 12);
    EXPECT_EQ(idx[2], 2u);
}

TEST(ViewerSceneBlob, ZeroFillFollowsTheHeaderLength) {
    // Labels of different lengths move the header length through all four remainders.
    for (const std::string label : {"a", "ab", "abc", "abcd", "abcde"}) {
        auto blob = into_ipc_bytes(triangle(label));
        ASSERT_TRUE(blob);
        const Parsed p = parse_blob(*blob);
        // The 8 bytes before the header are already a multiple of 4, so only its length matters.
        // The outer % 4 turns a fill of 4 into 0 when the length is already aligned.
        const std::size_t fill = (4 - p.length % 4) % 4;
        EXPECT_EQ(p.data_offset - 8 - p.length, fill) << label;
        for (std::size_t i = 0; i < fill; ++i)
            EXPECT_EQ((*blob)[8 + p.length + i], 0) << label;
        // A literal value, independent of the formula above, for the remainder that needs the
        // longest fill.
        if (p.length % 4 == 1) {
            EXPECT_EQ(fill, 3u);
        }
    }
}

TEST(ViewerSceneBlob, MaterialsOmitAbsentTexturesAndWriteNonFiniteFactorsAsNull) {
    ViewerMaterial m;
    m.metallicFactor = std::numeric_limits<float>::quiet_NaN();
    m.roughnessFactor = 0.1f;
    m.baseColorFactor = {1, std::numeric_limits<float>::infinity(), 0.5f, 1};
    m.normalTexture = ViewerTexture{"image/png", "iVBO"};
    auto s =
        encode_textured_scene("glb", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 1}},
                              {{0, 0}, {2, -1}, {0, 1}}, {0, 1, 2}, 1, false, std::move(m));
    ASSERT_TRUE(s) << s.error();
    // With 8 floats per vertex, the normal sits at 3 and the uv at 6. These checks must come
    // before the scene is moved into into_ipc_bytes.
    EXPECT_EQ(s->vertices[3 + 1], 1.0f); // a zero reader normal becomes (0, 1, 0)
    EXPECT_EQ(s->vertices[8 + 6], 2.0f); // uvs pass unchanged
    auto blob = into_ipc_bytes(std::move(*s));
    ASSERT_TRUE(blob);
    const Json h = Json::parse(parse_blob(*blob).header);
    // Only the infinite component turns into null, its neighbours stay numbers, and 0.1f is
    // written as 0.1 without the digits of its double value.
    EXPECT_EQ(
        json::compact(h["material"]),
        R"({"baseColorFactor":[1,null,0.5,1],"metallicFactor":null,"roughnessFactor":0.1,"normalScale":1,)"
        R"("doubleSided":false,"alphaMode":"OPAQUE","alphaCutoff":0.5,)"
        R"("normalTexture":{"mimeType":"image/png","dataBase64":"iVBO"}})");
    EXPECT_EQ(h["vertexStrideFloats"], 8);
}

TEST(ViewerSceneBlob, MultiMaterialScenesGroupTrianglesIntoDrawRanges) {
    const std::vector<Vec3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    // The triangles carry materials 1, 0, 1. The copies of p keep it usable for the failing call
    // below.
    auto s = encode_multi_material_scene("fbx", std::vector<Vec3>(p), std::vector<Vec3>(4, {0, 0, 1}),
                                         std::vector<Vec2>(4, {0, 0}), {0, 1, 2, 1, 3, 2, 0, 3, 1}, {1, 0, 1},
                                         3, false, std::vector<ViewerMaterial>(3));
    ASSERT_TRUE(s) << s.error();
    // Material 0 comes first with (1,3,2), then material 1 with (0,1,2) and (0,3,1) in their input
    // order.
    EXPECT_EQ(s->indices, (std::vector<std::uint32_t>{1, 3, 2, 0, 1, 2, 0, 3, 1}));
    ASSERT_EQ(s->drawRanges.size(), 2u);
    EXPECT_EQ(s->drawRanges[0].materialIndex, 0u);
    EXPECT_EQ(s->drawRanges[0].firstIndex, 0u);
    EXPECT_EQ(s->drawRanges[0].indexCount, 3u);
    EXPECT_EQ(s->drawRanges[1].materialIndex, 1u);
    // Ranges count indices, not triangles: material 1 starts after the one triangle of material 0,
    // at 3.
    EXPECT_EQ(s->drawRanges[1].firstIndex, 3u);
    EXPECT_EQ(s->drawRanges[1].indexCount, 6u);
    EXPECT_EQ(s->materials.size(), 3u); // the unused third stays

    // With three materials the valid references are 0 to 2, so 3 is the first one out of range.
    auto bad =
        encode_multi_material_scene("fbx", std::vector<Vec3>(p), std::vector<Vec3>(4), std::vector<Vec2>(4),
                                    {0, 1, 2}, {3}, 1, false, std::vector<ViewerMaterial>(3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "FBX enthält einen ungültigen Materialverweis.");
}

TEST(ViewerSceneBlob, EncoderRefusesScenesWithoutAPrimitiveAndCountsWholePrimitives) {
    auto empty = encode_scene("dxf", "lines", {{0, 0, 0}}, {{0, 0, 1}}, {}, 2, 0, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "DXF enthält keine darstellbaren Primitive.");

    auto seven = encode_scene("stl", "triangles", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::vector<Vec3>(3),
                              {0, 1, 2, 2, 1, 0, 1}, 3, 0, false);
    ASSERT_TRUE(seven);
    // 7 / 3 rounds down to 2 whole triangles, while the leftover index stays in the buffer.
    EXPECT_EQ(seven->primitiveCount, 2u);
    EXPECT_EQ(seven->indices.size(), 7u);
}

TEST(ViewerSceneBlob, TextsThatAreNotUtf8CannotBeEncoded) {
    ViewerScene s = triangle();
    // The byte 0xFF never occurs in UTF-8. It is set after encoding, so the failure has to come
    // from into_ipc_bytes.
    s.format = "st\xff";
    auto blob = into_ipc_bytes(std::move(s));
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().starts_with("3D-Viewerdaten konnten nicht kodiert werden: ")) << blob.error();
}

TEST(BudgetGuard, RestoresTheThreadsSettingsOnEveryExit) {
    EXPECT_EQ(PRIMITIVE_BUDGET, 300'000u);
    EXPECT_TRUE(QUADRIC_DECIMATION);
    try {
        BudgetGuard guard(50'000, false);
        EXPECT_EQ(PRIMITIVE_BUDGET, 50'000u);
        EXPECT_FALSE(QUADRIC_DECIMATION);
        // Leaves the scope by unwinding, so the checks after the catch see what the guard's
        // destructor put back.
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(PRIMITIVE_BUDGET, 300'000u);
    EXPECT_TRUE(QUADRIC_DECIMATION);
}

} // namespace
} // namespace kestrova::viewer_scene
