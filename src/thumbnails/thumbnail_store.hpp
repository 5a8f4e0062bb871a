#pragma once

#include <filesystem>
#include <functional>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"

namespace kestrova::thumbnails {

// Every picture of the card and representation producers is stored through the thumbnail JPEG writer
// (write_jpeg_atomically). Tests connect a double that keeps the exact pixels; nullptr restores the writer.
using ThumbnailWriter =
    std::function<Result<void>(const RgbCanvas& image, const std::filesystem::path& thumb)>;

void connect_thumbnail_writer(ThumbnailWriter writer);
Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb);

} // namespace kestrova::thumbnails
