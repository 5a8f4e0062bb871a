/*
 * Declares the thumbnail functions for archives, videos and fonts, which share one signature so
 * that a caller can treat the three kinds alike.
 */
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// Archives ask for the file-type icon only, never for their content.
Result<void> generate_archive_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                        uint32_t requested, const CardServices& services);
// The icon-only rule for archives does not apply here, nor to fonts.
Result<void> generate_video_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                      uint32_t requested, const CardServices& services);
Result<void> generate_font_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                     uint32_t requested, const CardServices& services);

} // namespace kestrova::thumbnails
