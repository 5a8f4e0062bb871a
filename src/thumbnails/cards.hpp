#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "thumbnails/canvas.hpp"

namespace kestrova::thumbnails {

// The text after the last "." of the file name in ASCII lower case; none when the name has no
// extension or it is not valid UTF-8 (such files take the default row of every colour table).
std::optional<std::string> card_extension(const std::filesystem::path& path);

// Drawn substitutes for files without a picture of their own. Each takes the requested size and clamps it
// to the card's own range; colours follow the file's extension where the design asks for it.
RgbCanvas paint_document_card(const std::filesystem::path& source, uint32_t requested);
RgbCanvas paint_web_card(uint32_t requested);
RgbCanvas paint_creative_card(const std::filesystem::path& source, uint32_t requested);
RgbCanvas paint_archive_card(uint32_t requested);
RgbCanvas paint_video_card(uint32_t requested);
RgbCanvas paint_font_card(const std::filesystem::path& source, uint32_t requested);
RgbCanvas paint_editor_card(const std::filesystem::path& source, uint32_t requested);
RgbCanvas paint_raw_placeholder(uint32_t requested);

// The accent colours both code cards share, by lower-case extension.
std::optional<Colour> language_accent(std::string_view key);

// Accent of the editor-window card, keyed by extension, else file name, else "code".
Colour editor_accent(const std::filesystem::path& source);

} // namespace kestrova::thumbnails
