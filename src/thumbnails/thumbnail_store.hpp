#pragma once

#include <filesystem>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/card_services.hpp"

namespace kestrova::thumbnails {

// Every picture of the card and representation producers is stored through the services' writer, else the
// thumbnail JPEG writer (write_jpeg_atomically).
Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb,
                             const CardServices& services);

} // namespace kestrova::thumbnails
