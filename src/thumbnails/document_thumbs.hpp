#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// A content picture when one can be made, else the sheet (or browser window for web pages) card.
Result<void> generate_document_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services);
// A content picture when one can be made, else the artboard card in the application family's colours.
Result<void> generate_creative_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services);

} // namespace kestrova::thumbnails
