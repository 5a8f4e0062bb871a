/*
 * Scales a decoded libvips image to fit a square, converts it to 8-bit sRGB and blends it onto an
 * opaque background, giving tightly packed RGB. The libvips steps are chained first and their
 * result is copied into memory, then a plain loop flattens it pixel by pixel.
 */
#include "scene3d/stored_picture.hpp"

#include "platform/vips_image.hpp"

#include <algorithm>
#include <cmath>

namespace kestrova::stored_picture {

namespace {

// Alpha 128 with colour 200 on background 255 gives about 100.39 + 127 = 227.39, stored as 227.
// The cap keeps a float sum slightly above 255 from overflowing the byte.
std::uint8_t blend(std::uint8_t colour, std::uint8_t alpha, std::uint8_t background) {
    const float a = static_cast<float>(alpha) / 255.0f;
    const float value = a * static_cast<float>(colour) + (1.0f - a) * static_cast<float>(background);
    return static_cast<std::uint8_t>(std::min(std::round(value), 255.0f));
}

} // namespace

Result<model_preview::RgbImage> fit_and_flatten(VipsImage* decoded, std::uint32_t side, Rgb background) {
    vips_images::ensure_vips_started();
    const auto fit =
        vips_images::fit_dimensions(static_cast<std::uint32_t>(vips_image_get_width(decoded)),
                                    static_cast<std::uint32_t>(vips_image_get_height(decoded)), side);
    // Declared before the images, so it is destroyed after them.
    vips_images::ProgramChain programs;
    vips_images::Image scaled, srgb, bytes;
    if (programs.make(scaled.out(),
                      [&](VipsImage** out) {
                          // The fitted size already keeps the aspect ratio, so FORCE makes libvips
                          // hit exactly this width and height instead of working out its own.
                          return vips_thumbnail_image(decoded, out, static_cast<int>(fit.width), "height",
                                                      static_cast<int>(fit.height), "size", VIPS_SIZE_FORCE,
                                                      nullptr);
                      }) != 0 ||
        vips_colourspace(scaled.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
        vips_cast(srgb.get(), bytes.out(), VIPS_FORMAT_UCHAR, nullptr) != 0)
        return fail(vips_images::vips_error_text());
    // The steps above mostly describe work to be done; the direct pixel access below needs the
    // finished bytes in memory.
    auto memory = vips_images::copy_memory_here(bytes.get());
    if (!memory) return fail(vips_images::vips_error_text());
    const auto width = static_cast<std::uint32_t>(vips_image_get_width(memory.get()));
    const auto height = static_cast<std::uint32_t>(vips_image_get_height(memory.get()));
    const int bands = vips_image_get_bands(memory.get());
    if (bands < 3) return fail("unerwartete Kanalzahl");
    const auto* src = static_cast<const std::uint8_t*>(vips_image_get_data(memory.get()));
    if (!src) return fail(vips_images::vips_error_text());
    model_preview::RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        // Pixels lie without padding, so the step is the band count: with 4 bands, pixel 2 starts
        // at source byte 8 and output byte 6. Bands after the fourth are skipped.
        const std::uint8_t* p = src + i * static_cast<std::size_t>(bands);
        // Without a fourth band the pixel counts as opaque and the background has no effect.
        const std::uint8_t alpha = bands >= 4 ? p[3] : 255;
        for (int c = 0; c < 3; ++c)
            out.pixels[i * 3 + c] = blend(p[c], alpha, background[c]);
    }
    return out;
}

} // namespace kestrova::stored_picture
