#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// Stores the model's thumbnail; answers whether it is the real preview (true) or the substitute card.
Result<bool> generate_model_3d_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested, const CardServices& services);
Result<void> generate_model_3d_placeholder(const std::filesystem::path& source,
                                           const std::filesystem::path& thumb, uint32_t requested,
                                           const CardServices& services);
RgbCanvas paint_model_placeholder(const std::filesystem::path& source, uint32_t requested);

} // namespace kestrova::thumbnails
