#pragma once

// GSM library parts: a container of sections with four-byte ids, holding a stored preview picture and the GDL
// source text. Only the header, the section table and one section are read.

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "scene3d/model_file.hpp"
#include "scene3d/model_preview.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::gsm_preview {

using SectionId = std::array<char, 4>;

struct Section {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    SectionId id{};
};

// Held by each route from the open to the close (the source route also while its text is drawn).
Guarded<std::monostate>& GSM_PREVIEW_LOCK();

// The file, opened once; every later read goes through it.
Result<scene3d::ModelFile> validate_gsm_source(const scene3d::ModelSource& source);
// The first wanted id (in order of preference) present in the table decides; nothing when none is.
Result<std::optional<Section>> find_section(scene3d::ModelFile& file, std::span<const SectionId> wanted,
                                            std::uint64_t largest);
// The first min(limit + 16, size) bytes of the section, its own id checked.
Result<std::vector<std::uint8_t>> read_section_prefix(scene3d::ModelFile& file, const Section& section,
                                                      std::uint64_t limit);
// A PNG, GIF or JPEG preview section fitted into the effective side on an opaque warm grey.
Result<model_preview::RgbImage> decode_preview(std::span<const std::uint8_t> section, std::uint32_t side);

// The picture route; takes the lock itself.
Result<model_preview::RgbImage> render_gsm_thumbnail(const scene3d::ModelSource& source, std::uint32_t side);
// The source text (at most 64 KiB, without byte-order mark); the caller holds the lock.
Result<std::string> read_source_text(const scene3d::ModelSource& source);

// The source route: reads the text and hands it to `draw` under the lock, so one GSM file is read at a time.
template <class Draw>
auto with_source_text(const scene3d::ModelSource& source, Draw&& draw) -> decltype(draw(std::string())) {
    auto locked = GSM_PREVIEW_LOCK().with([&](std::monostate&) -> decltype(draw(std::string())) {
        auto text = read_source_text(source);
        if (!text) return fail(text.error());
        return draw(std::move(*text));
    });
    if (!locked) return fail(locked.error());
    return std::move(*locked);
}

} // namespace kestrova::gsm_preview
