#pragma once

// The batch analysis run: a list of library images analysed one after another (tags, description, text and
// web texts of one image concurrently), results handed to the page through the analysis status as they come
// in, a stop taking effect before the next request. The run claims the status for its whole duration.

#include "ai/analysis_records.hpp"
#include "ai/analysis_status.hpp"
#include "ai/prepared_image.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "texts/marketing_copy.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova {

struct AnalyzeFolderResult {
    std::vector<std::pair<std::string, AnalysisResult>> results;
    bool cancelled = false;
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> ocrProvider;
    AnalysisOptions options;
};
Json to_json(const AnalyzeFolderResult& result); // `model` and `ocrProvider` written as null when absent

struct AnalyzeFolderRequest {
    std::string run_id;
    std::string base_path;
    std::optional<std::vector<std::string>> image_paths;
    std::optional<AnalysisOptions> options; // none: tags, description and text
    std::string window_label;
};

// Called before each image with its position; may come from any thread.
using ProgressSink = std::function<void(const AnalysisProgress&)>;

Result<void> init_vision_model();

// The options the run works with, or the first argument error.
Result<AnalysisOptions> effective_analysis_options(const std::optional<AnalysisOptions>& options);

Result<AnalyzeFolderResult> analyze_folder(const access::SecurityScopedAccessManager& access,
                                           const AnalyzeFolderRequest& request, const ProgressSink& progress);

// The single-image command: tags only, outside the run status.
Result<std::vector<std::string>> analyze_image(const access::SecurityScopedAccessManager& access,
                                               const std::string& base_path, const std::string& image_path);

// Stops the run of a closed window and aborts its transfers and recognition in flight: nobody could take
// its results. Another window's run is left alone.
void forget_analysis_window(const std::string& window_label);
// Called between a run's claim of the status and its start; nullptr for none.
void set_claimed_hook_for_test(std::function<void()> hook);
// Marks any run stopping (visibility change, private area locked).
void cancel_all_analysis();

namespace vision {
extern const std::string_view kMarketingSystemPrompt;
// No copy: there are no web texts for this image.
std::optional<MarketingCopy> generate_marketing_copy(const PreparedImage& image,
                                                     const MarketingAnalysisOptions& options);
} // namespace vision

} // namespace kestrova
