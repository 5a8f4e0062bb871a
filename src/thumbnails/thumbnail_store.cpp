#include "thumbnails/thumbnail_store.hpp"

#include <memory>
#include <mutex>

#include "thumbnails/thumbnail_files.hpp"

namespace kestrova::thumbnails {

namespace {

std::mutex connection_mutex;
std::shared_ptr<const ThumbnailWriter> connected_writer;

std::shared_ptr<const ThumbnailWriter> current_writer() {
    std::lock_guard lock(connection_mutex);
    return connected_writer;
}

} // namespace

void connect_thumbnail_writer(ThumbnailWriter writer) {
    auto shared = writer ? std::make_shared<const ThumbnailWriter>(std::move(writer)) : nullptr;
    std::lock_guard lock(connection_mutex);
    connected_writer = std::move(shared);
}

Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb) {
    if (const auto writer = current_writer()) return (*writer)(image, thumb);
    return write_jpeg_atomically(image.pixels, image.width, image.height, thumb);
}

} // namespace kestrova::thumbnails
