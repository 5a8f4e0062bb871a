/*
 * Runs the batch analysis from request to result. A request is first checked for options,
 * authorised folder and image list; then the run claims the shared status, asks once which model
 * services answer, and takes the images in order. Each image is read and prepared once, and that
 * one object is shared by up to four concurrent tasks whose answers are merged into a single
 * result. Results go both to the caller's return value and to the status. A stop reaches the work
 * by three routes: the process-wide flag, the run's own abort flag and its cancel token.
 */
#include "ai/analysis_run.hpp"

#include "ai/analysis_drafts.hpp"
#include "ai/image_source.hpp"
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "ai/vision_description.hpp"
#include "ai/vision_ocr.hpp"
#include "ai/vision_tags.hpp"
#include "core/console_log.hpp"
#include "core/file_access.hpp"
#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "library/folder_visibility.hpp"
#include "library/path_checks.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The run in progress as the window hooks see it.
struct ActiveRun {
    std::string window;
    // Shared so that the registered copy and the local one in analyze_folder point at one flag: a
    // store through either is seen by the run.
    std::shared_ptr<std::atomic<bool>> abort;
    http::CancelToken cancel;
};
std::mutex g_active_mutex;
// One slot is enough because begin_analysis_status refuses a second run while one holds the
// status.
std::optional<ActiveRun> g_active;

// Read by analyze_folder without a lock, so it must not be replaced while a run may be starting.
std::function<void()> g_claimed_hook;

std::mutex g_vision_model_mutex;
bool g_vision_model = false; // VISION_MODEL: only records that the model was prepared

// Registers the run for the lifetime of the scope. The destructor clears the slot without
// comparing, which relies on there being one run at a time; a copy would clear it early, hence the
// deleted copy operations.
struct ActiveRunScope {
    explicit ActiveRunScope(ActiveRun run) {
        std::lock_guard lock(g_active_mutex);
        g_active = std::move(run);
    }
    ~ActiveRunScope() {
        std::lock_guard lock(g_active_mutex);
        g_active.reset();
    }
    ActiveRunScope(const ActiveRunScope&) = delete;
    ActiveRunScope& operator=(const ActiveRunScope&) = delete;
};

// Every way out of a claimed run frees the status, exceptions included.
struct StatusClaim {
    // The reset also clears the stop flag, so whatever the run wants to know about a stop must be
    // read before this destructor runs.
    ~StatusClaim() { reset_analysis_status(); }
};

// Chat request with the rules in the system message and, in the user message, the instruction next
// to the image as a URL. The low temperature keeps the wording steady, which helps a reply that
// has to parse as JSON.
Json marketing_body(const std::string& model, const std::string& instruction, const std::string& url) {
    return Json{
        {"model", model},
        {"messages",
         Json::array({Json{{"role", "system"}, {"content", vision::kMarketingSystemPrompt}},
                      Json{{"role", "user"},
                           {"content", Json::array({
                                           Json{{"type", "text"}, {"text", instruction}},
                                           Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}},
                                       })}}})},
        {"temperature", 0.2},
        {"max_tokens", 700}};
}

// Turns an exception into an empty value of the part's type: no tags, no text or no copy. Without
// it the exception would come out of `get()` in analyze_one and end the whole batch for one failed
// part.
template <class F> auto guarded_part(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (...) {
        return {};
    }
}

// Starts one thread per selected part and then collects the answers. The tasks capture `image` and
// `options` by reference; this holds because the futures are waited for before the function
// returns, by `get()` or, on an exception, by the destructor of a `std::async` future.
AnalysisResult analyze_one(const vision::PreparedImage& image, const AnalysisOptions& options,
                           bool lmstudio_compatible) {
    using Tags = std::vector<std::string>;
    // A future stays invalid when its part was not selected; the `valid()` tests below rely on
    // that, since `get()` on an invalid future is undefined.
    std::future<Tags> tags;
    std::future<Result<std::string>> description;
    std::future<std::optional<std::string>> text;
    std::future<std::optional<vision::MarketingCopy>> copy;
    if (options.tags)
        tags = std::async(std::launch::async, [&] {
            return guarded_part([&] { return vision::tags_part(image, lmstudio_compatible); });
        });
    if (options.description)
        description = std::async(std::launch::async, [&]() -> Result<std::string> {
            // Not wrapped in guarded_part because this part has to report why it failed: the
            // message ends up in `description_error`.
            try {
                return vision::generate_image_description(image);
            } catch (...) {
                return fail("Fehler beim lokalen Modell: unerwarteter Fehler");
            }
        });
    if (options.ocr)
        text = std::async(std::launch::async, [&] {
            // A failed recognition and an image without text both come out as no text; the error
            // itself is dropped here.
            return guarded_part([&]() -> std::optional<std::string> {
                auto found = vision::extract_text_from_image(image);
                return found ? *found : std::nullopt;
            });
        });
    if (options.marketing)
        copy = std::async(std::launch::async, [&] {
            return guarded_part([&] { return vision::generate_marketing_copy(image, *options.marketing); });
        });

    AnalysisResult result;
    // Each `get()` blocks until its part is done, so an image takes about as long as its slowest
    // part, not the sum of them.
    if (tags.valid()) result.tags = tags.get();
    // A requested description sets exactly one of `description` and `description_error`; with the
    // part not requested both stay absent.
    if (description.valid()) {
        auto d = description.get();
        if (d)
            result.description = std::move(*d);
        else
            result.description_error = d.error();
    }
    if (text.valid()) result.text = text.get();
    if (copy.valid()) {
        if (auto c = copy.get()) {
            const auto& m = *options.marketing;
            // The settings are stored beside the texts they produced. `originalDe` and
            // `originalEn` start out equal to `de` and `en`, and a fresh copy begins as
            // unreviewed.
            result.marketing = MarketingContent{.template_ = m.template_,
                                                .usage = m.usage,
                                                .tone = m.tone,
                                                .terminology = m.terminology,
                                                .context = m.context,
                                                .de = c->de,
                                                .en = c->en,
                                                .status = "unreviewed",
                                                .generatedAt = seconds_since_epoch(),
                                                .originalDe = c->de,
                                                .originalEn = c->en};
        }
    }
    return result;
}

} // namespace

namespace vision {

const std::string_view kMarketingSystemPrompt =
    "Du erstellst überprüfbare Marketing- und Accessibility-Texte zu Bildern. Bleibe bei sichtbaren Fakten, "
    "halte Begriffsvorgaben ein und liefere ausschließlich valides JSON.";

// Tries LM Studio first and Ollama second. A failed or unparsable LM Studio answer is logged and
// falls through to Ollama, while a requested stop ends the attempt; it is tested again before each
// costly step.
std::optional<MarketingCopy> generate_marketing_copy(const PreparedImage& image,
                                                     const MarketingAnalysisOptions& o) {
    // Settled without a model and before the image bytes are looked at, so even an unreadable
    // image gets this answer. With `german` set and `english` not, `de` has a value and `en` stays
    // absent.
    if (o.template_ == "alt-text" && o.usage == "decorative")
        return MarketingCopy{.de = o.german ? std::optional<std::string>("") : std::nullopt,
                             .en = o.english ? std::optional<std::string>("") : std::nullopt};
    if (!image.bytes()) return std::nullopt;
    const std::string instruction =
        marketing_instruction(o.template_, o.usage, o.tone, o.terminology, o.context, o.german, o.english);
    if (image.stop().requested()) return std::nullopt;
    if (check_lmstudio_model_compatible_async()) {
        const std::string model = get_lmstudio_model();
        auto url = image.data_url();
        // An image that cannot be encoded ends the attempt here; Ollama is not tried, unlike after
        // a failed chat request.
        if (!url) return std::nullopt;
        // Encoding takes time, and a stop may have come in meanwhile.
        if (image.stop().requested()) return std::nullopt;
        auto answer = lmstudio_chat(marketing_body(model, instruction, url->first), image.stop().cancel);
        if (!answer) {
            console_log::err().warn("⚠️ LM Studio marketing copy failed: {}", answer.error().message);
        } else if (auto copy = parse_marketing_copy(answer->first, o.german, o.english)) {
            return std::move(*copy);
        } else {
            console_log::err().warn("⚠️ LM Studio marketing JSON invalid: {}", copy.error());
        }
    }
    // The stop is tested first so that a chat aborted by the cancel token does not lead to another
    // query to Ollama.
    if (image.stop().requested() || !check_ollama_available_async()) return std::nullopt;
    const std::string model = get_best_vision_model();
    // Ollama takes the bare base64 text, not the data URL used for LM Studio.
    auto base64 = image.raw_base64();
    if (!base64 || image.stop().requested()) return std::nullopt;
    auto response = ollama_generate_base64(model, instruction, *base64, image.stop().cancel);
    if (!response) return std::nullopt;
    auto copy = parse_marketing_copy(*response, o.german, o.english);
    if (!copy) return std::nullopt;
    return std::move(*copy);
}

} // namespace vision

// Results become an object keyed by image. analyze_folder keeps one entry per key, so no entry
// overwrites another here.
Json to_json(const AnalyzeFolderResult& r) {
    Json results = Json::object();
    for (const auto& [key, result] : r.results)
        results[key] = to_json(result);
    return Json{{"results", std::move(results)},
                {"cancelled", r.cancelled},
                {"provider", r.provider},
                {"model", r.model ? Json(*r.model) : Json(nullptr)},
                {"ocrProvider", r.ocrProvider ? Json(*r.ocrProvider) : Json(nullptr)},
                {"options", to_json(r.options)}};
}

// Loads nothing: the first call prints the messages and sets the flag, later calls return at once.
// The lock is held throughout so that two simultaneous first calls print them once.
Result<void> init_vision_model() {
    std::lock_guard lock(g_vision_model_mutex);
    if (g_vision_model) return {};
    console_log::out().info(
        "🤖 Loading Vision Model for the first time...\n🤖 Initializing Vision Model...\n"
        "   Will check for Ollama at runtime\n   Fallback to rule-based analysis if needed");
    g_vision_model = true;
    console_log::out().info("✅ Vision Model loaded successfully!");
    return {};
}

// Absent options mean the three basic parts without marketing, but options that are given and
// select nothing are an error. Marketing alone is enough, provided its template is one of the
// three known ones and at least one language is chosen.
Result<AnalysisOptions> effective_analysis_options(const std::optional<AnalysisOptions>& options) {
    if (!options) return AnalysisOptions{.tags = true, .description = true, .ocr = true};
    const AnalysisOptions& o = *options;
    if (!o.tags && !o.description && !o.ocr && !o.marketing)
        return fail("Mindestens eine Analyseart muss ausgewählt sein.");
    if (o.marketing) {
        const auto& t = o.marketing->template_;
        if (t != "product" && t != "social" && t != "alt-text") return fail("Unbekannte Marketing-Vorlage.");
        if (!o.marketing->german && !o.marketing->english)
            return fail("Mindestens eine Ausgabesprache muss ausgewählt sein.");
    }
    return o;
}

// Errors are returned only before the status is claimed, so a rejected request leaves another
// run's status untouched. After the claim, a stop gives the results so far with `cancelled` set,
// and a failure within one image stays in that image's result.
Result<AnalyzeFolderResult> analyze_folder(const access::SecurityScopedAccessManager& access,
                                           const AnalyzeFolderRequest& request,
                                           const ProgressSink& progress) {
    console_log::out().info("🔍 Analyzing gallery images below: {}", request.base_path);
    const auto started = std::chrono::steady_clock::now();
    auto options = effective_analysis_options(request.options);
    if (!options) return fail(options.error());
    auto root = path_checks::require_authorized_library_root(access, request.base_path);
    if (!root) return fail(root.error());
    auto images = resolve_analysis_images(*root, request.image_paths);
    if (!images) return fail(images.error());
    const std::uint64_t total = images->size();
    console_log::out().info("📊 Found {} visible gallery images to analyze", total);
    // Must come before the StatusClaim exists: a refused claim belongs to someone else, and the
    // reset would free it.
    if (auto begun = begin_analysis_status(total, request.window_label, *root, request.run_id); !begun)
        return fail(begun.error());
    // Declared before the ActiveRunScope and therefore destroyed after it: the registration is
    // gone before the status is free, so it cannot wipe that of a following run.
    StatusClaim claim;
    if (g_claimed_hook) g_claimed_hook();
    ActiveRun active{.window = request.window_label, .abort = std::make_shared<std::atomic<bool>>(false)};
    ActiveRunScope scope(active);

    // Both services are probed at the same time, so the wait is that of the slower one.
    auto lmstudio_up =
        std::async(std::launch::async, [] { return vision::check_lmstudio_available_async(); });
    auto ollama_up = std::async(std::launch::async, [] { return vision::check_ollama_available_async(); });
    const bool lmstudio_available = lmstudio_up.get();
    const bool ollama_available = ollama_up.get();
    const bool compatible = lmstudio_available && vision::check_lmstudio_model_compatible_async().has_value();

    AnalyzeFolderResult out{.options = *options};
    // With neither service available, `provider` is "basic" and `ocrProvider` is "vision". Both
    // are settled before the first image; `model` is filled for LM Studio alone.
    if (compatible) {
        out.provider = "lmstudio";
        out.model = vision::get_lmstudio_model();
    } else {
        out.provider = ollama_available ? "ollama" : "basic";
    }
    if (options->ocr) out.ocrProvider = compatible ? "lmstudio" : ollama_available ? "ollama" : "vision";
    (void)init_vision_model();

    // A folder that cannot be opened does not end the run: its error is passed on below as the
    // bytes of each image.
    auto folder = file_access::Root::open(*root);
    // Holds pointers to the static flag and to `active`'s abort flag; `active` lives until the
    // function returns, past the last use.
    const vision::RunStop stop{
        .stop = &analysis_cancel_requested(), .abort = active.abort.get(), .cancel = active.cancel};
    // Index in `out.results` for each key already analysed.
    std::map<std::string, std::size_t> positions;
    for (std::uint64_t i = 1; i <= total; ++i) {
        const ResolvedImage& image = (*images)[i - 1];
        // Visibility is tested again for each image because the list was resolved before the run
        // began. An image that is no longer visible stops the whole run instead of being skipped.
        if (analysis_cancel_requested().load() || !folder_visibility::visible(image.file, false)) {
            out.cancelled = true;
            break;
        }
        console_log::out().info("🔄 Analyzing {}/{}: {}", i, total, image.key);
        update_analysis_status(i, total, image.key);
        if (progress) progress({.current = i, .total = total, .currentImage = image.key});
        Result<std::vector<std::uint8_t>> bytes =
            folder ? vision::read_image_for_ai(**folder, image.file)
                   : Result<std::vector<std::uint8_t>>(fail(folder.error().text));
        const vision::PreparedImage prepared(image.file, std::move(bytes), stop);
        AnalysisResult result = analyze_one(prepared, *options, compatible);
        // A key listed twice is analysed twice, and the later result replaces the earlier in its
        // old position: A, B, A returns A and B, with A from the third pass.
        if (auto at = positions.find(image.key); at != positions.end()) {
            out.results[at->second].second = result;
        } else {
            positions.emplace(image.key, out.results.size());
            out.results.emplace_back(image.key, result);
        }
        record_analysis_result(image.key, result, out.results.size());
    }
    // Catches a stop that came during the last image, when the loop ends without testing again.
    if (analysis_cancel_requested().load()) out.cancelled = true;
    console_log::out().info("{} Batch analysis: {} of {} images",
                            out.cancelled ? "⏹️ Cancelled" : "✅ Completed", out.results.size(), total);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    console_log::out().info("[perf] analyze_folder: images={} total={}ms description=true ocr=true", total,
                            elapsed.count());
    return out;
}

// Takes no claim and passes no stop to the prepared image, so a batch stop does not reach it
// through that object.
Result<std::vector<std::string>> analyze_image(const access::SecurityScopedAccessManager& access,
                                               const std::string& base_path, const std::string& image_path) {
    console_log::out().info("🔍 Analyzing image: {}", image_path);
    (void)init_vision_model();
    auto root = path_checks::require_authorized_library_root(access, base_path);
    if (!root) return fail(root.error());
    auto file = path_checks::resolve_gallery_file(base_path, image_path);
    if (!file) return fail(file.error());
    if (!is_analyzable_image_file(*file)) return fail("Diese Datei kann nicht direkt analysiert werden.");
    auto folder = file_access::Root::open(*root);
    // A failed read is no early return: the error travels inside the prepared image to
    // analyze_image_chain.
    Result<std::vector<std::uint8_t>> bytes =
        folder ? vision::read_image_for_ai(**folder, *file)
               : Result<std::vector<std::uint8_t>>(fail(folder.error().text));
    const vision::PreparedImage prepared(*file, std::move(bytes));
    return vision::analyze_image_chain(prepared);
}

// Abort flag and token act on work in flight, the status flag on the loop before the next image.
// The first lock is released before the status lock is taken, so the two are not nested.
void forget_analysis_window(const std::string& window_label) {
    {
        std::lock_guard lock(g_active_mutex);
        if (g_active && g_active->window == window_label) {
            g_active->abort->store(true);
            g_active->cancel.cancel();
        }
    }
    // The claim names its window from the start: a run claimed but not yet registered above stops too.
    request_analysis_stop(window_label);
}

void set_claimed_hook_for_test(std::function<void()> hook) {
    g_claimed_hook = std::move(hook);
}

// Sets the stop flag alone; the active run's abort flag and cancel token are left as they are.
void cancel_all_analysis() {
    request_analysis_stop();
}

} // namespace kestrova
