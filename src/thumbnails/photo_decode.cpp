#include "thumbnails/photo_decode.hpp"

#include "library/file_kinds.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <vips/vips.h>

namespace kestrova::thumbnails {
namespace {

using vips_images::Image;
using vips_images::vips_error_text;

std::string decode_error(const std::string& detail) {
    return fmt::format("Failed to decode image: {}", detail);
}

// Loads lazily (header only until pixels are asked for), sequentially, with the given reduction, from a
// fresh libvips source on the descriptor.
std::optional<std::string> load(PhotoFormat format, int fd, Image& out, int shrink, double scale) {
    return vips_images::open_loader(fd, format, {.shrink = shrink, .webp_scale = scale},
                                    VIPS_ACCESS_SEQUENTIAL, out);
}

// The largest JPEG shrink that still leaves at least the target on both sides (the final resize is exact).
int jpeg_shrink_for(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
    for (int s : {8, 4, 2}) {
        std::uint64_t sw = (w + s - 1) / s, sh = (h + s - 1) / s;
        if (sw >= tw && sh >= th) return s;
    }
    return 1;
}

} // namespace

std::optional<PhotoFormat> photo_format_from_extension(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    if (!ext) return std::nullopt;
    if (*ext == "jpg" || *ext == "jpeg") return PhotoFormat::Jpeg;
    if (*ext == "png") return PhotoFormat::Png;
    if (*ext == "gif") return PhotoFormat::Gif;
    if (*ext == "webp") return PhotoFormat::Webp;
    return std::nullopt;
}

Result<RgbImage> decode_photo_fitted(const SourceFile& source, std::uint32_t size) {
    ensure_vips_started();
    auto reader = open_source(source);
    if (!reader) {
        const int code = reader.error().code;
        // A folder under a picture's name: reported as the unreadable content it always was.
        if (code == EISDIR)
            return fail(fmt::format("Failed to detect image format: {}", std::strerror(code)));
        return fail(fmt::format("Failed to open image: {}",
                                code == EINVAL ? reader.error().text : std::strerror(code)));
    }
    const int fd = reader->fd;
    std::array<std::uint8_t, 16> head{};
    ssize_t got;
    do
        got = ::pread(fd, head.data(), head.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return fail(fmt::format("Failed to detect image format: {}", std::strerror(errno)));

    auto format = sniff_photo_format(std::span(head.data(), static_cast<std::size_t>(got)));
    if (!format) format = photo_format_from_extension(source.path);
    if (!format) return fail(decode_error("unknown image format"));

    Image image;
    if (auto error = load(*format, fd, image, 1, 1.0)) return fail(decode_error(*error));
    const std::uint32_t w = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
    const std::uint32_t h = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
    if (static_cast<std::uint64_t>(w) * h > kMaxPhotoPixels)
        return fail(decode_error(fmt::format("{} x {} pixels exceed the limit", w, h)));

    // The fit is of the upright picture; the resize works on the stored one and is turned afterwards.
    const bool swap = vips_image_get_orientation_swap(image.get());
    const FitSize upright = swap ? fit_dimensions(h, w, size) : fit_dimensions(w, h, size);
    const FitSize stored = swap ? FitSize{upright.height, upright.width} : upright;

    if (*format == PhotoFormat::Jpeg) {
        int shrink = jpeg_shrink_for(w, h, stored.width, stored.height);
        if (auto error = shrink > 1 ? load(*format, fd, image, shrink, 1.0) : std::nullopt)
            return fail(decode_error(*error));
    } else if (*format == PhotoFormat::Webp) {
        double scale =
            std::max(static_cast<double>(stored.width) / w, static_cast<double>(stored.height) / h);
        // A little above the exact ratio so the decoded picture never falls short of the target.
        if (auto error =
                scale < 0.5 ? load(*format, fd, image, 1, std::min(1.0, scale * 1.05)) : std::nullopt)
            return fail(decode_error(*error));
    }

    vips_images::ProgramChain programs;
    Image work(static_cast<VipsImage*>(g_object_ref(image.get())));
    const int cw = vips_image_get_width(work.get()), ch = vips_image_get_height(work.get());
    if (static_cast<std::uint32_t>(cw) != stored.width || static_cast<std::uint32_t>(ch) != stored.height) {
        Image resized;
        const double hscale = static_cast<double>(stored.width) / cw;
        const double vscale = static_cast<double>(stored.height) / ch;
        if (programs.make(resized.out(), [&](VipsImage** out) {
                return vips_resize(work.get(), out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR,
                                   nullptr);
            }) != 0)
            return fail(decode_error(vips_error_text()));
        work = std::move(resized);
        // Rounding inside the resize may leave a side one pixel off; the exact size is part of the contract.
        const int rw = vips_image_get_width(work.get()), rh = vips_image_get_height(work.get());
        if (rw != static_cast<int>(stored.width) || rh != static_cast<int>(stored.height)) {
            Image fixed;
            if (vips_embed(work.get(), fixed.out(), 0, 0, static_cast<int>(stored.width),
                           static_cast<int>(stored.height), "extend", VIPS_EXTEND_COPY, nullptr) != 0)
                return fail(decode_error(vips_error_text()));
            work = std::move(fixed);
        }
    }

    // 8-bit RGB: grey widened, 16-bit scaled down, alpha and extra bands dropped without blending.
    if (vips_image_get_interpretation(work.get()) != VIPS_INTERPRETATION_sRGB ||
        vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR) {
        Image converted;
        if (vips_colourspace_issupported(work.get())) {
            if (vips_colourspace(work.get(), converted.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
                return fail(decode_error(vips_error_text()));
        } else if (vips_cast(work.get(), converted.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) {
            return fail(decode_error(vips_error_text()));
        }
        work = std::move(converted);
    }
    const int bands = vips_image_get_bands(work.get());
    if (bands < 3) {
        Image joined;
        VipsImage* grey[3] = {work.get(), work.get(), work.get()};
        Image first;
        if (bands == 2) {
            if (vips_extract_band(work.get(), first.out(), 0, nullptr) != 0)
                return fail(decode_error(vips_error_text()));
            grey[0] = grey[1] = grey[2] = first.get();
        }
        if (vips_bandjoin(grey, joined.out(), 3, nullptr) != 0) return fail(decode_error(vips_error_text()));
        work = std::move(joined);
    } else if (bands > 3) {
        Image rgb;
        if (vips_extract_band(work.get(), rgb.out(), 0, "n", 3, nullptr) != 0)
            return fail(decode_error(vips_error_text()));
        work = std::move(rgb);
    }
    if (vips_image_get_format(work.get()) != VIPS_FORMAT_UCHAR) {
        Image cast;
        if (vips_cast(work.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0)
            return fail(decode_error(vips_error_text()));
        work = std::move(cast);
    }

    // Computed on this thread: the callers already run several pictures at once, and libvips' pool per
    // picture only adds wake-ups. A turned picture needs the whole one in memory first.
    Image upright_image;
    if (vips_image_get_orientation(work.get()) != 1) {
        Image memory = vips_images::copy_memory_here(work.get());
        if (!memory.get() || vips_autorot(memory.get(), upright_image.out(), nullptr) != 0)
            return fail(decode_error(vips_error_text()));
    } else {
        upright_image = std::move(work);
    }

    RgbImage out;
    out.width = static_cast<std::uint32_t>(vips_image_get_width(upright_image.get()));
    out.height = static_cast<std::uint32_t>(vips_image_get_height(upright_image.get()));
    if (vips_image_get_bands(upright_image.get()) != 3 ||
        vips_image_get_format(upright_image.get()) != VIPS_FORMAT_UCHAR)
        return fail(decode_error("unexpected pixel layout"));
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    if (!vips_images::read_here(upright_image.get(), out.pixels))
        return fail(decode_error(vips_error_text()));
    return out;
}

} // namespace kestrova::thumbnails
