/*
 * Checks how FBX material inputs become viewer materials, from plain colour factors up to textures
 * found on disk. The first two tests work on values alone, while the fixture builds a small
 * library with a model folder inside it and sends texture names through import_materials. Pictures
 * have to exist before a lookup runs. Folder visibility is state shared by the whole process, so
 * the fixture resets it before and after each test.
 */
#include "scene3d/fbx_materials.hpp"

#include "core/host.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/folder_visibility.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::fbx_material_viewer {
namespace {

namespace fs = std::filesystem;

MaterialValue v(std::vector<double> c) {
    return {std::move(c)};
}

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FbxMaterials, FactorsFollowTheChosenColourSet) {
    struct Case {
        MaterialInputs in;
        std::array<float, 4> color;
        float metallic, roughness;
        std::string mode;
    };
    // In the first case the factor scales each channel (0.5 * 0.5 = 0.25 for red) and transparency
    // becomes alpha as 1 - 0.25 = 0.75, which selects BLEND. The alphas 0.9995 and 0.998 place the
    // switch to OPAQUE between them, so an alpha a hair under 1 does not make a material blend.
    const std::vector<Case> cases = {
        {{.diffuse_color = v({0.5, 0.4, 0.3}), .diffuse_factor = v({0.5}), .transparency_factor = v({0.25})},
         {0.25f, 0.2f, 0.15f, 0.75f},
         0,
         0.8f,
         "BLEND"},
        {{}, {0.8f, 0.8f, 0.8f, 1}, 0, 0.8f, "OPAQUE"},
        {{.diffuse_color = v({1, 1, 1, 0.9995})}, {1, 1, 1, 0.9995f}, 0, 0.8f, "OPAQUE"},
        {{.diffuse_color = v({1, 1, 1, 0.998})}, {1, 1, 1, 0.998f}, 0, 0.8f, "BLEND"},
        // A PBR set wins over the classic one, and its values are clamped.
        {{.pbr_base_color = v({2, 0.5, 0.25}),
          .pbr_metalness = v({1.5}),
          .pbr_roughness = v({0.3}),
          .pbr_opacity = v({0.5}),
          .diffuse_color = v({0, 0, 0}),
          .transparency_factor = v({0.9})},
         {1, 0.5f, 0.25f, 0.5f},
         1,
         0.3f,
         "BLEND"},
    };
    for (const auto& c : cases) {
        const ViewerMaterial m = material_factors(c.in);
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(m.baseColorFactor[k], c.color[k]) << k;
        EXPECT_FLOAT_EQ(m.metallicFactor, c.metallic);
        EXPECT_FLOAT_EQ(m.roughnessFactor, c.roughness);
        EXPECT_EQ(m.alphaMode, c.mode);
        EXPECT_TRUE(m.doubleSided);
    }
    const ViewerMaterial n = neutral_material();
    EXPECT_EQ(n.baseColorFactor, (std::array<float, 4>{0.2f, 0.72f, 0.69f, 1.0f}));
    EXPECT_EQ(n.roughnessFactor, 1.0f);
}

TEST(FbxMaterials, MatchKeysIgnoreCaseAndAccentComposition) {
    // A c followed by U+0327 gives the same key as the single character ç. The cedilla still
    // counts, so ç and plain c stay different names, whereas an acute accent is dropped and é
    // matches e.
    EXPECT_EQ(filename_match_key("Fac\u0327ade.jpg"), filename_match_key("façade.JPG"));
    EXPECT_NE(filename_match_key("Fa\u00c7ADE.jpg"), filename_match_key("facade.jpg"));
    EXPECT_EQ(filename_match_key("Cafe\u0301.png"), "cafe.png");
    EXPECT_EQ(filename_match_key("Straße.PNG"), "strasse.png");
    EXPECT_EQ(filename_match_key("ÉTÉ.png"), "ete.png");
    EXPECT_NE(filename_match_key("æ.png"), filename_match_key("a.png"));
    EXPECT_NE(filename_match_key("ñ.png"), filename_match_key("n.png"));
}

class FbxTextures : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::start_vips());
        folder_visibility::reset_for_test();
        // canonical needs a path that exists, so lib is appended afterwards. Resolving the temp
        // directory first keeps any symlink in its own path out of root.
        root = fs::canonical(dir.path()) / "lib";
        model = root / "models";
        fs::create_directories(model);
        model_file = dir.write("lib/models/chair.fbx", "x");
    }
    void TearDown() override { folder_visibility::reset_for_test(); }
    fs::path picture(const std::string& relative, int w = 8, int h = 8) {
        const fs::path p = root / relative;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(test::write_picture(p, w, h, 3, p.extension() == ".jpg" ? ".jpg" : ".png"));
        return p;
    }
    // Imports one material whose texture 0 has names but no embedded bytes, so a result can only
    // come from a file. Empty means that no texture was found; a failed import also returns empty,
    // but the EXPECT has then already failed the test.
    std::optional<ViewerTexture> lookup(const std::vector<std::string>& names) {
        MaterialInputs m;
        m.diffuse_texture = 0;
        auto r = import_materials({m}, {{.embedded = {}, .names = names}}, model_file, root);
        EXPECT_TRUE(r) << r.error();
        return r ? r->materials[0].baseColorTexture : std::nullopt;
    }
    test::TempDir dir;
    fs::path root, model, model_file;
};

TEST_F(FbxTextures, BoundedTextureChecksFormatSidesAndBudget) {
    TextureBudget budget;
    const auto small = bytes_of(picture("a.png"));
    auto t = bounded_texture(small, budget);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mimeType, "image/png");
    EXPECT_EQ(budget.count, 1u);
    // 8 * 8 = 64 pixels. The 20 by 10 JPEG below adds 200 to the same budget, which gives 264.
    EXPECT_EQ(budget.pixels, 64u);
    auto jpeg = bounded_texture(bytes_of(picture("a.jpg", 20, 10)), budget);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->mimeType, "image/jpeg");
    EXPECT_EQ(budget.pixels, 264u);

    TextureBudget fresh;
    EXPECT_FALSE(bounded_texture(bytes_of(picture("wide.png", 5000, 10)), fresh));
    const std::string gif = "GIF89a\x08\0\x08\0";
    EXPECT_FALSE(bounded_texture({reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()}, fresh));
    // Refused images charge nothing. The loop below relies on this: with one slot already used,
    // its 32nd image would be refused.
    EXPECT_EQ(fresh.count, 0u);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(bounded_texture(small, fresh));
    EXPECT_FALSE(bounded_texture(small, fresh)); // the 33rd
}

TEST_F(FbxTextures, LookupByNameStaysInsideTheModelFolder) {
    picture("models/wood.png");
    picture("shared/stone.png");
    picture("models/Model.fbm/bark.png");
    // The Windows directories do not exist here; the last path part, compared without case, is
    // what finds models/wood.png.
    EXPECT_TRUE(lookup({"C:\\Models\\Tex\\Wood.PNG"}));
    EXPECT_TRUE(lookup({"bark.png"}));
    EXPECT_FALSE(lookup({"../shared/stone.png"}));
    EXPECT_FALSE(lookup({(root / "shared/stone.png").string()}));
    // The link sits in the model folder but leads to a sibling folder. Its target is still inside
    // the library, so being under root is not enough for a texture to be accepted.
    fs::create_directory_symlink(root / "shared", model / "linked");
    EXPECT_FALSE(lookup({"linked/stone.png"}));
    EXPECT_FALSE(lookup({"missing.png"}));
}

TEST_F(FbxTextures, HiddenFoldersGiveNoTexture) {
    picture("models/Model.fbm/bark.png");
    App app;
    app.paths.config_dir = dir.path() / "config";
    dir.write("config/folder-visibility.json",
              R"([{"path":")" + (model / "Model.fbm").string() + R"(","mode":"hidden"}])");
    ASSERT_TRUE(folder_visibility::initialize(app));
    // The lookup test above finds this same file by its bare name, so hiding a folder has to stop
    // the search through subfolders as well as the direct path.
    EXPECT_FALSE(lookup({"bark.png"}));
    EXPECT_FALSE(lookup({"Model.fbm/bark.png"}));
}

TEST_F(FbxTextures, EmbeddedImagesComeFirstAndSharedTexturesResolveOnce) {
    picture("models/wood.png");
    const auto embedded = bytes_of(picture("inside.png", 4, 4));
    MaterialInputs a, b;
    // Both materials point at texture 0, so the same image has to reach both while they remain two
    // separate materials.
    a.diffuse_texture = 0, b.diffuse_texture = 0;
    auto r = import_materials({a, b}, {{.embedded = {embedded}, .names = {"wood.png"}}}, model_file, root);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->materials.size(), 2u);
    ASSERT_TRUE(r->materials[0].baseColorTexture && r->materials[1].baseColorTexture);
    EXPECT_EQ(r->materials[0].baseColorTexture->dataBase64, r->materials[1].baseColorTexture->dataBase64);
    EXPECT_EQ(r->map.at(1), 1u);

    auto many = import_materials(std::vector<MaterialInputs>(65), {}, model_file, root);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "FBX überschreitet das sichere Materiallimit.");
    // elsewhere is a sibling of lib, so the model itself lies outside root and the whole import
    // fails instead of merely losing its texture.
    auto outside = import_materials({a}, {}, dir.write("elsewhere/m.fbx", "x"), root);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "FBX-Modellordner liegt außerhalb der Bibliothek.");
}

} // namespace
} // namespace kestrova::fbx_material_viewer
