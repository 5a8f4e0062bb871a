/*
 * Builds small glTF models in memory, edits their JSON and checks what the preview code makes of
 * them: the extracted material, the viewer scene and the thumbnails. Each edit starts from the
 * same textured quad, which is then written to a temporary file, because the code under test reads
 * from paths. The material tests run parsing, mesh decoding and material extraction one after the
 * other and reduce the outcome to a single message. The scene and thumbnail tests go through the
 * file entry points instead, where a bad material costs only the texture. Those entry points share
 * one process-wide lock, which the last test poisons and must reset before it ends.
 */
#include "scene3d/gltf_preview.hpp"

#include "core/ids.hpp"
#include "fixtures/gltf_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrova::model_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Encoded once, on the first call, and returned by reference, so the tests can compare the
// extracted bytes with exactly the bytes that went into the model.
const std::string& red_png() {
    static const std::string png = test::solid_picture(8, 8, {255, 0, 0}, ".png");
    return png;
}

// A textured quad after one edit; the base colour texture is texture 0, image 0, view 0.
template <class F> test::GltfBuilder textured(F edit) {
    // The pair holds the encoded picture and the MIME type declared for it; the cases below make
    // the two disagree or remove one of them.
    test::GltfBuilder model = test::quad_model(std::pair{red_png(), std::string("image/png")});
    // The edit runs before anything is serialised, so it can append buffer views as well as change
    // the JSON.
    edit(model);
    return model;
}

// Outcome of the three stages. Success is the text "ok" rather than an empty message, so a table
// row can expect success or failure with one string comparison.
struct Loaded {
    std::string error;
    // Stays empty whenever a stage failed.
    std::optional<viewer_scene::ViewerMaterial> material;
};

// Stops at the first stage that fails and returns its message. An expected error therefore also
// shows that the stages before it accepted the model.
Loaded material_of(const test::GltfBuilder& model) {
    test::TempDir tmp;
    auto doc = parse_glb(tmp.write("m.glb", model.glb()));
    if (!doc) return {doc.error(), {}};
    auto mesh = decode_mesh(*doc);
    if (!mesh) return {mesh.error(), {}};
    auto material = extract_viewer_material(*doc, *mesh);
    if (!material) return {material.error(), {}};
    return {"ok", *material};
}

TEST(GltfMaterial, FactorsAreClampedAndTheTextureKeepsItsBytes) {
    const Loaded plain = material_of(textured([](test::GltfBuilder&) {}));
    ASSERT_EQ(plain.error, "ok");
    ASSERT_TRUE(plain.material && plain.material->baseColorTexture);
    EXPECT_EQ(plain.material->baseColorTexture->mimeType, "image/png");
    // Decoding the Base64 must give back the source picture byte for byte, so the texture is
    // passed on as it came and not encoded again.
    EXPECT_EQ(*ids::base64_decode(plain.material->baseColorTexture->dataBase64), red_png());
    EXPECT_EQ(plain.material->normalScale, 1.0f);
    EXPECT_EQ(plain.material->alphaCutoff, 0.5f);
    EXPECT_EQ(plain.material->alphaMode, "OPAQUE");

    const Loaded set = material_of(textured([](test::GltfBuilder& m) {
        // Values outside their range are pulled to the nearest bound instead of being refused: in
        // the base colour 2 becomes 1, -1 becomes 0 and 0.5 stays.
        json& material = m.json["materials"][0];
        material["pbrMetallicRoughness"]["baseColorFactor"] = {2, -1, 0.5, 1};
        // A string where a number belongs is no error either: the factor comes out as 1.
        material["pbrMetallicRoughness"]["metallicFactor"] = "high";
        material["pbrMetallicRoughness"]["roughnessFactor"] = -0.5;
        // Points the normal map at texture 0, which the base colour already uses. The scale 10 is
        // cut to 4.
        material["normalTexture"] = {{"index", 0}, {"scale", 10}};
        material["alphaCutoff"] = 3;
        // A number here gives OPAQUE, while an unknown string such as "mask" in the next test is
        // an error.
        material["alphaMode"] = 7;
        material["doubleSided"] = true;
    }));
    ASSERT_EQ(set.error, "ok");
    EXPECT_EQ(set.material->baseColorFactor, (std::array<float, 4>{1, 0, 0.5f, 1}));
    EXPECT_EQ(set.material->metallicFactor, 1.0f);
    EXPECT_EQ(set.material->roughnessFactor, 0.0f);
    EXPECT_EQ(set.material->normalScale, 4.0f);
    EXPECT_EQ(set.material->alphaCutoff, 1.0f);
    EXPECT_EQ(set.material->alphaMode, "OPAQUE");
    EXPECT_TRUE(set.material->doubleSided);
    EXPECT_TRUE(set.material->normalTexture);
}

TEST(GltfMaterial, ImagesAndTheirLimits) {
    // Only 4097 pixels in all, so it is refused for its width and not for its area.
    const std::string wide_png = test::solid_picture(4097, 1, {0, 0, 255}, ".png");
    const std::string jpeg = test::solid_picture(16, 16, {0, 255, 0}, ".jpg");
    // One edit of the textured quad per row, with the message it must lead to and whether a base
    // colour texture remains afterwards.
    const struct {
        const char* name;
        // The edits capture different things, some nothing and some the pictures above, and
        // std::function gives them one type. The pictures are captured by reference and outlive
        // the table.
        std::function<void(test::GltfBuilder&)> edit;
        const char* error;
        bool texture;
    } cases[] = {
        {"texCoord 1",
         [](auto& m) { m.json["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["texCoord"] = 1; },
         "ok", false},
        {"file uri",
         [](auto& m) {
             // Assigning the whole object drops the buffer view, which leaves the URI as the only
             // source. A URI that names a file is no error: the material loads without its
             // texture.
             m.json["images"][0] = {{"uri", "/etc/passwd"}, {"mimeType", "image/png"}};
         },
         "ok", false},
        {"jpeg data uri",
         [&](auto& m) {
             // No mimeType field is set here, so the type has to come from the data URI itself.
             m.json["images"][0] = {{"uri", "data:image/jpeg;base64," + ids::base64_encode(jpeg)}};
         },
         "ok", true},
        {"empty data uri",
         [](auto& m) {
             // Zero decoded bytes give the same size message as reserving zero bytes does in the
             // budget test below.
             m.json["images"][0] = {{"uri", "data:image/png;base64,"}};
         },
         "GLB-Texturgröße liegt außerhalb des sicheren Bereichs.", false},
        {"bad base64",
         [](auto& m) {
             // Three characters without padding are not a whole Base64 group of four.
             m.json["images"][0] = {{"uri", "data:image/png;base64,iVB"}};
         },
         "GLB enthält ein ungültiges Base64-Bild.", false},
        {"webp", [](auto& m) { m.json["images"][0]["mimeType"] = "image/webp"; },
         "GLB-Textur verwendet keinen erlaubten Bildtyp.", false},
        {"no mime", [](auto& m) { m.json["images"][0].erase("mimeType"); },
         "Eingebettetes GLB-Bild besitzt keinen MIME-Typ.", false},
        {"jpeg named png", [&](auto& m) { m.json["images"][0]["mimeType"] = "image/jpeg"; },
         "GLB-Textur besitzt keinen gültigen Bildkopf.", false},
        {"4097 wide", [&](auto& m) { m.json["images"][0]["bufferView"] = m.add_view(wide_png); },
         "GLB-Texturmaße liegen außerhalb des sicheren Bereichs.", false},
        {"past the buffer",
         [](auto& m) {
             // A view as long as the buffer would fit at offset 0; at offset 4 it ends four bytes
             // past the end.
             m.json["bufferViews"][0]["byteOffset"] = 4;
             m.json["bufferViews"][0]["byteLength"] = m.bin.size();
         },
         "GLB-Bild reicht über den eingebetteten Buffer hinaus.", false},
        {"buffer 1", [](auto& m) { m.json["bufferViews"][0]["buffer"] = 1; },
         "GLB-Bild verweist auf einen nicht erlaubten Buffer.", false},
        {"mask", [](auto& m) { m.json["materials"][0]["alphaMode"] = "mask"; },
         "GLB-Material besitzt einen ungültigen Alphamodus.", false},
        {"three factors",
         [](auto& m) {
             // A wrong number of components is an error, unlike four components that are merely
             // out of range.
             m.json["materials"][0]["pbrMetallicRoughness"]["baseColorFactor"] = {1, 1, 1};
         },
         "GLB-Materialfaktor ist ungültig.", false},
        {"texture 9",
         [](auto& m) { m.json["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["index"] = 9; },
         "GLB-textures-Index 9 ist ungültig.", false},
    };
    for (const auto& c : cases) {
        const Loaded got = material_of(textured(c.edit));
        EXPECT_EQ(got.error, c.error) << c.name;
        // Failed rows carry no material, so their texture flag is not compared.
        if (got.material) {
            EXPECT_EQ(got.material->baseColorTexture.has_value(), c.texture) << c.name;
        }
    }
}

TEST(GltfMaterial, ThreeTwentyMebibyteTexturesExceedTheSharedBudget) {
    // The running sum belongs to the caller, which is how several textures draw on one budget.
    std::uint64_t counter = 0;
    // 20 MiB, or 20971520 bytes. Two of them fit the budget at 40 MiB, a third would make 60 MiB
    // and is refused.
    constexpr std::uint64_t k20 = 20u << 20;
    EXPECT_TRUE(reserve_texture_bytes(counter, k20));
    EXPECT_TRUE(reserve_texture_bytes(counter, k20));
    EXPECT_EQ(reserve_texture_bytes(counter, k20).error(),
              "GLB-Texturen überschreiten das gemeinsame Größenlimit.");
    // A refused reservation must leave the sum as it was, here at 41943040 bytes.
    EXPECT_EQ(counter, 2 * k20);
    EXPECT_EQ(reserve_texture_bytes(counter, 0).error(),
              "GLB-Texturgröße liegt außerhalb des sicheren Bereichs.");
    // The largest 64-bit value plus 2 would wrap round to 1 and pass as a tiny sum, so overflow
    // has to be caught before the comparison with the limit. It has a message of its own.
    counter = ~std::uint64_t{0};
    EXPECT_EQ(reserve_texture_bytes(counter, 2).error(), "GLB-Textursumme ist zu groß.");
}

TEST(GltfViewerScene, TexturedWhenOneMaterialCoversEverythingElsePlain) {
    test::TempDir tmp;
    // The upper-case ending is accepted, and the format is still reported in lower case.
    auto scene = load_model_viewer_scene(tmp.write("MODEL.GLB", textured([](auto&) {}).glb()));
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "glb");
    EXPECT_EQ(scene->vertexStrideFloats, 8u);
    ASSERT_TRUE(scene->material && scene->material->baseColorTexture);
    EXPECT_EQ(*ids::base64_decode(scene->material->baseColorTexture->dataBase64), red_png());

    // The same model with a second primitive lacking TEXCOORD_0 is plain.
    test::GltfBuilder mixed = textured([](auto& m) {
        m.json["meshes"][0]["primitives"].push_back(
            test::add_primitive(m, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {}, true, false, 0));
    });
    scene = load_model_viewer_scene(tmp.write("mixed.gltf", mixed.gltf_embedded()));
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->format, "gltf");
    // The scene has one stride for all its vertices, so a single primitive without texture
    // coordinates takes the whole scene from eight floats down to six.
    EXPECT_EQ(scene->vertexStrideFloats, 6u);
    EXPECT_FALSE(scene->material);

    // A bad material only costs the material, with one line on standard error.
    testing::internal::CaptureStderr();
    scene = load_model_viewer_scene(
        tmp.write("mask.glb", textured([](auto& m) { m.json["materials"][0]["alphaMode"] = "mask"; }).glb()));
    // Ends the capture before the next assertion, so a failing ASSERT cannot return with standard
    // error still redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->vertexStrideFloats, 6u);
    // Compares the whole captured text, so an additional line would fail the test too.
    EXPECT_EQ(log,
              "GLB-Materialansicht nicht verfügbar, neutrale Vorschau wird verwendet: GLB-Material besitzt "
              "einen ungültigen Alphamodus.\n");

    // Neither path was written, yet the messages are about the ending: it is checked before the
    // file is touched.
    EXPECT_EQ(load_model_viewer_scene(tmp / "model").error(), "Die glTF-Datei besitzt keine Endung.");
    EXPECT_EQ(load_model_viewer_scene(tmp / "model.obj").error(),
              "Der glTF-Viewer unterstützt nur GLB und GLTF.");
}

TEST(GltfThumbnails, EntriesCheckTheirExtensionBeforeOpening) {
    test::TempDir tmp;
    const fs::path glb = tmp.write("quad.GLB", test::quad_model().glb());
    const fs::path gltf = tmp.write("quad.gltf", test::quad_model().gltf_embedded());
    auto image = render_glb_thumbnail(glb, 256);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 256u);
    // A request for 100 comes back 128 pixels wide, while 256 above is kept as asked.
    image = render_gltf_thumbnail(gltf, 100);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 128u);
    // Missing files prove the entries refuse before any access.
    EXPECT_EQ(render_glb_thumbnail(tmp / "none.gltf", 256).error(),
              "Der eingebettete Modellrenderer unterstützt nur GLB.");
    EXPECT_EQ(render_glb_thumbnail(tmp / "none", 256).error(),
              "Der eingebettete Modellrenderer unterstützt nur GLB.");
    EXPECT_EQ(render_gltf_thumbnail(tmp / "none.glb", 256).error(),
              "Der JSON-Modellrenderer unterstützt nur GLTF-Dateien.");
    test::GltfBuilder lines = test::quad_model();
    // Mode 1 is LINES in glTF, so the model parses but has no triangle to draw.
    lines.json["meshes"][0]["primitives"][0]["mode"] = 1;
    EXPECT_EQ(render_glb_thumbnail(tmp.write("lines.glb", lines.glb()), 256).error(),
              "GLB enthält keine darstellbare Dreiecksgeometrie.");

    // Both files rendered without trouble above, so the messages that follow can only come from
    // the lock. All three entry points take it, the GLB thumbnail with its own wording.
    MODEL_RENDER_LOCK().poison_for_test();
    EXPECT_EQ(render_glb_thumbnail(glb, 256).error(), "Die GLB-Vorschausperre ist beschädigt.");
    EXPECT_EQ(render_gltf_thumbnail(gltf, 256).error(), "Die glTF-Vorschausperre ist beschädigt.");
    EXPECT_EQ(load_model_viewer_scene(glb).error(), "Die glTF-Vorschausperre ist beschädigt.");
    // Later tests in the same process would fail on the poisoned lock. Use only EXPECT between
    // poisoning and reset, since a failing ASSERT would return before this line.
    MODEL_RENDER_LOCK().reset_for_test();
}

} // namespace
} // namespace kestrova::model_preview
