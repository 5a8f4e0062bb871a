#pragma once

// Storing a reviewed marketing record in the folder's record file and collecting the stored records for an
// export. Both load strictly: a damaged record file is reported, never replaced or taken for "no texts".

#include "core/result.hpp"
#include "library/marketing_record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::access {
class SecurityScopedAccessManager;
}

namespace kestrova {

// Root, validation, path, then one load-merge-save under CACHE_FILE_GATE; answers the merged record.
Result<MarketingContent> save_marketing_review(const access::SecurityScopedAccessManager& access,
                                               const std::filesystem::path& base_path,
                                               std::string_view image_path, const MarketingContent& marketing,
                                               std::uint64_t now);

struct MarketingExportRow {
    std::string path; // record key
    MarketingContent marketing;
    std::vector<std::string> tags;
};

// The resolved images (in their order) that have stored texts; images without any are skipped.
Result<std::vector<MarketingExportRow>>
marketing_export_rows(const std::filesystem::path& root,
                      const std::optional<std::vector<std::string>>& paths);

// UTF-8 without byte order mark, every cell quoted, one "\n" after each line.
std::string marketing_export_csv(const std::vector<MarketingExportRow>& rows);
// Pretty array, keys in byte order at every level.
Result<std::string> marketing_export_json(const std::vector<MarketingExportRow>& rows);

} // namespace kestrova
