#include "scene3d/gltf_document.hpp"

#include "core/ids.hpp"
#include "fixtures/gltf_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kestrova::model_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string error_of(const Result<GlbDocument>& r) {
    return r ? "ok" : r.error();
}

void set_u32(std::string& bytes, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(GltfDocument, GlbContainerFaultsHaveTheirMessages) {
    test::TempDir tmp;
    const std::string good = test::quad_model().glb();
    std::string wrong_length = good;
    set_u32(wrong_length, 8, static_cast<std::uint32_t>(good.size() + 1));
    std::string stray = good + std::string(3, '\0');
    set_u32(stray, 8, static_cast<std::uint32_t>(stray.size()));
    std::string magic = good;
    magic[0] = 'x';
    std::string version = good;
    set_u32(version, 4, 1);
    std::string chunk_past_end = good;
    set_u32(chunk_past_end, 12, static_cast<std::uint32_t>(good.size()));

    auto with_json = [](auto edit) {
        test::GltfBuilder model = test::quad_model();
        edit(model.json);
        return model.glb();
    };
    const std::string bin = test::quad_model().bin;
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"short", good.substr(0, 19), "GLB-Dateigröße liegt außerhalb des sicheren Bereichs."},
        {"length", wrong_length, "GLB-Längenangabe stimmt nicht mit der Datei überein."},
        {"stray", stray, "GLB-Daten sind abgeschnitten."},
        {"magic", magic, "Datei besitzt keinen gültigen GLB-Header."},
        {"version", version, "Nur GLB 2.0 wird für Modellvorschauen unterstützt."},
        {"chunk", chunk_past_end, "GLB-Chunk reicht über das Dateiende hinaus."},
        {"no bin",
         test::glb_container(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":0}]})", "", false, false),
         "GLB enthält keinen BIN-Chunk."},
        {"bad json", test::glb_container("{\"asset\":", bin), "GLB-JSON ist ungültig: "},
        {"2.1", test::glb_container(R"({"asset":{"version":"2.1"}})", bin),
         "GLB beschreibt kein glTF-2.0-Modell."},
        {"uri null", with_json([](json& j) { j["buffers"][0]["uri"] = nullptr; }),
         "Externe GLB-Buffer werden für Vorschauen nicht geladen."},
        {"no buffers", with_json([](json& j) { j["buffers"] = json::array(); }),
         "GLB enthält keinen gültigen eingebetteten Buffer."},
        {"float length", with_json([](json& j) { j["buffers"][0]["byteLength"] = 8.0; }),
         "GLB enthält keinen gültigen eingebetteten Buffer."},
        {"long", with_json([](json& j) { j["buffers"][0]["byteLength"] = 1 << 20; }),
         "GLB-BIN-Chunk ist kürzer als im JSON angegeben."},
    };
    for (const auto& c : cases) {
        const fs::path path = tmp.write(std::string(c.name) + ".glb", c.bytes);
        EXPECT_EQ(error_of(parse_glb(path)).substr(0, std::string(c.error).size()), c.error) << c.name;
    }
    // The JSON reader's own text follows the prefix.
    EXPECT_GT(error_of(parse_glb(tmp / "bad json.glb")).size(),
              std::string("GLB-JSON ist ungültig: ").size());
}

TEST(GltfDocument, GlbChunksInEitherOrderWithPaddingRead) {
    test::TempDir tmp;
    const test::GltfBuilder model = test::quad_model();
    json j = model.json;
    j["buffers"][0]["byteLength"] = model.bin.size();
    std::string text = j.dump() + std::string("  \0\0\n", 5);
    std::string bytes = test::glb_container(text, model.bin, true);
    const auto doc = parse_glb(tmp.write("bin-first.glb", bytes));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->length, model.bin.size());
    EXPECT_EQ(doc->offset, 20u) << "the BIN chunk's data follows the header and its chunk header";
    std::vector<std::uint8_t> scratch;
    const auto bin = doc->range(0, doc->length, scratch);
    ASSERT_TRUE(bin) << bin.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin->data()), bin->size()), model.bin);

    // byteLength 0 is an empty range.
    j["buffers"][0]["byteLength"] = 0;
    const auto empty = parse_glb(tmp.write("empty.glb", test::glb_container(j.dump(), model.bin)));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->length, 0u);
    EXPECT_FALSE(empty->range(0, 1, scratch)) << "the BIN chunk's bytes past byteLength are never read";
}

TEST(GltfDocument, ManySmallChunksBeforeTheBinChunkRead) {
    // 20,000 empty chunks of an unknown type put the chunk headers well past the first read window; the BIN
    // chunk after them is still found, and a cut in the middle of a later header is still a truncation.
    test::TempDir tmp;
    const test::GltfBuilder model = test::quad_model();
    const std::string plain = model.glb();
    const std::size_t json_end =
        20 + (static_cast<std::uint8_t>(plain[12]) | static_cast<std::uint8_t>(plain[13]) << 8);
    std::string padded = plain.substr(0, json_end);
    for (int i = 0; i < 20'000; ++i)
        padded += std::string("\0\0\0\0XYZW", 8);
    padded += plain.substr(json_end);
    set_u32(padded, 8, static_cast<std::uint32_t>(padded.size()));
    const auto doc = parse_glb(tmp.write("chunks.glb", padded));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->offset, json_end + 20'000 * 8 + 8);
    std::vector<std::uint8_t> scratch;
    const auto bin = doc->range(0, doc->length, scratch);
    ASSERT_TRUE(bin) << bin.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin->data()), bin->size()), model.bin);

    std::string cut = padded.substr(0, json_end + 12'345 * 8 + 4);
    set_u32(cut, 8, static_cast<std::uint32_t>(cut.size()));
    EXPECT_EQ(error_of(parse_glb(tmp.write("cut.glb", cut))), "GLB-Daten sind abgeschnitten.");
}

TEST(GltfDocument, DeepJsonIsRefusedAndDuplicateKeysKeepTheLast) {
    EXPECT_TRUE(parse_json_text(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_json_text(std::string(129, '[') + std::string(129, ']')));
    auto j = parse_json_text(R"({"a":1,"a":2})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["a"], 2);
}

TEST(GltfDocument, GltfBufferUrisAreReadOnlyFromTheModelsFolder) {
    test::TempDir tmp;
    const test::GltfBuilder model = test::quad_model();
    tmp.write("model/sub/quad.bin", model.bin);
    tmp.write("outside.bin", model.bin);
    fs::create_symlink(tmp / "outside.bin", tmp / "model/link.bin");
    const struct {
        std::string uri;
        const char* error;
    } cases[] = {
        {"sub/quad.bin", "ok"},
        {"../outside.bin", "glTF-Buffer liegt außerhalb des Modellordners."},
        {"link.bin", "glTF-Buffer liegt außerhalb des Modellordners."},
        {"sub", "glTF-Buffer liegt außerhalb des Modellordners."},
        {(tmp / "outside.bin").string(), "Absolute glTF-Bufferpfade werden nicht geladen."},
        {"sub/quad.bin?x", "Netzwerk- und Sonder-URIs werden für glTF-Vorschauen nicht geladen."},
        {"sub/quad.bin#f", "Netzwerk- und Sonder-URIs werden für glTF-Vorschauen nicht geladen."},
        {"https://host/x.bin", "Netzwerk- und Sonder-URIs werden für glTF-Vorschauen nicht geladen."},
        {"missing.bin", "glTF-Buffer kann nicht aufgelöst werden: "},
        {"data:application/octet-stream;base64,", "glTF-Buffer ist kürzer als im JSON angegeben."},
        {"data:application/gltf-buffer;base64," + ids::base64_encode(model.bin), "ok"},
        {"data:application/octet-stream;base64,AAA", "glTF enthält einen ungültigen Base64-Buffer."},
    };
    for (const auto& c : cases) {
        const fs::path path = tmp.write("model/quad.gltf", model.gltf_text(c.uri));
        const std::string e = error_of(parse_gltf(path));
        EXPECT_EQ(e.substr(0, std::string(c.error).size()), c.error) << c.uri;
    }
    tmp.write("model/empty.bin", "");
    EXPECT_EQ(error_of(parse_gltf(tmp.write("model/quad.gltf", model.gltf_text("empty.bin")))),
              "glTF-Buffergröße liegt außerhalb des sicheren Bereichs.");
}

TEST(GltfDocument, GltfDocumentRules) {
    test::TempDir tmp;
    const test::GltfBuilder model = test::quad_model();
    auto edited = [&](auto edit) {
        json j = json::parse(model.gltf_embedded());
        edit(j);
        return j.dump();
    };
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"one byte", "{", "glTF-Dateigröße liegt außerhalb des sicheren Bereichs."},
        {"number version", edited([](json& j) { j["asset"]["version"] = 2.0; }),
         "Datei beschreibt kein glTF-2.0-Modell."},
        {"no buffers", edited([](json& j) { j.erase("buffers"); }), "glTF enthält keinen Buffer."},
        {"two buffers", edited([](json& j) { j["buffers"].push_back(j["buffers"][0]); }),
         "Die begrenzte glTF-Vorschau unterstützt genau einen Buffer."},
        {"length text", edited([](json& j) { j["buffers"][0]["byteLength"] = "8"; }),
         "glTF-Bufferlänge fehlt oder ist ungültig."},
        {"length 0", edited([](json& j) { j["buffers"][0]["byteLength"] = 0; }),
         "glTF-Buffergröße liegt außerhalb des sicheren Bereichs."},
        {"no uri", edited([](json& j) { j["buffers"][0].erase("uri"); }), "glTF-Buffer besitzt keine URI."},
        {"good", model.gltf_embedded(), "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(parse_gltf(tmp.write("m.gltf", c.text))), c.error) << c.name;
}

TEST(GltfDocument, JsonAccessorsFollowTheNumberRule) {
    const json node =
        json::parse(R"({"a":[1,2],"b":[1,2,1e40],"c":[1,2.5,-3],"u":3,"f":3.0,"e":1e2,"n":-1})");
    EXPECT_EQ(json_vec(node, "a", {}).error(), "GLB-Knotenfeld a ist ungültig.");
    EXPECT_EQ(json_vec(node, "b", {}).error(), "GLB-Knotenfeld b enthält einen ungültigen Wert.");
    EXPECT_EQ(*json_vec(node, "c", {}), (std::array<float, 3>{1, 2.5f, -3}));
    EXPECT_EQ(*json_vec(node, "x", {7, 8, 9}), (std::array<float, 3>{7, 8, 9}));
    EXPECT_EQ(*json_usize(json_member(node, "u"), "L"), 3u);
    for (const char* key : {"f", "e", "n", "missing"})
        EXPECT_EQ(json_usize(json_member(node, key), "L").error(), "L fehlt oder ist ungültig.") << key;
    EXPECT_EQ(json_index(node, 0).error(), "GLB-bufferViews-Index 0 ist ungültig.");
    EXPECT_EQ(finite_factor(json_member(node, "c"), {}).error(), "GLB-Materialfaktor ist ungültig.");
    const json huge = json::parse("[1,1,1,1e39]");
    EXPECT_EQ(finite_factor(&huge, {}).error(), "GLB-Materialfaktor enthält einen ungültigen Wert.");
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(*read_u32(bytes, 1), 0x05040302u);
    EXPECT_EQ(read_u32(bytes, 2).error(), "GLB-Daten sind abgeschnitten.");
}

} // namespace
} // namespace kestrova::model_preview
