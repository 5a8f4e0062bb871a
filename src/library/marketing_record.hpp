#pragma once

// The web texts of one image (`MarketingContent`, stored as `marketing` of its record), their revision
// history and the options an analysis run is given for them, with their JSON forms.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

struct MarketingRevision {
    std::uint64_t editedAt = 0;
    std::optional<std::string> previousDe;
    std::optional<std::string> previousEn;
    std::optional<std::string> newDe;
    std::optional<std::string> newEn;
    bool operator==(const MarketingRevision&) const = default;
};

struct MarketingContent {
    std::string template_; // JSON key `template`
    std::string usage;
    std::string tone;
    std::string terminology;
    std::string context;
    std::optional<std::string> de;
    std::optional<std::string> en;
    std::string status;
    std::uint64_t generatedAt = 0;
    std::optional<std::uint64_t> editedAt;
    std::optional<std::string> originalDe;
    std::optional<std::string> originalEn;
    std::vector<MarketingRevision> revisions;
    bool operator==(const MarketingContent&) const = default;
};

struct MarketingAnalysisOptions {
    std::string template_;
    std::string usage;
    std::string tone;
    std::string terminology;
    std::string context;
    bool german = false;
    bool english = false;
    bool operator==(const MarketingAnalysisOptions&) const = default;
};

Json to_json(const MarketingRevision& revision);
Json to_json(const MarketingContent& content);
Json to_json(const MarketingAnalysisOptions& options);
// Objects, or the positional array form of the field values in declaration order.
Result<MarketingRevision> marketing_revision_from_json(const Json& value);
Result<MarketingContent> marketing_content_from_json(const Json& value);
Result<MarketingAnalysisOptions> marketing_analysis_options_from_json(const Json& value);

} // namespace kestrova
