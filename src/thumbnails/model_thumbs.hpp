#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// A model renderer: (source, requested size) -> picture ready to store.
using ModelRenderer =
    std::function<Result<RgbCanvas>(const std::filesystem::path& source, uint32_t requested)>;

// A reader handed the source itself, so it reads the descriptor the generator holds (when there is one)
// instead of opening the name again.
using SourceRenderer = std::function<Result<RgbCanvas>(const SourceFile& source, uint32_t requested)>;

// The readers of the 3D, CAD and BIM formats, connected as each lands. A missing one counts as a
// failed step, so its files get the substitute card with final = false and are retried later.
struct ModelPreviewReaders {
    std::map<std::string, ModelRenderer> renderers; // by lower-case extension
    // DWG: the stored preview (file size already checked on the descriptor it gets) and the line drawing of
    // the model space, both reading the descriptor the size was checked on.
    std::function<Result<RgbCanvas>(const SourceFile& source, uint64_t file_size, uint32_t side)>
        dwg_stored_preview;
    SourceRenderer dwg_line_preview;
    // GSM: the stored preview picture, and the GDL source text of the library part, handed to `draw` while
    // the reader still holds its lock.
    SourceRenderer gsm_stored_preview;
    using SourceDrawer = std::function<Result<RgbCanvas>(std::string text)>;
    std::function<Result<RgbCanvas>(const SourceFile& source, const SourceDrawer& draw)> gsm_source_text;
};

void connect_model_preview_readers(ModelPreviewReaders readers);

// Stores the model's thumbnail; answers whether it is the real preview (true) or the substitute card.
Result<bool> generate_model_3d_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                         uint32_t requested);
Result<void> generate_model_3d_placeholder(const std::filesystem::path& source,
                                           const std::filesystem::path& thumb, uint32_t requested);
RgbCanvas paint_model_placeholder(const std::filesystem::path& source, uint32_t requested);

} // namespace kestrova::thumbnails
