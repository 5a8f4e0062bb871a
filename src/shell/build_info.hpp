#pragma once

// Which build runs, what this platform offers the page, and the page's timing reports as "[perf][ui]" lines.

#include "core/json.hpp"
#include "shell/app_context.hpp"

#include <cstdint>
#include <string>

namespace kestrova::shell {

struct AppBuildInfo {
    std::string version;
    std::string buildNumber;
    std::string gitRevision;
    bool gitDirty = false;
    std::string flavor;
    std::string platform;
    bool mobile = false;
};
KESTROVA_JSON_RECORD(AppBuildInfo, version, buildNumber, gitRevision, gitDirty, flavor, platform, mobile)
AppBuildInfo app_build_info(); // fixed when the program is built

struct PlatformCapabilities {
    std::string platform = "linux";
    bool mobile = false;
    bool multipleWindows = true, directoryPicker = true, persistentDirectoryAccess = true,
         folderWatcher = true, revealInFileManager = true, localAiBackends = true, metadataWrite = true,
         advancedFilePreviews = true;
    // The running system as it names itself (os-release) and the machine architecture (uname).
    std::string osName, osVersion, architecture;
};
KESTROVA_JSON_RECORD(PlatformCapabilities, platform, mobile, multipleWindows, directoryPicker,
                     persistentDirectoryAccess, folderWatcher, revealInFileManager, localAiBackends,
                     metadataWrite, advancedFilePreviews, osName, osVersion, architecture)
PlatformCapabilities platform_capabilities();

// NAME and VERSION_ID of an os-release text ("" when absent); values may be quoted.
std::pair<std::string, std::string> parse_os_release(const std::string& text);

// "none", "exif", "thumbs" or "exif+thumbs" for the window's running background jobs.
std::string background_activity(const AppContext& context, const std::string& label);

struct GalleryVisibleReport {
    std::uint64_t files = 0;
    double scanMs = 0, renderMs = 0, visibleMs = 0;
};
struct GalleryScrollReport {
    double durationMs = 0;
    std::uint64_t frames = 0;
    double frameP50Ms = 0, frameP95Ms = 0, frameMaxMs = 0;
    std::uint64_t longFrames = 0, tiles = 0;
    double tileP50Ms = 0, tileP95Ms = 0, tileMaxMs = 0;
    std::uint64_t tilesUnsettled = 0;
    double viewportSettleMs = 0;
};
struct LightboxImageReport {
    bool opened = false;
    double loadMs = 0, shownMs = 0, megapixels = 0;
};

// Each formats its line (without the line feed), writes it to standard output and answers it.
std::string record_gallery_visible(const std::string& label, const GalleryVisibleReport& r);
std::string record_gallery_scroll(const AppContext& context, const std::string& label,
                                  const GalleryScrollReport& r);
std::string record_lightbox_image(const AppContext& context, const std::string& label,
                                  const LightboxImageReport& r);

} // namespace kestrova::shell
