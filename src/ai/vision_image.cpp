/*
 * Decodes image bytes with libvips and prepares them for three uses: a size-limited JPEG for the
 * vision models, colour sums with German tags derived from them, and a grey bitmap for text
 * recognition. They all start in decode_image_by_signature, which picks the loader and enforces
 * the pixel limit. DecodedImage owns one reference to a VipsImage, and each step replaces it with
 * the next image. libvips computes lazily: pixels are mostly decoded when the final save,
 * statistics or memory write asks for them. The input bytes must therefore stay alive until then,
 * and damaged data may only show up as an error at that point.
 */
#include "ai/vision_image.hpp"

#include "ai/ollama.hpp"
#include "core/console_log.hpp"
#include "core/text.hpp"
#include "platform/vips_image.hpp"
#include "thumbnails/photo_decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <vips/vips.h>

namespace kestrova::vision {
namespace {

using vips_images::vips_error_text;

// T is just the value type of the caller's Result; the text does not depend on it.
template <class T = DecodedImage> Result<T> vips_failed() {
    return fail(vips_error_text());
}

const char* format_name(ImageFormat f) {
    // Has no default case, so a compiler can warn when a new ImageFormat is not named here.
    switch (f) {
    case ImageFormat::Png:
        return "PNG";
    case ImageFormat::Jpeg:
        return "JPEG";
    case ImageFormat::Gif:
        return "GIF";
    case ImageFormat::Webp:
        return "WebP";
    case ImageFormat::Tiff:
        return "TIFF";
    case ImageFormat::Dds:
        return "DDS";
    case ImageFormat::Bmp:
        return "BMP";
    case ImageFormat::Ico:
        return "ICO";
    case ImageFormat::Radiance:
        return "Radiance HDR";
    case ImageFormat::Avif:
        return "AVIF";
    case ImageFormat::OpenExr:
        return "OpenEXR";
    case ImageFormat::Qoi:
        return "QOI";
    case ImageFormat::Pnm:
        return "PNM";
    case ImageFormat::Farbfeld:
        return "farbfeld";
    }
    return "?";
}

// Returns 0 on success, -2 for a format that has no loader here, and another non-zero value when
// the loader itself fails. The caller words its message by this difference, so -2 must stay
// distinct from libvips' own -1.
int load(ImageFormat format, std::span<const std::uint8_t> bytes, VipsImage** out, VipsAccess access) {
    // The libvips interface takes a non-const pointer, but the loaders only read from it. They do
    // not copy the bytes either.
    void* buf = const_cast<std::uint8_t*>(bytes.data());
    const std::size_t len = bytes.size();
    switch (format) {
    case ImageFormat::Jpeg:
        return vips_jpegload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Png:
        return vips_pngload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Gif:
        return vips_gifload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Webp:
        return vips_webpload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Tiff:
        return vips_tiffload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Radiance:
        return vips_radload_buffer(buf, len, out, "access", access, nullptr);
    case ImageFormat::Pnm: {
        VipsSource* source = vips_source_new_from_memory(buf, len);
        if (!source) return -1;
        const int status = vips_ppmload_source(source, out, "access", access, nullptr);
        // Gives up only this function's reference; a loaded image holds its own on the source. It
        // is released on failure as well.
        g_object_unref(source);
        return status;
    }
    default:
        return -2;
    }
}

// 8-bit sRGB with three bands: grey widened, 16-bit scaled down, alpha and extra bands dropped unblended.
Result<DecodedImage> to_rgb8(DecodedImage image) {
    if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        // An image whose colour space libvips cannot convert is merely cast to bytes, which clips
        // values above 255 instead of scaling them.
        const int status = vips_colourspace_issupported(image.get())
                               ? vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr)
                               : vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr);
        if (status != 0) return vips_failed();
        // The assignment releases the previous image. That is allowed because the new one holds
        // its own reference to its input, and the same pattern returns in each step below.
        image = DecodedImage(out);
    }
    const int bands = vips_image_get_bands(image.get());
    if (bands != 3) {
        VipsImage* out = nullptr;
        if (bands > 3) {
            // Keeps bands 0 to 2, so RGBA becomes RGB with the colour values stored under
            // transparent pixels.
            if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) return vips_failed();
        } else {
            VipsImage* first = nullptr;
            if (vips_extract_band(image.get(), &first, 0, nullptr) != 0) return vips_failed();
            // Owns `first` until the end of the block, on the error path too. The same band is
            // joined three times, so grey 90 becomes 90, 90, 90; in a two-band image the second
            // band is dropped.
            DecodedImage grey(first);
            VipsImage* three[3] = {first, first, first};
            if (vips_bandjoin(three, &out, 3, nullptr) != 0) return vips_failed();
        }
        image = DecodedImage(out);
    }
    // An image must leave here with one byte per sample, because the sums in measure_image are
    // read on a scale of 0 to 255.
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) return vips_failed();
        image = DecodedImage(out);
    }
    return image;
}

Result<DecodedImage> decode_rgb8(std::span<const std::uint8_t> bytes, const std::filesystem::path& name) {
    auto decoded = decode_image_by_signature(bytes, name);
    if (!decoded) return fail(decoded.error());
    return to_rgb8(std::move(*decoded));
}

} // namespace

// Releases the one reference held. A moved-from object holds null, so nothing is released twice;
// its width and height must not be asked for.
DecodedImage::~DecodedImage() {
    if (image_) g_object_unref(image_);
}
DecodedImage::DecodedImage(DecodedImage&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
DecodedImage& DecodedImage::operator=(DecodedImage&& other) noexcept {
    // Without this check, assigning an object to itself would release the image and then keep the
    // dangling pointer.
    if (this != &other) {
        if (image_) g_object_unref(image_);
        image_ = std::exchange(other.image_, nullptr);
    }
    return *this;
}
std::uint32_t DecodedImage::width() const {
    return static_cast<std::uint32_t>(vips_image_get_width(image_));
}
std::uint32_t DecodedImage::height() const {
    return static_cast<std::uint32_t>(vips_image_get_height(image_));
}

std::optional<ImageFormat> image_format_by_signature(std::span<const std::uint8_t> h) {
    // Compares only if the bytes reach far enough, so short or empty input matches nothing and is
    // not read past its end.
    auto at = [&](std::size_t offset, std::string_view sig) {
        return h.size() >= offset + sig.size() && std::memcmp(h.data() + offset, sig.data(), sig.size()) == 0;
    };
    using std::string_view_literals::operator""sv;
    // The sv suffix matters for signatures with a NUL byte: as a plain C string "MM\0*" would end
    // after "MM" and match far too much.
    if (at(0, "\x89PNG\r\n\x1A\n"sv)) return ImageFormat::Png;
    if (at(0, "\xFF\xD8\xFF"sv)) return ImageFormat::Jpeg;
    if (at(0, "GIF89a") || at(0, "GIF87a")) return ImageFormat::Gif;
    // RIFF is a container for sound and video too, so the type at offset 8 has to agree.
    if (at(0, "RIFF") && at(8, "WEBP")) return ImageFormat::Webp;
    if (at(0, "MM\0*"sv) || at(0, "II*\0"sv)) return ImageFormat::Tiff;
    if (at(0, "DDS ")) return ImageFormat::Dds;
    if (at(0, "BM")) return ImageFormat::Bmp;
    if (at(0, "\0\0\1\0"sv)) return ImageFormat::Ico;
    if (at(0, "#?RADIANCE")) return ImageFormat::Radiance;
    // The first four bytes are the size of the leading box, which differs between files; only its
    // two high bytes are expected to be zero.
    if (at(0, "\0\0"sv) && at(4, "ftypavif")) return ImageFormat::Avif;
    if (at(0, "\x76\x2F\x31\x01"sv)) return ImageFormat::OpenExr;
    if (at(0, "qoif")) return ImageFormat::Qoi;
    // Covers "P1" to "P7", the plain and binary variants of the family.
    if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return ImageFormat::Pnm;
    if (at(0, "farbfeld")) return ImageFormat::Farbfeld;
    return std::nullopt;
}

// The fallback for bytes without a known signature. The extension is compared in lower case, so
// "A.JPG" counts as JPEG.
std::optional<ImageFormat> image_format_by_extension(const std::filesystem::path& name) {
    const std::string ext = text::ascii_lower(name.extension().string());
    static const std::array<std::pair<std::string_view, ImageFormat>, 20> table{{
        {".png", ImageFormat::Png},      {".jpg", ImageFormat::Jpeg},    {".jpeg", ImageFormat::Jpeg},
        {".jpe", ImageFormat::Jpeg},     {".jfif", ImageFormat::Jpeg},   {".gif", ImageFormat::Gif},
        {".webp", ImageFormat::Webp},    {".tif", ImageFormat::Tiff},    {".tiff", ImageFormat::Tiff},
        {".dds", ImageFormat::Dds},      {".bmp", ImageFormat::Bmp},     {".ico", ImageFormat::Ico},
        {".hdr", ImageFormat::Radiance}, {".avif", ImageFormat::Avif},   {".exr", ImageFormat::OpenExr},
        {".qoi", ImageFormat::Qoi},      {".pbm", ImageFormat::Pnm},     {".pgm", ImageFormat::Pnm},
        {".ppm", ImageFormat::Pnm},      {".ff", ImageFormat::Farbfeld},
    }};
    for (const auto& [e, f] : table)
        if (ext == e) return f;
    if (ext == ".pnm" || ext == ".pam") return ImageFormat::Pnm;
    return std::nullopt;
}

Result<DecodedImage> decode_image_by_signature(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& name, bool sequential) {
    thumbnails::ensure_vips_started();
    // Sixteen bytes are enough: the longest reach of a signature is 12, for WebP and AVIF.
    auto format = image_format_by_signature(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
    // The content goes before the name, so a PNG stored as "a.jpg" is loaded as PNG.
    if (!format) format = image_format_by_extension(name);
    if (!format) return fail("The image format could not be determined");
    VipsImage* out = nullptr;
    // Sequential access reads the pixels once from top to bottom. ocr_input asks for random
    // access, because turning a picture reads them in another order.
    const int status = load(*format, bytes, &out, sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM);
    if (status == -2) return fail(fmt::format("The image format {} is not supported", format_name(*format)));
    if (status != 0) {
        // Some loaders refuse foreign data without a message of their own.
        if (std::string text = vips_error_text(); text != "unknown decoder error") return fail(text);
        return fail(fmt::format("{} decoder: the data is not a valid {} image", format_name(*format),
                                format_name(*format)));
    }
    // Takes ownership before the limit is checked, so the image is released on that failure too.
    DecodedImage image(out);
    // Multiplied in 64 bits: 70000 x 70000 is 4.9 billion and would overflow 32 bits. The size is
    // known from the header, before the bulk of the pixels is decoded.
    if (static_cast<std::uint64_t>(image.width()) * image.height() > kMaxDecodePixels)
        return fail(fmt::format("{} x {} pixels exceed the limit", image.width(), image.height()));
    return image;
}

Size resize_target(std::uint32_t w, std::uint32_t h, std::uint32_t edge) {
    const std::uint32_t longer = std::max(w, h);
    // A picture that already fits is not enlarged, and a zero side returns before it can become a
    // divisor.
    if (longer <= edge || w == 0 || h == 0) return {w, h};
    const float s = static_cast<float>(edge) / static_cast<float>(longer);
    // The box is cut down to whole pixels but is at least 1, so a 5000 x 1 strip with edge 1024
    // becomes 1024 x 1 and not 1024 x 0.
    const auto box_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(s * static_cast<float>(w)));
    const auto box_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(s * static_cast<float>(h)));
    const double rw = static_cast<double>(box_w) / w, rh = static_cast<double>(box_h) / h;
    auto side = [](double v, std::uint32_t box) {
        return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(v)), 1, box);
    };
    // The side with the smaller ratio decides, so the result stays inside the box. For 3000 x 2000
    // and edge 1024 the box is 1024 x 682; the ratios are 0.3413 and 0.341, the height decides,
    // and the width becomes 3000 * 0.341 = 1023. The result is 1023 x 682.
    if (rw <= rh) return {box_w, side(h * rw, box_h)};
    return {side(w * rh, box_w), box_h};
}

Result<std::vector<std::uint8_t>> resize_image(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& name, std::uint32_t max_edge) {
    vips_images::ProgramChain programs;
    auto decoded = decode_image_by_signature(bytes, name);
    if (!decoded) return fail(decoded.error());
    DecodedImage image = std::move(*decoded);
    const std::uint32_t w = image.width(), h = image.height();
    const Size target = resize_target(w, h, max_edge);
    if (target.width != w || target.height != h) {
        console_log::out().info("📐 Resizing image from {}x{} to {}x{}", w, h, target.width, target.height);
        VipsImage* out = nullptr;
        if (programs.make(&out, [&](VipsImage** resized) {
                // Each axis has its own factor, because the rounded target sides rarely keep the
                // exact proportions.
                return vips_resize(image.get(), resized, static_cast<double>(target.width) / w, "vscale",
                                   static_cast<double>(target.height) / h, "kernel", VIPS_KERNEL_LANCZOS3,
                                   nullptr);
            }) != 0)
            return vips_failed<std::vector<std::uint8_t>>();
        image = DecodedImage(out);
        // The resize may round a side one pixel off; the exact size is part of the contract.
        if (image.width() != target.width || image.height() != target.height) {
            // Places the picture at the top left corner of the exact size and fills a missing row
            // or column by repeating the edge pixels.
            if (vips_embed(image.get(), &out, 0, 0, static_cast<int>(target.width),
                           static_cast<int>(target.height), "extend", VIPS_EXTEND_COPY, nullptr) != 0)
                return vips_failed<std::vector<std::uint8_t>>();
            image = DecodedImage(out);
        }
    }
    // Converted after the resize, so the colour conversion has fewer pixels to handle.
    auto rgb = to_rgb8(std::move(image));
    if (!rgb) return fail(rgb.error());
    void* buffer = nullptr;
    std::size_t length = 0;
    // This call runs the pipeline built above, so late decoding errors surface here. "strip"
    // leaves metadata such as EXIF out of the JPEG.
    if (vips_jpegsave_buffer(rgb->get(), &buffer, &length, "Q", 75, "strip", TRUE, nullptr) != 0)
        return vips_failed<std::vector<std::uint8_t>>();
    const auto* begin = static_cast<const std::uint8_t*>(buffer);
    // Copied into a vector because libvips allocated the buffer with GLib's allocator, which needs
    // g_free.
    std::vector<std::uint8_t> jpeg(begin, begin + length);
    g_free(buffer);
    return jpeg;
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
    return "data:image/jpeg;base64," + base64_encode(jpeg);
}

Result<ImageMeasurements> measure_image(std::span<const std::uint8_t> bytes,
                                        const std::filesystem::path& name) {
    auto rgb = decode_rgb8(bytes, name);
    if (!rgb) return fail(rgb.error());
    ImageMeasurements m{.width = rgb->width(), .height = rgb->height()};
    m.pixels = static_cast<std::uint64_t>(m.width) * m.height;
    // An image without pixels has no statistics; its sums stay as they were initialised.
    if (m.pixels == 0) return m;
    // Streamed statistics: no full RGB buffer. The per-band sums of 8-bit values stay exact in a double.
    VipsImage* stats = nullptr;
    if (vips_stats(rgb->get(), &stats, nullptr) != 0) return vips_failed<ImageMeasurements>();
    // Owns the statistics from here on, while the loop goes on using the raw pointer.
    DecodedImage table(stats);
    std::uint64_t* sums[3] = {&m.sum_r, &m.sum_g, &m.sum_b};
    for (int band = 0; band < 3; ++band) {
        double* values = nullptr;
        int n = 0;
        // In the table of vips_stats column 2 is the sum. Row 0 covers all bands together, so band
        // 0 is read from row 1, green from row 2 and blue from row 3.
        if (vips_getpoint(stats, &values, &n, 2, band + 1, nullptr) != 0)
            return vips_failed<ImageMeasurements>();
        *sums[band] = static_cast<std::uint64_t>(std::llround(values[0]));
        // vips_getpoint allocates the array for its caller, who has to free it.
        g_free(values);
    }
    return m;
}

std::vector<std::string> simple_tags(const ImageMeasurements& m) {
    std::vector<std::string> tags;
    const float w = static_cast<float>(m.width), h = static_cast<float>(m.height);
    if (m.width != 0 && m.height != 0) {
        // The ratio is width to height: 1920 x 1080 gives 1.78 and both landscape tags, 1200 x
        // 1000 gives 1.2 and only the first. Ratios from 0.9 to 1.1 count as square.
        const float a = w / h;
        if (a > 1.1f) {
            tags.emplace_back("Querformat");
            if (a > 1.6f) tags.emplace_back("breit");
        } else if (a < 0.9f) {
            tags.emplace_back("Hochformat");
            tags.emplace_back("vertikal");
        } else {
            tags.emplace_back("quadratisch");
        }
    }
    // One long side is enough for high resolution, but both must be below 800 for low. A picture
    // of 1024 x 600 gets neither tag.
    if (m.width > 3000 || m.height > 3000)
        tags.emplace_back("hohe Auflösung");
    else if (m.width < 800 && m.height < 800)
        tags.emplace_back("niedrige Auflösung");

    auto mean = [&](std::uint64_t sum) {
        // Divided as doubles and narrowed afterwards, since a float cannot hold large sums
        // exactly.
        return m.pixels == 0 ? 0.0f
                             : static_cast<float>(static_cast<double>(sum) / static_cast<double>(m.pixels));
    };
    const float r = mean(m.sum_r), g = mean(m.sum_g), b = mean(m.sum_b);
    // A channel dominates if its mean exceeds both others by more than 30. Means of 200, 120 and
    // 100 pass for red; 200, 175 and 100 give no tag here.
    if (r > g + 30 && r > b + 30) {
        tags.emplace_back("warme Farben");
        tags.emplace_back("Rottöne");
    } else if (b > r + 30 && b > g + 30) {
        tags.emplace_back("kühle Farben");
        tags.emplace_back("Blautöne");
    } else if (g > r + 30 && g > b + 30) {
        tags.emplace_back("Grüntöne");
        tags.emplace_back("Natur");
    }
    // Independent of the dominance above, so both can add tags. The floor of 1 for blue prevents a
    // division by zero.
    const float t = r / std::max(b, 1.0f);
    if (t > 1.3f)
        tags.emplace_back("warmes Bild");
    else if (t < 0.8f)
        tags.emplace_back("kühles Bild");
    // The plain average of the three means, without weights for perceived brightness. Exactly 80
    // and exactly 180 both count as balanced.
    const float l = ((r + g) + b) / 3;
    if (l > 180) {
        tags.emplace_back("hell");
        tags.emplace_back("gut beleuchtet");
    } else if (l < 80) {
        tags.emplace_back("dunkel");
        tags.emplace_back("wenig Licht");
    } else {
        tags.emplace_back("ausgewogene Belichtung");
    }
    const float x = std::max({r, g, b}), y = std::min({r, g, b});
    // The spread of the means relative to the largest: 200, 120 and 100 give (200 - 100) / 200 =
    // 0.5, which is not above 0.5 and so counts as muted. An all-black picture has x = 0 and takes
    // the last branch.
    const float s = x > 0 ? (x - y) / x : 0;
    if (x > 0 && s > 0.5f) {
        tags.emplace_back("farbenfroh");
        tags.emplace_back("lebendig");
    } else if (x > 0 && s >= 0.15f) {
        tags.emplace_back("gedämpfte Farben");
    } else {
        tags.emplace_back("Graustufen");
        tags.emplace_back("monochrom");
    }
    return tags;
}

Result<std::vector<std::string>> analyze_image_simple(std::span<const std::uint8_t> bytes,
                                                      const std::filesystem::path& name) {
    auto m = measure_image(bytes, name);
    if (!m) return fail(m.error());
    return simple_tags(*m);
}

Result<text_recognition::GreyImage> ocr_input(std::span<const std::uint8_t> bytes,
                                              const std::filesystem::path& name) {
    using Grey = text_recognition::GreyImage;
    vips_images::ProgramChain programs;
    auto decoded = decode_image_by_signature(bytes, name, false);
    if (!decoded) return fail(decoded.error());
    DecodedImage image = std::move(*decoded);
    // Resolution in pixels per millimetre; the loaders leave 1 (25 dpi) or less when the file records none.
    const int dpi = static_cast<int>(std::lround(vips_image_get_xres(image.get()) * 25.4));
    VipsImage* out = nullptr;
    // Turns the picture upright by its orientation tag, so that lines of text run horizontally for
    // the recognition.
    if (vips_autorot(image.get(), &out, nullptr) != 0) return vips_failed<Grey>();
    image = DecodedImage(out);
    // Transparent areas become white like paper; otherwise their hidden colour, often black, could
    // swallow dark text. This comes before the resize and the grey conversion, which then have no
    // alpha band to deal with.
    if (vips_image_hasalpha(image.get())) {
        // White and full opacity are 65535 in 16-bit images and 255 in the others.
        const bool sixteen = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
        VipsArrayDouble* white = vips_array_double_newv(1, sixteen ? 65535.0 : 255.0);
        const int status = vips_flatten(image.get(), &out, "background", white, "max_alpha",
                                        sixteen ? 65535.0 : 255.0, nullptr);
        // Released before the status is checked, so the failure path does not leak it.
        vips_area_unref(VIPS_AREA(white));
        if (status != 0) return vips_failed<Grey>();
        image = DecodedImage(out);
    }
    const double pixels = static_cast<double>(image.width()) * image.height();
    if (pixels > static_cast<double>(kMaxOcrPixels)) {
        if (programs.make(&out, [&](VipsImage** resized) {
                return vips_resize(image.get(), resized,
                                   std::sqrt(static_cast<double>(kMaxOcrPixels) / pixels), nullptr);
            }) != 0)
            return vips_failed<Grey>();
        image = DecodedImage(out);
    }
    if (vips_colourspace_issupported(image.get())) {
        if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_B_W, nullptr) != 0)
            return vips_failed<Grey>();
        image = DecodedImage(out);
    }
    // Recognition takes one band. Images that skipped the conversion above may still have several,
    // of which the first is used.
    if (vips_image_get_bands(image.get()) > 1) {
        if (vips_extract_band(image.get(), &out, 0, nullptr) != 0) return vips_failed<Grey>();
        image = DecodedImage(out);
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) return vips_failed<Grey>();
        image = DecodedImage(out);
    }
    std::size_t length = 0;
    // Runs the whole pipeline and returns rows without padding. With one band of bytes the length
    // is width times height, which is why the two steps before must not be left out.
    void* data = vips_image_write_to_memory(image.get(), &length);
    if (!data) return vips_failed<Grey>();
    // The resolution was read from the decoded file at the start. 300 dpi is stored as about 11.8
    // pixels per millimetre and comes back as 300; below 70 it is passed on as 0.
    Grey grey{.width = image.width(), .height = image.height(), .dpi = dpi >= 70 ? dpi : 0};
    const auto* begin = static_cast<const std::uint8_t*>(data);
    grey.pixels.assign(begin, begin + length);
    g_free(data);
    return grey;
}

} // namespace kestrova::vision
