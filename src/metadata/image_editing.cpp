/*
 * Turns a JPEG or PNG into a bounded preview with suggested corrections, checks the edit values,
 * and writes an edited copy beside its source. A preview goes from name check and signature
 * through a size check, a reduced decode, the turn to upright and the conversion to RGBA; those
 * RGBA pixels feed both suggestion functions and the JPEG encoder, while a PNG preview is encoded
 * from the upright image itself. An export validates its values before any file is opened, then
 * finds a free name and renders through one held folder descriptor. Failures come back as Result
 * texts, and the semaphore preview_permits is shared by concurrent previews.
 */
#include "metadata/image_editing.hpp"

#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "library/relative_path.hpp"
#include "metadata/edit_render.hpp"
#include "metadata/image_access.hpp"
#include "platform/native_lock.hpp"
#include "platform/vips_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <semaphore>

#include <fmt/format.h>

namespace kestrova::image_editing {
namespace {

namespace fs = std::filesystem;
using vips_images::Image;
using vips_images::PhotoFormat;
using vips_images::vips_error_text;

constexpr const char* kFormatMessage = "Die einfache Bildbearbeitung unterstützt zunächst JPEG und PNG.";
constexpr const char* kLimitMessage =
    "Das Bild überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.";
constexpr const char* kDecodePrefix = "Das Bild konnte nicht dekodiert werden: ";

// Two previews decode at a time across all windows; further callers wait their turn rather than fail.
std::counting_semaphore<2> preview_permits(2);

// Holds one of the two permits for the lifetime of the object, so every early return in a preview
// gives it back. Copying is deleted because a second destructor would release a permit that was
// never acquired.
struct Permit {
    Permit() { preview_permits.acquire(); }
    ~Permit() { preview_permits.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

std::string decode_error(const std::string& detail) {
    return std::string(kDecodePrefix) + detail;
}

// The largest JPEG shrink that still leaves at least the target on both sides (the final resize is exact).
int jpeg_shrink_for(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    // Tries the strongest reduction first, with sides rounded up. For 6000x4000 and a target of
    // 1400x933, 8 gives 750x500, which is too small, and 4 gives 1500x1000, so 4 is returned.
    for (int s : {8, 4, 2}) {
        const std::uint64_t sw = (w + s - 1) / s, sh = (h + s - 1) / s;
        if (sw >= tw && sh >= th) return s;
    }
    // A result of 1 means full size, and the caller then keeps the loader it already has.
    return 1;
}

Result<Image> open_loader(int fd, PhotoFormat format, int shrink) {
    Image image;
    // Sequential access promises libvips that rows are read from top to bottom, so the result
    // can't be read in random order. Whatever needs that, such as a rotation, must work on a copy
    // held in memory.
    if (auto error = vips_images::open_loader(fd, format, shrink, VIPS_ACCESS_SEQUENTIAL, image))
        return fail(decode_error(*error));
    return image;
}

// 8-bit sRGB with alpha: grey widened, 16-bit and CMYK converted, extra bands dropped.
Result<Image> to_rgba8(VipsImage* in) {
    // The extra reference gives work its own hold on the picture, so replacing work in the steps
    // below leaves the caller's image alone.
    Image work(static_cast<VipsImage*>(g_object_ref(in)));
    if (vips_image_get_interpretation(work.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR) {
        Image converted;
        if (vips_colourspace(work.get(), converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return fail(vips_error_text());
        work = std::move(converted);
    }
    // The sample format is tested again after the colour conversion because the code further on
    // counts one byte per band. The cast clips values to 0 to 255 and doesn't rescale them.
    if (vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR) {
        Image cast;
        if (vips_cast(work.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0)
            return fail(vips_error_text());
        work = std::move(cast);
    }
    // Every successful path ends with exactly four bands: three gain an opaque alpha of 255, four
    // pass unchanged, and more are cut to the first four. Fewer than three after the sRGB
    // conversion is an error.
    const int bands = vips_image_get_bands(work.get());
    if (bands == 3) {
        Image with_alpha;
        if (vips_bandjoin_const1(work.get(), with_alpha.out(), 255.0, nullptr) != 0)
            return fail(vips_error_text());
        work = std::move(with_alpha);
    } else if (bands > 4) {
        Image four;
        if (vips_extract_band(work.get(), four.out(), 0, "n", 4, nullptr) != 0)
            return fail(vips_error_text());
        work = std::move(four);
    } else if (bands < 3) {
        return fail("unexpected band count");
    }
    return work;
}

Result<RgbaImage> to_memory_rgba(VipsImage* in) {
    auto rgba = to_rgba8(in);
    if (!rgba) return fail(rgba.error());
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(vips_image_get_width(rgba->get()));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(rgba->get()));
    std::size_t length = 0;
    // This runs the whole pending pipeline and returns a buffer the caller owns. It is copied into
    // the vector and then released with g_free, the counterpart of the GLib allocation.
    void* data = vips_image_write_to_memory(rgba->get(), &length);
    if (!data) return fail(vips_error_text());
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.pixels.assign(bytes, bytes + length);
    g_free(data);
    return out;
}

Result<std::string> encode_jpeg_preview(const RgbaImage& rgba) {
    // libvips doesn't copy this memory, so rgba must outlive both images here. That holds because
    // the save below finishes before the function returns.
    Image memory(vips_image_new_from_memory(rgba.pixels.data(), rgba.pixels.size(),
                                            static_cast<int>(rgba.width), static_cast<int>(rgba.height), 4,
                                            VIPS_FORMAT_UCHAR));
    if (!memory) return fail(vips_error_text());
    Image rgb;
    // JPEG has no alpha, so only the first three bands go on. Transparent pixels keep their stored
    // colour and aren't blended with a background.
    if (vips_extract_band(memory.get(), rgb.out(), 0, "n", 3, nullptr) != 0) return fail(vips_error_text());
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(rgb.get(), &buffer, &length, "Q", 88, "strip", TRUE, nullptr) != 0)
        return fail(vips_error_text());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// Takes the upright image and not the RGBA copy, so the PNG keeps the bands it was decoded with,
// transparency included.
Result<std::string> encode_png_preview(VipsImage* preview) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_pngsave_buffer(preview, &buffer, &length, "strip", TRUE, nullptr) != 0)
        return fail(vips_error_text());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// Clamping comes before rounding. The limits passed in this file have at most two decimals, so
// rounding can't push a result past them.
double clamp_round(double value, double low, double high) {
    return round_to(std::min(std::max(value, low), high), 2);
}

// The limit itself is allowed, on both sides of zero; NaN and infinities fail.
bool finite_within(double v, double limit) {
    return std::isfinite(v) && std::fabs(v) <= limit;
}

} // namespace

double round_to(double value, int decimals) {
    // Scales, rounds and scales back: 0.256 with two decimals becomes 25.6, then 26, then 0.26. A
    // tiny negative input gives negative zero, which suggest_geometry clears for its own results.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

Json editor_capabilities() {
    Json capability = Json::object();
    capability["available"] = true;
    capability["supportedFormats"] = Json::array({"jpeg", "png"});
    capability["unavailableReason"] = nullptr;
    Json j = Json::object();
    j["export"] = std::move(capability);
    return j;
}

Result<ImageEditParameters> parameters_from_json(const Json& value) {
    auto object = json::require_object(value, "ImageEditParameters");
    if (!object) return fail(object.error());
    ImageEditParameters p;
    struct Field {
        const char* key;
        double ImageEditParameters::*member;
        bool required;
    };
    // The table order decides which problem is reported first, since reading stops at the first
    // failing key. The two optional keys become 0 when absent, but once present they are read as
    // strictly as the others. Ranges aren't checked here; that is left to validate_parameters.
    static constexpr std::array<Field, 11> kFields{{
        {"brightness", &ImageEditParameters::brightness, true},
        {"contrast", &ImageEditParameters::contrast, true},
        {"saturation", &ImageEditParameters::saturation, true},
        {"shadows", &ImageEditParameters::shadows, true},
        {"highlights", &ImageEditParameters::highlights, true},
        {"rotationDegrees", &ImageEditParameters::rotationDegrees, false},
        {"verticalPerspective", &ImageEditParameters::verticalPerspective, false},
        {"cropX", &ImageEditParameters::cropX, true},
        {"cropY", &ImageEditParameters::cropY, true},
        {"cropWidth", &ImageEditParameters::cropWidth, true},
        {"cropHeight", &ImageEditParameters::cropHeight, true},
    }};
    for (const auto& f : kFields) {
        if (!f.required && !(*object)->contains(f.key)) {
            p.*f.member = 0;
            continue;
        }
        auto number = json::get_number(**object, f.key);
        if (!number) return fail(number.error());
        p.*f.member = *number;
    }
    return p;
}

Result<std::string> editable_extension(const fs::path& file) {
    // By the last dot of the name, so ".JPG" counts as a JPEG (the path library calls it a stem).
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !text::is_valid_utf8(name)) return fail(kFormatMessage);
    std::string lower = name.substr(dot + 1);
    // Only A to Z is lowered, so the result doesn't depend on the locale: "Photo.JPEG" gives
    // "jpeg", while "photo.png.txt" fails on "txt".
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (lower != "jpg" && lower != "jpeg" && lower != "png") return fail(kFormatMessage);
    return lower;
}

std::optional<std::string> validate_parameters(const ImageEditParameters& p) {
    // Corrections are fractions, so the message's 100 corresponds to 1.0 here.
    for (double v : {p.brightness, p.contrast, p.saturation, p.shadows, p.highlights, p.verticalPerspective})
        if (!finite_within(v, 1.0)) return "Bildkorrekturen müssen zwischen -100 und 100 liegen.";
    if (!finite_within(p.rotationDegrees, 10.0))
        return "Die Feindrehung muss zwischen -10 und +10 Grad liegen.";
    // Finiteness has to be tested separately, because every comparison with NaN is false and a NaN
    // crop would pass all the range tests below.
    const bool finite = std::isfinite(p.cropX) && std::isfinite(p.cropY) && std::isfinite(p.cropWidth) &&
                        std::isfinite(p.cropHeight);
    // The crop is given in fractions of the picture, at least 0.01 on each side. The small excess
    // over 1 absorbs floating-point error: 0.4 plus 0.6000005 passes, 0.4 plus 0.61 doesn't.
    if (!finite || p.cropWidth < 0.01 || p.cropHeight < 0.01 || p.cropX < 0 || p.cropY < 0 ||
        p.cropX + p.cropWidth > 1.000001 || p.cropY + p.cropHeight > 1.000001)
        return "Der gewählte Bildausschnitt ist ungültig.";
    return std::nullopt;
}

// Measures brightness percentiles, mean luma and mean colourfulness, then proposes a bounded nudge
// from each towards a fixed target. All zeros come back when no pixel is opaque enough or the
// picture is nearly flat.
SuggestedImageAdjustments suggest_adjustments(const RgbaImage& preview) {
    std::array<std::uint64_t, 256> histogram{};
    std::uint64_t count = 0, luma_sum = 0;
    double chroma_sum = 0;
    const std::size_t n = static_cast<std::size_t>(preview.width) * preview.height;
    // The second condition ends the loop before a pixel whose four bytes aren't all present,
    // should the buffer be shorter than the dimensions say.
    for (std::size_t i = 0; i < n && i * 4 + 3 < preview.pixels.size(); ++i) {
        const std::uint8_t* px = &preview.pixels[i * 4];
        if (px[3] < 16) continue;
        // The weights add up to 256 and 128 rounds, so the shift keeps luma within 0 to 255 and
        // inside the histogram. Pure red gives 13898 >> 8, which is 54.
        const unsigned luma = (54u * px[0] + 183u * px[1] + 19u * px[2] + 128u) >> 8;
        ++histogram[luma];
        luma_sum += luma;
        chroma_sum += (std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]})) / 255.0;
        ++count;
    }
    if (count == 0) return {};
    auto percentile = [&](double q) {
        // The rank counts from zero, hence the strict comparison below. With 11 pixels and q of
        // 0.5 the rank is 5, and the first bin whose running count reaches 6 is returned, scaled
        // to 0 to 1. The count must not be zero, which the return above ensures.
        const double t = std::round(static_cast<double>(count - 1) * q);
        std::uint64_t running = 0;
        for (int b = 0; b < 256; ++b) {
            running += histogram[static_cast<std::size_t>(b)];
            if (static_cast<double>(running) > t) return b / 255.0;
        }
        return 1.0;
    };
    const double p10 = percentile(0.1), p50 = percentile(0.5), p90 = percentile(0.9);
    // A spread of ten luma levels or fewer counts as flat; stretching it would amplify noise.
    if (p90 - p10 < 0.04) return {};
    const double mean = static_cast<double>(luma_sum) / (static_cast<double>(count) * 255.0);
    const double chroma = chroma_sum / static_cast<double>(count);
    return {
        .brightness = clamp_round((0.48 - mean) * 0.22 + (0.46 - p50) * 0.40, -0.15, 0.15),
        .contrast = clamp_round((0.66 - (p90 - p10)) * 0.55, -0.14, 0.22),
        .saturation = clamp_round((0.22 - chroma) * 0.5, -0.08, 0.12),
        .shadows = clamp_round((0.16 - p10) * 1.2, -0.10, 0.20),
        .highlights = clamp_round((0.80 - p90) * 0.75, -0.15, 0.12),
    };
}

Result<ImageEditorPreview> load_editor_preview(const fs::path& file) {
    // The name is checked before the file is opened, so an unsupported extension gives the format
    // message even when the file can't be read. The other overload checks again because it can be
    // called directly.
    if (auto extension = editable_extension(file); !extension) return fail(extension.error());
    auto opened = file_access::open_checked(file);
    if (!opened) return fail("Das Bild konnte nicht geöffnet werden: " + opened.error().text);
    return load_editor_preview(file, *opened);
}

Result<ImageEditorPreview> load_editor_preview(const fs::path& file, const file_access::OpenedFile& opened) {
    auto extension = editable_extension(file);
    if (!extension) return fail(extension.error());
    auto head = file_access::read_at(opened.fd.get(), 0, 16);
    if (!head) return fail("Das Bildformat konnte nicht erkannt werden: " + head.error());

    auto format = vips_images::sniff_photo_format(
        std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
    // The content decides how to decode, and the extension is used only if the signature isn't
    // recognised. A PNG named ".jpg" is therefore read as PNG, and a recognised format other than
    // these two is refused next.
    if (!format) format = *extension == "png" ? PhotoFormat::Png : PhotoFormat::Jpeg;
    if (*format != PhotoFormat::Jpeg && *format != PhotoFormat::Png)
        return fail(decode_error("unsupported image format"));

    vips_images::ensure_vips_started();
    // Taken after the cheap checks, so those fail without waiting, and held until return, which
    // covers decoding, analysis and encoding.
    Permit permit;
    const int fd = opened.fd.get();
    auto header = open_loader(fd, *format, 1);
    if (!header) return fail(header.error());
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(header->get()));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(header->get()));
    // Widened before multiplying, as 70000 by 70000 no longer fits in 32 bits. An empty picture
    // gets the same refusal as an oversized one.
    const std::uint64_t pixels = static_cast<std::uint64_t>(w) * h;
    if (pixels < 1 || pixels > kMaxEditPixels) return fail(kLimitMessage);

    // The fit is of the upright picture; the reduction works on the stored one and is turned afterwards.
    const bool swap = vips_image_get_orientation_swap(header->get());
    const std::uint32_t uw = swap ? h : w, uh = swap ? w : h;
    const auto upright = vips_images::fit_dimensions(uw, uh, kPreviewSide);
    const auto stored = swap ? vips_images::FitSize{upright.height, upright.width} : upright;

    // The loader opened for the dimensions is reused, unless a JPEG can be decoded at a reduced
    // scale, in which case a second one on the same descriptor replaces it.
    Image image = std::move(*header);
    if (*format == PhotoFormat::Jpeg) {
        if (const int shrink = jpeg_shrink_for(w, h, stored.width, stored.height); shrink > 1) {
            auto reduced = open_loader(fd, *format, shrink);
            if (!reduced) return fail(reduced.error());
            image = std::move(*reduced);
        }
    }
    // Reduction comes before the turn because a rotation needs rows out of order, which a
    // sequential loader can't deliver. It also means fewer pixels to turn.
    Image memory = vips_images::fit_into_memory(image.get(), static_cast<int>(stored.width),
                                                static_cast<int>(stored.height));
    if (!memory) return fail(decode_error(vips_error_text()));
    Image preview;
    if (vips_autorot(memory.get(), preview.out(), nullptr) != 0) return fail(decode_error(vips_error_text()));

    auto rgba = to_memory_rgba(preview.get());
    if (!rgba) return fail(decode_error(rgba.error()));

    ImageEditorPreview answer;
    answer.originalWidth = uw;
    answer.originalHeight = uh;
    answer.previewWidth = rgba->width;
    answer.previewHeight = rgba->height;
    answer.suggestedAdjustments = suggest_adjustments(*rgba);
    answer.suggestedGeometry = suggest_geometry(*rgba);
    // The output follows the extension, not the sniffed format, so the PNG content of a file named
    // ".jpg" is sent as JPEG.
    if (*extension == "png") {
        auto bytes = encode_png_preview(preview.get());
        if (!bytes) return fail("Die PNG-Bearbeitungsvorschau ist fehlgeschlagen: " + bytes.error());
        answer.dataUrl = "data:image/png;base64," + ids::base64_encode(*bytes);
    } else {
        auto bytes = encode_jpeg_preview(*rgba);
        if (!bytes) return fail("Die JPEG-Bearbeitungsvorschau ist fehlgeschlagen: " + bytes.error());
        answer.dataUrl = "data:image/jpeg;base64," + ids::base64_encode(*bytes);
    }
    return answer;
}

Result<EditedImageCopy> export_edited_copy(const fs::path& root, const fs::path& source,
                                           const ImageEditParameters& parameters) {
    if (auto invalid = validate_parameters(parameters)) return fail(*invalid);
    auto extension = editable_extension(source);
    if (!extension) return fail(extension.error());
    if (!source.has_parent_path()) return fail("Der Zielordner der bearbeiteten Kopie fehlt.");
    const fs::path folder = source.parent_path();
    const std::string stem = source.stem().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Der Bilddateiname ist ungültig.");

    // The source and the copy's folder are opened beneath the held root once; the free name, the temporary
    // and the rename all go through that folder's descriptor.
    auto held = metadata::root_descriptor(root);
    if (!held) return fail(held.error());
    auto opened = metadata::open_for_reading(root, source);
    if (!opened) return fail("Das Bild konnte nicht geöffnet werden: " + opened.error());
    auto folder_place = metadata::place_below(**held, source);
    if (!folder_place) return fail("Das Bild konnte nicht geöffnet werden: " + folder_place.error());

    // A name is free only when nothing, not even a dangling link, carries it.
    std::optional<fs::path> candidate;
    // "Photo.JPG" is tried as "Photo_bearbeitet.jpg", then "Photo_bearbeitet_2.jpg" and so on up
    // to 999. Only ENOENT marks a name as free; on any other error it counts as taken and the next
    // one is tried.
    for (int n = 1; n <= 999 && !candidate; ++n) {
        const std::string name = n == 1 ? fmt::format("{}_bearbeitet.{}", stem, *extension)
                                        : fmt::format("{}_bearbeitet_{}.{}", stem, n, *extension);
        struct stat st;
        if (::fstatat(folder_place->folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT)
            candidate = folder / name;
    }
    if (!candidate) return fail("Es konnte kein freier Dateiname für die bearbeitete Kopie gefunden werden.");
    if (!file_access::within(root, *candidate))
        return fail("Die bearbeitete Kopie muss im Bibliotheksordner liegen.");
    // The folder descriptor moves into output here, so folder_place must not be used for its
    // folder afterwards.
    file_access::Place output{std::move(folder_place->folder), candidate->filename().native()};

    // The paths are handed over with their labels, but the rendering itself ignores the strings it
    // receives and uses the opened source and the output folder. An empty optional means success;
    // an error text is wrapped as the unexpected value.
    auto rendered = native_bridge::call(
        native_framework_lock::Family::ImageEdit,
        {{source, "Bildbearbeitungs-Quelldateipfad"}, {*candidate, "Bildbearbeitungs-Zieldateipfad"}},
        [&](const std::vector<std::string>&) -> native_bridge::NativeOutcome {
            auto done = edit_render::export_edited_image(*opened, output, parameters);
            if (!done) return std::unexpected(std::optional<std::string>(done.error()));
            return std::optional<std::string>{};
        });
    if (!rendered) return fail(rendered.error());

    auto relative = file_access::remainder(root, *candidate);
    if (!relative) return fail("Der Ausgabepfad liegt nicht im Bibliotheksordner.");
    auto serialized = relative_path::serialize(*relative);
    if (!serialized) return fail(serialized.error());
    const std::string file_name = candidate->filename().string();
    return EditedImageCopy{.relativePath = std::move(*serialized),
                           .fileName = text::is_valid_utf8(file_name) ? file_name : std::string()};
}

} // namespace kestrova::image_editing
