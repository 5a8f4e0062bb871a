#include "thumbnails/thumbnail_store.hpp"

#include <memory>
#include <mutex>

namespace kestrova::thumbnails {

namespace {

std::mutex writer_mutex;
std::shared_ptr<const ThumbnailWriter> connected_writer;
std::shared_ptr<const ModelResultRecorder> connected_recorder;

} // namespace

void connect_thumbnail_writer(ThumbnailWriter writer) {
    auto shared = writer ? std::make_shared<const ThumbnailWriter>(std::move(writer)) : nullptr;
    std::lock_guard lock(writer_mutex);
    connected_writer = std::move(shared);
}

Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb) {
    std::shared_ptr<const ThumbnailWriter> writer;
    {
        std::lock_guard lock(writer_mutex);
        writer = connected_writer;
    }
    if (!writer) return fail("Failed to store thumbnail: no thumbnail writer is connected");
    return (*writer)(image, thumb);
}

void connect_model_result_recorder(ModelResultRecorder recorder) {
    auto shared = recorder ? std::make_shared<const ModelResultRecorder>(std::move(recorder)) : nullptr;
    std::lock_guard lock(writer_mutex);
    connected_recorder = std::move(shared);
}

void remember_model_result(const std::filesystem::path& thumb, bool final) {
    std::shared_ptr<const ModelResultRecorder> recorder;
    {
        std::lock_guard lock(writer_mutex);
        recorder = connected_recorder;
    }
    if (recorder) (*recorder)(thumb, final);
}

} // namespace kestrova::thumbnails
