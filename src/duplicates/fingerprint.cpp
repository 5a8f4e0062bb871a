#include "duplicates/fingerprint.hpp"

#include "core/fd.hpp"
#include "core/file_access.hpp"
#include "platform/vips_image.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/jpeg_writer.hpp"
#include "thumbnails/photo_decode.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrova::duplicates {
namespace {

// Previews are 512-pixel JPEGs; anything far larger in their place is not one of ours.
constexpr std::uint64_t kMaxPreviewBytes = 64ull << 20;
constexpr std::uint32_t kSearchPreviewSize = 512;
// Far above any preview; a larger picture goes the libvips way with its own limits.
constexpr std::uint64_t kMaxDecodedPixels = 64ull << 20;

struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

std::string vips_text() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The hash reads every line once, top to bottom: libvips then decodes in strips instead of whole images.
constexpr VipsAccess kOnce = VIPS_ACCESS_SEQUENTIAL;

int load(thumbnails::PhotoFormat format, std::string_view bytes, VipsImage** out) {
    using enum thumbnails::PhotoFormat;
    const void* data = bytes.data();
    switch (format) {
    case Jpeg:
        return vips_jpegload_buffer(const_cast<void*>(data), bytes.size(), out, "access", kOnce, nullptr);
    case Png:
        return vips_pngload_buffer(const_cast<void*>(data), bytes.size(), out, "access", kOnce, nullptr);
    case Gif:
        return vips_gifload_buffer(const_cast<void*>(data), bytes.size(), out, "access", kOnce, nullptr);
    case Webp:
        return vips_webpload_buffer(const_cast<void*>(data), bytes.size(), out, "access", kOnce, nullptr);
    }
    return -1;
}

Result<Image> step(int status, VipsImage* out) {
    if (status != 0) return fail(fmt::format("Vorschau konnte nicht dekodiert werden: {}", vips_text()));
    return Image(out);
}

// One libvips operation writing its output through `out`; the output is read only after the call.
template <class F> Result<Image> apply(F&& operation) {
    VipsImage* out = nullptr;
    const int status = operation(&out);
    return step(status, out);
}

constexpr std::size_t kColours = 1u << 24;
// Converted a slab at a time: the whole cube at once held 48 MiB of colours and libvips' working copies
// beside the table, the largest single peak of a search.
constexpr int kSlabSide = 1024;
constexpr std::size_t kSlab = std::size_t{kSlabSide} * kSlabSide;

// libvips' sRGB -> B_W goes through linear float per pixel, which was half of a fingerprint. Its result
// depends on the colour alone, so libvips converts every 8-bit colour once and later pictures look
// theirs up: the grey values, and so the stored fingerprints, stay exactly those of libvips.
const std::uint8_t* grey_table() {
    static std::once_flag once;
    static std::unique_ptr<std::uint8_t[]> table;
    std::call_once(once, [] {
        auto grey_values = std::make_unique<std::uint8_t[]>(kColours);
        std::vector<std::uint8_t> rgb(kSlab * 3);
        for (std::size_t first = 0; first < kColours; first += kSlab) {
            for (std::size_t k = 0; k < kSlab; ++k) {
                const std::size_t c = first + k;
                rgb[k * 3] = static_cast<std::uint8_t>(c >> 16);
                rgb[k * 3 + 1] = static_cast<std::uint8_t>(c >> 8);
                rgb[k * 3 + 2] = static_cast<std::uint8_t>(c);
            }
            Image slab(vips_image_new_from_memory(rgb.data(), rgb.size(), kSlabSide, kSlabSide, 3,
                                                  VIPS_FORMAT_UCHAR));
            if (!slab) return vips_error_clear();
            VipsImage* grey = nullptr;
            if (vips_colourspace(slab.get(), &grey, VIPS_INTERPRETATION_B_W, "source_space",
                                 VIPS_INTERPRETATION_sRGB, nullptr) != 0)
                return vips_error_clear();
            Image held(grey);
            if (vips_image_get_bands(grey) != 1 || vips_image_get_format(grey) != VIPS_FORMAT_UCHAR)
                return vips_error_clear();
            std::size_t length = 0;
            void* memory = vips_image_write_to_memory(grey, &length);
            const bool whole = memory && length == kSlab;
            if (whole) std::memcpy(grey_values.get() + first, memory, kSlab);
            g_free(memory);
            if (!whole) return vips_error_clear();
        }
        table = std::move(grey_values);
        vips_error_clear();
    });
    return table.get();
}

bool plain_srgb(VipsImage* image) {
    return vips_image_get_bands(image) == 3 && vips_image_get_format(image) == VIPS_FORMAT_UCHAR &&
           vips_image_guess_interpretation(image) == VIPS_INTERPRETATION_sRGB;
}

// A preview is small and each search worker computes its own: libvips' default of one pipeline thread per
// processor would wake a pool for every picture and have the workers' pipelines compete for the processors.
void grey_of(const std::uint8_t* rgb, std::size_t count, const std::uint8_t* table,
             std::vector<std::uint8_t>& grey) {
    grey.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        grey[i] =
            table[(std::size_t{rgb[i * 3]} << 16) | (std::size_t{rgb[i * 3 + 1]} << 8) | rgb[i * 3 + 2]];
}

// The grey picture, held in `pixels` (which must outlive the image).
Result<Image> grey_by_table(VipsImage* image, const std::uint8_t* table, std::vector<std::uint8_t>& pixels) {
    std::size_t length = 0;
    vips_image_set_int(image, VIPS_META_CONCURRENCY, 1);
    void* memory = vips_image_write_to_memory(image, &length);
    const std::size_t w = static_cast<std::size_t>(vips_image_get_width(image));
    const std::size_t h = static_cast<std::size_t>(vips_image_get_height(image));
    if (!memory || length != w * h * 3) {
        g_free(memory);
        return fail(fmt::format("Vorschau konnte nicht dekodiert werden: {}", vips_text()));
    }
    grey_of(static_cast<const std::uint8_t*>(memory), w * h, table, pixels);
    g_free(memory);
    VipsImage* grey = vips_image_new_from_memory(pixels.data(), pixels.size(), static_cast<int>(w),
                                                 static_cast<int>(h), 1, VIPS_FORMAT_UCHAR);
    if (!grey) return fail(fmt::format("Vorschau konnte nicht dekodiert werden: {}", vips_text()));
    return Image(grey);
}

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool warned = false;
};

// A preview JPEG decoded straight by libjpeg with the settings libvips' loader leaves in place, so the
// pixels are the ones libvips would give, without a pipeline per picture. False for anything unusual
// (CMYK, a warning about damaged data, an error): libvips then decodes it as before.
bool decode_jpeg(std::string_view bytes, std::vector<std::uint8_t>& pixels, Fingerprint& size, int& bands) {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1);
    };
    failure.manager.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) reinterpret_cast<JpegFailure*>(c->err)->warned = true;
    };
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    const bool usable = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK &&
                        (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB ||
                         cinfo.jpeg_color_space == JCS_GRAYSCALE) &&
                        std::uint64_t{cinfo.image_width} * cinfo.image_height <= kMaxDecodedPixels;
    if (!usable) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    bands = cinfo.output_components;
    const std::size_t row = std::size_t{cinfo.output_width} * static_cast<std::size_t>(bands);
    pixels.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW line = pixels.data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &line, 1);
    }
    jpeg_finish_decompress(&cinfo);
    size.width = cinfo.output_width;
    size.height = cinfo.output_height;
    const bool clean = !failure.warned && (bands == 1 || bands == 3);
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

// Squeezes the grey picture to 9 x 8 and takes its difference hash.
Result<Fingerprint> hash_of(VipsImage* grey, Fingerprint fp) {
    vips_images::ProgramChain programs;
    auto r = apply([&](VipsImage** out) {
        return programs.make(out, [&](VipsImage** resized) {
            return vips_resize(grey, resized, 9.0 / fp.width, "vscale", 8.0 / fp.height, "kernel",
                               VIPS_KERNEL_LINEAR, nullptr);
        });
    });
    if (!r) return fail(r.error());
    Result<Image> band = std::move(r);
    // Rounding inside the resize can miss by a pixel; the hash needs exactly 9 x 8 of one 8-bit band. When
    // the resize already gives that, the three steps below would only copy it.
    if (vips_image_get_width(band->get()) != 9 || vips_image_get_height(band->get()) != 8 ||
        vips_image_get_bands(band->get()) != 1 || vips_image_get_format(band->get()) != VIPS_FORMAT_UCHAR) {
        auto f = apply([&](VipsImage** out) {
            return vips_gravity(band->get(), out, VIPS_COMPASS_DIRECTION_NORTH_WEST, 9, 8, "extend",
                                VIPS_EXTEND_COPY, nullptr);
        });
        if (!f) return fail(f.error());
        auto c = apply([&](VipsImage** out) { return vips_cast(f->get(), out, VIPS_FORMAT_UCHAR, nullptr); });
        if (!c) return fail(c.error());
        band = apply([&](VipsImage** out) { return vips_extract_band(c->get(), out, 0, nullptr); });
        if (!band) return fail(band.error());
    }

    std::size_t length = 0;
    vips_image_set_int(band->get(), VIPS_META_CONCURRENCY, 1);
    void* memory = vips_image_write_to_memory(band->get(), &length);
    if (!memory || length != 72) {
        g_free(memory);
        return fail(fmt::format("Vorschau konnte nicht dekodiert werden: {}", vips_text()));
    }
    std::array<std::uint8_t, 72> px{};
    std::memcpy(px.data(), memory, px.size());
    g_free(memory);
    std::uint64_t hash = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            hash = (hash << 1) | (px[y * 9 + x] < px[y * 9 + x + 1] ? 1u : 0u);
    fp.hash = hash;
    return fp;
}

// The libjpeg way for plain JPEG previews; nothing when libvips has to decode the picture.
std::optional<Result<Fingerprint>> jpeg_fingerprint(std::string_view bytes) {
    std::vector<std::uint8_t> decoded, grey;
    Fingerprint fp;
    int bands = 0;
    if (!decode_jpeg(bytes, decoded, fp, bands)) return std::nullopt;
    const std::size_t count = std::size_t{fp.width} * fp.height;
    if (bands == 3) {
        const std::uint8_t* table = grey_table();
        if (!table) return std::nullopt;
        grey_of(decoded.data(), count, table, grey);
    } else {
        grey = std::move(decoded);
    }
    Image image(vips_image_new_from_memory(grey.data(), grey.size(), static_cast<int>(fp.width),
                                           static_cast<int>(fp.height), 1, VIPS_FORMAT_UCHAR));
    if (!image) return fail(fmt::format("Vorschau konnte nicht dekodiert werden: {}", vips_text()));
    return hash_of(image.get(), fp);
}

} // namespace

Result<Fingerprint> fingerprint_bytes(std::string_view bytes, const std::filesystem::path& name_hint) {
    thumbnails::ensure_vips_started();
    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto format = thumbnails::sniff_photo_format({head, std::min<std::size_t>(bytes.size(), 64)});
    if (!format) format = thumbnails::photo_format_from_extension(name_hint);
    if (!format) return fail("Vorschau konnte nicht gelesen werden: unbekanntes Bildformat");
    if (*format == thumbnails::PhotoFormat::Jpeg)
        if (auto fp = jpeg_fingerprint(bytes)) return std::move(*fp);

    VipsImage* raw = nullptr;
    const int loaded = load(*format, bytes, &raw);
    auto decoded = step(loaded, raw);
    if (!decoded) return fail(decoded.error());
    Fingerprint fp;
    fp.width = static_cast<std::uint32_t>(vips_image_get_width(decoded->get()));
    fp.height = static_cast<std::uint32_t>(vips_image_get_height(decoded->get()));

    Image work = std::move(*decoded);
    if (vips_image_hasalpha(work.get())) {
        auto r = apply([&](VipsImage** out) { return vips_flatten(work.get(), out, nullptr); });
        if (!r) return fail(r.error());
        work = std::move(*r);
    }
    std::vector<std::uint8_t> grey_pixels;
    const std::uint8_t* table = plain_srgb(work.get()) ? grey_table() : nullptr;
    auto g = table ? grey_by_table(work.get(), table, grey_pixels) : apply([&](VipsImage** out) {
        return vips_colourspace(work.get(), out, VIPS_INTERPRETATION_B_W, nullptr);
    });
    if (!g) return fail(g.error());
    return hash_of(g->get(), fp);
}

Result<Fingerprint> fingerprint_preview(const std::filesystem::path& preview) {
    auto opened = file_access::open_checked(preview, {.max_size = kMaxPreviewBytes, .named = false});
    if (!opened) return fail(fmt::format("Vorschau konnte nicht geöffnet werden: {}", opened.error().text));
    auto bytes = file_access::read_all(*opened, kMaxPreviewBytes);
    if (!bytes) return fail(fmt::format("Vorschau konnte nicht gelesen werden: {}", bytes.error()));
    return fingerprint_bytes(*bytes, preview);
}

const std::optional<Fingerprint>& placeholder_fingerprint() {
    // Encoded exactly as the thumbnail writer stores it, so older placeholder previews match too.
    static const std::optional<Fingerprint> value = []() -> std::optional<Fingerprint> {
        const thumbnails::RgbCanvas card = thumbnails::paint_raw_placeholder(kSearchPreviewSize);
        Fd fd(::memfd_create("kestrova-placeholder", MFD_CLOEXEC));
        if (fd.get() < 0) return std::nullopt;
        if (!thumbnails::encode_jpeg(fd.get(), card.pixels, card.width, card.height)) return std::nullopt;
        const off_t end = ::lseek(fd.get(), 0, SEEK_END);
        if (end <= 0) return std::nullopt;
        auto bytes = file_access::read_at(fd.get(), 0, static_cast<std::uint64_t>(end));
        if (!bytes) return std::nullopt;
        auto fp = fingerprint_bytes(*bytes, "placeholder.jpg");
        if (!fp) return std::nullopt;
        return *fp;
    }();
    return value;
}

} // namespace kestrova::duplicates
