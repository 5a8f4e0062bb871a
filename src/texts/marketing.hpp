#pragma once

// The check before a reviewed marketing record is stored and the merge of an edited record into the stored
// one.

#include "core/result.hpp"
#include "library/marketing_record.hpp"

#include <cstdint>
#include <optional>

namespace kestrova {

// Template, status and at least one text; the first failing message.
Result<void> validate_marketing_content(const MarketingContent& content);

// The incoming record completed from the stored one: originals, generation time and revisions kept, one
// revision appended when the German or English text changed.
MarketingContent merge_marketing_review(const std::optional<MarketingContent>& stored,
                                        MarketingContent incoming, std::uint64_t now);

} // namespace kestrova
