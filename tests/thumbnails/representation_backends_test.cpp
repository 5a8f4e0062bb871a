// The helper's back ends on small files made here: a video by the ffmpeg command, a PDF by cairo,
// office and e-book containers by libarchive, a PSD by hand.
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "thumb_fixtures.hpp"

namespace kestrova::thumbnails {
namespace {

class Backends : public ::testing::Test {
protected:
    // The helper is reached through configuration and not through a parameter, so it has to be set
    // before the first call to represent().
    void SetUp() override { test::use_test_helper(); }

    // Generates the thumbnail and hands back the canvas the writer double received, so checks see
    // the pixels before the final JPEG encoding. The suffix is appended to the full file name:
    // a.docx becomes a.docx.jpg and a.odt becomes a.odt.jpg, which keeps sources with the same
    // stem apart in one test.
    Result<RgbCanvas> represent(const std::filesystem::path& source, uint32_t size = 256) {
        const auto thumb = dir / (source.filename().string() + ".jpg");
        auto result = generate_quicklook_representation(source, thumb, size, false, writer.services());
        if (!result) return fail(result.error());
        return writer.canvas(thumb);
    }

    // Each test gets its own folder and double, because gtest builds a new fixture object per
    // test.
    test::TempDir dir;
    test::WriterDouble writer;
};

// Channel-wise closeness; the pictures pass through lossy JPEG work files.
::testing::AssertionResult near(Colour got, uint32_t want, int tolerance = 24) {
    // The tolerance is inclusive and holds for each channel separately. For 0x008000 with the
    // default of 24, green may lie between 104 and 152 while red and blue may reach 24.
    const Colour w = hex(want);
    if (std::abs(got.r - w.r) <= tolerance && std::abs(got.g - w.g) <= tolerance &&
        std::abs(got.b - w.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << fmt::format("got #{:02X}{:02X}{:02X}, want #{:06X}", got.r, got.g, got.b, want);
}

TEST_F(Backends, VideoFrameNearTenPercent) {
    // Red for the first 0.5 s, then blue: 10 % of 4 s lies in the blue part.
    const auto video = dir / "clip.mp4";
    // The red part lasts 0.2 s and the blue part 3.8 s, 4 s together. A frame taken at 0.4 s is
    // therefore blue, while the very first frame would be red and fail the check. The quotes keep
    // a path with spaces in one shell argument.
    const std::string command =
        fmt::format("ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x180:d=0.2:r=10 -f lavfi -i "
                    "color=c=blue:s=320x180:d=3.8:r=10 -filter_complex concat=n=2:v=1 -pix_fmt yuv420p '{}'",
                    video.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto picture = represent(video, 512);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 512u);
    // 320x180 scaled to a longer side of 512 gives 180 * 512 / 320 = 288.
    EXPECT_EQ(picture->height, 288u);
    EXPECT_TRUE(near(picture->at(256, 144), 0x0000FF));
}

TEST_F(Backends, SidewaysVideoIsTurnedAsPlayersShowIt) {
    // Left half red, right half blue, tagged to be shown turned: players show blue on top.
    const auto plain = dir / "plain.mp4", turned = dir / "turned.mp4";
    // The second command copies the stream unchanged and adds only a rotation tag, so the stored
    // frames still lie on their side and the back end itself has to turn them.
    ASSERT_EQ(
        std::system(fmt::format("ffmpeg -loglevel error -y -f lavfi -i \"color=c=red:s=160x90:d=1:r=10[a];"
                                "color=c=blue:s=160x90:d=1:r=10[b];[a][b]hstack\" -pix_fmt yuv420p '{}' && "
                                "ffmpeg -loglevel error -y -i '{}' -c copy -metadata:s:v:0 rotate=90 '{}'",
                                plain.string(), plain.string(), turned.string())
                        .c_str()),
        0);
    const auto picture = represent(turned, 320);
    ASSERT_TRUE(picture) << picture.error();
    // Two 160x90 halves side by side make 320x90; turned, that is 90x320, whose longer side
    // already equals the requested 320.
    EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{90, 320}));
    EXPECT_TRUE(near(picture->at(45, 20), 0x0000FF));
    EXPECT_TRUE(near(picture->at(45, 300), 0xFF0000));
}

TEST_F(Backends, PdfFirstPageOnWhitePaper) {
    const auto pdf = dir / "doc.pdf";
    test::write_two_page_pdf(pdf);
    // The same PDF bytes are used under both names, so the .ai case differs from the .pdf case
    // only in its extension.
    for (const char* name : {"doc.pdf", "art.ai"}) {
        if (std::string(name) == "art.ai") std::filesystem::copy_file(pdf, dir / name);
        const auto picture = represent(dir / name, 256);
        ASSERT_TRUE(picture) << picture.error();
        // The page measures 200x400 points, so 256 pixels of height leave 128 of width.
        EXPECT_EQ(picture->width, 128u);
        EXPECT_EQ(picture->height, 256u);
        // Row 60 of 256 corresponds to about 94 of 400 points, inside the green upper half.
        EXPECT_TRUE(near(picture->at(64, 60), 0x008000)) << name;
        // Row 200 corresponds to about 312 points, where the page paints nothing; the white has to
        // come from the renderer's paper.
        EXPECT_TRUE(near(picture->at(64, 200), 0xFFFFFF)) << name;
    }
}

// The helper is handed the opened descriptor: replacing the name afterwards changes nothing it reads.
TEST_F(Backends, HelperReadsTheOpenedFileNotItsName) {
    const auto pdf = dir / "doc.pdf";
    test::write_two_page_pdf(pdf);
    auto opened = file_access::open_checked(pdf);
    ASSERT_TRUE(opened) << opened.error().text;
    // The rename replaces the directory entry only. The descriptor in opened still refers to the
    // first file, so the call below must still find the green page.
    std::filesystem::rename(dir.write("other.pdf", "not a pdf"), pdf);
    const auto thumb = dir / "doc.jpg";
    auto result =
        generate_quicklook_representation(SourceFile(*opened), thumb, 256, false, writer.services());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(near(writer.canvas(thumb).at(64, 60), 0x008000));
    EXPECT_FALSE(represent(pdf)) << "the name now holds garbage";
}

TEST_F(Backends, EmbeddedThumbnailsOfContainers) {
    // The two pictures differ in orientation as well as in colour, so a mixed-up or turned
    // thumbnail fails both checks.
    const std::string jpeg = test::encoded(test::solid(120, 90, 0x2060C0), ".jpg");
    const std::string png = test::encoded(test::solid(90, 120, 0xC06020), ".png");
    test::write_zip(dir / "a.docx", {{"[Content_Types].xml", "<x/>"}, {"docProps/thumbnail.jpeg", jpeg}});
    test::write_zip(dir / "a.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                    {"Thumbnails/thumbnail.png", png}});
    test::write_zip(dir / "a.key", {{"Index/Document.iwa", "x"}, {"preview.jpg", jpeg}});
    // There is no package document in this archive, so the cover can be found by its entry name
    // alone.
    test::write_zip(dir / "a.epub", {{"mimetype", "application/epub+zip"}, {"OEBPS/images/cover.png", png}});
    test::write_zip(dir / "empty.pptx", {{"[Content_Types].xml", "<x/>"}});
    // A 120x90 thumbnail enlarged to 256 becomes 256x192, and the upright 90x120 one becomes
    // 192x256.
    const struct {
        const char* name;
        uint32_t colour;
        PixelSize size;
    } cases[] = {{"a.docx", 0x2060C0, {256, 192}},
                 {"a.odt", 0xC06020, {192, 256}},
                 {"a.key", 0x2060C0, {256, 192}},
                 {"a.epub", 0xC06020, {192, 256}}};
    for (const auto& k : cases) {
        const auto picture = represent(dir / k.name);
        ASSERT_TRUE(picture) << k.name << ": " << picture.error();
        EXPECT_EQ((PixelSize{picture->width, picture->height}), k.size) << k.name;
        EXPECT_TRUE(near(picture->at(picture->width / 2, picture->height / 2), k.colour)) << k.name;
    }
    EXPECT_EQ(represent(dir / "empty.pptx").error(), "Dokument enthält keine eingebettete Vorschau.");

    // A transparent thumbnail comes out on the light background, not black.
    test::init_vips();
    // libvips allocates this buffer with GLib. The bytes are copied into the zip entry's string
    // before g_free releases them.
    void* buffer = nullptr;
    size_t size = 0;
    // Four bands of zeros make a fully transparent picture whose colour is black, so dropping the
    // alpha band instead of blending it would give black.
    vips::VImage::black(40, 40, vips::VImage::option()->set("bands", 4))
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(".png", &buffer, &size);
    test::write_zip(dir / "clear.odp",
                    {{"Thumbnails/thumbnail.png", std::string(static_cast<char*>(buffer), size)}});
    g_free(buffer);
    const auto clear = represent(dir / "clear.odp");
    ASSERT_TRUE(clear) << clear.error();
    EXPECT_TRUE(near(clear->at(10, 10), 0xF6F4EF, 4));
}

TEST_F(Backends, PsdThumbnailResource) {
    const auto psd = dir.write(
        "layers.psd", test::psd_with_thumbnail(test::encoded(test::solid(160, 80, 0x40A040), ".jpg")));
    const auto picture = represent(psd);
    ASSERT_TRUE(picture) << picture.error();
    // The 160x80 resource picture is enlarged by 1.6 to 256x128.
    EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{256, 128}));
    EXPECT_TRUE(near(picture->at(128, 64), 0x40A040));
    // 34 bytes cover the 26-byte header, the colour mode length and the resource section length, 4
    // bytes each. The file thus ends before the first resource that its length announces.
    EXPECT_EQ(represent(dir.write("plain.psd", test::psd_with_thumbnail("").substr(0, 34))).error(),
              "PSD-Datei enthält keine eingebettete Vorschau.");
}

TEST_F(Backends, RawDecodedByLibRaw) {
    // The upper-case extension checks at the same time that the back end is chosen regardless of
    // letter case.
    const auto picture = represent(dir.write("frame.DNG", test::linear_dng(64, 48)), 128);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{128, 96}));
    // Only the order of the channels is compared, with a margin of 100, because raw development
    // shifts the absolute levels.
    const Colour left = picture->at(10, 48), right = picture->at(118, 48);
    EXPECT_GT(left.r, left.b + 100);
    EXPECT_GT(right.b, right.r + 100);
}

TEST_F(Backends, FontSpecimen) {
    const std::filesystem::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // The specimen needs a real font file, so a machine without this one skips the test and does
    // not fail it.
    if (!std::filesystem::exists(font)) GTEST_SKIP() << "no DejaVu Sans installed";
    std::filesystem::copy_file(font, dir / "Sans.TTF");
    const auto picture = represent(dir / "Sans.TTF", 256);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 256u);
    // Counts pixels with a red value below 100; each comparison adds 0 or 1.
    size_t dark = 0;
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            dark += picture->at(x, y).r < 100;
    EXPECT_GT(dark, 1000u); // the "Aa" alone covers far more than this
    // The corner lies outside the letters and must show the background.
    EXPECT_TRUE(near(picture->at(2, 2), 0xF6F4EF, 6));
}

} // namespace
} // namespace kestrova::thumbnails
