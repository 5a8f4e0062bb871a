#pragma once

// What the local AI analysis produces or is asked for: the options of a run, the result for one image, the
// unconfirmed draft kept per image in its record, and the note of which parts a draft really holds. Keys are
// written in declaration order; unknown keys are ignored on reading and null reads as absent.

#include "core/json.hpp"
#include "core/result.hpp"
#include "texts/marketing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct AnalysisOptions {
    bool tags = true;
    bool description = true;
    bool ocr = true;
    std::optional<MarketingAnalysisOptions> marketing;
    bool operator==(const AnalysisOptions&) const = default;
};

struct AnalysisResult {
    std::vector<std::string> tags;
    std::optional<std::string> description;
    std::optional<std::string> description_error; // JSON key `description_error`, the only spelling read
    std::optional<std::string> text;
    std::optional<MarketingContent> marketing;
    bool operator==(const AnalysisResult&) const = default;
};

struct AnalysisDraftFields {
    bool tags = false;
    bool description = false;
    bool text = false;
    bool marketing = false;
    bool operator==(const AnalysisDraftFields&) const = default;
};

struct AnalysisDraft {
    std::vector<std::string> tags;
    std::optional<std::string> description;
    std::optional<std::string> descriptionError; // read also as `description_error`
    std::optional<std::string> text;
    std::optional<MarketingContent> marketing;
    std::optional<AnalysisDraftFields> fields;
    std::uint64_t createdAt = 0; // read also as `created_at`
    bool operator==(const AnalysisDraft&) const = default;
};

Json to_json(const AnalysisOptions& options);
Json to_json(const AnalysisResult& result);
KESTROVA_JSON_RECORD(AnalysisDraftFields, tags, description, text, marketing)
Json to_json(const AnalysisDraft& draft);

Result<AnalysisOptions> analysis_options_from_json(const Json& value);
Result<AnalysisResult> analysis_result_from_json(const Json& value);
Result<AnalysisDraftFields> analysis_draft_fields_from_json(const Json& value);
Result<AnalysisDraft> analysis_draft_from_json(const Json& value);

// A new draft: the result's contents, `fields` from the run's options and those contents.
AnalysisDraft draft_from_result(const AnalysisResult& result, const AnalysisOptions& options,
                                std::uint64_t now);
// The draft's contents; `fields` and `createdAt` dropped.
AnalysisResult result_from_draft(const AnalysisDraft& draft);
// The stored `fields`, or those derived from the contents for a draft without them.
AnalysisDraftFields draft_fields(const AnalysisDraft& draft);

// Whole seconds since the epoch; 0 before it.
std::uint64_t seconds_since_epoch();

} // namespace kestrova
