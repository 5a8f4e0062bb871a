#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// Ask for a representation; when there is none, log why and store the drawn card instead. Only the
// writer's failure reaches the caller.
Result<void> representation_or_card(const SourceFile& source, const std::filesystem::path& thumb,
                                    uint32_t requested, bool icon, const std::function<RgbCanvas()>& card,
                                    const CardServices& services);

} // namespace kestrova::thumbnails
