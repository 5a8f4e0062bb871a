/*
 * Reports which build and system are running and turns the page's timing reports into log lines.
 * The build values are fixed by macros at compile time, while the system values are read afresh on
 * each call. The scroll and lightbox reports also query the window's background jobs, so that
 * field shows the state when the report arrives, not while the page was measuring.
 */
#include "shell/build_info.hpp"

#include "core/console_log.hpp"
#include <fmt/format.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#ifndef KESTROVA_VERSION
// These defaults apply only where the build defines no value of its own. An override has to be a
// string literal, except the dirty flag, which is compared as a number.
#define KESTROVA_VERSION "6.0.3"
#endif
#ifndef KESTROVA_BUILD_NUMBER
#define KESTROVA_BUILD_NUMBER "59"
#endif
#ifndef KESTROVA_GIT_REVISION
#define KESTROVA_GIT_REVISION ""
#endif
#ifndef KESTROVA_GIT_DIRTY
#define KESTROVA_GIT_DIRTY 0
#endif
#ifndef KESTROVA_FLAVOR
#define KESTROVA_FLAVOR "release"
#endif

namespace kestrova::shell {

// The revision is cut to its first eight characters; an empty or shorter one passes through
// unchanged.
AppBuildInfo app_build_info() {
    return {.version = KESTROVA_VERSION,
            .buildNumber = KESTROVA_BUILD_NUMBER,
            .gitRevision = std::string(KESTROVA_GIT_REVISION).substr(0, 8),
            .gitDirty = KESTROVA_GIT_DIRTY != 0,
            .flavor = KESTROVA_FLAVOR,
            .platform = "linux",
            .mobile = false};
}

// Reads line by line, skipping comments and lines without "=". VERSION_ID="24.04" gives 24.04; a
// repeated key keeps its last value, and escapes inside quotes stay as written.
std::pair<std::string, std::string> parse_os_release(const std::string& text) {
    std::string name, version;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos || line.starts_with('#')) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // The length check keeps a lone quote character from counting as both its opening and
        // closing quote.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == "NAME") name = value;
        if (key == "VERSION_ID") version = value;
    }
    return {name, version};
}

PlatformCapabilities platform_capabilities() {
    PlatformCapabilities caps;
    // The first file that opens decides, even if it lacks the wanted keys; with neither, name and
    // version stay empty.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        std::tie(caps.osName, caps.osVersion) = parse_os_release(text.str());
        break;
    }
    struct utsname u {};
    if (::uname(&u) == 0) caps.architecture = u.machine;
    return caps;
}

// The combined case has to be tested first, or a window running both jobs would be reported as
// "thumbs".
std::string background_activity(const AppContext& context, const std::string& label) {
    bool thumbs = context.job_running(BackgroundJob::Thumbnails, label);
    bool exif = context.job_running(BackgroundJob::ExifIndexing, label);
    if (thumbs && exif) return "exif+thumbs";
    if (thumbs) return "thumbs";
    if (exif) return "exif";
    return "none";
}

namespace {

// One write per line (the console logger's), so lines of concurrent reports never interleave.
std::string emit(std::string line) {
    // The line goes in as an argument, not as the format string, so braces in a window label are
    // printed as they are.
    console_log::out().info("{}", line);
    return line;
}

} // namespace

std::string record_gallery_visible(const std::string& label, const GalleryVisibleReport& r) {
    return emit(
        fmt::format("[perf][ui] gallery_visible: window={} files={} scan_ipc={:.0f}ms render={:.0f}ms "
                    "visible={:.0f}ms",
                    label, r.files, r.scanMs, r.renderMs, r.visibleMs));
}

std::string record_gallery_scroll(const AppContext& context, const std::string& label,
                                  const GalleryScrollReport& r) {
    return emit(
        fmt::format("[perf][ui] gallery_scroll: window={} background={} duration={:.0f}ms frames={} "
                    "frame_p50={:.1f}ms frame_p95={:.1f}ms frame_max={:.0f}ms long50={} tiles={} "
                    "tile_p50={:.0f}ms tile_p95={:.0f}ms tile_max={:.0f}ms unsettled={} settle={:.0f}ms",
                    label, background_activity(context, label), r.durationMs, r.frames, r.frameP50Ms,
                    r.frameP95Ms, r.frameMaxMs, r.longFrames, r.tiles, r.tileP50Ms, r.tileP95Ms, r.tileMaxMs,
                    r.tilesUnsettled, r.viewportSettleMs));
}

std::string record_lightbox_image(const AppContext& context, const std::string& label,
                                  const LightboxImageReport& r) {
    return emit(fmt::format("[perf][ui] lightbox_image: window={} background={} kind={} load={:.0f}ms "
                            "shown={:.0f}ms mp={:.1f}",
                            label, background_activity(context, label), r.opened ? "open" : "next", r.loadMs,
                            r.shownMs, r.megapixels));
}

} // namespace kestrova::shell
