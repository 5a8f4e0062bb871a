#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::windows_code_preview {

// Largest source accepted; the card is made from untrusted files, so everything about it is bounded.
inline constexpr uint64_t kMaxSourceBytes = 65536;

// Reads a code file (bounded, plain text only) and lays it out as a code card.
Result<thumbnails::RgbCanvas> render(const thumbnails::SourceFile& source, uint32_t requested);

// Lays out text it is given; the path only names the title label and the accent colour.
Result<thumbnails::RgbCanvas> render_source(std::string_view text, const std::filesystem::path& path,
                                            uint32_t requested);

// Control and bidirectional-formatting characters that could hide or reorder what the card shows.
bool is_unsafe_control(char32_t c);

// 32-bit FNV-1a, the card title's content fingerprint.
uint32_t fnv1a32(std::string_view bytes);

// "MAKE", "CMAKE", "DOCKER", the upper-case extension (at most 10 characters) or "CODE".
std::string title_label(const std::filesystem::path& path);

} // namespace kestrova::windows_code_preview

namespace kestrova::thumbnails {

// Thumbnail of a code file: the text card for GDL sources, else a content picture, else the editor window.
Result<void> generate_code_thumbnail(const SourceFile& source, const std::filesystem::path& thumb,
                                     uint32_t requested, const CardServices& services);

} // namespace kestrova::thumbnails
