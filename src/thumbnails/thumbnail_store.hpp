#pragma once

#include <filesystem>
#include <functional>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"

namespace kestrova::thumbnails {

// Every picture of this folder's producers is stored through the one thumbnail JPEG writer. The writer
// is connected here at start-up (and by tests), so the producers do not depend on how it is built.
using ThumbnailWriter =
    std::function<Result<void>(const RgbCanvas& image, const std::filesystem::path& thumb)>;

void connect_thumbnail_writer(ThumbnailWriter writer);
Result<void> store_thumbnail(const RgbCanvas& image, const std::filesystem::path& thumb);

// The model-fallback marker beside a 3D thumbnail: removed when final, else (re)written.
using ModelResultRecorder = std::function<void(const std::filesystem::path& thumb, bool final)>;

void connect_model_result_recorder(ModelResultRecorder recorder);
void remember_model_result(const std::filesystem::path& thumb, bool final);

} // namespace kestrova::thumbnails
