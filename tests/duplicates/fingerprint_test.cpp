/*
 * Checks fingerprint_bytes against a reference that does the whole computation inside libvips, and
 * demands the same 64-bit hash, width and height. Both tests generate pictures from a fixed random
 * seed, encode them in memory and hand the same bytes to both sides, so a failing picture number
 * can be reproduced. The first test varies the content and mixes PNG with JPEG; the second varies
 * the JPEG encoder's settings and cuts some files short, where the two sides must also agree on
 * whether there is a result at all. libvips has to be started before any of this.
 */
#include "duplicates/fingerprint.hpp"

#include "fixtures/images.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace kestrova::duplicates {
namespace {

// VipsImage is a GObject, so dropping the reference is the way to release it; delete or g_free
// would be wrong here.
struct Unref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// The hash as libvips alone computes it, converting to grey on its own; stored fingerprints hold these.
std::optional<Fingerprint> vips_only(const std::string& bytes) {
    VipsImage* out = nullptr;
    Image in(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!in) return std::nullopt;
    Fingerprint fp;
    // The size is taken from the decoded input before any step runs, since work is soon replaced
    // by the 9x8 reduction.
    fp.width = static_cast<std::uint32_t>(vips_image_get_width(in.get()));
    fp.height = static_cast<std::uint32_t>(vips_image_get_height(in.get()));
    Image work = std::move(in);
    // Each libvips call puts a new image in out, and step moves it into work, releasing our
    // reference to the previous one. That is fine because a libvips image holds its own references
    // to the inputs it is computed from. On failure work stays as it was and the caller gives up.
    auto step = [&](int status) {
        if (status != 0) return false;
        work.reset(out);
        return true;
    };
    // Alpha has to be merged before the grey conversion, otherwise hidden colours under
    // transparent pixels would count in full.
    if (vips_image_hasalpha(work.get()) && !step(vips_flatten(work.get(), &out, nullptr)))
        return std::nullopt;
    // Scales both axes independently, ignoring the aspect ratio: 512x384 uses 9/512 and 8/384. The
    // gravity step then forces exactly 9x8, repeating edge pixels should rounding leave the result
    // short. The cast returns to 8 bits per pixel, and taking band 0 leaves one byte for each
    // pixel.
    if (!step(vips_colourspace(work.get(), &out, VIPS_INTERPRETATION_B_W, nullptr)) ||
        !step(vips_resize(work.get(), &out, 9.0 / fp.width, "vscale", 8.0 / fp.height, "kernel",
                          VIPS_KERNEL_LINEAR, nullptr)) ||
        !step(vips_gravity(work.get(), &out, VIPS_COMPASS_DIRECTION_NORTH_WEST, 9, 8, "extend",
                           VIPS_EXTEND_COPY, nullptr)) ||
        !step(vips_cast(work.get(), &out, VIPS_FORMAT_UCHAR, nullptr)) ||
        !step(vips_extract_band(work.get(), &out, 0, nullptr)))
        return std::nullopt;
    std::size_t length = 0;
    auto* px = static_cast<std::uint8_t*>(vips_image_write_to_memory(work.get(), &length));
    // 72 is 9 times 8 pixels of one byte; the loop below indexes up to px[71] and relies on this.
    if (!px || length != 72) return std::nullopt;
    // Nine columns give eight neighbour comparisons a row, and eight rows fill 64 bits. The top
    // left pair ends up in the highest bit. A bit is 1 only if brightness rises to the right: a
    // row starting 10, 20, 20 begins with 1, 0, so equal pixels count as 0.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            fp.hash = (fp.hash << 1) | (px[y * 9 + x] < px[y * 9 + x + 1] ? 1u : 0u);
    g_free(px);
    return fp;
}

std::string encode(std::vector<std::uint8_t>& pixels, int w, int h, int bands, const char* suffix) {
    // libvips does not copy this memory, so pixels must stay alive and unchanged until the image
    // has been written out.
    Image image(vips_image_new_from_memory(pixels.data(), pixels.size(), w, h, bands, VIPS_FORMAT_UCHAR));
    if (!image) return {};
    void* buffer = nullptr;
    std::size_t length = 0;
    // The suffix selects the encoder. An empty string is the failure signal, which the caller
    // asserts against.
    if (vips_image_write_to_buffer(image.get(), suffix, &buffer, &length, nullptr) != 0) return {};
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// Noise, smooth ramps and flat fields of extreme colours, grey and with alpha, as JPEG and PNG: the
// table path has to give libvips' fingerprint to the bit for each of them.
TEST(Fingerprint, GreyLookupGivesTheFingerprintsLibvipsGives) {
    ASSERT_TRUE(test::start_vips());
    std::mt19937 rng(35);
    constexpr int kPictures = 2000;
    int compared = 0;
    for (int n = 0; n < kPictures; ++n) {
        const int kind = n % 5;
        // Kind 3 gets an alpha band. The grey case n % 50 == 1 always falls on kind 1, as 1, 51
        // and 101 all leave 1 when divided by 5, so 40 of the 2000 pictures are grey.
        const int bands = kind == 3 ? 4 : (n % 50 == 1 ? 1 : 3);
        const bool big = n % 40 == 0;
        // Sizes start at 9x8, the size of the reduction, so no picture has to be enlarged. Widths
        // run from 9 to 208 and heights from 8 to 207, unless the picture is a big one.
        const int w = big ? 512 : 9 + static_cast<int>(rng() % 200);
        const int h = big ? 384 : 8 + static_cast<int>(rng() % 200);
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * bands);
        const std::uint8_t edges[] = {0, 1, 254, 255};
        const std::uint32_t seed = rng();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int b = 0; b < bands; ++b) {
                    std::uint8_t v = 0;
                    switch (kind) {
                    case 0:
                        v = static_cast<std::uint8_t>(rng());
                        break;
                    case 1:
                        // A ramp that wraps from 255 to 0, with a different slope in each band.
                        v = static_cast<std::uint8_t>((x * (b + 1) + y * (seed % 7) + seed) & 0xFF);
                        break;
                    case 2:
                        // Blocks three pixels wide and two high that jump between the extreme
                        // values, where clamping and table ends matter.
                        v = edges[((x / 3) ^ (y / 2) ^ (b * 3) ^ seed) & 3];
                        break;
                    case 3:
                        v = static_cast<std::uint8_t>(b == 3 ? (x * 5 + y) & 0xFF : rng());
                        break;
                    default:
                        // A checkerboard whose neighbours differ by a single step near mid grey,
                        // so the result hangs on exact rounding.
                        v = static_cast<std::uint8_t>(((x + y) % 2 ? 128 : 127) + b);
                        break;
                    }
                    px[(static_cast<std::size_t>(y) * w + x) * bands + b] = v;
                }
        // JPEG goes to the odd pictures of kinds 0 and 4, two in every ten. Kind 3 must stay PNG,
        // because JPEG cannot store its alpha.
        const char* suffix = (kind == 0 || kind == 4) && n % 2 ? ".jpg" : ".png";
        const std::string bytes = encode(px, w, h, bands, suffix);
        ASSERT_FALSE(bytes.empty());
        const auto expected = vips_only(bytes);
        ASSERT_TRUE(expected) << n;
        auto got = fingerprint_bytes(bytes, suffix);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->hash, expected->hash) << "picture " << n << " kind " << kind << " " << w << "x" << h;
        EXPECT_EQ(got->width, expected->width);
        EXPECT_EQ(got->height, expected->height);
        ++compared;
    }
    EXPECT_EQ(compared, kPictures);
}

// Previews are JPEGs, and plain ones are decoded by libjpeg directly: its pixels must be libvips' to the bit
// across the encoder's choices (quality, chroma subsampling, progressive, grey), odd sizes and content
// from noise to smooth ramps; CMYK and damaged files go to libvips and must give what it gives.
TEST(Fingerprint, JpegPreviewsDecodedDirectlyGiveTheFingerprintsLibvipsGives) {
    ASSERT_TRUE(test::start_vips());
    std::mt19937 rng(512);
    struct Setting {
        int quality;
        bool subsample, progressive;
        int bands;
    };
    const Setting settings[] = {{85, true, false, 3}, {50, true, false, 3}, {98, false, false, 3},
                                {85, false, true, 3}, {75, true, true, 3},  {90, false, false, 1},
                                {60, false, true, 1}, {85, false, false, 4}};
    int compared = 0;
    for (int n = 0; n < 320; ++n) {
        const Setting& set = settings[n % std::size(settings)];
        // The setting changes with every picture and the kind only after eight, so 32 pictures
        // cover each setting with each kind and 320 go round ten times. Picture 9, for example,
        // has setting 1 and kind 1.
        const int kind = (n / std::size(settings)) % 4;
        const int w = n % 10 == 0 ? 512 : 9 + static_cast<int>(rng() % 300);
        const int h = n % 10 == 0 ? 384 : 8 + static_cast<int>(rng() % 300);
        const std::uint32_t seed = rng();
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * set.bands);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int b = 0; b < set.bands; ++b) {
                    std::uint8_t v = 0;
                    if (kind == 0) v = static_cast<std::uint8_t>(rng());
                    if (kind == 1)
                        v = static_cast<std::uint8_t>((x * (b + 2) + y * (seed % 5) + seed) & 0xFF);
                    if (kind == 2) v = static_cast<std::uint8_t>(((x / 17 + y / 13 + b) % 2 ? 230 : 20));
                    if (kind == 3)
                        v = static_cast<std::uint8_t>(128 + 100 * std::sin((x + seed % 50) / 23.0 + b) *
                                                                std::cos(y / 31.0));
                    px[(static_cast<std::size_t>(y) * w + x) * set.bands + b] = v;
                }
        Image image(vips_image_new_from_memory(px.data(), px.size(), w, h, set.bands, VIPS_FORMAT_UCHAR));
        ASSERT_TRUE(image);
        // Marks the four bands as ink channels; without it nothing tells the saver that the fourth
        // is black rather than alpha.
        if (set.bands == 4) vips_image_set_int(image.get(), "interpretation", VIPS_INTERPRETATION_CMYK);
        void* buffer = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", set.quality, "subsample_mode",
                                       set.subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF,
                                       "interlace", set.progressive, nullptr),
                  0)
            << vips_error_buffer();
        std::string bytes(static_cast<const char*>(buffer), length);
        g_free(buffer);
        // Every fifth one cut short: libjpeg warns, libvips decides.
        if (n % 5 == 4) bytes.resize(bytes.size() * 2 / 3);
        const auto expected = vips_only(bytes);
        auto got = fingerprint_bytes(bytes, "p.jpg");
        // Agreement on success comes first, since a shortened file may be refused. Both sides
        // refusing it is a pass, and there is then no hash to compare.
        ASSERT_EQ(got.has_value(), expected.has_value()) << "picture " << n;
        if (!expected) continue;
        EXPECT_EQ(got->hash, expected->hash) << "picture " << n << " kind " << kind << " setting "
                                             << n % std::size(settings) << " " << w << "x" << h;
        EXPECT_EQ(got->width, expected->width);
        EXPECT_EQ(got->height, expected->height);
        ++compared;
    }
    // Of 320 pictures 64 are cut short, which leaves 256 whole ones. The bound therefore holds
    // even if every shortened file is refused, and fails if whole files start to drop out.
    EXPECT_GT(compared, 250);
}

} // namespace
} // namespace kestrova::duplicates
