/*
 * Makes thumbnails for formats that a separate helper process reads.
 * generate_quicklook_representation picks a back end for the source, opens it, runs the helper
 * with limits on memory, processor time and duration, and reads back the JPEG the helper left in a
 * work file. That picture is scaled by box_resize to the size from fit_within and handed to
 * store_thumbnail. Shared between calls are the helper configuration, guarded by its mutex, and
 * the counter that keeps work file names apart.
 */
#include "thumbnails/representation.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/text.hpp"
#include "library/file_kinds.hpp"
#include "platform/helper_process.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/thumbnail_store.hpp"

namespace kestrova::thumbnails {

namespace {

std::atomic<uint64_t> QUICKLOOK_WORK_ID{0};

std::mutex helper_mutex;
RepresentationHelper configured_helper;

// Returns a copy, so a later configure_representation_helper does not disturb a run already under
// way. With no executable configured it takes this process's own binary, which is then started
// with the helper switch.
RepresentationHelper current_helper() {
    std::lock_guard lock(helper_mutex);
    RepresentationHelper helper = configured_helper;
    if (helper.executable.empty()) {
        std::error_code ec;
        helper.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return helper;
}

// Owns the work file by its path: the destructor deletes it on every return, also after a failed
// run, and a file that was never written is no error.
struct WorkFile {
    std::filesystem::path path;
    ~WorkFile() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

// Turns the helper's JPEG into 8-bit RGB, three bytes per pixel. libvips reports failure by
// throwing, which is turned into a failed Result here.
Result<RgbCanvas> decode_work_file(const std::filesystem::path& work) {
    static std::once_flag vips_once;
    std::call_once(vips_once, [] { VIPS_INIT("kestrova"); });
    try {
        // With fail set, a truncated or damaged JPEG raises an error instead of yielding a partly
        // filled picture.
        vips::VImage image = vips::VImage::jpegload(work.c_str(), vips::VImage::option()->set("fail", true));
        // The helper writes at most 1024 x 1024; anything larger did not come from it.
        if (image.width() < 1 || image.height() < 1 || image.width() > 4096 || image.height() > 4096)
            return fail("Quick Look thumbnail could not be decoded: unexpected picture size");
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        image = image.cast(VIPS_FORMAT_UCHAR);
        size_t bytes = 0;
        void* memory = image.write_to_memory(&bytes);
        RgbCanvas canvas(static_cast<uint32_t>(image.width()), static_cast<uint32_t>(image.height()));
        // The copy runs only when the sizes agree, since memcpy would otherwise overrun one of the
        // buffers. The memory belongs to the caller and is freed before either return.
        if (bytes == canvas.pixels.size()) std::memcpy(canvas.pixels.data(), memory, bytes);
        g_free(memory);
        if (bytes != canvas.pixels.size())
            return fail("Quick Look thumbnail could not be decoded: unexpected pixel layout");
        return canvas;
    } catch (const vips::VError& e) {
        std::string message = e.what();
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        return fail(fmt::format("Quick Look thumbnail could not be decoded: {}", message));
    }
}

// A source that cannot be opened, said as the helper's back end would have said it.
std::string open_failure(RepresentationBackend backend, const file_access::OpenError& error) {
    const std::string why = error.code == EINVAL ? error.text : std::strerror(error.code);
    switch (backend) {
    case RepresentationBackend::Raw:
        return fmt::format("RAW-Datei konnte nicht geöffnet werden: {}", why);
    case RepresentationBackend::Video:
        return fmt::format("Video konnte nicht geöffnet werden: {}", why);
    case RepresentationBackend::Font:
        return "Schriftdatei konnte nicht gelesen werden.";
    case RepresentationBackend::Pdf:
        return fmt::format("PDF konnte nicht geöffnet werden: {}", why);
    case RepresentationBackend::Psd:
        return fmt::format("PSD-Datei konnte nicht geöffnet werden: {}", why);
    case RepresentationBackend::ZipThumbnail:
        return fmt::format("Dokument konnte nicht geöffnet werden: {}", why);
    case RepresentationBackend::None:
        break;
    }
    return "Native Quick-Look-Vorschau lieferte keine Datei.";
}

} // namespace

void configure_representation_helper(RepresentationHelper helper) {
    std::lock_guard lock(helper_mutex);
    configured_helper = std::move(helper);
}

// Finds the largest size that fits a square of the given side and keeps the proportions, enlarging
// small pictures too: at 512, 4000 x 3000 gives 512 x 384 and 100 x 50 gives 512 x 256. A side
// never falls below 1, so 2000 x 1 at 500 gives 500 x 1.
PixelSize fit_within(PixelSize source, uint32_t size) {
    if (source.width == 0 || source.height == 0) return {1, 1};
    const double ratio = std::min(double(size) / source.width, double(size) / source.height);
    const auto side = [&](uint32_t v) { return static_cast<uint32_t>(std::max(1.0, std::round(v * ratio))); };
    return {side(source.width), side(source.height)};
}

// Each target pixel is the mean of the source pixels its box covers. From 10 columns to 4, the
// boxes are columns 0-1, 2-4, 5-6 and 7-9, without gap or overlap.
RgbCanvas box_resize(const RgbCanvas& source, PixelSize target) {
    RgbCanvas out(target.width, target.height);
    if (source.width == 0 || source.height == 0) return out;
    for (uint32_t y = 0; y < target.height; ++y) {
        const uint64_t y0 = uint64_t{y} * source.height / target.height;
        // When enlarging, the division alone can give an empty box; at least one row is forced, so
        // rows repeat and the divisor below is never 0. The 64-bit product keeps the
        // multiplication from overflowing.
        const uint64_t y1 = std::max(y0 + 1, (uint64_t{y} + 1) * source.height / target.height);
        for (uint32_t x = 0; x < target.width; ++x) {
            const uint64_t x0 = uint64_t{x} * source.width / target.width;
            const uint64_t x1 = std::max(x0 + 1, (uint64_t{x} + 1) * source.width / target.width);
            uint64_t sum[3] = {0, 0, 0};
            for (uint64_t sy = y0; sy < y1; ++sy) {
                const uint8_t* p = source.pixels.data() + (sy * source.width + x0) * 3;
                for (uint64_t sx = x0; sx < x1; ++sx, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            const uint64_t n = (y1 - y0) * (x1 - x0);
            uint8_t* q = out.pixels.data() + (size_t{y} * target.width + x) * 3;
            // Adding half the divisor rounds to the nearest value: a sum of 7 over 2 pixels gives
            // 4, not 3.
            for (int c = 0; c < 3; ++c)
                q[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

RepresentationBackend representation_backend(const std::filesystem::path& source) {
    if (is_raw_image_file(source)) return RepresentationBackend::Raw;
    if (is_video_file(source)) return RepresentationBackend::Video;
    if (is_font_file(source)) return RepresentationBackend::Font;
    const std::string ext = card_extension(source).value_or("");
    if (ext == "pdf" || ext == "ai") return RepresentationBackend::Pdf;
    if (ext == "psd") return RepresentationBackend::Psd;
    for (std::string_view e :
         {"docx", "xlsx", "pptx", "odt", "ods", "odp", "pages", "numbers", "key", "epub"})
        if (ext == e) return RepresentationBackend::ZipThumbnail;
    return RepresentationBackend::None;
}

Result<void> generate_quicklook_representation(const SourceFile& source, const std::filesystem::path& thumb,
                                               uint32_t size, bool icon, const CardServices& services) {
    if (!thumb.has_parent_path()) return fail("Thumbnail cache has no parent directory");
    // A process argument ends at its first null byte, so the helper would otherwise receive a
    // shortened path and work on another file name.
    if (source.path.native().find('\0') != std::string::npos)
        return fail("Quelldateipfad enthält ein ungültiges Nullzeichen.");
    if (thumb.native().find('\0') != std::string::npos)
        return fail("Vorschaudateipfad enthält ein ungültiges Nullzeichen.");
    if (icon) return fail("Quick Look lieferte kein Dateisymbol.");
    const RepresentationBackend backend = representation_backend(source.path);
    if (backend == RepresentationBackend::None)
        return fail("Native Quick-Look-Vorschau lieferte keine Datei.");
    // The helper reads the descriptor it inherits, never the name: a swapped folder cannot redirect it.
    auto reader = open_source(source);
    if (!reader) return fail(open_failure(backend, reader.error()));

    // Lies beside the thumbnail under a name without underscores, which accept_name and
    // is_temporary_name both refuse, so a cache scan neither counts nor removes it. Process id and
    // counter keep parallel runs apart.
    const WorkFile work{thumb.parent_path() /
                        fmt::format(".quicklook-{}-{}.jpg", ::getpid(),
                                    QUICKLOOK_WORK_ID.fetch_add(1, std::memory_order_relaxed))};
    std::error_code ec;
    // Process ids are reused, and a file left by an earlier process must not pass the existence
    // test below as this run's result.
    std::filesystem::remove(work.path, ec);

    const RepresentationHelper helper = current_helper();
    const platform::HelperLimits limits{.address_space_bytes = helper.address_space_bytes,
                                        .cpu_seconds = helper.cpu_seconds,
                                        .deadline = helper.time_limit};
    auto outcome = platform::run_helper(helper.executable,
                                        {helper.executable.string(), std::string(kRepresentationHelperSwitch),
                                         source.path.string(), work.path.string(),
                                         std::to_string(representation_side(size))},
                                        limits, {reader->fd});
    if (!outcome) return fail(outcome.error());
    switch (outcome->kind) {
    case platform::HelperOutcome::Kind::TimedOut:
        return fail("Native Quick-Look-Vorschau wurde nach 15 Sekunden abgebrochen.");
    case platform::HelperOutcome::Kind::Signalled:
        return fail(
            fmt::format("Native Quick-Look-Vorschau wurde unerwartet beendet (Signal {}).", outcome->signal));
    case platform::HelperOutcome::Kind::Exited:
        break;
    }
    // On failure the helper's output serves as the error message and is passed on unchanged,
    // provided it is non-empty and valid UTF-8; otherwise a general message stands in.
    if (outcome->exit_code != 0) {
        if (outcome->output.empty() || !text::is_valid_utf8(outcome->output))
            return fail("Native Quick-Look-Vorschau lieferte keine Datei.");
        return fail(outcome->output);
    }
    // An exit code of 0 alone does not prove that a picture was written.
    if (!std::filesystem::exists(work.path, ec))
        return fail("Native Quick-Look-Vorschau lieferte keine Datei.");

    auto picture = decode_work_file(work.path);
    if (!picture) return fail(picture.error());
    // The work file is a JPEG, so it is opaque: the helper already flattened transparency onto the
    // background colour, and no second blend is needed here.
    const RgbCanvas fitted = box_resize(*picture, fit_within({picture->width, picture->height}, size));
    return store_thumbnail(fitted, thumb, services);
}

} // namespace kestrova::thumbnails
