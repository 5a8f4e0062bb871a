/*
 * Turns a JPEG or PNG file into a reduced, upright JPEG packed in a data URL. The path overload of
 * load opens the file and hands it to the descriptor overload, which limits the file size, settles
 * the format, reads the dimensions, then shrinks, converts, rotates and encodes. Target sizes are
 * planned in the stored orientation because the rotation comes last. A failing step returns at
 * once with its message.
 */
#include "metadata/panorama.hpp"

#include "core/file_access.hpp"
#include "core/ids.hpp"
#include "platform/vips_image.hpp"

#include <algorithm>
#include <cctype>

namespace kestrova::panorama {
namespace {

using vips_images::Image;
using vips_images::PhotoFormat;
using vips_images::vips_error_text;

constexpr const char* kFormat = "Die Panoramaansicht unterstützt JPEG und PNG.";

// Consulted only when the leading bytes gave no format. The cast to unsigned char matters because
// tolower is undefined for negative char values.
std::optional<PhotoFormat> format_from_extension(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return PhotoFormat::Jpeg;
    if (ext == ".png") return PhotoFormat::Png;
    return std::nullopt;
}

// Picks the strongest decoder shrink whose rounded-up result still covers the target, so no needed
// detail is lost before the final resize. For 12000x6000 and a target of 4096x2048, 8 gives a
// width of 1500 and 4 gives 3000, both too small; 2 gives 6000x3000 and is chosen.
int jpeg_shrink_for(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    for (int s : {8, 4, 2}) {
        const std::uint64_t sw = (w + s - 1) / s, sh = (h + s - 1) / s;
        if (sw >= tw && sh >= th) return s;
    }
    return 1;
}

} // namespace

std::mutex PANORAMA_PREVIEW_GATE;

Result<PanoramaPreview> load(const std::filesystem::path& file) {
    auto opened = file_access::open_checked(file);
    if (!opened) return fail(opened.error().text);
    return load(file, *opened);
}

Result<PanoramaPreview> load(const std::filesystem::path& file, const file_access::OpenedFile& opened) {
    if (static_cast<std::uint64_t>(opened.st.st_size) > kMaxFileBytes)
        return fail("Panorama-Datei überschreitet 256 MB.");
    const int fd = opened.fd.get();
    auto head = file_access::read_at(fd, 0, 16);
    if (!head) return fail(head.error());
    auto format = vips_images::sniff_photo_format(
        std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
    if (!format) format = format_from_extension(file);
    // A recognised format other than these two is refused even if the file is named .jpg, since
    // the extension never overrides the sniffed bytes.
    if (!format || (*format != PhotoFormat::Jpeg && *format != PhotoFormat::Png)) return fail(kFormat);

    vips_images::ensure_vips_started();
    Image image;
    if (auto error = vips_images::open_loader(fd, *format, 1, VIPS_ACCESS_SEQUENTIAL, image))
        return fail(*error);
    const auto w = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
    const auto h = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
    // The product is taken in 64 bits, because 65536 x 65536 would wrap to 0 in 32. Exactly
    // 128,000,000 pixels, such as 16000 x 8000, still pass.
    if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > kMaxPixels)
        return fail("Panorama überschreitet das Limit von 128 Megapixeln.");

    const bool swap = vips_image_get_orientation_swap(image.get());
    // The fit is computed for the picture as it will be seen, then swapped back for the pixels as
    // stored. An upright fit of 4096x2048 becomes 2048x4096 here when the orientation is a quarter
    // turn.
    const auto upright = vips_images::fit_dimensions(swap ? h : w, swap ? w : h, kPreviewSide);
    const auto stored = swap ? vips_images::FitSize{upright.height, upright.width} : upright;
    if (*format == PhotoFormat::Jpeg) {
        if (const int shrink = jpeg_shrink_for(w, h, stored.width, stored.height); shrink > 1)
            if (auto error = vips_images::open_loader(fd, *format, shrink, VIPS_ACCESS_SEQUENTIAL, image))
                return fail(*error);
    }
    image = vips_images::fit_into_memory(image.get(), static_cast<int>(stored.width),
                                         static_cast<int>(stored.height));
    if (!image) return fail(vips_error_text());
    // 8-bit sRGB, alpha dropped without compositing.
    Image srgb;
    if (vips_colourspace(image.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
        return fail(vips_error_text());
    Image rgb;
    if (vips_extract_band(srgb.get(), rgb.out(), 0, "n", 3, nullptr) != 0) return fail(vips_error_text());
    Image cast;
    if (vips_cast(rgb.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) return fail(vips_error_text());
    Image memory = vips_images::copy_memory_here(cast.get());
    if (!memory) return fail(vips_error_text());
    Image upright_image;
    if (vips_autorot(memory.get(), upright_image.out(), nullptr) != 0) return fail(vips_error_text());
    void* buffer = nullptr;
    std::size_t length = 0;
    // libvips allocates the buffer and leaves it to the caller, so it is copied and then released
    // with g_free.
    if (vips_jpegsave_buffer(upright_image.get(), &buffer, &length, "Q", 92, "strip", TRUE, nullptr) != 0)
        return fail(vips_error_text());
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return PanoramaPreview{.dataUrl = "data:image/jpeg;base64," + ids::base64_encode(bytes),
                           .width = static_cast<std::uint32_t>(vips_image_get_width(upright_image.get())),
                           .height = static_cast<std::uint32_t>(vips_image_get_height(upright_image.get()))};
}

} // namespace kestrova::panorama
