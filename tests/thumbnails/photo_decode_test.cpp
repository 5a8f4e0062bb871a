/*
 * Checks the photo decoder from its size arithmetic and format detection up to finished RGB
 * pixels. Pictures are generated on the spot, decoded to fit a square of a given size and compared
 * by dimensions, by sampled colours or byte for byte with the same steps done by libvips. Failures
 * are told apart by the start of their message, which names the stage that gave up: opening,
 * detecting the format or decoding.
 */
#include "thumbnails/photo_decode.hpp"

#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace kestrova::thumbnails {
namespace {

using test::TempDir;

TEST(PhotoFit, DimensionsFollowTheRoundedRatio) {
    struct Case {
        std::uint32_t w, h, size;
        FitSize want;
    };
    // The longer side becomes size and the other follows the ratio, rounded: 300x200 at 512 gives
    // 200 * 512 / 300 = 341.3, so 341. No side falls below 1: 1x4000 at 512 would be 0.128 wide,
    // and size 0 gives 1x1. Smaller pictures are enlarged.
    const std::vector<Case> cases = {
        {4000, 3000, 512, {512, 384}},
        {300, 200, 512, {512, 341}},
        {1, 4000, 512, {1, 512}},
        {3000, 4000, 512, {384, 512}},
        {512, 512, 512, {512, 512}},
        {4000, 3000, 0, {1, 1}},
        {3, 2, 5, {5, 3}}, // 3.333.. rounds down, enlarged
        {2, 1, 3, {3, 2}}, // 1.5 rounds half away from zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_dimensions(c.w, c.h, c.size), c.want) << c.w << "x" << c.h << "@" << c.size;
}

TEST(PhotoFormat, SignatureBeforeExtension) {
    // Takes a string_view, so the RIFF samples can pass an explicit length; a plain literal would
    // end at its first zero byte.
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    EXPECT_EQ(sniff_photo_format(bytes("\xFF\xD8\xFF\xE0")), PhotoFormat::Jpeg);
    EXPECT_EQ(sniff_photo_format(bytes("\x89PNG\r\n\x1A\n")), PhotoFormat::Png);
    EXPECT_EQ(sniff_photo_format(bytes("GIF89a")), PhotoFormat::Gif);
    EXPECT_EQ(sniff_photo_format(bytes(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16))), PhotoFormat::Webp);
    // RIFF alone is not enough: the same container holding WAVE is not a picture.
    EXPECT_EQ(sniff_photo_format(bytes(std::string_view("RIFF\x10\0\0\0WAVE", 12))), std::nullopt);
    EXPECT_EQ(sniff_photo_format(bytes("")), std::nullopt);
    // The extension is matched without regard to case, and .tif is not among the known ones.
    EXPECT_EQ(photo_format_from_extension("a/B.JPEG"), PhotoFormat::Jpeg);
    EXPECT_EQ(photo_format_from_extension("a/b.tif"), std::nullopt);
}

TEST(PhotoDecode, FitsUprightPicturesOfEveryFormat) {
    TempDir dir;
    struct Case {
        std::string name;
        int w, h, bands;
        const char* saver;
        int orientation;
        std::uint32_t size, want_w, want_h;
    };
    // Orientation 6 swaps the sides, so turned.jpg is fitted as 3000x4000 and ends at 384x512. The
    // last two rows carry a name that contradicts their content and must decode all the same.
    const std::vector<Case> cases = {
        {"big.jpg", 4000, 3000, 3, ".jpg", 0, 512, 512, 384},
        {"small.png", 300, 200, 3, ".png", 0, 512, 512, 341},
        {"thin.png", 1, 4000, 3, ".png", 0, 512, 1, 512},
        {"turned.jpg", 4000, 3000, 3, ".jpg", 6, 512, 384, 512},
        {"grey.png", 64, 32, 1, ".png", 0, 16, 16, 8},
        {"anim.gif", 40, 20, 3, ".gif", 0, 20, 20, 10},
        {"pic.webp", 2000, 1000, 3, ".webp", 0, 100, 100, 50},
        {"png-named.jpg", 50, 25, 3, ".png", 0, 10, 10, 5},
        {"jpeg-named.png", 50, 25, 3, ".jpg", 0, 10, 10, 5},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::write_picture(dir / c.name, c.w, c.h, c.bands, c.saver, c.orientation)) << c.name;
        auto image = decode_photo_fitted(dir / c.name, c.size);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        EXPECT_EQ(image->width, c.want_w) << c.name;
        EXPECT_EQ(image->height, c.want_h) << c.name;
        // Always three bytes per pixel with no row padding, also for the grey picture that was
        // stored with one band.
        EXPECT_EQ(image->pixels.size(), static_cast<std::size_t>(c.want_w) * c.want_h * 3) << c.name;
    }
}

TEST(PhotoDecode, OrientationTurnsThePictureAndAlphaIsDroppedWithoutBlending) {
    TempDir dir;
    // Stored left half dark, right half light; orientation 6 turns it clockwise, so the top becomes dark.
    ASSERT_TRUE(test::write_picture(dir / "o.jpg", 400, 300, 3, ".jpg", 6, [](int x, int, int) {
        return static_cast<std::uint8_t>(x < 200 ? 10 : 240);
    }));
    auto turned = decode_photo_fitted(dir / "o.jpg", 64);
    ASSERT_TRUE(turned) << turned.error();
    // Upright, the picture is 300x400, so fitting it to 64 gives 48x64.
    ASSERT_EQ(turned->width, 48u);
    ASSERT_EQ(turned->height, 64u);
    // Reads the first of the three channels; they are equal here, as the pixel function ignores
    // the band.
    auto at = [&](const RgbImage& im, std::uint32_t x, std::uint32_t y) {
        return im.pixels[(y * im.width + x) * 3];
    };
    // Column 24 is the middle, and rows 4 and 60 lie far from the edge between the halves. The
    // wide limits leave room for JPEG loss around 10 and 240.
    EXPECT_LT(at(*turned, 24, 4), 60);
    EXPECT_GT(at(*turned, 24, 60), 200);

    // Fully transparent pixels keep their colour: no white or black background is blended in.
    ASSERT_TRUE(test::write_picture(dir / "a.png", 20, 20, 4, ".png", 0, [](int, int, int b) {
        const std::uint8_t colour[4] = {200, 50, 30, 0};
        return colour[b];
    }));
    auto flat = decode_photo_fitted(dir / "a.png", 10);
    ASSERT_TRUE(flat) << flat.error();
    // Exact values can be expected because PNG is lossless and resizing a single flat colour
    // leaves it unchanged.
    EXPECT_EQ(flat->pixels[0], 200);
    EXPECT_EQ(flat->pixels[1], 50);
    EXPECT_EQ(flat->pixels[2], 30);
}

// The picture is computed on the calling thread straight into the answer; its pixels must stay the ones
// libvips' own pool gives for the same steps, or every stored fingerprint of a new preview would drift.
TEST(PhotoDecode, PixelsEqualLibvipsOwnResizeAndTurn) {
    TempDir dir;
    struct Case {
        std::string name;
        int w, h, orientation;
        std::uint32_t size;
    };
    // No JPEG shrink-on-load at these sizes, so libvips' chain is load, linear resize, turn.
    const std::vector<Case> cases = {
        {"up.jpg", 300, 200, 0, 512},   {"down.jpg", 700, 500, 0, 512}, {"same.png", 512, 384, 0, 512},
        {"flip.jpg", 333, 251, 2, 256}, {"half.jpg", 320, 240, 3, 256}, {"cw.jpg", 300, 200, 6, 512},
        {"ccw.png", 257, 129, 8, 200},  {"odd.png", 97, 61, 5, 64},
    };
    // Neighbouring pixels differ strongly, so a small shift or another filter changes the result;
    // a smooth gradient could hide it.
    auto noise = [](int x, int y, int b) {
        return static_cast<std::uint8_t>((x * 37 + y * 101 + b * 59) ^ (x * y));
    };
    for (const auto& c : cases) {
        const std::filesystem::path file = dir / c.name;
        const char* saver = c.name.ends_with(".png") ? ".png" : ".jpg";
        ASSERT_TRUE(test::write_picture(file, c.w, c.h, 3, saver, c.orientation, noise)) << c.name;
        auto ours = decode_photo_fitted(file, c.size);
        ASSERT_TRUE(ours) << c.name << ": " << ours.error();

        VipsImage* in = vips_image_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(in, nullptr) << c.name;
        const bool swap = vips_image_get_orientation_swap(in);
        // The fit applies to the upright picture, but the resize runs before the turn, so the
        // sides are swapped back. For cw.jpg, 300x200 with orientation 6, the upright fit is
        // 341x512 and the stored one 512x341.
        const FitSize up = swap ? fit_dimensions(c.h, c.w, c.size) : fit_dimensions(c.w, c.h, c.size);
        const FitSize stored = swap ? FitSize{up.height, up.width} : up;
        VipsImage *resized = nullptr, *turned = nullptr;
        // A picture that already has the right size, such as same.png, is not resampled. The extra
        // reference gives resized its own share, so the three unrefs at the end stay balanced.
        if (static_cast<std::uint32_t>(c.w) == stored.width &&
            static_cast<std::uint32_t>(c.h) == stored.height)
            resized = static_cast<VipsImage*>(g_object_ref(in));
        else
            ASSERT_EQ(vips_resize(in, &resized, static_cast<double>(stored.width) / c.w, "vscale",
                                  static_cast<double>(stored.height) / c.h, "kernel", VIPS_KERNEL_LINEAR,
                                  nullptr),
                      0);
        ASSERT_EQ(vips_autorot(resized, &turned, nullptr), 0);
        std::size_t length = 0;
        // Returns a newly allocated buffer that the caller frees with g_free.
        auto* pixels = static_cast<std::uint8_t*>(vips_image_write_to_memory(turned, &length));
        EXPECT_EQ(ours->width, static_cast<std::uint32_t>(vips_image_get_width(turned))) << c.name;
        EXPECT_EQ(ours->height, static_cast<std::uint32_t>(vips_image_get_height(turned))) << c.name;
        // Compared inside EXPECT_TRUE, so a mismatch prints the case name and not the pixel
        // values.
        EXPECT_TRUE(std::vector<std::uint8_t>(pixels, pixels + length) == ours->pixels) << c.name;
        g_free(pixels);
        for (VipsImage* im : {in, resized, turned})
            g_object_unref(im);
    }
}

TEST(PhotoDecode, Failures) {
    TempDir dir;
    dir.write("garbage.jpg", "this is not a picture at all");
    dir.write("garbage.gif", "GIF89a but nothing after it");
    struct Case {
        std::string name, prefix;
    };
    // garbage.jpg has no known signature and is tried as a JPEG because of its extension;
    // garbage.gif has a valid signature but no data behind it. Both get as far as decoding, while
    // the missing file already fails at opening.
    const std::vector<Case> cases = {
        {"garbage.jpg", "Failed to decode image: "},
        {"garbage.gif", "Failed to decode image: "},
        {"missing.jpg", "Failed to open image: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = decode_photo_fitted(dir / c.name, 64);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
    }
    // A folder with a picture's name gets past the opening step and is turned down when its format
    // is to be detected, so its message differs from that of a missing file.
    std::filesystem::create_directory(dir / "folder.jpg");
    auto folder = decode_photo_fitted(dir / "folder.jpg", 64);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("Failed to detect image format: ")) << folder.error();
}

} // namespace
} // namespace kestrova::thumbnails
