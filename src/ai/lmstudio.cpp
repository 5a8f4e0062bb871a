#include "ai/lmstudio.hpp"

#include "core/console_log.hpp"
#include "core/guarded.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace kestrova::vision {
namespace {

using Outcome = std::optional<std::string>; // none: compatible

// The static is built on first use, so no code depends on the initialisation order of globals.
Guarded<std::string>& model_slot() {
    static Guarded<std::string> slot("Modellauswahl ist beschädigt", std::string(kDefaultLmStudioModel));
    return slot;
}

// Keyed by exact model name. A missing entry means not judged yet; an entry holding no text means
// compatible, and an entry with text holds the message to show.
Guarded<std::map<std::string, Outcome>>& compatibility_cache() {
    static Guarded<std::map<std::string, Outcome>> cache("Kompatibilitätsliste ist beschädigt");
    return cache;
}

// Guards the pointer only. The client itself is const and is used after the lock is released, so a
// long transfer never blocks other callers.
std::mutex g_client_mutex;
std::shared_ptr<const LmStudioClient> g_client;

std::string join_url(const ServerConfig& c, std::string_view path) {
    return fmt::format("{}/{}", c.base_url, path);
}

// finish_reason as the empty-answer message writes it: None or Some("...").
std::string debug_option(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    // Only quotes and backslashes are escaped, so stop becomes Some("stop") and a"b becomes
    // Some("a\"b").
    for (char ch : *text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\")";
}

// Used only for the empty-answer message, so every missing or oddly typed level counts as 0
// instead of failing the call.
std::uint64_t reasoning_tokens(const Json& reply) {
    if (!reply.is_object()) return 0;
    auto usage = reply.find("usage");
    if (usage == reply.end() || !usage->is_object()) return 0;
    auto details = usage->find("completion_tokens_details");
    if (details == usage->end() || !details->is_object()) return 0;
    auto tokens = details->find("reasoning_tokens");
    if (tokens == details->end() || !tokens->is_number_unsigned()) {
        // A non-negative number may also be stored as a signed integer; 40 is accepted in either
        // form, while -3 and 12.5 give 0.
        if (tokens != details->end() && tokens->is_number_integer() && tokens->get<std::int64_t>() >= 0)
            return tokens->get<std::uint64_t>();
        return 0;
    }
    return tokens->get<std::uint64_t>();
}

constexpr const char* kUnreachable = "Pallad/LM Studio ist nicht erreichbar.";

std::string reasoning_only_message(const std::string& model) {
    return fmt::format(
        "Das Pallad-/LM-Studio-Modell „{}“ liefert nur internes Reasoning, aber keine Nutzantwort. "
        "Deaktiviere Thinking im Modell-Template oder verwende ein anderes Vision-Modell.",
        model);
}

} // namespace

// The constructor is private, so every client has passed the loopback check, and port_ is the port
// parsed from its own base URL.
Result<LmStudioClient> LmStudioClient::make(ServerConfig config) {
    auto port = check_loopback_url(config.base_url);
    if (!port) return fail(port.error());
    return LmStudioClient(std::move(config), *port);
}

// Posts the body exactly as given. The thinking switch is added by chat(), so a direct caller has
// to run prepare_lmstudio_body itself if it wants it.
LlmResult<Json> LmStudioClient::request(std::string_view path, const Json& body,
                                        const RequestBounds& bounds) const {
    auto total = config_.total_timeout; // 0: none
    // Zero has to be handled apart, because a plain minimum would pick it and drop the caller's
    // deadline: 180000 with a bound of 30000 gives 30000, and 0 with 30000 gives 30000 too.
    if (bounds.total) total = total.count() == 0 ? *bounds.total : std::min(total, *bounds.total);
    http::Request req{.method = "POST",
                      .url = join_url(config_, path),
                      .body = json::compact(body),
                      .content_type = "application/json",
                      .options = transfer_options(config_.connect_timeout, total, kAnswerBodyLimit)};
    auto reply = http::Engine::shared().perform(std::move(req), bounds.cancel);
    if (!reply) return std::unexpected(from_http(reply.error()));
    // Parsing comes before the status check, so an error page that is not JSON ends as Decoding,
    // whatever its status.
    auto parsed = json::parse(reply->body);
    if (!parsed) return std::unexpected(decoding_error(parsed.error()));
    if (parsed->is_object()) {
        // An error member fails the call even under a 2xx status, and whatever value it holds.
        if (auto it = parsed->find("error"); it != parsed->end())
            return std::unexpected(
                LlmError{Failure::Server, fmt::format("Pallad/LM Studio error: {}", json::compact(*it))});
    }
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(
            LlmError{Failure::Server, fmt::format("Pallad/LM Studio HTTP {}: {}",
                                                  http::status_line(reply->status), json::compact(*parsed))});
    return std::move(*parsed);
}

// Turns a reply without final text into EmptyAnswer, the one failure kind that the compatibility
// check stores as a verdict on the model.
LlmResult<std::pair<std::string, std::optional<std::string>>>
LmStudioClient::chat(Json body, http::CancelToken cancel) const {
    auto reply =
        request("chat/completions", prepare_lmstudio_body(std::move(body)), {.cancel = std::move(cancel)});
    if (!reply) return std::unexpected(reply.error());
    auto [content, reasoning, finish] = lmstudio_chat_parts(*reply);
    // Trimming serves the test only; an answer with text goes back with its white space intact.
    if (text::trim(content).empty()) {
        const bool has_reasoning = reasoning && !text::trim(*reasoning).empty();
        return std::unexpected(LlmError{
            Failure::EmptyAnswer,
            fmt::format(
                "Pallad/LM Studio model returned an empty final answer (finish_reason={}, reasoning={}, "
                "reasoning_tokens={})",
                debug_option(finish), has_reasoning, reasoning_tokens(*reply))});
    }
    return std::pair{std::move(content), std::move(finish)};
}

// Failures come back as finished German messages, which the compatibility check passes on
// unchanged.
Result<std::vector<std::string>> LmStudioClient::model_ids() const {
    http::Request req{.url = join_url(config_, "models"),
                      .options =
                          transfer_options(config_.connect_timeout, config_.list_timeout, kListBodyLimit)};
    auto reply = http::Engine::shared().perform(std::move(req));
    if (!reply) {
        auto error = from_http(reply.error());
        // A body that could not be decoded shows that something answered, so it is reported as an
        // invalid list and not as an unreachable server.
        if (error.kind == Failure::Decoding)
            return fail(fmt::format("Pallad/LM Studio liefert keine gültige Modellliste: {}", error.message));
        return fail(fmt::format("Pallad/LM Studio ist nicht erreichbar: {}", error.message));
    }
    auto parsed = json::parse(reply->body);
    if (!parsed)
        return fail(fmt::format("Pallad/LM Studio liefert keine gültige Modellliste: {}",
                                decoding_error(parsed.error()).message));
    if (reply->status < 200 || reply->status > 299)
        return fail(fmt::format("Pallad/LM Studio Modellliste: HTTP {}: {}", http::status_line(reply->status),
                                json::compact(*parsed)));
    std::vector<std::string> ids;
    // JSON without a data array counts as an empty list, not as an error; the compatibility check
    // then reports that no models are offered.
    if (!parsed->is_object()) return ids;
    auto data = parsed->find("data");
    if (data == parsed->end() || !data->is_array()) return ids;
    // Entries without a usable id are skipped one by one, so a single odd entry does not cost the
    // whole list.
    for (const auto& item : *data) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        if (id == item.end() || !id->is_string()) continue;
        auto trimmed = text::trim(id->get_ref<const std::string&>());
        if (!trimmed.empty()) ids.emplace_back(trimmed);
    }
    return ids;
}

// Any HTTP reply counts as reachable, since the status is not looked at. Only the head is awaited,
// under the short probe time-out.
bool LmStudioClient::available() const {
    http::Request req{
        .url = join_url(config_, "models"),
        .options = transfer_options(config_.connect_timeout, config_.probe_timeout, kListBodyLimit, true)};
    if (!http::Engine::shared().perform(std::move(req))) return false;
    console_log::out().info("✅ Pallad/LM Studio detected on port {}", port_);
    return true;
}

// Creates the client on first use unless one was configured before. The result of make is
// dereferenced unchecked, so the default address must keep passing check_loopback_url.
std::shared_ptr<const LmStudioClient> lmstudio_client() {
    std::lock_guard lock(g_client_mutex);
    if (!g_client)
        g_client = std::make_shared<const LmStudioClient>(*LmStudioClient::make(default_lmstudio_config()));
    return g_client;
}

Result<void> configure_lmstudio_client(ServerConfig config) {
    // Built before the lock is taken; a refused configuration returns here and leaves the current
    // client in place.
    auto client = LmStudioClient::make(std::move(config));
    if (!client) return fail(client.error());
    std::lock_guard lock(g_client_mutex);
    g_client = std::make_shared<const LmStudioClient>(std::move(*client));
    return {};
}

// Looks for the markers anywhere in the lower-cased name, so prefixes and suffixes do not matter:
// "qwen3.8-27b-mlx" matches through "qwen3.8".
bool is_recent_qwen_reasoning_model(std::string_view model) {
    const std::string lower = text::ascii_lower(model);
    for (std::string_view marker : {"qwen3.5", "qwen35", "qwen3.8", "qwen38"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

// Bodies without a string model, or with a model outside the marker list, come back unchanged. For
// the others both switches are written, overriding values the caller may have set.
Json prepare_lmstudio_body(Json body) {
    if (!body.is_object()) return body;
    auto model = body.find("model");
    if (model == body.end() || !model->is_string() ||
        !is_recent_qwen_reasoning_model(model->get<std::string>()))
        return body;
    body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
    body["enable_thinking"] = false;
    return body;
}

// Never fails: whatever is absent or of another type stays empty, and chat() judges the result. A
// content of null therefore ends as an empty answer.
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>
lmstudio_chat_parts(const Json& reply) {
    std::string content;
    std::optional<std::string> reasoning;
    std::optional<std::string> finish;
    if (!reply.is_object()) return {content, reasoning, finish};
    auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty())
        return {content, reasoning, finish};
    const Json& first = (*choices)[0];
    if (!first.is_object()) return {content, reasoning, finish};
    if (auto f = first.find("finish_reason"); f != first.end() && f->is_string())
        finish = f->get<std::string>();
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {content, reasoning, finish};
    if (auto c = message->find("content"); c != message->end() && c->is_string())
        content = c->get<std::string>();
    // Servers name this field differently. reasoning_content wins if it is a string; otherwise,
    // even when it is present as null, reasoning is tried.
    if (auto r = message->find("reasoning_content"); r != message->end() && r->is_string())
        reasoning = r->get<std::string>();
    else if (auto r2 = message->find("reasoning"); r2 != message->end() && r2->is_string())
        reasoning = r2->get<std::string>();
    return {content, reasoning, finish};
}

LlmResult<Json> lmstudio_request(std::string_view path, const Json& body, const RequestBounds& bounds) {
    return lmstudio_client()->request(path, body, bounds);
}

LlmResult<std::pair<std::string, std::optional<std::string>>> lmstudio_chat(Json body,
                                                                            http::CancelToken cancel) {
    return lmstudio_client()->chat(std::move(body), std::move(cancel));
}

Result<std::vector<std::string>> lmstudio_model_ids() {
    return lmstudio_client()->model_ids();
}

bool check_lmstudio_available_async() {
    return lmstudio_client()->available();
}

// The order matters: the model list is asked before the cache, so a model the server no longer
// offers is reported even if it was judged compatible earlier. One client is kept for all steps,
// so they all talk to the same server.
Result<void> check_lmstudio_model_compatible_async() {
    const std::string model = get_lmstudio_model();
    auto client = lmstudio_client();
    if (!client->available()) return fail(kUnreachable);
    auto ids = client->model_ids();
    if (!ids) return fail(ids.error());
    // The comparison is exact and case-sensitive, against ids already trimmed by model_ids().
    if (std::find(ids->begin(), ids->end(), model) == ids->end()) {
        std::string offered;
        // Names at most five models to keep the message short; the separator is left out before
        // the first.
        for (std::size_t i = 0; i < ids->size() && i < 5; ++i)
            offered += (i ? ", " : "") + (*ids)[i];
        if (offered.empty()) offered = "keine Modelle";
        return fail(fmt::format(
            "Das konfigurierte Modell „{}“ wird von Pallad/LM Studio nicht angeboten. Lade es dort "
            "oder übernimm in Kestrova den exakten Modellnamen. Verfügbar: {}.",
            model, offered));
    }
    // Three layers come back: whether the guarded access worked, whether an entry exists, and the
    // entry itself. If either of the first two is missing, the model is judged afresh below.
    auto cached = compatibility_cache().with([&](auto& cache) -> std::optional<Outcome> {
        auto it = cache.find(model);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached && *cached) {
        if (**cached) return fail(***cached);
        return {};
    }
    Outcome outcome;
    bool verdict = true;
    // Models outside the marker list are stored as compatible without a trial. For the others
    // chat() switches thinking off, so the trial shows whether final text still arrives.
    if (is_recent_qwen_reasoning_model(model)) {
        Json body{{"model", model},
                  {"messages", Json::array({Json{{"role", "user"},
                                                 {"content", "Antworte ausschließlich mit dem Wort OK."}}})},
                  {"temperature", 0.1},
                  {"max_tokens", 96}};
        auto answer = client->chat(std::move(body));
        if (!answer) {
            outcome = reasoning_only_message(model);
            // Only an answer is a verdict: a model still loading (time-out, server error) is asked again.
            verdict = answer.error().kind == Failure::EmptyAnswer;
        }
    }
    // The lock is not held during the trial chat, so two checks at once may both ask the model;
    // each then stores its own result under the same key.
    if (verdict) (void)compatibility_cache().with([&](auto& cache) { cache[model] = outcome; });
    if (outcome) return fail(*outcome);
    return {};
}

// Returns a copy, and falls back to the default name if the guarded slot cannot be used.
std::string get_lmstudio_model() {
    auto model = model_slot().with([](std::string& m) { return m; });
    return model ? *model : std::string(kDefaultLmStudioModel);
}

// A blank name is ignored and the previous model stays. Setting the same name again still clears
// the cache, which forces a fresh trial.
void set_lmstudio_model(std::string_view name) {
    const auto trimmed = text::trim(name);
    if (trimmed.empty()) return;
    (void)model_slot().with([&](std::string& m) {
        // The cache is cleared while the model lock is held, so the locks nest model first, then
        // cache. Code that needs both must keep that order to avoid a deadlock.
        m = std::string(trimmed);
        (void)compatibility_cache().with([](auto& cache) { cache.clear(); });
    });
}

void reset_lmstudio_state_for_test() {
    model_slot().reset_for_test(std::string(kDefaultLmStudioModel));
    compatibility_cache().reset_for_test();
}

} // namespace kestrova::vision
