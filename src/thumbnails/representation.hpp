#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "thumbnails/canvas.hpp"
#include "thumbnails/card_services.hpp"
#include "thumbnails/source_file.hpp"

namespace kestrova::thumbnails {

// argv[1] that makes the executable run as the representation helper:
//   <exe> --representation-helper <source name> <work file> <side>
// The source's bytes come from the inherited descriptor platform::kHelperInputDescriptor; the name only
// chooses the back end.
inline constexpr std::string_view kRepresentationHelperSwitch = "--representation-helper";

// How the content pictures of foreign formats are made: our own executable in helper mode, under limits.
struct RepresentationHelper {
    std::filesystem::path executable; // empty: this process's own executable
    std::chrono::milliseconds time_limit{15000};
    uint64_t address_space_bytes = uint64_t{2} << 30;
    uint64_t cpu_seconds = 30;
};

void configure_representation_helper(RepresentationHelper helper);

// The content picture (icon = false) or file-type icon (icon = true) of source, fitted to size x size and
// stored at thumb. Icons have no faithful Linux counterpart and always fail, so callers draw their card.
Result<void> generate_quicklook_representation(const SourceFile& source, const std::filesystem::path& thumb,
                                               uint32_t size, bool icon, const CardServices& services);

// The helper's back end for a file; files without one fail without a process start.
enum class RepresentationBackend { None, Raw, Video, Font, Pdf, Psd, ZipThumbnail };
RepresentationBackend representation_backend(const std::filesystem::path& source);

// The helper's side of the exchange; answers the process exit code.
int run_representation_helper(int argc, char** argv);

// The side the helper is asked for: the request clamped to 128..1024.
constexpr uint32_t representation_side(uint32_t requested) {
    return card_side(requested, 128, 1024);
}

struct PixelSize {
    uint32_t width = 0, height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Fit into size x size keeping the aspect ratio; smaller pictures are enlarged, size 0 gives 1 x 1.
PixelSize fit_within(PixelSize source, uint32_t size);

// Area-average resampling of packed RGB to exactly the target size.
RgbCanvas box_resize(const RgbCanvas& source, PixelSize target);

} // namespace kestrova::thumbnails
