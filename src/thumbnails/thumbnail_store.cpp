/*
 * Hands a finished picture to the writer injected through the services when one is set, and
 * otherwise stores its pixels as JPEG.
 */
#include "thumbnails/thumbnail_store.hpp"

#include "thumbnails/thumbnail_files.hpp"

namespace kestrova::thumbnails {

Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb,
                             const CardServices& services) {
    if (services.writer) return services.writer(image, thumb);
    return write_jpeg_atomically(image.pixels, image.width, image.height, thumb);
}

} // namespace kestrova::thumbnails
