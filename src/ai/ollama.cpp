#include "ai/ollama.hpp"

#include "ai/lmstudio.hpp"
#include "core/console_log.hpp"
#include "core/ids.hpp"
#include "platform/text_recognition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace kestrova::vision {
namespace {

// Protects the pointer only; requests run on a copied shared_ptr after the lock is released.
std::mutex g_client_mutex;
std::shared_ptr<const OllamaClient> g_client;

void diagnostic(const std::string& line) {
    // The line is passed as an argument, not as the format, so braces in it are printed as they
    // are.
    console_log::out().info("{}", line);
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Only the view type changes; the length is passed along, so zero bytes inside the image are
    // kept.
    return ids::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// As the only way to build a client, it ensures that every base URL was checked and that port_
// belongs to it.
Result<OllamaClient> OllamaClient::make(ServerConfig config) {
    auto port = check_loopback_url(config.base_url);
    if (!port) return fail(port.error());
    return OllamaClient(std::move(config), *port);
}

// Counts any reply as present, whatever its status, and waits only for the head.
bool OllamaClient::available() const {
    http::Request req{
        .url = config_.base_url + "/api/tags",
        .options = transfer_options(config_.connect_timeout, config_.probe_timeout, kListBodyLimit, true)};
    if (!http::Engine::shared().perform(std::move(req))) return false;
    diagnostic(fmt::format("✅ Ollama detected on port {}", port_));
    return true;
}

// Always answers a name: a failed request, a body that is not JSON or a list without a match ends
// at the fallback, so the result does not prove that the model is installed.
std::string OllamaClient::best_vision_model() const {
    http::Request req{.url = config_.base_url + "/api/tags",
                      .options =
                          transfer_options(config_.connect_timeout, config_.list_timeout, kListBodyLimit)};
    std::vector<std::string> names;
    if (auto reply = http::Engine::shared().perform(std::move(req))) {
        // The status is not looked at: only the body counts.
        auto parsed = json::parse(reply->body);
        if (parsed && parsed->is_object()) {
            auto models = parsed->find("models");
            if (models != parsed->end() && models->is_array())
                for (const auto& m : *models)
                    if (m.is_object())
                        if (auto n = m.find("name"); n != m.end() && n->is_string())
                            names.push_back(n->get<std::string>());
        }
    }
    static constexpr std::array<std::string_view, 4> kPreferences = {"llama3.2-vision", "llava:13b",
                                                                     "llava:latest", "llava"};
    // The preferences drive the outer loop, so their order decides and not the server's: with
    // llava:latest listed before llava:13b, llava:13b is chosen. The answer is the preference
    // itself, not the longer name that matched it.
    for (auto preference : kPreferences) {
        if (std::any_of(names.begin(), names.end(),
                        [&](const std::string& n) { return n.starts_with(preference); })) {
            diagnostic(fmt::format("🎯 Using vision model: {}", preference));
            return std::string(preference);
        }
    }
    diagnostic("⚠️ Using fallback model: llava");
    return "llava";
}

// Encodes the raw bytes and leaves the exchange to generate_base64, so both entry points share one
// error handling.
LlmResult<std::string> OllamaClient::generate(const std::string& model, const std::string& prompt,
                                              std::span<const std::uint8_t> image,
                                              http::CancelToken cancel) const {
    return generate_base64(model, prompt, base64_encode(image), std::move(cancel));
}

LlmResult<std::string> OllamaClient::generate_base64(const std::string& model, const std::string& prompt,
                                                     std::string image_base64,
                                                     http::CancelToken cancel) const {
    // Without streaming the server sends one JSON object, which is what the single parse below
    // relies on.
    const OllamaRequest body{
        .model = model, .prompt = prompt, .images = {std::move(image_base64)}, .stream = false};
    http::Request req{.method = "POST",
                      .url = config_.base_url + "/api/generate",
                      .body = json::compact(to_json(body)),
                      .content_type = "application/json",
                      .options =
                          transfer_options(config_.connect_timeout, config_.total_timeout, kAnswerBodyLimit)};
    auto reply = http::Engine::shared().perform(std::move(req), std::move(cancel));
    if (!reply) return std::unexpected(from_http(reply.error()));
    // Whatever the status: an error object (a model not installed) has no `response` and fails decoding.
    auto parsed = json::parse(reply->body);
    if (!parsed) return std::unexpected(decoding_error(parsed.error()));
    if (!parsed->is_object())
        return std::unexpected(decoding_error(json::invalid_type(*parsed, "struct OllamaResponse")));
    auto response = parsed->find("response");
    // A missing field and one of the wrong type get different messages, though both count as
    // Decoding.
    if (response == parsed->end()) return std::unexpected(decoding_error("missing field `response`"));
    if (!response->is_string())
        return std::unexpected(decoding_error(json::invalid_type(*response, "a string")));
    // An empty string is a success here, unlike in the LM Studio chat; callers that need text must
    // check for it.
    return response->get<std::string>();
}

// The default configuration is dereferenced without a check, so its address must keep satisfying
// check_loopback_url.
std::shared_ptr<const OllamaClient> ollama_client() {
    std::lock_guard lock(g_client_mutex);
    if (!g_client)
        g_client = std::make_shared<const OllamaClient>(*OllamaClient::make(default_ollama_config()));
    return g_client;
}

Result<void> configure_ollama_client(ServerConfig config) {
    // Validation happens outside the lock, and a refused address leaves the current client active.
    auto client = OllamaClient::make(std::move(config));
    if (!client) return fail(client.error());
    std::lock_guard lock(g_client_mutex);
    g_client = std::make_shared<const OllamaClient>(std::move(*client));
    return {};
}

bool check_ollama_available_async() {
    return ollama_client()->available();
}

std::string get_best_vision_model() {
    return ollama_client()->best_vision_model();
}

LlmResult<std::string> ollama_generate(const std::string& model, const std::string& prompt,
                                       std::span<const std::uint8_t> image, http::CancelToken cancel) {
    return ollama_client()->generate(model, prompt, image, std::move(cancel));
}

// For callers that already hold the encoded image, which spares encoding it again.
LlmResult<std::string> ollama_generate_base64(const std::string& model, const std::string& prompt,
                                              std::string image_base64, http::CancelToken cancel) {
    return ollama_client()->generate_base64(model, prompt, std::move(image_base64), std::move(cancel));
}

// Runs its checks one after another and blocks meanwhile. The compatibility step may include a
// trial chat, so this can take far longer than the short probes.
AiAvailability check_ai_availability() {
    AiAvailability a;
    a.lmstudio = check_lmstudio_available_async();
    const std::string configured = get_lmstudio_model();
    if (a.lmstudio) {
        // If the list cannot be fetched, modelAvailable keeps its initial value and the cause
        // appears through the compatibility check, which asks for the list itself.
        if (auto ids = lmstudio_model_ids())
            a.modelAvailable = std::find(ids->begin(), ids->end(), configured) != ids->end();
    }
    // An unreachable server gets a ready-made failure instead of a second probe that would only
    // wait for its time-out again.
    Result<void> compatibility = a.lmstudio ? check_lmstudio_model_compatible_async()
                                            : Result<void>(fail("Pallad/LM Studio ist nicht erreichbar."));
    a.lmstudioCompatible = compatibility.has_value();
    if (!compatibility) a.compatibilityError = compatibility.error();
    a.ollama = check_ollama_available_async();
    a.model = get_lmstudio_model();
    a.nativeOcr = text_recognition::available();
    return a;
}

} // namespace kestrova::vision
