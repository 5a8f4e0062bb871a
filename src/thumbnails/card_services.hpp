#pragma once

// What the thumbnail producers store through, read 3D files with and hand other kinds to. The application
// context owns one set and passes it down with every request; tests build their own. Nothing of it is held
// process-wide.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// Stores a card or representation picture; empty means the thumbnail JPEG writer (write_jpeg_atomically).
// Tests put a double here that keeps the exact pixels.
using ThumbnailWriter =
    std::function<Result<void>(const RgbCanvas& image, const std::filesystem::path& thumb)>;

// A model renderer: (source, requested size) -> picture ready to store.
using ModelRenderer =
    std::function<Result<RgbCanvas>(const std::filesystem::path& source, uint32_t requested)>;

// A reader handed the source itself, so it reads the descriptor the generator holds (when there is one)
// instead of opening the name again.
using SourceRenderer = std::function<Result<RgbCanvas>(const SourceFile& source, uint32_t requested)>;

// The readers of the 3D, CAD and BIM formats, registered by the scene subsystem. A missing one counts as a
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

struct CardServices;

// The renderers of every kind that is not a plain photo (RAW files, videos, 3D files, cards ...) and the
// refresh of a present thumbnail (the retry of a stored 3D substitute). Empty ones leave those kinds
// unsupported.
struct KindRenderers {
    std::function<Result<void>(const SourceFile& source, const std::filesystem::path& thumb,
                               std::uint32_t size, const CardServices& services)>
        generate;
    std::function<void(const SourceFile& source, const std::filesystem::path& thumb, std::uint32_t size,
                       const CardServices& services)>
        refresh_present;
};

struct CardServices {
    ThumbnailWriter writer;
    ModelPreviewReaders model_readers;
    KindRenderers kind_renderers;
};

} // namespace kestrova::thumbnails
