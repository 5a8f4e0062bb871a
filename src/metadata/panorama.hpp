#pragma once

// The panorama viewer's picture: one upright JPEG of at most 4096 pixels per side, decoded with
// shrink-on-load (JPEG) or a sequential streaming shrink (PNG), so the full picture is never held.

#include "core/file_access.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace kestrova::panorama {

inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::uint64_t kMaxPixels = 128'000'000;
inline constexpr std::uint32_t kPreviewSide = 4096;

struct PanoramaPreview {
    std::string dataUrl;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
KESTROVA_JSON_RECORD(PanoramaPreview, dataUrl, width, height)

// Held for the whole of one preview; a request that finds it held is refused at once.
extern std::mutex PANORAMA_PREVIEW_GATE;
inline constexpr const char* kBusy = "Eine Panorama-Vorschau wird bereits geladen. Bitte erneut versuchen.";

Result<PanoramaPreview> load(const std::filesystem::path& file);
// The same from the file opened (beneath its root) under that name; only the descriptor is read.
Result<PanoramaPreview> load(const std::filesystem::path& file, const file_access::OpenedFile& opened);

} // namespace kestrova::panorama
