#include "platform/vips_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kestrova::vips_images {

void ensure_vips_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("kestrova") != 0) return;
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
        vips_leak_set(FALSE);
    });
}

std::string vips_error_text() {
    char* raw = vips_error_buffer_copy();
    std::string text = raw ? raw : "";
    g_free(raw);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "unknown decoder error";
    return text;
}

std::optional<PhotoFormat> sniff_photo_format(std::span<const std::uint8_t> h) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) {
        return h.size() >= at + sig.size() && std::memcmp(h.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return PhotoFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return PhotoFormat::Png;
    if (starts("GIF87a") || starts("GIF89a")) return PhotoFormat::Gif;
    if (starts("RIFF") && starts("WEBP", 8)) return PhotoFormat::Webp;
    return std::nullopt;
}

std::optional<std::string> open_loader(int fd, PhotoFormat format, LoadReduction reduction, VipsAccess access,
                                       Image& out) {
    // The source works on its own duplicate of the descriptor, which shares the file offset with every
    // other one: start each load at the beginning.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
    VipsSource* source = vips_source_new_from_descriptor(fd);
    if (!source) return vips_error_text();
    int rc = -1;
    switch (format) {
    case PhotoFormat::Jpeg:
        rc = vips_jpegload_source(source, out.out(), "shrink", reduction.shrink, "access", access, nullptr);
        break;
    case PhotoFormat::Png:
        rc = vips_pngload_source(source, out.out(), "access", access, nullptr);
        break;
    case PhotoFormat::Gif:
        rc = vips_gifload_source(source, out.out(), "access", access, nullptr);
        break;
    case PhotoFormat::Webp:
        rc =
            vips_webpload_source(source, out.out(), "scale", reduction.webp_scale, "access", access, nullptr);
        break;
    }
    g_object_unref(source);
    if (rc != 0) return vips_error_text();
    return std::nullopt;
}

std::optional<std::string> open_loader(int fd, PhotoFormat format, int shrink, VipsAccess access,
                                       Image& out) {
    if (format != PhotoFormat::Jpeg && format != PhotoFormat::Png) {
        vips_error("kestrova", "%s", "unsupported image format");
        return vips_error_text();
    }
    return open_loader(fd, format, LoadReduction{.shrink = shrink}, access, out);
}

FitSize fit_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
    if (width == 0 || height == 0) return {1, 1};
    const double ratio = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
    auto side = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
    };
    return {side(width), side(height)};
}

} // namespace kestrova::vips_images
