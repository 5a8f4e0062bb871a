#include "platform/vips_image.hpp"

#include <algorithm>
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

std::optional<std::string> open_loader(int fd, PhotoFormat format, int shrink, VipsAccess access,
                                       Image& out) {
    VipsSource* source = vips_source_new_from_descriptor(fd);
    if (!source) return vips_error_text();
    int rc = -1;
    if (format == PhotoFormat::Jpeg)
        rc = vips_jpegload_source(source, out.out(), "shrink", shrink, "access", access, nullptr);
    else if (format == PhotoFormat::Png)
        rc = vips_pngload_source(source, out.out(), "access", access, nullptr);
    else
        vips_error("kestrova", "%s", "unsupported image format");
    g_object_unref(source);
    if (rc != 0) return vips_error_text();
    return std::nullopt;
}

Image copy_memory_here(VipsImage* in) {
    constexpr int kStrip = 16;
    Image out(vips_image_new_memory());
    if (!out || vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) return {};
    VipsRegion* region = vips_region_new(in);
    if (!region) return {};
    const int width = vips_image_get_width(in), height = vips_image_get_height(in);
    bool ok = true;
    for (int top = 0; ok && top < height; top += kStrip) {
        VipsRect strip{0, top, width, std::min(kStrip, height - top)};
        ok = vips_region_prepare(region, &strip) == 0;
        for (int y = top; ok && y < top + strip.height; ++y)
            ok = vips_image_write_line(out.get(), y, VIPS_REGION_ADDR(region, 0, y)) == 0;
    }
    g_object_unref(region);
    if (!ok) return {};
    return out;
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
