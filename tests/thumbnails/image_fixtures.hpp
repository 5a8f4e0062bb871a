/*
 * Writes synthetic pictures with libvips and reads JPEG files back with libjpeg, so a test can
 * compare what was stored with input it knows. Writing fills an interleaved 8-bit buffer from a
 * function of position and band, then saves it under a name that need not match its format.
 * Reading collects header facts, quantisation tables and decoded pixels into one plain struct,
 * whose flag tells whether the file was read to its end.
 */
#pragma once

// Small pictures made by the tests themselves (libvips to write, libjpeg to inspect).

#include "thumbnails/photo_decode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <vips/vips.h>

namespace kestrova::test {

// A gradient picture with the given bands (1 grey, 3 RGB, 4 RGBA), saved by suffix (".jpg", ".png", ...),
// optionally with an EXIF orientation.
using PixelFn = std::function<std::uint8_t(int x, int y, int band)>;

// The sum wraps at 256: x = 40, y = 0, band 0 gives 280, stored as 24. Band 3 is alpha and stays
// 0, so an RGBA picture made with the default function is fully transparent.
inline std::uint8_t gradient_pixel(int x, int y, int band) {
    return static_cast<std::uint8_t>(band == 3 ? 0 : (x * 7 + y * 3 + band * 50) & 0xFF);
}

// Returns false when libvips cannot build or save the image; a failing rename throws instead.
inline bool write_picture(const std::filesystem::path& path, int width, int height, int bands,
                          const char* vips_suffix, int orientation = 0,
                          const PixelFn& pixel = gradient_pixel) {
    thumbnails::ensure_vips_started();
    // The cast comes first so that the whole product is computed in size_t, not in int.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bands);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b)
                pixels[(static_cast<std::size_t>(y) * width + x) * bands + b] = pixel(x, y, b);
    // libvips takes its own copy, so the image does not depend on the local vector.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                       VIPS_FORMAT_UCHAR);
    if (!image) return false;
    if (bands >= 3) image->Type = VIPS_INTERPRETATION_sRGB;
    if (orientation) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    // With path "a.jpg" and suffix ".png" the PNG saver writes "a.jpg.png", which the rename turns
    // into "a.jpg": a PNG under a JPEG name.
    std::string target = path.string() + vips_suffix; // the suffix picks the saver, the rename the name
    int rc = vips_image_write_to_file(image, target.c_str(), nullptr);
    g_object_unref(image);
    if (rc != 0) return false;
    std::filesystem::rename(target, path);
    return true;
}

// A density_unit of 9 lies outside the JFIF units 0 to 2, so an unread file cannot pass for one
// with a real unit.
struct JpegFacts {
    bool ok = false;
    unsigned width = 0, height = 0, components = 0;
    int h_samp[3]{}, v_samp[3]{};
    unsigned quant[2][64]{};
    bool jfif = false;
    unsigned density_unit = 9, x_density = 0, y_density = 0;
    bool progressive = false;
    std::vector<std::uint8_t> rgb;
};

inline JpegFacts read_jpeg(const std::filesystem::path& path) {
    JpegFacts facts;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return facts;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    facts.width = cinfo.image_width;
    facts.height = cinfo.image_height;
    facts.components = static_cast<unsigned>(cinfo.num_components);
    for (int i = 0; i < 3 && i < cinfo.num_components; ++i) {
        facts.h_samp[i] = cinfo.comp_info[i].h_samp_factor;
        facts.v_samp[i] = cinfo.comp_info[i].v_samp_factor;
    }
    // A table slot stays null when the file defines no such table; its row then keeps its zeros.
    for (int t = 0; t < 2; ++t)
        if (cinfo.quant_tbl_ptrs[t])
            for (int k = 0; k < 64; ++k)
                facts.quant[t][k] = cinfo.quant_tbl_ptrs[t]->quantval[k];
    facts.jfif = cinfo.saw_JFIF_marker;
    facts.density_unit = cinfo.density_unit;
    facts.x_density = cinfo.X_density;
    facts.y_density = cinfo.Y_density;
    facts.progressive = cinfo.progressive_mode;
    // The output colour space has to be set after the header is read, which resets it, and before
    // decompression starts, which fixes the output size used below.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    facts.rgb.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 3);
    // Each read advances output_scanline, so the row pointer moves on and the loop ends by itself.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row =
            facts.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    facts.ok = true;
    return facts;
}

// Directory iteration has no defined order; sorting lets a test compare the list directly.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kestrova::test
