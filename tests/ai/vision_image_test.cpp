/*
 * Checks what happens to a picture on its way to recognition: scaling to a JPEG for the models,
 * tags derived from pixel sums, and text recognition with Tesseract. Test pictures are made by the
 * vips command line tool and altered with exiv2, so both must be installed, and results are
 * measured with vipsheader instead of the code under test. The scaling and tag tests work on bytes
 * plus a path. The recognition tests run with both model servers unreachable, so that the text
 * comes from Tesseract.
 */
#include "ai/lmstudio.hpp"
#include "ai/ollama.hpp"
#include "ai/prepared_image.hpp"
#include "ai/vision_image.hpp"
#include "ai/vision_ocr.hpp"
#include "ai/vision_tags.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm_double.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrova::vision {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::vector<std::uint8_t> bytes_of(const fs::path& file) {
    const std::string b = test::read_bytes(file);
    return {b.begin(), b.end()};
}

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What the independent reader says: "W x H".
std::string vipsheader_size(const fs::path& file) {
    // The two commands print one number per line, so "1024\n768\n" becomes "1024 x 768". Output
    // without a line break is returned as it is, which makes a failed tool show up as a mismatch
    // in the caller's comparison.
    std::string out;
    if (FILE* p = ::popen(
            fmt::format("vipsheader -f width '{0}'; vipsheader -f height '{0}'", file.string()).c_str(),
            "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    auto nl = out.find('\n');
    if (nl == std::string::npos) return out;
    return out.substr(0, nl) + " x " + out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
}

// A uniform RGB picture made by the vips tool.
fs::path uniform(const test::TempDir& tmp, const std::string& name, int w, int h, int r, int g, int b) {
    // Starts from a black picture and computes 1 * 0 + offset for each band, so the three offsets
    // become the colour. The file type follows from the extension in the name.
    const fs::path out = tmp / name;
    EXPECT_TRUE(sh(fmt::format("vips black '{0}.v' {1} {2} --bands 3 && vips linear '{0}.v' '{0}' '1 1 1' "
                               "'{3} {4} {5}' --uchar",
                               out.string(), w, h, r, g, b)));
    return out;
}

// Pictures that fit the box are not enlarged, and a side never drops to 0: 10 * 1024 / 20000 is
// 0.512 and becomes 1. For 6000 x 4000 the height 682.67 is cut to 682, and 682 * 1.5 then gives
// the width 1023 instead of 1024.
TEST(ResizeTarget, BoxRules) {
    const std::vector<std::pair<std::array<std::uint32_t, 2>, Size>> cases = {
        {{4000, 3000}, {1024, 768}}, {{1024, 100}, {1024, 100}}, {{1025, 1025}, {1024, 1024}},
        {{6000, 4000}, {1023, 682}}, {{20000, 10}, {1024, 1}},   {{10, 20000}, {1, 1024}},
        {{300, 200}, {300, 200}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(resize_target(in[0], in[1], 1024), out) << in[0] << "x" << in[1];
}

TEST(Preparation, SizesSignaturesAndOrientation) {
    test::TempDir tmp;
    for (auto [w, h, expected] : std::vector<std::tuple<int, int, std::string>>{{4000, 3000, "1024 x 768"},
                                                                                {1024, 100, "1024 x 100"},
                                                                                {1025, 1025, "1024 x 1024"},
                                                                                {6000, 4000, "1023 x 682"},
                                                                                {20000, 10, "1024 x 1"}}) {
        const fs::path file = uniform(tmp, fmt::format("p{}x{}.png", w, h), w, h, 10, 20, 30);
        auto jpeg = resize_image(bytes_of(file), file, 1024);
        ASSERT_TRUE(jpeg) << jpeg.error();
        const fs::path sent =
            tmp.write(fmt::format("sent{}x{}.jpg", w, h), std::string(jpeg->begin(), jpeg->end()));
        EXPECT_EQ(vipsheader_size(sent), expected);
    }
    // The signature wins over the name; a name alone hands the file to its loader.
    const fs::path png_as_jpg = uniform(tmp, "real-png.png", 20, 10, 1, 2, 3);
    fs::rename(png_as_jpg, tmp / "named.jpg");
    EXPECT_TRUE(resize_image(bytes_of(tmp / "named.jpg"), tmp / "named.jpg", 1024));
    // Plain text has no signature, so the extension picks the PNG loader and the error comes from
    // there. The same text without an extension leaves nothing to go by.
    const fs::path text_png = tmp.write("text.png", "just some text");
    auto png_error = resize_image(bytes_of(text_png), text_png, 1024);
    ASSERT_FALSE(png_error);
    EXPECT_NE(png_error.error().find("PNG"), std::string::npos) << png_error.error();
    const fs::path bare = tmp.write("text", "just some text");
    EXPECT_EQ(resize_image(bytes_of(bare), bare, 1024).error(), "The image format could not be determined");
    const fs::path bmp = tmp.write("x.bmp", "BM and nothing");
    EXPECT_EQ(resize_image(bytes_of(bmp), bmp, 1024).error(), "The image format BMP is not supported");

    // Stored sideways with orientation 6: sent as stored, no orientation kept.
    const fs::path sideways = uniform(tmp, "side.jpg", 400, 300, 90, 90, 90);
    ASSERT_TRUE(sh(fmt::format("exiv2 -M'set Exif.Image.Orientation 6' '{}'", sideways.string())));
    auto jpeg = resize_image(bytes_of(sideways), sideways, 1024);
    ASSERT_TRUE(jpeg);
    const fs::path sent = tmp.write("sent-side.jpg", std::string(jpeg->begin(), jpeg->end()));
    EXPECT_EQ(vipsheader_size(sent), "400 x 300");
    // The pipeline's status is that of grep, so false means that no orientation 6 was found in the
    // sent file.
    EXPECT_FALSE(sh(fmt::format("exiv2 -g Exif.Image.Orientation -Pv '{}' | grep -q 6", sent.string())));
}

TEST(RuleTags, Thresholds) {
    auto m = [](std::uint32_t w, std::uint32_t h, int r, int g, int b) {
        // Widened before multiplying, so that the pixel count and the channel sums built from it
        // are computed in 64 bits.
        const std::uint64_t n = static_cast<std::uint64_t>(w) * h;
        return ImageMeasurements{w, h, n, n * r, n * g, n * b};
    };
    // Neighbouring cases mark the limits. 799 x 799 is low resolution but 799 x 800 is not; 3000 x
    // 3000 is not high resolution but 3001 x 10 is, so one long side is enough. Ratios of 0.9 and
    // 1.1 still count as square, while 0.8 is portrait. A ratio of 2 is wide and 1.6 is not. The
    // order of the tags is part of the result.
    const std::vector<std::pair<ImageMeasurements, Strings>> cases = {
        {m(1000, 1000, 128, 128, 128), {"quadratisch", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(640, 480, 255, 0, 0),
         {"Querformat", "niedrige Auflösung", "warme Farben", "Rottöne", "warmes Bild",
          "ausgewogene Belichtung", "farbenfroh", "lebendig"}},
        {m(100, 100, 0, 0, 0),
         {"quadratisch", "niedrige Auflösung", "kühles Bild", "dunkel", "wenig Licht", "Graustufen",
          "monochrom"}},
        {m(4000, 2000, 128, 128, 128),
         {"Querformat", "breit", "hohe Auflösung", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(1600, 1000, 128, 128, 128), {"Querformat", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(3000, 3000, 128, 128, 128), {"quadratisch", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(3001, 10, 128, 128, 128),
         {"Querformat", "breit", "hohe Auflösung", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(799, 800, 128, 128, 128), {"quadratisch", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(1100, 1000, 128, 128, 128), {"quadratisch", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
        {m(799, 799, 0, 40, 120),
         {"quadratisch", "niedrige Auflösung", "kühle Farben", "Blautöne", "kühles Bild", "dunkel",
          "wenig Licht", "farbenfroh", "lebendig"}},
        {m(900, 1000, 100, 140, 100),
         {"quadratisch", "Grüntöne", "Natur", "ausgewogene Belichtung", "gedämpfte Farben"}},
        {m(800, 1000, 100, 100, 100),
         {"Hochformat", "vertikal", "ausgewogene Belichtung", "Graustufen", "monochrom"}},
    };
    for (const auto& [measured, tags] : cases)
        EXPECT_EQ(simple_tags(measured), tags) << measured.width << "x" << measured.height;
}

TEST(RuleTags, ExactSumsOfALargeBrightPicture) {
    // Single-precision running sums stall near 2^24 and would average 178.96 here ("ausgewogene Belichtung").
    test::TempDir tmp;
    // Each channel sums to about 24,000,000 * 200 = 4.8e9, more than 32 bits can hold. A sum stuck
    // at 2^32 would average 178.96 and change the brightness tag.
    const fs::path file = uniform(tmp, "bright.jpg", 6000, 4000, 200, 200, 200);
    auto tags = analyze_image_simple(bytes_of(file), file);
    ASSERT_TRUE(tags) << tags.error();
    EXPECT_EQ(*tags,
              (Strings{"Querformat", "hohe Auflösung", "hell", "gut beleuchtet", "Graustufen", "monochrom"}));

    // Orientation is not applied: a sideways portrait is landscape.
    const fs::path sideways = uniform(tmp, "side.jpg", 400, 300, 90, 90, 90);
    ASSERT_TRUE(sh(fmt::format("exiv2 -M'set Exif.Image.Orientation 6' '{}'", sideways.string())));
    EXPECT_EQ(analyze_image_simple(bytes_of(sideways), sideways)->front(), "Querformat");

    // The first 600 bytes still begin like a JPEG but lack most of the picture, and the result
    // must be an error, not tags from partial pixels.
    std::string damaged = test::read_bytes(file).substr(0, 600);
    const fs::path broken = tmp.write("broken.jpg", damaged);
    EXPECT_FALSE(analyze_image_simple(bytes_of(broken), broken));
}

class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        // Both servers down: the recognition ends at Tesseract.
        const std::string gone = [] {
            // Destroyed when the lambda returns, so the origin it hands out no longer has a server
            // behind it.
            test::LlmDouble d;
            return d.origin();
        }();
        ASSERT_TRUE(configure_lmstudio_client({.base_url = gone + "/v1"}));
        ASSERT_TRUE(configure_ollama_client({.base_url = gone}));
        reset_lmstudio_state_for_test();
    }
    void TearDown() override {
        (void)configure_lmstudio_client(default_lmstudio_config());
        (void)configure_ollama_client(default_ollama_config());
        reset_lmstudio_state_for_test();
    }
    // Black text on white, rendered by the vips tool in DejaVu Sans.
    fs::path rendered(const std::string& name) {
        // vips text draws light on dark, so the text is placed at 40,40 on a dark 1200 x 300
        // canvas and the whole is inverted. Intermediate files share the base name and are
        // overwritten by the next call; the finished picture has the name that was passed in.
        const fs::path base = tmp / "text.v";
        EXPECT_TRUE(
            sh(fmt::format("vips text '{0}' 'Grüße aus München\nHello wonderful world' --font 'DejaVu "
                           "Sans 28' --dpi 150 && vips embed '{0}' '{0}.e.v' 40 40 1200 300 && vips "
                           "invert '{0}.e.v' '{0}.i.v'",
                           base.string())));
        const fs::path out = tmp / name;
        EXPECT_TRUE(sh(fmt::format("vips copy '{}.i.v' '{}'", base.string(), out.string())));
        return out;
    }
    // An empty optional means that recognition ran and found no text. An error also ends up as an
    // empty optional, but it has already failed the test through EXPECT_TRUE.
    std::optional<std::string> recognise(const fs::path& file) {
        PreparedImage image(file, bytes_of(file));
        auto text = extract_text_from_image(image);
        EXPECT_TRUE(text) << text.error();
        return text ? *text : std::nullopt;
    }
    test::TempDir tmp;
};

TEST_F(Recognition, ReadsGermanAndEnglishLines) {
    const fs::path png = rendered("text.png");
    const fs::path jpg = rendered("text.jpg");
    // Stored turned a quarter to the left, with the orientation that turns it upright.
    const fs::path side = tmp / "side.jpg";
    // The stored pixels lie on their side, so finding the words shows that recognition applies the
    // orientation, which scaling and the rule tags ignore.
    ASSERT_TRUE(sh(fmt::format("vips rot '{}' '{}' d270 && exiv2 -M'set Exif.Image.Orientation 6' '{}'",
                               jpg.string(), side.string(), side.string())));
    for (const auto& file : {png, jpg, side}) {
        auto text = recognise(file);
        ASSERT_TRUE(text) << file;
        for (const char* word : {"Grüße", "München", "Hello", "world"})
            EXPECT_NE(text->find(word), std::string::npos) << *text << " in " << file;
    }
    // Band 0 of vips xyz holds the x coordinate, so the grey value is 0.4 * x + 10. It runs from
    // 10 to about 250 over 600 columns, a smooth picture without letters that must give no text
    // and no error.
    const fs::path gradient = tmp / "gradient.png";
    ASSERT_TRUE(sh(fmt::format("vips xyz '{0}.v' 600 400 && vips extract_band '{0}.v' '{0}.x.v' 0 && vips "
                               "linear '{0}.x.v' '{0}' 0.4 10 --uchar",
                               gradient.string())));
    EXPECT_EQ(recognise(gradient), std::nullopt);
    EXPECT_TRUE(text_recognition::available());
}

TEST_F(Recognition, DeadlineAndAbortEndARecognition) {
    const fs::path png = rendered("text.png");
    // rawsave writes bare pixels without a header. One band of 1200 x 300 is exactly 360,000
    // bytes, which the size check below relies on before the buffer goes to the engine.
    const fs::path raw = tmp / "grey.raw";
    ASSERT_TRUE(sh(fmt::format("vips colourspace '{}' '{}.v' b-w && vips rawsave '{}.v' '{}'", png.string(),
                               raw.string(), raw.string(), raw.string())));
    text_recognition::GreyImage grey{.width = 1200, .height = 300, .pixels = {}, .dpi = 150};
    const auto bytes = bytes_of(raw);
    grey.pixels.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(grey.pixels.size(), 1200u * 300u);

    EXPECT_EQ(text_recognition::recognize(grey, nullptr, std::chrono::milliseconds(1)).error(),
              text_recognition::kRecognitionFailed);
    // Set before the call, so recognition has to notice it by itself. A deadline and an abort
    // return the same error.
    const std::atomic<bool> aborted{true};
    EXPECT_EQ(text_recognition::recognize(grey, &aborted).error(), text_recognition::kRecognitionFailed);
    // The engine is left usable.
    auto lines = text_recognition::recognize(grey);
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_FALSE(lines->empty());
    // Lines come in reading order, so the last one is the English line below the German one.
    EXPECT_NE(lines->back().text.find("Hello"), std::string::npos) << lines->back().text;
}

} // namespace
} // namespace kestrova::vision
