#pragma once

// The client of the local Ollama server: reachability, the choice of a vision model and the generate
// exchange, and the availability report of both local AI servers. Every exchange is bounded (probe 2 s, model
// list 10 s, generate 5 s to connect and 180 s in all) and goes without proxy.

#include "ai/local_server.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestrova::vision {

struct OllamaRequest {
    std::string model;
    std::string prompt;
    std::vector<std::string> images; // standard base64, no data-URL prefix
    bool stream = false;
};
KESTROVA_JSON_RECORD(OllamaRequest, model, prompt, images, stream)

struct OllamaResponse {
    std::string response;
};

class OllamaClient {
public:
    static Result<OllamaClient> make(ServerConfig config);
    const ServerConfig& config() const { return config_; }
    int port() const { return port_; }

    bool available() const;
    std::string best_vision_model() const;
    LlmResult<std::string> generate(const std::string& model, const std::string& prompt,
                                    std::span<const std::uint8_t> image, http::CancelToken cancel = {}) const;
    // The same exchange with the image already in base64 (one encoding per image and run).
    LlmResult<std::string> generate_base64(const std::string& model, const std::string& prompt,
                                           std::string image_base64, http::CancelToken cancel = {}) const;

private:
    OllamaClient(ServerConfig config, int port) : config_(std::move(config)), port_(port) {}
    ServerConfig config_;
    int port_ = 0;
};

std::shared_ptr<const OllamaClient> ollama_client();
Result<void> configure_ollama_client(ServerConfig config);

bool check_ollama_available_async();
std::string get_best_vision_model();
LlmResult<std::string> ollama_generate(const std::string& model, const std::string& prompt,
                                       std::span<const std::uint8_t> image, http::CancelToken cancel = {});
LlmResult<std::string> ollama_generate_base64(const std::string& model, const std::string& prompt,
                                              std::string image_base64, http::CancelToken cancel = {});

// The reply of `check_ai_availability`.
struct AiAvailability {
    bool lmstudio = false;
    bool lmstudioCompatible = false;
    std::optional<bool> modelAvailable;
    std::optional<std::string> compatibilityError;
    bool ollama = false;
    bool nativeOcr = false; // whether the text recognition loaded its languages
    std::string model;
};
KESTROVA_JSON_RECORD(AiAvailability, lmstudio, lmstudioCompatible, modelAvailable, compatibilityError, ollama,
                     nativeOcr, model)

AiAvailability check_ai_availability();

std::string base64_encode(std::span<const std::uint8_t> bytes);

} // namespace kestrova::vision
