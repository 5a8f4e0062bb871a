/*
 * Exercises picture editing from parameter checks through to written copies: validation, geometry
 * planning, the tone cube, automatic suggestions, editor and panorama previews, and export. The
 * pure calculations run on numbers or RGBA buffers painted in memory, while the file tests write
 * small pictures into a temporary folder, run the export and read the result back as pixels.
 * Helpers build two kinds of input: pictures whose slant or colour is known in advance, and files
 * that break at a chosen point. Expected messages are compared as exact text, so a changed wording
 * fails here too.
 */
#include "core/ids.hpp"
#include "core/json.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "metadata/edit_render.hpp"
#include "metadata/image_editing.hpp"
#include "metadata/panorama.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using image_editing::ImageEditParameters;
using image_editing::RgbaImage;

// Binary mode keeps the bytes unchanged, which matters where two reads of one picture are
// compared. A file that can't be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PNG whose header claims the size but whose pixel data is cut short: anything that decodes it fails.
void write_png_header_only(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    std::string bytes = "\x89PNG\r\n\x1A\n";
    // Appends one PNG chunk: body length in big-endian order, type, body, then the CRC. The CRC
    // covers type and body but not the length, as the format demands.
    auto chunk = [&](const std::string& type, const std::string& body) {
        for (int s = 24; s >= 0; s -= 8)
            bytes.push_back(static_cast<char>((body.size() >> s) & 0xFF));
        const std::string data = type + body;
        bytes += data;
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        for (int s = 24; s >= 0; s -= 8)
            bytes.push_back(static_cast<char>((crc >> s) & 0xFF));
    };
    std::string ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            ihdr.push_back(static_cast<char>((v >> s) & 0xFF));
    // The explicit length 5 keeps the zero bytes, where a plain literal would stop at the first
    // one. With two 4-byte sizes before it the header body reaches the 13 bytes that PNG
    // prescribes.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    // The chunk has a correct length and CRC around a compressed stream that stops after four
    // bytes, so a reader gets through the header and fails when it asks for pixel rows.
    chunk("IDAT", std::string("\x78\x9C\x63\x00", 4));
    chunk("IEND", "");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Decoded 8-bit pixels of a written copy (libjpeg for JPEG, libvips for PNG).
struct Pixels {
    // All three stay 0 when a file couldn't be read, which a test can check before looping over
    // pixels.
    int width = 0, height = 0, bands = 0;
    std::vector<std::uint8_t> data;
    // Points at the first band of a pixel in row-major, interleaved data: for a 48-pixel-wide RGB
    // picture, (44, 2) is byte (2 * 48 + 44) * 3 = 420. Coordinates aren't checked, so callers
    // must stay inside the picture.
    const std::uint8_t* at(int x, int y) const {
        return &data[(static_cast<std::size_t>(y) * width + x) * bands];
    }
};
// The extension picks the decoder, and the comparison is case-sensitive: ".jpg" goes through the
// JPEG reader with three bands, everything else through libvips with the band count of the file.
Pixels read_pixels(const fs::path& file) {
    Pixels p;
    if (file.extension() == ".jpg") {
        auto facts = test::read_jpeg(file);
        p.width = static_cast<int>(facts.width), p.height = static_cast<int>(facts.height), p.bands = 3;
        p.data = facts.rgb;
        return p;
    }
    VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
    if (!image) return p;
    std::size_t length = 0;
    // libvips hands over a newly allocated buffer that the caller owns, hence the copy into the
    // vector followed by g_free. The image itself is a separate reference and is released on its
    // own.
    void* data = vips_image_write_to_memory(image, &length);
    p.width = vips_image_get_width(image), p.height = vips_image_get_height(image),
    p.bands = vips_image_get_bands(image);
    p.data.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
    g_free(data);
    g_object_unref(image);
    return p;
}

// Returns the bare values of the requested tags, one per line in the order asked for; -n keeps
// them numeric, so an orientation reads as 1 and not as words. Error output is dropped, and a
// command that can't be started gives an empty string.
std::string exiftool(const fs::path& file, const std::string& tags) {
    const std::string command = "exiftool -s3 -n " + tags + " '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

RgbaImage flat_image(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    // The grey value first goes into all four bytes of a pixel; the loop then starts at index 3
    // and steps by 4 to make just the alpha bytes opaque.
    RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey)};
    for (std::size_t i = 3; i < image.pixels.size(); i += 4)
        image.pixels[i] = 255;
    return image;
}

// Sets one pixel to an opaque grey. The position isn't checked against the picture size.
void fill(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t v) {
    auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    p[0] = p[1] = p[2] = v, p[3] = 255;
}

ImageEditParameters neutral() {
    return {};
}

// GoogleTest builds a new fixture for each test, so each gets its own folder. A failed start of
// libvips is a fatal failure in SetUp, and the test body is then skipped.
class ImageEditing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::start_vips()); }
    test::TempDir dir;
};

TEST(ImageEditParameters, ValidationRulesInOrder) {
    struct Case {
        void (*change)(ImageEditParameters&);
        const char* message; // null: accepted
    };
    // The wording speaks of -100 to 100 while the fields run from -1 to 1. Vertical perspective
    // falls under this rule as well, not under the one for rotation.
    const char* tone = "Bildkorrekturen müssen zwischen -100 und 100 liegen.";
    const char* turn = "Die Feindrehung muss zwischen -10 und +10 Grad liegen.";
    const char* crop = "Der gewählte Bildausschnitt ist ungültig.";
    // Several cases sit right beside a limit: a full-width crop may be 1.000001 wide but not
    // 1.00001, so a tiny rounding excess is tolerated. NAN must be refused although it compares as
    // neither below -1 nor above 1. The last case breaks two rules at once and expects the tone
    // message, which fixes the order of the checks.
    const std::vector<Case> cases = {
        {[](ImageEditParameters& p) { p.brightness = 1; }, nullptr},
        {[](ImageEditParameters& p) { p.brightness = 1.0001; }, tone},
        {[](ImageEditParameters& p) { p.verticalPerspective = -1.5; }, tone},
        {[](ImageEditParameters& p) { p.highlights = NAN; }, tone},
        {[](ImageEditParameters& p) { p.rotationDegrees = 10; }, nullptr},
        {[](ImageEditParameters& p) { p.rotationDegrees = -10.01; }, turn},
        {[](ImageEditParameters& p) { p.cropWidth = 1.000001; }, nullptr},
        {[](ImageEditParameters& p) { p.cropWidth = 1.00001; }, crop},
        {[](ImageEditParameters& p) { p.cropWidth = 0.0099; }, crop},
        {[](ImageEditParameters& p) { p.cropY = -0.0001; }, crop},
        {[](ImageEditParameters& p) { p.cropX = 0.5, p.cropWidth = 0.500001; }, crop},
        {[](ImageEditParameters& p) { p.rotationDegrees = 11, p.contrast = 2; }, tone},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Starting from defaults for each case means that a refusal can come from nothing but the
        // fields its lambda sets.
        ImageEditParameters p;
        cases[i].change(p);
        // An empty result means accepted. In the branch for accepted cases, *message is evaluated
        // just when the expectation fails, so an empty optional isn't dereferenced.
        auto message = image_editing::validate_parameters(p);
        if (cases[i].message)
            EXPECT_EQ(message.value_or("accepted"), cases[i].message) << i;
        else
            EXPECT_FALSE(message) << i << ": " << *message;
    }
}

TEST(ImageEditParameters, StrictReading) {
    // Rotation and perspective are left out on purpose: these two may be absent and read as 0,
    // whereas a missing cropHeight further down is an error. The unknown key "extra" must not
    // cause a refusal, and the integer 1 must be accepted for a floating-point field.
    auto full = Json::parse(R"({"brightness":0,"contrast":0,"saturation":0,"shadows":0,"highlights":1,
        "cropX":0,"cropY":0,"cropWidth":1,"cropHeight":1,"extra":"ignored"})");
    auto read = image_editing::parameters_from_json(full);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->highlights, 1.0);
    EXPECT_EQ(read->rotationDegrees, 0.0);
    EXPECT_EQ(read->verticalPerspective, 0.0);

    auto missing = full;
    missing.erase("cropHeight");
    EXPECT_EQ(image_editing::parameters_from_json(missing).error(), "missing field `cropHeight`");
    // A number written as text is refused and not converted.
    auto text = full;
    text["contrast"] = "0";
    EXPECT_FALSE(image_editing::parameters_from_json(text));
    EXPECT_NE(image_editing::parameters_from_json(Json::array()).error().find("struct ImageEditParameters"),
              std::string::npos);
}

TEST(EditableExtension, LowerCaseJpegAndPngOnly) {
    // std::filesystem treats ".JPG" as a hidden file name without an extension, so this case rules
    // out relying on path::extension() alone. The refused names below include one whose extension
    // is not valid UTF-8.
    EXPECT_EQ(image_editing::editable_extension("a/.JPG").value_or(""), "jpg");
    EXPECT_EQ(image_editing::editable_extension("a/b.Jpeg").value_or(""), "jpeg");
    EXPECT_EQ(image_editing::editable_extension("b.png").value_or(""), "png");
    for (const char* name : {"b.gif", "b", "b.\xff"})
        EXPECT_EQ(image_editing::editable_extension(name).error(),
                  "Die einfache Bildbearbeitung unterstützt zunächst JPEG und PNG.");
}

TEST(EditGeometry, FineRotationAndPerspectiveSizes) {
    using edit_render::Size;
    // The aspect ratio is kept and the result has to fit inside the turned picture. For 3 degrees
    // the height is the tighter limit: 3000 / (4000 * sin 3° + 3000 * cos 3°) is about 0.936,
    // which gives 3744 x 2808. The direction of the turn makes no difference to the size.
    EXPECT_EQ(edit_render::fine_rotation_size(4000, 3000, 3), (Size{3744, 2808}));
    EXPECT_EQ(edit_render::fine_rotation_size(4000, 3000, -3), (Size{3744, 2808}));
    EXPECT_EQ(edit_render::fine_rotation_size(4000, 3000, 10), (Size{3289, 2466}));
    EXPECT_EQ(edit_render::fine_rotation_size(4000, 3000, 0.00001), (Size{4000, 3000}));

    ImageEditParameters p;
    // 15 degrees gives the same size as 10 above, so planning limits the angle itself where
    // validation would refuse it.
    p.rotationDegrees = 15;
    EXPECT_EQ(edit_render::plan_geometry(4000, 3000, p)->rotated, (Size{3289, 2466}));

    p = {};
    // Correcting perspective makes the picture taller, so a source within the limit can exceed it
    // afterwards. 14000 * 14268 is 199,752,000 pixels and passes; the slightly stronger 0.11
    // crosses 200 million and gets the message that names the perspective correction.
    p.verticalPerspective = 0.1;
    EXPECT_EQ(edit_render::plan_geometry(14000, 14000, p)->corrected, (Size{14000, 14268}));
    p.verticalPerspective = 0.11;
    EXPECT_EQ(edit_render::plan_geometry(14000, 14000, p).error(),
              "Die Perspektivkorrektur überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.");
    // A negative value stretches the height just as a positive one does: 580 / 0.58 = 1000.
    p.verticalPerspective = -1;
    EXPECT_EQ(edit_render::plan_geometry(580, 580, p)->corrected, (Size{580, 1000}));

    p = {};
    // The limit is inclusive: 20000 * 10000 is exactly 200 million pixels, and one more row is
    // refused.
    EXPECT_EQ(edit_render::plan_geometry(20000, 10000, p)->output, (Size{20000, 10000}));
    EXPECT_EQ(edit_render::plan_geometry(20000, 10001, p).error(),
              "Das Bild überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.");
    p.cropWidth = 0.01; // 0.6 pixels of a 60-pixel picture
    EXPECT_EQ(edit_render::plan_geometry(60, 60, p).error(), "Der gewählte Bildausschnitt ist zu klein.");
    // A crop starting at 1.2 lies to the right of the picture. validate_parameters isn't called
    // here, so planning has to refuse it by itself.
    p.cropWidth = 0.2, p.cropX = 1.2;
    EXPECT_FALSE(edit_render::plan_geometry(600, 60, p));
}

TEST(ToneCube, IdentityAtZeroAndDirectionOfEachValue) {
    // With all values at 0 each node must return its own colour. The cube has 32 nodes per
    // channel, indexed red + 32 * green + 1024 * blue, and node n stands for n / 31. Three
    // different coordinates are used so that swapped axes would show.
    auto identity = edit_render::create_tone_cube(0, 0, 0, 0, 0);
    ASSERT_EQ(identity.size(), 32u * 32 * 32);
    const auto& e = identity[5 + 32 * 17 + 1024 * 30];
    EXPECT_NEAR(e[0], 5 / 31.0, 1e-5);
    EXPECT_NEAR(e[1], 17 / 31.0, 1e-5);
    EXPECT_NEAR(e[2], 30 / 31.0, 1e-5);
    EXPECT_EQ(e[3], 1.0f);

    // The grey node lies just under the middle (15 / 31 is about 0.48), where brightness shows in
    // both directions. The dark node (6 / 31, about 0.19) is far enough below it for contrast to
    // push it down and for shadows to lift it.
    const std::size_t grey = 15 + 32 * 15 + 1024 * 15, dark = 6 + 32 * 6 + 1024 * 6;
    const std::size_t red = 31 + 32 * 4 + 1024 * 4;
    EXPECT_GT(edit_render::create_tone_cube(0.5, 0, 0, 0, 0)[grey][0], 15 / 31.0f);
    EXPECT_LT(edit_render::create_tone_cube(-0.5, 0, 0, 0, 0)[grey][0], 15 / 31.0f);
    EXPECT_LT(edit_render::create_tone_cube(0, 1, 0, 0, 0)[dark][0], 6 / 31.0f);
    EXPECT_GT(edit_render::create_tone_cube(0, 0, 0, 1, 0)[dark][0], 6 / 31.0f);
    // Saturation at -1 must leave a strong red with three equal channels, whatever grey level that
    // turns out to be.
    const auto desaturated = edit_render::create_tone_cube(0, 0, -1, 0, 0)[red];
    EXPECT_NEAR(desaturated[0], desaturated[1], 1e-5);
    EXPECT_NEAR(desaturated[1], desaturated[2], 1e-5);
}

// The same table of colours the page's tone test reads: cube nodes must match the page's formula.
TEST(ToneCube, MatchesThePageOnTheSharedCases) {
    const auto table = Json::parse(slurp(KESTROVA_TONE_CASES));
    // Guards against a table that is empty or cut short, with which the loop below would pass
    // without comparing much.
    ASSERT_GT(table.at("cases").size(), 50u);
    for (const auto& c : table.at("cases")) {
        const auto& p = c.at("parameters");
        const auto cube = edit_render::create_tone_cube(p[0], p[1], p[2], p[3], p[4]);
        const auto& n = c.at("node");
        const auto& e =
            cube[n[0].get<std::size_t>() + 32 * n[1].get<std::size_t>() + 1024 * n[2].get<std::size_t>()];
        // Cube values run from 0 to 1 and are scaled to 8-bit levels for the comparison; a
        // difference of just over half a level is allowed.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(e[ch] * 255, c.at("expected")[ch].get<double>(), 0.51)
                << c.dump() << " channel " << ch;
    }
}

TEST(GeometryMath, WeightedMedianAndLineFit) {
    using image_editing::WeightedPoint;
    using image_editing::WeightedValue;
    // The values are given out of order. Once sorted, 1 already carries half of the total weight
    // of 2, so the lower value is the answer and not 1.5 or 2.
    std::vector<WeightedValue> two{{2, 1}, {1, 1}};
    EXPECT_EQ(image_editing::weighted_median(two), 1.0);
    // With no weight at all there is no median, and the result is empty instead of an arbitrary
    // value.
    std::vector<WeightedValue> zero{{1, 0}, {2, 0}};
    EXPECT_FALSE(image_editing::weighted_median(zero));

    // Three points lie perfectly on a line and are still refused as too few; the fits that succeed
    // below have four.
    std::vector<WeightedPoint> three{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
    EXPECT_FALSE(image_editing::weighted_line_fit(three));
    // Points sharing one x have no spread to divide by, so no slope exists and the fit must give
    // nothing.
    std::vector<WeightedPoint> same_x{{1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 3, 1}};
    EXPECT_FALSE(image_editing::weighted_line_fit(same_x));
    // A level line does have a slope, but its y values don't vary, which would make the
    // correlation 0 / 0. It is reported as 0 instead of NaN.
    std::vector<WeightedPoint> flat{{0, 2, 1}, {1, 2, 1}, {2, 2, 1}, {3, 2, 1}};
    EXPECT_EQ(image_editing::weighted_line_fit(flat)->correlation, 0.0);
    // The points follow y = 2x + 1 exactly. The double weight on one of them must not shift slope
    // or intercept, because it already lies on the line.
    std::vector<WeightedPoint> line{{0, 1, 1}, {1, 3, 2}, {2, 5, 1}, {3, 7, 1}};
    auto fit = image_editing::weighted_line_fit(line);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->slope, 2, 1e-12);
    EXPECT_NEAR(fit->intercept, 1, 1e-12);
    EXPECT_NEAR(fit->correlation, 1, 1e-12);
    EXPECT_NEAR(fit->rms, 0, 1e-12);
}

TEST(Suggestions, ToneValues) {
    auto zero = [](const image_editing::SuggestedImageAdjustments& a) {
        return a.brightness == 0 && a.contrast == 0 && a.saturation == 0 && a.shadows == 0 &&
               a.highlights == 0;
    };
    EXPECT_TRUE(zero(image_editing::suggest_adjustments(flat_image(40, 40, 120))));
    // Colour remains in the pixels but they are fully transparent, so this covers a picture with
    // nothing visible to measure.
    auto transparent = flat_image(40, 40, 120);
    for (std::size_t i = 3; i < transparent.pixels.size(); i += 4)
        transparent.pixels[i] = 0;
    EXPECT_TRUE(zero(image_editing::suggest_adjustments(transparent)));

    // Two halves 10 and 11 grey levels apart: the range limit lies between them.
    auto split = [](std::uint8_t low, std::uint8_t high) {
        auto image = flat_image(40, 40, low);
        for (std::uint32_t y = 20; y < 40; ++y)
            for (std::uint32_t x = 0; x < 40; ++x)
                fill(image, x, y, high);
        return image;
    };
    EXPECT_TRUE(zero(image_editing::suggest_adjustments(split(40, 50))));
    EXPECT_FALSE(zero(image_editing::suggest_adjustments(split(40, 51))));

    // Levels 10 and 90 make a dark picture with enough range to act on. Brightness, contrast and
    // shadows must go up, yet the suggestions stay within caps far below the permitted 1.
    auto dark = image_editing::suggest_adjustments(split(10, 90));
    EXPECT_GT(dark.brightness, 0);
    EXPECT_GT(dark.contrast, 0);
    EXPECT_GT(dark.shadows, 0);
    EXPECT_LE(dark.brightness, 0.15);
    EXPECT_LE(dark.contrast, 0.22);
    EXPECT_LE(dark.saturation, 0.12);
    EXPECT_LE(dark.shadows, 0.20);
    EXPECT_LE(dark.highlights, 0.12);
    // Suggestions come in steps of 0.01: rounding to two decimals must leave the value as it is.
    EXPECT_DOUBLE_EQ(dark.contrast, std::round(dark.contrast * 100) / 100);
}

// Dark stripes on light ground, each line rising to the right by `degrees`.
RgbaImage stripes(std::uint32_t w, std::uint32_t h, double degrees) {
    auto image = flat_image(w, h, 220);
    const double slope = std::tan(degrees * M_PI / 180);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Pixels with the same v form one line. Since v grows with x for a positive slope, y
            // has to shrink to the right to keep v constant, and so the line rises. Measuring x
            // from the middle leaves the centre column unshifted.
            const double v = y + slope * (x - w / 2.0);
            // Paints 20 rows out of 60. fmod keeps the sign of its first argument, so without the
            // added 1000 negative values near the upper edge would all count as below 20 and turn
            // dark.
            if (std::fmod(v + 1000, 60) < 20) fill(image, x, y, 30);
        }
    return image;
}

TEST(Suggestions, StraighteningFromHorizontalEdges) {
    // Lines rising to the right need a clockwise turn, which is positive here. Stripes give no
    // reason to correct perspective, so that value has to stay 0.
    auto tilted = image_editing::suggest_geometry(stripes(1400, 1050, 2));
    EXPECT_NEAR(tilted.rotationDegrees, 2.0, 0.1);
    EXPECT_EQ(tilted.verticalPerspective, 0);
    EXPECT_GT(tilted.confidence, 0);
    EXPECT_NEAR(image_editing::suggest_geometry(stripes(1400, 1050, -3)).rotationDegrees, -3.0, 0.1);

    // Without edges there is nothing to measure: the answer is no turn, with confidence 0 to tell
    // it apart from a picture found to be straight.
    auto blank = image_editing::suggest_geometry(flat_image(800, 600, 128));
    EXPECT_EQ(blank.rotationDegrees, 0);
    EXPECT_EQ(blank.confidence, 0);
    EXPECT_EQ(image_editing::suggest_geometry(stripes(1400, 40, 2)).confidence, 0); // analysis copy under 32
}

// A 13-pixel dark bar centred at x_at in row y, with partly covered pixels shaded (an aliased staircase
// would read as short horizontal edges).
void draw_bar(RgbaImage& image, std::uint32_t y, double x_at) {
    // The loop reaches 8 pixels to either side, beyond the half width of 6.5, so partly covered
    // border pixels are included.
    for (int x = static_cast<int>(x_at) - 8; x <= static_cast<int>(x_at) + 8; ++x) {
        if (x < 0 || x >= static_cast<int>(image.width)) continue;
        // The overlap of pixel [x, x + 1] with the bar [x_at - 6.5, x_at + 6.5]. For x_at = 100,
        // pixel 93 is covered by 94 - 93.5 = 0.5, while pixel 92 comes out at -0.5 and is clamped
        // to 0.
        const double cover =
            std::clamp(std::min(x + 1.0, x_at + 6.5) - std::max<double>(x, x_at - 6.5), 0.0, 1.0);
        const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
        // Blends from the existing grey towards 30 by the covered share: half cover on a ground of
        // 220 gives 220 - 0.5 * 190 = 125. Reading one channel is enough because the ground is
        // grey.
        fill(image, static_cast<std::uint32_t>(x), y,
             static_cast<std::uint8_t>(std::lround(p[0] - cover * (p[0] - 30))));
    }
}

// Vertical bars that lean towards the centre at the top, as a building photographed from below.
RgbaImage converging(std::uint32_t w, std::uint32_t h, double top_inset) {
    auto image = flat_image(w, h, 220);
    for (std::uint32_t y = 0; y < h; ++y) {
        const double t = 1.0 - static_cast<double>(y) / h; // 1 at the top
        for (int bar = 0; bar < 12; ++bar) {
            const double bottom_x = (bar + 0.5) / 12.0 * w;
            // Pulls a bar towards the centre in proportion to its distance from it. With w = 1050
            // and top_inset = 0.08 the first bar stands near 43.75 at the bottom and at 43.75 +
            // 481.25 * 0.16 = 120.75 at the top; the last one mirrors it.
            const double x_at = bottom_x + (w / 2.0 - bottom_x) * 2 * top_inset * t;
            draw_bar(image, y, x_at);
        }
    }
    return image;
}

// Vertical bars all leaning by `degrees`, their tops to the right for positive values.
RgbaImage leaning(std::uint32_t w, std::uint32_t h, double degrees) {
    auto image = flat_image(w, h, 220);
    const double run = std::tan(degrees * M_PI / 180);
    for (std::uint32_t y = 0; y < h; ++y)
        for (int bar = 0; bar < 12; ++bar) {
            // The bars pivot about mid-height, where the shift is 0. At 3 degrees and a height of
            // 1400 the top row moves about 700 * 0.052 = 37 pixels to the right and the bottom
            // equally far to the left.
            const double x_at = (bar + 0.5) / 12.0 * w + run * (h / 2.0 - y);
            draw_bar(image, y, x_at);
        }
    return image;
}

TEST(Suggestions, StraighteningFromVerticalEdges) {
    // Tops leaning right need a counter-clockwise turn.
    auto g = image_editing::suggest_geometry(leaning(1050, 1400, 3));
    EXPECT_NEAR(g.rotationDegrees, -3.0, 0.15);
    // Bars that all lean alike are parallel, so they must be read as a tilt and not as converging
    // lines.
    EXPECT_EQ(g.verticalPerspective, 0);
}

TEST(Suggestions, PerspectiveFromConvergingVerticals) {
    // The leans mirror each other about the centre, so there is no common tilt to correct and
    // rotation has to stay 0 while perspective is suggested.
    auto g = image_editing::suggest_geometry(converging(1050, 1400, 0.08));
    EXPECT_GT(g.verticalPerspective, 0);
    EXPECT_LE(g.verticalPerspective, 0.4);
    EXPECT_EQ(g.rotationDegrees, 0);
}

TEST_F(ImageEditing, PreviewIsUprightAndFitted) {
    // A red mark in the stored top-left corner; orientation 6 shows it at the top right.
    const auto file = dir / "portrait.jpg";
    ASSERT_TRUE(test::write_picture(file, 400, 300, 3, ".jpg", 6, [](int x, int y, int band) {
        return static_cast<std::uint8_t>(x < 100 && y < 75 ? (band == 0 ? 255 : 0) : 128);
    }));
    auto preview = image_editing::load_editor_preview(file);
    ASSERT_TRUE(preview) << preview.error();
    // Original sizes are reported after the orientation is applied, so the stored 400 x 300
    // becomes 300 x 400. The preview is then enlarged 3.5 times until its longer side is 1400.
    EXPECT_EQ(preview->originalWidth, 300u);
    EXPECT_EQ(preview->originalHeight, 400u);
    EXPECT_EQ(preview->previewWidth, 1050u);
    EXPECT_EQ(preview->previewHeight, 1400u);
    ASSERT_EQ(preview->dataUrl.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the "data:image/jpeg;base64," prefix checked just above; the PNG prefix
    // used further down is one character shorter.
    auto jpeg = ids::base64_decode(preview->dataUrl.substr(23));
    ASSERT_TRUE(jpeg);
    const auto decoded_file = dir.write("decoded.jpg", *jpeg);
    auto facts = test::read_jpeg(decoded_file);
    ASSERT_EQ(facts.width, 1050u);
    // The wide thresholds leave room for JPEG loss. Turned upright and enlarged, the mark covers
    // roughly the rightmost 262 columns and the top 350 rows, so (1000, 50) is inside it and (50,
    // 50) is not.
    auto red_at = [&](unsigned x, unsigned y) {
        const auto* p = &facts.rgb[(static_cast<std::size_t>(y) * facts.width + x) * 3];
        return p[0] > 200 && p[1] < 60;
    };
    EXPECT_TRUE(red_at(1000, 50));
    EXPECT_FALSE(red_at(50, 50));

    // A landscape picture is fitted by its width instead. PNG is kept as the preview format here,
    // so the alpha band has to survive.
    const auto png = dir / "alpha.png";
    ASSERT_TRUE(test::write_picture(png, 700, 350, 4, ".png"));
    auto png_preview = image_editing::load_editor_preview(png);
    ASSERT_TRUE(png_preview) << png_preview.error();
    EXPECT_EQ(png_preview->previewWidth, 1400u);
    EXPECT_EQ(png_preview->previewHeight, 700u);
    ASSERT_EQ(png_preview->dataUrl.rfind("data:image/png;base64,", 0), 0u);
    const auto png_file = dir.write("decoded.png", *ids::base64_decode(png_preview->dataUrl.substr(22)));
    EXPECT_EQ(read_pixels(png_file).bands, 4);

    // A JPEG under a .png name decodes by its content but previews as PNG.
    fs::copy_file(file, dir / "disguised.png");
    auto disguised = image_editing::load_editor_preview(dir / "disguised.png");
    ASSERT_TRUE(disguised) << disguised.error();
    EXPECT_EQ(disguised->dataUrl.rfind("data:image/png;base64,", 0), 0u);
}

// A PNG larger than the preview is reduced in one pass over its rows: each preview pixel averages its area.
TEST_F(ImageEditing, LargePngPreviewAveragesItsArea) {
    const auto png = dir / "large.png";
    // At half size each preview pixel covers 2 x 2 source pixels. The checker puts two 255s and
    // two 0s into that block, 510 / 4 = 127.5, rounded to 128; picking single pixels would give 0
    // or 255.
    ASSERT_TRUE(test::write_picture(png, 2800, 2100, 4, ".png", 0, [](int x, int y, int band) {
        if (band == 3) return static_cast<std::uint8_t>(x < 1400 ? 255 : 0);
        if (band == 0) return static_cast<std::uint8_t>((x + y) % 2 ? 255 : 0); // a checker averaging to grey
        return static_cast<std::uint8_t>(band == 1 ? 40 : 200);
    }));
    auto preview = image_editing::load_editor_preview(png);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->originalWidth, 2800u);
    EXPECT_EQ(preview->previewWidth, 1400u);
    EXPECT_EQ(preview->previewHeight, 1050u);
    const auto file = dir.write("large-preview.png", *ids::base64_decode(preview->dataUrl.substr(22)));
    const auto pixels = read_pixels(file);
    ASSERT_EQ(pixels.bands, 4);
    ASSERT_EQ(pixels.width, 1400);
    auto at = [&](int x, int y, int band) {
        return pixels.data[(static_cast<std::size_t>(y) * 1400 + x) * 4 + band];
    };
    // Column 699 is the last one built from opaque source columns and 700 the first built from
    // transparent ones, so an average reaching one pixel too far would change an alpha value at
    // this border.
    for (int x : {0, 300, 699})
        EXPECT_EQ((std::array<int, 4>{at(x, 500, 0), at(x, 500, 1), at(x, 500, 2), at(x, 500, 3)}),
                  (std::array<int, 4>{128, 40, 200, 255}))
            << x;
    EXPECT_EQ(at(700, 500, 3), 0);
    EXPECT_EQ(at(1399, 1049, 3), 0);

    // Rows that end early fail the pass with the decoding message, not a picture half made of nothing.
    write_png_header_only(dir / "cut.png", 3000, 2000);
    auto cut = image_editing::load_editor_preview(dir / "cut.png");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().rfind("Das Bild konnte nicht dekodiert werden: ", 0), 0u) << cut.error();
}

TEST_F(ImageEditing, OversizedPicturesAreRefusedFromTheHeader) {
    // The header-only files have no pixels: reaching the decoder would give the decoding message instead.
    write_png_header_only(dir / "huge.png", 20000, 10001);
    EXPECT_EQ(image_editing::load_editor_preview(dir / "huge.png").error(),
              "Das Bild überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.");
    // Exactly 200 megapixels has to get past the size check. The file still has no usable pixels,
    // so a decoding error is fine and just the limit message would be wrong.
    write_png_header_only(dir / "edge.png", 20000, 10000);
    auto edge = image_editing::load_editor_preview(dir / "edge.png");
    EXPECT_TRUE(edge || edge.error().find("200 Megapixeln") == std::string::npos);
    EXPECT_EQ(edit_render::export_edited_image(dir / "huge.png", dir / "out.png", neutral()).error(),
              "Das Bild überschreitet das sichere Bearbeitungslimit von 200 Megapixeln.");
    // 16000 * 8001 is 128,016,000 pixels, just over the panorama limit, which is lower than the
    // one for editing.
    write_png_header_only(dir / "pano.png", 16000, 8001);
    EXPECT_EQ(panorama::load(dir / "pano.png").error(),
              "Panorama überschreitet das Limit von 128 Megapixeln.");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(ImageEditing, NeutralExportKeepsMetadataAndMode) {
    const auto root = dir.path();
    fs::create_directory(root / "Urlaub");
    const auto source = root / "Urlaub" / "IMG_0042.JPG";
    ASSERT_TRUE(test::write_picture(source, 64, 48, 3, ".jpg", 0, [](int x, int y, int band) {
        return static_cast<std::uint8_t>(x < 16 && y < 12 ? (band == 0 ? 255 : 0) : 128);
    }));
    // The raw value 6 marks the stored 64 x 48 pixels as needing a quarter turn. Overwriting in
    // place avoids a backup copy beside the source, in the folder that is listed at the end.
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -Orientation#=6 -Keywords=Berg "
                           "-DateTimeOriginal='2024:05:01 10:00:00' -GPSLatitude=48.5 -GPSLatitudeRef=N '" +
                           source.string() + "'")
                              .c_str()),
              0);
    ::chmod(source.c_str(), 0600);
    // Taken after the tags are written, so the later comparison shows whether the export itself
    // touched the source.
    const std::string before = slurp(source);

    auto copy = image_editing::export_edited_copy(root, source, neutral());
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->relativePath, "Urlaub/IMG_0042_bearbeitet.jpg");
    EXPECT_EQ(copy->fileName, "IMG_0042_bearbeitet.jpg");
    const auto written = root / copy->relativePath;
    EXPECT_EQ(slurp(source), before);
    struct stat st;
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // The copy must take over the source's restricted mode and not open a private picture to other
    // users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The turn is now in the pixels, so width and height are swapped and the orientation has to
    // become 1; keeping 6 would make viewers turn the picture again. Keyword, date and position
    // are carried over.
    EXPECT_EQ(
        exiftool(written, "-Orientation -Keywords -DateTimeOriginal -GPSLatitude -ImageWidth -ImageHeight"),
        "1\nBerg\n2024:05:01 10:00:00\n48.5\n48\n64\n");
    auto pixels = read_pixels(written);
    EXPECT_GT(pixels.at(44, 2)[0], 200); // the mark, upright at the top right
    EXPECT_LT(pixels.at(2, 2)[0], 160);

    auto second = image_editing::export_edited_copy(root, source, neutral());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->fileName, "IMG_0042_bearbeitet_2.jpg");
    // rfind with position 0 tests the prefix alone. No working file of an export may remain beside
    // the finished copies.
    for (const auto& entry : fs::directory_iterator(root / "Urlaub"))
        EXPECT_EQ(entry.path().filename().string().rfind(".kestrova-edit-", 0), std::string::npos);
}

TEST_F(ImageEditing, RotationAndPerspectiveMoveThePixelsTheRightWay) {
    // A black horizontal line through the middle of a white picture.
    const auto line = dir / "line.png";
    ASSERT_TRUE(test::write_picture(line, 400, 200, 3, ".png", 0, [](int, int y, int) {
        return static_cast<std::uint8_t>(y >= 98 && y < 102 ? 0 : 255);
    }));
    ImageEditParameters p;
    p.rotationDegrees = 5;
    ASSERT_TRUE(edit_render::export_edited_image(line, dir / "turned.png", p));
    auto turned = read_pixels(dir / "turned.png");
    // Finds the line's height in one column. The strict comparison keeps the uppermost row when
    // several are equally dark.
    auto darkest_row = [&](const Pixels& image, int x) {
        int best = 0;
        for (int y = 0; y < image.height; ++y)
            if (image.at(x, y)[0] < image.at(x, best)[0]) best = y;
        return best;
    };
    // A positive angle turns clockwise, so the line ends lower on the right. At 5 degrees the two
    // columns differ by about 26 rows, well above the 10 asked for.
    EXPECT_GT(darkest_row(turned, turned.width - 20), darkest_row(turned, 20) + 10);

    // The left quarter is red; v = 1 narrows the top of the quad to the middle 16 % of the width.
    const auto quarter = dir / "quarter.png";
    ASSERT_TRUE(test::write_picture(quarter, 400, 290, 3, ".png", 0, [](int x, int, int band) {
        return static_cast<std::uint8_t>(x < 100 ? (band == 0 ? 255 : 0) : 200);
    }));
    p = {};
    // The middle 16 % of 400 pixels spans about 168 to 232, clear of the red that ends at 100, so
    // the top row must show none. The bottom row still uses the full width and keeps its red.
    p.verticalPerspective = 1;
    ASSERT_TRUE(edit_render::export_edited_image(quarter, dir / "keystone.png", p));
    auto keystone = read_pixels(dir / "keystone.png");
    EXPECT_EQ(keystone.width, 400);
    EXPECT_EQ(keystone.height, 500); // round(290 / 0.58)
    auto row_has_red = [&](int y) {
        for (int x = 0; x < keystone.width; ++x)
            if (keystone.at(x, y)[0] > 240 && keystone.at(x, y)[1] < 30) return true;
        return false;
    };
    EXPECT_FALSE(row_has_red(0));
    EXPECT_TRUE(row_has_red(keystone.height - 1));
}

// The source is decoded while the copy is rendered and rows behind the rendering are given back: on a
// one-colour picture every output pixel keeps the colour, so a row read before it arrived or after it was
// dropped shows up. Rows of several pages each, for every direction the rows can be walked in.
TEST_F(ImageEditing, StreamedSourceRowsAreAllThereWhenSampled) {
    struct Case {
        const char* suffix;
        int orientation;
        double rotation, perspective, crop_y, crop_height;
    };
    // Mixes both signs of rotation and perspective, crops at the top, middle and bottom, and
    // several orientations, since these decide in which order the source rows are needed.
    const Case cases[] = {{".png", 0, 10, 1, 0, 1},     {".png", 0, -10, -1, 0.5, 0.5},
                          {".jpg", 3, 4, 0.5, 0, 1},    {".jpg", 6, -4, 0.3, 0.2, 0.6},
                          {".jpg", 8, 7, -0.7, 0, 0.3}, {".jpg", 2, 0, 0, 0.1, 0.8}};
    const std::array<int, 3> colour{200, 120, 60};
    for (const auto& c : cases) {
        // The distance from the start of the array is the case number. It keeps the names apart,
        // which is needed because an export refuses an existing target.
        const auto name = "flat" + std::to_string(&c - cases) + c.suffix;
        const auto source = dir / name;
        ASSERT_TRUE(
            test::write_picture(source, 2400, 1500, 3, c.suffix, c.orientation,
                                [&](int, int, int band) { return static_cast<std::uint8_t>(colour[band]); }));
        ImageEditParameters p;
        p.rotationDegrees = c.rotation, p.verticalPerspective = c.perspective;
        p.cropY = c.crop_y, p.cropHeight = c.crop_height;
        const auto copy = dir / ("copy-" + name);
        auto exported = edit_render::export_edited_image(source, copy, p);
        ASSERT_TRUE(exported) << name << ": " << exported.error();
        const auto pixels = read_pixels(copy);
        // read_pixels reports a failure as size 0, and the loops below would then find no wrong
        // pixel and let the case pass.
        ASSERT_GT(pixels.width, 0) << name;
        // PNG is lossless, so one level of difference is already an error. JPEG loses a little
        // both in the source and in the copy, hence the margin of 4.
        const int tolerance = std::string(c.suffix) == ".png" ? 0 : 4;
        int off = 0;
        // Wrong values are counted and checked once per picture, so a bad copy gives one failure
        // instead of millions.
        for (int y = 0; y < pixels.height; ++y)
            for (int x = 0; x < pixels.width; ++x)
                for (int band = 0; band < 3; ++band)
                    off += std::abs(pixels.at(x, y)[band] - colour[band]) > tolerance;
        EXPECT_EQ(off, 0) << name;
    }
}

// Pixel data ending partway fails only once rendering is under way; nothing is left behind.
TEST_F(ImageEditing, PixelsEndingPartwayFailTheExportAndLeaveNothing) {
    const auto whole = dir / "whole.jpg";
    ASSERT_TRUE(test::write_picture(whole, 1600, 1200, 3, ".jpg"));
    const auto bytes = slurp(whole);
    // The uncut picture stays outside this folder, so the listing at the end should show the two
    // damaged inputs and nothing else.
    const auto folder = dir / "cut";
    fs::create_directory(folder);
    dir.write("cut/cut.jpg", bytes.substr(0, bytes.size() * 2 / 3));
    write_png_header_only(folder / "cut.png", 1600, 1200);
    ImageEditParameters p;
    p.rotationDegrees = 3;
    for (const char* name : {"cut.jpg", "cut.png"}) {
        // The target takes the extension of its input; a different one would be refused as a
        // format mismatch before the pixels matter.
        const auto out = folder / (std::string("out") + fs::path(name).extension().string());
        auto copy = edit_render::export_edited_image(folder / name, out, p);
        ASSERT_FALSE(copy) << name;
        EXPECT_EQ(copy.error(), "Das Bild konnte nicht dekodiert werden.") << name;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cut.jpg", "cut.png"}));
}

TEST_F(ImageEditing, SuggestedPerspectiveMakesVerticalsParallel) {
    // The outermost bar starts 44 pixels further in at the top than at the bottom: (300 - 25) *
    // 0.16. After export with the suggested value, its centre may differ by no more than 1 % of
    // the width between the two rows measured.
    const auto rgba = converging(600, 800, 0.08);
    auto g = image_editing::suggest_geometry(rgba);
    ASSERT_GT(g.verticalPerspective, 0);
    const auto file = dir / "tower.png";
    ASSERT_TRUE(test::write_picture(file, 600, 800, 3, ".png", 0, [&](int x, int y, int band) {
        // The buffer has four bytes per pixel while the file is written with three bands, so alpha
        // is left out.
        return rgba.pixels[(static_cast<std::size_t>(y) * 600 + x) * 4 + band];
    }));
    ImageEditParameters p;
    p.verticalPerspective = g.verticalPerspective;
    ASSERT_TRUE(edit_render::export_edited_image(file, dir / "upright.png", p));
    auto out = read_pixels(dir / "upright.png");
    // The outermost bar's centre in a row near the top and near the bottom.
    auto bar_centre = [&](int y) {
        // Walks from the left to the first pixel darker than 100, then on to the end of that dark
        // run, and takes the middle. The bounds checks keep both loops inside the row.
        int first = 0;
        while (first < out.width && out.at(first, y)[0] >= 100)
            ++first;
        int last = first;
        while (last + 1 < out.width && out.at(last + 1, y)[0] < 100)
            ++last;
        return (first + last) / 2.0;
    };
    EXPECT_NEAR(bar_centre(out.height / 10), bar_centre(out.height * 9 / 10), 0.01 * out.width);
}

TEST_F(ImageEditing, NamesAreNeverReplaced) {
    const auto root = dir.path();
    const auto source = root / "a.jpg";
    ASSERT_TRUE(test::write_picture(source, 32, 24, 3, ".jpg"));
    // A link to a missing target counts as absent for fs::exists, which follows links. The name is
    // taken all the same: the export must move on to _2 and must not create the target through the
    // link.
    fs::create_symlink(root / "missing-target", root / "a_bearbeitet.jpg");
    auto copy = image_editing::export_edited_copy(root, source, neutral());
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->fileName, "a_bearbeitet_2.jpg");
    EXPECT_TRUE(fs::is_symlink(root / "a_bearbeitet.jpg"));
    EXPECT_FALSE(fs::exists(root / "missing-target"));

    // Given an explicit target, the export refuses an existing file; looking for the next free
    // number is left to export_edited_copy.
    EXPECT_EQ(edit_render::export_edited_image(source, root / "a_bearbeitet_2.jpg", neutral()).error(),
              "Die Zieldatei existiert bereits.");
    EXPECT_EQ(edit_render::export_edited_image(source, root / "b.png", neutral()).error(),
              "Dateiendung und tatsächliches Bildformat stimmen nicht überein.");

    // Two simultaneous exports of one picture: both may pick the same free name, but the later move is
    // refused and nothing is overwritten.
    for (int round = 0; round < 3; ++round) {
        // launch::async forces a second thread, since a deferred call would run one after the
        // other. The captured references stay valid because get() waits for the thread within the
        // same round.
        auto first = std::async(std::launch::async,
                                [&] { return image_editing::export_edited_copy(root, source, neutral()); });
        auto other = image_editing::export_edited_copy(root, source, neutral());
        auto one = first.get();
        // One of the two must succeed. If the other loses the race, it has to report the existing
        // target, and if both succeed their names must differ.
        ASSERT_TRUE(one || other);
        if (one && other)
            EXPECT_NE(one->fileName, other->fileName);
        else
            EXPECT_EQ((one ? other : one).error(), "Die Zieldatei existiert bereits.");
    }
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().rfind(".kestrova-edit-", 0), std::string::npos);
}

TEST_F(ImageEditing, FailedWritesLeaveNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    const auto folder = dir / "locked";
    fs::create_directory(folder);
    const auto source = folder / "a.png";
    ASSERT_TRUE(test::write_picture(source, 32, 24, 3, ".png"));
    ::chmod(folder.c_str(), 0555);
    // With mode 0555 the source can be read but no file can be created beside it. Write permission
    // is restored right after the call, before any check, so the temporary folder can be cleaned
    // up.
    auto copy = image_editing::export_edited_copy(dir.path(), source, neutral());
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(copy.error(), "Das Ausgabeformat konnte nicht erzeugt werden.");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "a.png");
}

TEST_F(ImageEditing, PanoramaPreviewSizesAndRefusals) {
    ASSERT_TRUE(test::write_picture(dir / "wide.png", 2000, 1000, 4, ".png"));
    auto wide = panorama::load(dir / "wide.png");
    ASSERT_TRUE(wide) << wide.error();
    // The preview is enlarged until its longer side is 4096, and it is delivered as JPEG even for
    // a PNG with alpha.
    EXPECT_EQ(wide->width, 4096u);
    EXPECT_EQ(wide->height, 2048u);
    EXPECT_EQ(wide->dataUrl.rfind("data:image/jpeg;base64,", 0), 0u);

    ASSERT_TRUE(test::write_picture(dir / "turned.jpg", 400, 200, 3, ".jpg", 6));
    auto turned = panorama::load(dir / "turned.jpg");
    ASSERT_TRUE(turned) << turned.error();
    // The stored 400 x 200 is turned upright to 200 x 400 before fitting, so the height becomes
    // the longer side.
    EXPECT_EQ(turned->width, 2048u);
    EXPECT_EQ(turned->height, 4096u);

    // WebP content under a .jpg name: the refusal has to come from the actual format, not from the
    // extension.
    ASSERT_TRUE(test::write_picture(dir / "fake.jpg", 64, 32, 3, ".webp"));
    EXPECT_EQ(panorama::load(dir / "fake.jpg").error(), "Die Panoramaansicht unterstützt JPEG und PNG.");
}

} // namespace
} // namespace kestrova
