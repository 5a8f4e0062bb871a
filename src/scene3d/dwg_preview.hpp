#pragma once

// The BMP or PNG picture a DWG drawing may keep behind an address in its header. Only the header, the preview
// table and the picture are read, each at its offset; the drawing itself is not parsed here.

#include "core/result.hpp"
#include "platform/vips_image.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kestrova::dwg_preview {

enum class PreviewKind { Bmp, Png };

struct PreviewEntry {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    PreviewKind kind = PreviewKind::Png;
};

Result<std::vector<std::uint8_t>> read_exact_at(scene3d::ModelFile& file, std::uint64_t offset,
                                                std::size_t count);
// The absolute offset of the preview table, never 0.
Result<std::uint32_t> preview_address(std::span<const std::uint8_t> header);
// The first PNG, else the first BMP; every BMP and PNG entry of the table must lie inside the file.
Result<PreviewEntry> select_entry(std::span<const std::uint8_t> table, std::uint64_t file_size);
// At most 4,096 x 4,096. BMPs (an info header without its file header) go through our own decoder.
Result<vips_images::Image> decode_preview(PreviewKind kind, std::span<const std::uint8_t> bytes);

// The whole route: the stored picture fitted into the effective side and flattened onto black.
Result<model_preview::RgbImage> render_dwg_stored_preview(const scene3d::ModelSource& source,
                                                          std::uint32_t side);

} // namespace kestrova::dwg_preview
