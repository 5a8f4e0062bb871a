/*
 * Decodes photos through libvips and brings them into memory at the wanted size. A descriptor is
 * sniffed for its format and opened by the matching loader, which yields a picture whose pixels
 * are computed on demand; the copy, read and shrink functions then pull these through a region in
 * strips of 16 rows. Strips run from top to bottom, which sequential loaders require. Failures
 * come back as an empty Image, false or an error text, with libvips' own error buffer as the
 * source of the wording.
 */
#include "platform/vips_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace kestrova::vips_images {

void ensure_vips_started() {
    static std::once_flag once;
    // Runs once per process; when the start fails, the settings below are skipped and later calls
    // do not try again.
    std::call_once(once, [] {
        if (VIPS_INIT("kestrova") != 0) return;
        // By default libvips keeps recent operations for reuse; with 0 they do not linger with
        // their pixels and sources.
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
        vips_leak_set(FALSE);
    });
}

std::string vips_error_text() {
    // The copy also empties libvips' buffer, so the next failure does not repeat this text. The
    // caller owns the copy, hence g_free.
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
        // The length is tested first, so a short header fails to match instead of being read past
        // its end.
        return h.size() >= at + sig.size() && std::memcmp(h.data() + at, sig.data(), sig.size()) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return PhotoFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return PhotoFormat::Png;
    if (starts("GIF87a") || starts("GIF89a")) return PhotoFormat::Gif;
    // Bytes 4 to 7 hold the RIFF size and vary per file, so WEBP is looked for at offset 8; at
    // least 12 bytes are needed.
    if (starts("RIFF") && starts("WEBP", 8)) return PhotoFormat::Webp;
    return std::nullopt;
}

// An empty answer means success; a text is the error.
std::optional<std::string> open_loader(int fd, PhotoFormat format, LoadReduction reduction, VipsAccess access,
                                       Image& out) {
    // The source works on its own duplicate of the descriptor, which shares the file offset with every
    // other one: start each load at the beginning.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::string(std::strerror(errno));
    VipsSource* source = vips_source_new_from_descriptor(fd);
    if (!source) return vips_error_text();
    int rc = -1;
    // Strict loads fail on a truncated file; otherwise the decoder delivers what it can.
    const VipsFailOn fail_on = reduction.strict ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
    // Only JPEG and WebP can reduce while decoding; for PNG and GIF the reduction sizes are
    // ignored and the picture opens at full size.
    switch (format) {
    case PhotoFormat::Jpeg:
        rc = vips_jpegload_source(source, out.out(), "shrink", reduction.shrink, "access", access, "fail_on",
                                  fail_on, nullptr);
        break;
    case PhotoFormat::Png:
        rc = vips_pngload_source(source, out.out(), "access", access, "fail_on", fail_on, nullptr);
        break;
    case PhotoFormat::Gif:
        rc = vips_gifload_source(source, out.out(), "access", access, "fail_on", fail_on, nullptr);
        break;
    case PhotoFormat::Webp:
        rc = vips_webpload_source(source, out.out(), "scale", reduction.webp_scale, "access", access,
                                  "fail_on", fail_on, nullptr);
        break;
    }
    // The loaded picture holds its own reference to the source, so this one can go on success as
    // well as on failure.
    g_object_unref(source);
    if (rc != 0) return vips_error_text();
    return std::nullopt;
}

std::optional<std::string> open_loader(int fd, PhotoFormat format, int shrink, VipsAccess access,
                                       Image& out) {
    if (format != PhotoFormat::Jpeg && format != PhotoFormat::Png) {
        // Goes through libvips' error buffer so that the text is built the same way as a
        // decoder's.
        vips_error("kestrova", "%s", "unsupported image format");
        return vips_error_text();
    }
    return open_loader(fd, format, LoadReduction{.shrink = shrink, .strict = true}, access, out);
}

// Evaluates the picture through one region of the calling thread instead of libvips' threaded
// sink.
Image copy_memory_here(VipsImage* in) {
    constexpr int kStrip = 16;
    Image out(vips_image_new_memory());
    // Copies size, bands and format from the input; the first line written allocates the memory by
    // them.
    if (!out || vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) return {};
    VipsRegion* region = vips_region_new(in);
    if (!region) return {};
    const int width = vips_image_get_width(in), height = vips_image_get_height(in);
    bool ok = true;
    for (int top = 0; ok && top < height; top += kStrip) {
        // The last strip is cut to what remains: 40 rows give strips of 16, 16 and 8.
        VipsRect strip{0, top, width, std::min(kStrip, height - top)};
        ok = vips_region_prepare(region, &strip) == 0;
        for (int y = top; ok && y < top + strip.height; ++y)
            ok = vips_image_write_line(out.get(), y, VIPS_REGION_ADDR(region, 0, y)) == 0;
    }
    g_object_unref(region);
    if (!ok) return {};
    return out;
}

std::mutex& ProgramChain::lock() {
    // One mutex shared by all chains, so that their releases run one at a time across threads.
    static std::mutex lock;
    return lock;
}

ProgramChain::~ProgramChain() {
    // A chain that kept nothing does not wait for the lock.
    if (kept_.empty()) return;
    std::lock_guard dropping(lock());
    for (VipsImage* image : kept_)
        g_object_unref(image);
}

bool read_here(VipsImage* in, std::span<std::uint8_t> out) {
    constexpr int kStrip = 16;
    const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(in);
    const int height = vips_image_get_height(in);
    // The buffer must fit exactly, rows back to back: 100 x 50 pixels of three 8-bit bands need
    // 15000 bytes.
    if (out.size() != line * static_cast<std::size_t>(height)) {
        vips_error("kestrova", "%s", "unexpected pixel layout");
        return false;
    }
    VipsRegion* region = vips_region_new(in);
    if (!region) return false;
    bool ok = true;
    for (int top = 0; ok && top < height; top += kStrip) {
        VipsRect strip{0, top, vips_image_get_width(in), std::min(kStrip, height - top)};
        ok = vips_region_prepare(region, &strip) == 0;
        // Rows of a region need not lie back to back in memory, so each is addressed and copied by
        // itself.
        for (int y = top; ok && y < top + strip.height; ++y)
            std::memcpy(out.data() + line * static_cast<std::size_t>(y), VIPS_REGION_ADDR(region, 0, y),
                        line);
    }
    g_object_unref(region);
    return ok;
}

namespace {

// Averages boxes of source pixels in one pass, holding sums for a single output row. Needs width
// and height no larger than the source; otherwise some output columns would have no pixels and a
// zero divisor.
template <class T> bool shrink_rows(VipsImage* in, VipsImage* out, int width, int height) {
    constexpr int kStrip = 16;
    const int sw = vips_image_get_width(in), sh = vips_image_get_height(in), bands = vips_image_get_bands(in);
    std::vector<int> column(static_cast<std::size_t>(sw)), per_column(static_cast<std::size_t>(width), 0);
    for (int x = 0; x < sw; ++x) {
        // Five source columns onto two give 0, 0, 0, 1, 1, so per_column becomes 3 and 2. The
        // 64-bit product keeps large widths from overflowing.
        column[x] = static_cast<int>(static_cast<std::int64_t>(x) * width / sw);
        ++per_column[column[x]];
    }
    std::vector<double> sum(static_cast<std::size_t>(width) * bands, 0.0);
    std::vector<T> line(static_cast<std::size_t>(width) * bands);
    VipsRegion* region = vips_region_new(in);
    if (!region) return false;
    bool ok = true;
    int row = 0, rows_in_row = 0;
    auto flush = [&] {
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b) {
                const std::size_t i = static_cast<std::size_t>(x) * bands + b;
                // Adding 0.5 before the cut rounds to nearest: a sum of 1001 over 3 x 2 pixels is
                // 166.83 and is stored as 167.
                line[i] = static_cast<T>(sum[i] / (static_cast<double>(per_column[x]) * rows_in_row) + 0.5);
            }
        ok = vips_image_write_line(out, row, reinterpret_cast<VipsPel*>(line.data())) == 0;
        std::fill(sum.begin(), sum.end(), 0.0);
        rows_in_row = 0;
    };
    for (int top = 0; ok && top < sh; top += kStrip) {
        VipsRect strip{0, top, sw, std::min(kStrip, sh - top)};
        if (vips_region_prepare(region, &strip) != 0) {
            ok = false;
            break;
        }
        for (int y = top; ok && y < top + strip.height; ++y) {
            const int target = static_cast<int>(static_cast<std::int64_t>(y) * height / sh);
            // The first source row of the next output row closes the current one: with five rows
            // onto two, row 3 triggers the flush of rows 0 to 2.
            if (target != row && rows_in_row > 0) {
                flush();
                row = target;
            }
            const T* p = reinterpret_cast<const T*>(VIPS_REGION_ADDR(region, 0, y));
            for (int x = 0; x < sw; ++x)
                for (int b = 0; b < bands; ++b)
                    sum[static_cast<std::size_t>(column[x]) * bands + b] += p[x * bands + b];
            ++rows_in_row;
        }
    }
    // No later row follows to close the last output row, so it is written here.
    if (ok && rows_in_row > 0) flush();
    g_object_unref(region);
    return ok;
}

} // namespace

Image shrink_here(VipsImage* in, int width, int height) {
    const VipsBandFormat format = vips_image_get_format(in);
    if (width < 1 || height < 1 || width > vips_image_get_width(in) || height > vips_image_get_height(in) ||
        (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT))
        return {};
    Image out(vips_image_new_memory());
    if (!out || vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) return {};
    // The size must change before the first line is written, because that write allocates the
    // memory.
    out.get()->Xsize = width;
    out.get()->Ysize = height;
    const bool ok = format == VIPS_FORMAT_UCHAR ? shrink_rows<std::uint8_t>(in, out.get(), width, height)
                                                : shrink_rows<std::uint16_t>(in, out.get(), width, height);
    if (!ok) return {};
    return out;
}

Image fit_into_memory(VipsImage* in, int width, int height) {
    const int w = vips_image_get_width(in), h = vips_image_get_height(in);
    const VipsBandFormat format = vips_image_get_format(in);
    // Averaging only works downward: 800 x 600 to 400 x 600 goes this way, while 400 x 700 needs
    // the resize.
    if (width <= w && height <= h && (format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_USHORT))
        return shrink_here(in, width, height);
    // Declared before `resized` and therefore destroyed after it.
    ProgramChain programs;
    Image resized;
    if (programs.make(resized.out(), [&](VipsImage** out) {
            return vips_resize(in, out, static_cast<double>(width) / w, "vscale",
                               static_cast<double>(height) / h, "kernel", VIPS_KERNEL_LINEAR, nullptr);
        }) != 0)
        return {};
    // Rounding inside the resize may leave a side one pixel off; the exact size is part of the callers'
    // answers.
    if (vips_image_get_width(resized.get()) != width || vips_image_get_height(resized.get()) != height) {
        Image fixed;
        // Placed at 0,0, this cuts a surplus column or row, or fills a missing one by repeating
        // the edge.
        if (vips_embed(resized.get(), fixed.out(), 0, 0, width, height, "extend", VIPS_EXTEND_COPY,
                       nullptr) != 0)
            return {};
        resized = std::move(fixed);
    }
    // The resize has computed no pixels yet; this copy does, while the pictures it depends on
    // still exist.
    return copy_memory_here(resized.get());
}

FitSize fit_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
    if (width == 0 || height == 0) return {1, 1};
    // The tighter side decides: 4000 x 3000 into 1024 has ratios 0.256 and 0.341, giving 1024 x
    // 768. Smaller pictures are scaled up.
    const double ratio = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
    auto side = [&](std::uint32_t v) {
        // Very flat pictures keep at least one pixel: 10000 x 10 into 100 would round the height
        // 0.1 to 0.
        return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
    };
    return {side(width), side(height)};
}

} // namespace kestrova::vips_images
