// The helper's back ends on small files made here: a video by the ffmpeg command, a PDF by cairo,
// office and e-book containers by libarchive, a PSD by hand.
#include <archive.h>
#include <archive_entry.h>
#include <cairo-pdf.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "thumb_fixtures.hpp"

namespace kestrova::thumbnails {
namespace {

std::string encoded(const RgbCanvas& c, const char* suffix) {
    test::init_vips();
    vips::VImage image = vips::VImage::new_from_memory(const_cast<uint8_t*>(c.pixels.data()), c.pixels.size(),
                                                       int(c.width), int(c.height), 3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

RgbCanvas solid(uint32_t w, uint32_t h, uint32_t colour) {
    RgbCanvas c(w, h);
    fill_rect(c, 0, 0, w, h, hex(colour));
    return c;
}

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, la_int64_t(bytes.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PSD whose image resources hold a JPEG thumbnail (resource 1036); the pixel data is irrelevant here.
std::string psd_with_thumbnail(const std::string& jpeg) {
    std::string psd = "8BPS";
    psd += std::string("\x00\x01", 2) + std::string(6, '\0') + std::string("\x00\x03", 2) + be32(8) + be32(8) +
           std::string("\x00\x08\x00\x03", 4);
    psd += be32(0); // colour mode data
    std::string resource = "8BIM" + std::string("\x04\x0C", 2) + std::string("\x00\x00", 2);
    std::string data = std::string(28, '\0') + jpeg;
    resource += be32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
    // A resource before it that must be skipped.
    std::string other = "8BIM" + std::string("\x03\xED", 2) + std::string("\x00\x00", 2) + be32(3) + "abc" + '\0';
    psd += be32(uint32_t(other.size() + resource.size())) + other + resource;
    return psd;
}

class Backends : public ::testing::Test {
protected:
    void SetUp() override { test::use_test_helper(); }

    Result<RgbCanvas> represent(const std::filesystem::path& source, uint32_t size = 256) {
        const auto thumb = dir / (source.filename().string() + ".jpg");
        auto result = generate_quicklook_representation(source, thumb, size, false);
        if (!result)
            return fail(result.error());
        return writer.canvas(thumb);
    }

    test::TempDir dir;
    test::WriterDouble writer;
};

// Channel-wise closeness; the pictures pass through lossy JPEG work files.
::testing::AssertionResult near(Colour got, uint32_t want, int tolerance = 24) {
    const Colour w = hex(want);
    if (std::abs(got.r - w.r) <= tolerance && std::abs(got.g - w.g) <= tolerance && std::abs(got.b - w.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fmt::format("got #{:02X}{:02X}{:02X}, want #{:06X}", got.r, got.g, got.b, want);
}

TEST_F(Backends, VideoFrameNearTenPercent) {
    // Red for the first 0.5 s, then blue: 10 % of 4 s lies in the blue part.
    const auto video = dir / "clip.mp4";
    const std::string command = fmt::format(
        "ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=320x180:d=0.2:r=10 -f lavfi -i "
        "color=c=blue:s=320x180:d=3.8:r=10 -filter_complex concat=n=2:v=1 -pix_fmt yuv420p '{}'",
        video.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto picture = represent(video, 512);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 512u);
    EXPECT_EQ(picture->height, 288u);
    EXPECT_TRUE(near(picture->at(256, 144), 0x0000FF));
}

TEST_F(Backends, PdfFirstPageOnWhitePaper) {
    const auto pdf = dir / "doc.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 200, 400);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0.5, 0);
    cairo_rectangle(cr, 0, 0, 200, 200);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_set_source_rgb(cr, 1, 0, 0); // page 2 must not show
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    for (const char* name : {"doc.pdf", "art.ai"}) {
        if (std::string(name) == "art.ai")
            std::filesystem::copy_file(pdf, dir / name);
        const auto picture = represent(dir / name, 256);
        ASSERT_TRUE(picture) << picture.error();
        EXPECT_EQ(picture->width, 128u);
        EXPECT_EQ(picture->height, 256u);
        EXPECT_TRUE(near(picture->at(64, 60), 0x008000)) << name;
        EXPECT_TRUE(near(picture->at(64, 200), 0xFFFFFF)) << name;
    }
}

TEST_F(Backends, EmbeddedThumbnailsOfContainers) {
    const std::string jpeg = encoded(solid(120, 90, 0x2060C0), ".jpg");
    const std::string png = encoded(solid(90, 120, 0xC06020), ".png");
    write_zip(dir / "a.docx", {{"[Content_Types].xml", "<x/>"}, {"docProps/thumbnail.jpeg", jpeg}});
    write_zip(dir / "a.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"Thumbnails/thumbnail.png", png}});
    write_zip(dir / "a.key", {{"Index/Document.iwa", "x"}, {"preview.jpg", jpeg}});
    write_zip(dir / "a.epub", {{"mimetype", "application/epub+zip"}, {"OEBPS/images/cover.png", png}});
    write_zip(dir / "empty.pptx", {{"[Content_Types].xml", "<x/>"}});
    const struct {
        const char* name;
        uint32_t colour;
        PixelSize size;
    } cases[] = {{"a.docx", 0x2060C0, {256, 192}}, {"a.odt", 0xC06020, {192, 256}},
                 {"a.key", 0x2060C0, {256, 192}},  {"a.epub", 0xC06020, {192, 256}}};
    for (const auto& k : cases) {
        const auto picture = represent(dir / k.name);
        ASSERT_TRUE(picture) << k.name << ": " << picture.error();
        EXPECT_EQ((PixelSize{picture->width, picture->height}), k.size) << k.name;
        EXPECT_TRUE(near(picture->at(picture->width / 2, picture->height / 2), k.colour)) << k.name;
    }
    EXPECT_EQ(represent(dir / "empty.pptx").error(), "Dokument enthält keine eingebettete Vorschau.");
}

TEST_F(Backends, PsdThumbnailResource) {
    const auto psd = dir.write("layers.psd", psd_with_thumbnail(encoded(solid(160, 80, 0x40A040), ".jpg")));
    const auto picture = represent(psd);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{256, 128}));
    EXPECT_TRUE(near(picture->at(128, 64), 0x40A040));
    EXPECT_EQ(represent(dir.write("plain.psd", psd_with_thumbnail("").substr(0, 34))).error(),
              "PSD-Datei enthält keine eingebettete Vorschau.");
}

TEST_F(Backends, FontSpecimen) {
    const std::filesystem::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(font))
        GTEST_SKIP() << "no DejaVu Sans installed";
    std::filesystem::copy_file(font, dir / "Sans.TTF");
    const auto picture = represent(dir / "Sans.TTF", 256);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 256u);
    size_t dark = 0;
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            dark += picture->at(x, y).r < 100;
    EXPECT_GT(dark, 1000u); // the "Aa" alone covers far more than this
    EXPECT_TRUE(near(picture->at(2, 2), 0xF6F4EF, 6));
}

} // namespace
} // namespace kestrova::thumbnails
