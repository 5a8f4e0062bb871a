/*
 * Checks the Ollama client, the reading of image files for it, and the combined availability
 * record for both local services. Two HTTP doubles stand for Ollama and LM Studio, and a test
 * takes a service down by configuring the origin of a double that has already been destroyed. The
 * image test follows the bytes from a file through the reader and the request back to the same
 * bytes. TearDown restores both default configurations, because the clients are shared between
 * tests.
 */
#include "ai/image_source.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm_double.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>

namespace kestrova::vision {
namespace {

using namespace std::chrono_literals;
using test::LlmDouble;

// The returned origin outlives its server, which is destroyed on return, so a connection to it is
// expected to fail.
std::string closed_origin() {
    LlmDouble gone;
    return gone.origin();
}

// OpenSSL's decoder, independent of ours.
std::string base64_decode(const std::string& text) {
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes, so the surplus is cut off here. For 1000 bytes the text has 1336 characters ending in
    // "==": 1336 / 4 * 3 = 1002, less 2 gives 1000.
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

class OllamaTest : public ::testing::Test {
protected:
    void SetUp() override { configure(ollama.origin(), lmstudio.origin()); }
    void TearDown() override {
        ollama.release();
        lmstudio.release();
        (void)configure_ollama_client(default_ollama_config());
        (void)configure_lmstudio_client(default_lmstudio_config());
        reset_lmstudio_state_for_test();
    }
    // Also called in the middle of a test to bring both services back after one was pointed at a
    // closed port. It returns void because the ASSERT macros require that; a failure leaves this
    // helper, not the calling test.
    static void configure(const std::string& ollama_origin, const std::string& lmstudio_origin) {
        ASSERT_TRUE(
            configure_ollama_client({.base_url = ollama_origin, .total_timeout = 5s, .probe_timeout = 2s}));
        ASSERT_TRUE(configure_lmstudio_client({.base_url = lmstudio_origin + "/v1", .total_timeout = 5s}));
        reset_lmstudio_state_for_test();
    }
    LlmDouble ollama;
    LlmDouble lmstudio;
};

TEST_F(OllamaTest, ProbeTakesAnyReplyAsAvailable) {
    ollama.script("/api/tags", {.status = 404, .body = "404 page not found", .content_type = "text/plain"});
    EXPECT_TRUE(check_ollama_available_async());
    ASSERT_TRUE(configure_ollama_client({.base_url = closed_origin()}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_ollama_available_async());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The order of preference beats the order of the list: llama3.2-vision wins although llava:7b
// comes first. A known name may match the start of a longer one, so llava:13b-q4 gives llava:13b.
// An entry whose name is missing or not a string is passed over, and a reply with no match or no
// JSON falls back to llava.
TEST_F(OllamaTest, VisionModelChoice) {
    struct Case {
        std::string tags;
        std::string model;
    };
    const std::vector<Case> cases = {
        {R"({"models":[{"name":"llava:7b"},{"name":"llama3.2-vision:11b"}]})", "llama3.2-vision"},
        {R"({"models":[{"name":"llava:13b-q4"}]})", "llava:13b"},
        {R"({"models":[{"name":"qwen2.5vl:7b"}]})", "llava"},
        {R"({"models":[]})", "llava"},
        {R"({"models":[{"name":5},{"model":"llava:latest"},{"name":"llava:latest"}]})", "llava:latest"},
        {"not json", "llava"},
    };
    for (const auto& c : cases) {
        ollama.script("/api/tags", {.body = c.tags});
        EXPECT_EQ(get_best_vision_model(), c.model) << c.tags;
    }
}

TEST_F(OllamaTest, GenerateSendsTheFileBytesUnstreamed) {
    test::TempDir dir;
    std::string bytes;
    // 37 and 256 share no factor, so any 256 consecutive values of i yield every byte value once,
    // zero and line breaks included.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 37 % 256);
    std::ofstream(dir.path() / "a.jpg", std::ios::binary) << bytes;
    auto root = file_access::Root::open(dir.path());
    ASSERT_TRUE(root);
    auto image = read_image_for_ai(**root, (*root)->path() / "a.jpg");
    ASSERT_TRUE(image) << image.error();
    ollama.set_ollama_models({"llava:latest"});
    auto answer = ollama_generate("llava", "Beschreibe das Bild.", *image);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "Ein Hund am Strand.");
    auto sent = Json::parse(ollama.requests().back().body);
    EXPECT_EQ(sent["stream"], false);
    EXPECT_EQ(sent["model"], "llava");
    EXPECT_EQ(sent["prompt"], "Beschreibe das Bild.");
    ASSERT_EQ(sent["images"].size(), 1u);
    EXPECT_EQ(base64_decode(sent["images"][0].get<std::string>()), bytes);

    ollama.set_ollama_models({});
    auto missing = ollama_generate("llava", "x", *image);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Failure::Decoding) << missing.error().message;
}

TEST(AiImageSource, RefusesLargeFilesAndLinksLeadingOut) {
    test::TempDir dir;
    const auto big = dir.path() / "big.jpg";
    std::ofstream(big, std::ios::binary).close();
    // Extending the empty file gives it a size one byte over the limit without writing the
    // contents.
    std::filesystem::resize_file(big, kMaxImageBytesForAi + 1);
    auto root = file_access::Root::open(dir.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(read_image_for_ai(**root, (*root)->path() / "big.jpg").error(),
              "Die Datei ist mit 65 MB zu groß für die lokale KI.");
    // A link leading out of the root is not followed out of it.
    test::TempDir outside;
    std::ofstream(outside.path() / "x.jpg") << "x";
    std::filesystem::create_symlink(outside.path() / "x.jpg", dir.path() / "link.jpg");
    EXPECT_FALSE(read_image_for_ai(**root, (*root)->path() / "link.jpg"));
}

TEST_F(OllamaTest, AvailabilityRecords) {
    // LM Studio down, Ollama up.
    ASSERT_TRUE(configure_lmstudio_client({.base_url = closed_origin() + "/v1"}));
    // A service that is down leaves modelAvailable null, meaning unknown; false is kept for a list
    // that was read and lacks the model. The comparison is on text, so the order of the fields is
    // checked too.
    EXPECT_EQ(
        json::compact(to_json(check_ai_availability())),
        R"({"lmstudio":false,"lmstudioCompatible":false,"modelAvailable":null,)"
        R"("compatibilityError":"Pallad/LM Studio ist nicht erreichbar.","ollama":true,"nativeOcr":true,)"
        R"("model":"qwen3.8-27b-mlx"})");

    // Up, configured model not offered.
    configure(ollama.origin(), lmstudio.origin());
    lmstudio.set_models({"llava-1.6", "gemma-3"});
    auto offered = check_ai_availability();
    EXPECT_TRUE(offered.lmstudio);
    EXPECT_EQ(offered.modelAvailable, false);
    EXPECT_FALSE(offered.lmstudioCompatible);
    EXPECT_NE(offered.compatibilityError->find("Verfügbar: llava-1.6, gemma-3."), std::string::npos);

    // Up, model list failing with a server error.
    lmstudio.script("/v1/models", {.status = 500, .body = R"({"error":"x"})"});
    lmstudio.script("/v1/models", {.status = 500, .body = R"({"error":"x"})"});
    lmstudio.script("/v1/models", {.status = 500, .body = R"({"error":"x"})"});
    lmstudio.script("/v1/models", {.status = 500, .body = R"({"error":"x"})"});
    auto failing = check_ai_availability();
    // An HTTP 500 is still a reply, so the service counts as up while the model's presence stays
    // unknown.
    EXPECT_TRUE(failing.lmstudio);
    EXPECT_EQ(failing.modelAvailable, std::nullopt);
    EXPECT_EQ(failing.compatibilityError,
              R"(Pallad/LM Studio Modellliste: HTTP 500 Internal Server Error: {"error":"x"})");

    // Up and compatible: a plain model needs no probe.
    set_lmstudio_model("gemma-3");
    auto ready = check_ai_availability();
    EXPECT_TRUE(ready.lmstudioCompatible);
    EXPECT_EQ(ready.modelAvailable, true);
    EXPECT_EQ(ready.compatibilityError, std::nullopt);
    EXPECT_EQ(ready.model, "gemma-3");
}

} // namespace
} // namespace kestrova::vision
