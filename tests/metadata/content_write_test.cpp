#include "metadata/container_writers.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/metadata_write.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cstdio>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

// Standard output of a command (its arguments are fixed test paths, never user input).
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) out += "\n<exit " + std::to_string(status) + ">";
    return out;
}

std::vector<std::uint8_t> exif_block() {
    test::ExifBuilder b;
    b.ascii(test::ExifDir::Image, 0x010F, "Kamera AG");
    return b.tiff();
}

std::vector<std::uint8_t> lossy_webp() {
    if (VIPS_INIT("content_write_test") != 0) return {};
    vips::VImage img = vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3)) + 120;
    void* buf = nullptr;
    size_t len = 0;
    img.cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(".webp", &buf, &len, vips::VImage::option()->set("strip", true));
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

// Foreign XMP the writer must carry over: a structure in an array, a panorama property and an own namespace.
void add_foreign_xmp(const fs::path& file) {
    const std::string p = file.string();
    run("exiv2 -q -M'reg foo https://example.invalid/foo/' "
        "-M'set Xmp.foo.Own Eigenes' "
        "-M'set Xmp.GPano.ProjectionType equirectangular' "
        "-M'set Xmp.iptcExt.LocationShown XmpText type=Bag' "
        "-M'set Xmp.iptcExt.LocationShown[1]/Iptc4xmpExt:City Berlin' "
        "-M'set Xmp.dc.creator XmpSeq Erste' " +
        p);
}

Json foreign_fields(const fs::path& file) {
    auto all = Json::parse(run("exiftool -j -struct -G1 '-XMP-GPano:all' '-XMP-iptcExt:LocationShown' "
                               "'-XMP-dc:Creator' " +
                               file.string()),
                           nullptr, false);
    if (!all.is_array() || all.empty()) return Json();
    Json fields = all[0];
    fields.erase("SourceFile");
    return fields;
}

struct Format {
    const char* name;
    const char* file;
    std::vector<std::uint8_t> bytes;
    bool has_exif = true;
};

TEST(ContentWrite, EveryFieldReadsBackInEveryFormatAndNothingElseChanges) {
    const std::vector<Format> formats = {
        {"jpeg", "photo.jpg", test::jpeg_with_exif(exif_block())},
        {"png", "photo.png", test::png_with_exif(exif_block())},
        {"lossless webp", "photo.webp", test::webp_with_exif(exif_block())},
        {"lossy webp", "lossy.webp", lossy_webp(), false},
    };
    MetadataEntry entry;
    entry.tags = std::vector<std::string>{"Berg", " berg ", "Straße 🏔"};
    entry.description = "Zeile eins\r\nZeile zwei ü";
    entry.altText = AccessibilityAltText{.xDefault = "Alt ö", .de = "Alt de", .en = "Alt en"};
    entry.text = "Schrift äöü";
    entry.rating = 4;
    entry.persons = std::vector<std::string>{"Anna Müller", "anna müller"};

    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        test::TempDir dir;
        const fs::path file = dir / f.file;
        test::write_bytes(file, f.bytes);
        add_foreign_xmp(file);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        const bool xattrs = ::setxattr(file.c_str(), "user.comment", "keep", 4, 0) == 0;
        const std::string before = test::read_bytes(file);
        const Json foreign_before = foreign_fields(file);
        ASSERT_FALSE(foreign_before.is_null());

        ASSERT_TRUE(apply_metadata_entry(file, entry)) << apply_metadata_entry(file, entry).error();

        auto read = read_native_metadata(file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->keywords, (std::vector<std::string>{"Berg", "Straße 🏔", "Anna Müller"}));
        EXPECT_EQ(read->caption, "Zeile eins\nZeile zwei ü");
        EXPECT_EQ(read->altText, entry.altText);
        EXPECT_EQ(read->ocrText, "Schrift äöü");
        EXPECT_EQ(read->persons, std::vector<std::string>{"Anna Müller"});
        EXPECT_EQ(read->rating, 4);

        // Independent readers see the same.
        auto tool = Json::parse(run("exiftool -j -struct -XMP:all " + file.string()), nullptr, false);
        ASSERT_TRUE(tool.is_array()) << run("exiftool -j -struct -XMP:all " + file.string());
        EXPECT_EQ(tool[0]["Subject"], Json::array({"Berg", "Straße 🏔", "Anna Müller"})) << tool.dump();
        EXPECT_EQ(tool[0]["Description"], "Zeile eins\nZeile zwei ü");
        EXPECT_EQ(tool[0]["Rating"], 4);
        EXPECT_EQ(tool[0]["PersonInImage"], Json::array({"Anna Müller"}));
        EXPECT_EQ(tool[0]["OCRText"], "Schrift äöü") << tool.dump();
        const std::string exiv2 = run("exiv2 -q -px " + file.string());
        EXPECT_NE(exiv2.find("Berg, Straße 🏔, Anna Müller"), std::string::npos) << exiv2;
        EXPECT_NE(exiv2.find("lang=\"de\" Alt de"), std::string::npos) << exiv2;
        EXPECT_EQ(foreign_fields(file), foreign_before);

        // The picture, the EXIF block, the file's mode and attributes come through; no temporary is left.
        const std::string after = test::read_bytes(file);
        EXPECT_EQ(compressed_picture_data(after), compressed_picture_data(before));
        if (f.has_exif) {
            EXPECT_NE(run("exiv2 -q -pt " + file.string()).find("Kamera AG"), std::string::npos);
        }
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (xattrs) {
            char value[8] = {};
            EXPECT_EQ(::getxattr(file.c_str(), "user.comment", value, sizeof value), 4);
        }
        EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{f.file});
        if (std::string(f.file).ends_with(".webp")) {
            EXPECT_EQ(run("webpinfo -quiet " + file.string() + " 2>&1").find("<exit"), std::string::npos)
                << run("webpinfo " + file.string());
            EXPECT_EQ(run("dwebp -quiet " + file.string() + " -o " + (dir / "out.ppm").string() + " 2>&1")
                          .find("<exit"),
                      std::string::npos);
        }
    }
}

TEST(ContentWrite, APngKeepsItsExifChunkByteForByte) {
    test::TempDir dir;
    const fs::path file = dir / "a.png";
    test::write_bytes(file, test::png_with_exif(exif_block()));
    const std::string before = test::read_bytes(file);
    const auto chunk_at = before.find("eXIf") - 4;
    const std::string chunk = before.substr(chunk_at, 12 + exif_block().size());
    MetadataEntry entry;
    entry.description = "Neu";
    ASSERT_TRUE(apply_metadata_entry(file, entry));
    const std::string after = test::read_bytes(file);
    EXPECT_NE(after.find(chunk), std::string::npos);
    EXPECT_NE(after.find("XML:com.adobe.xmp"), std::string::npos);
    EXPECT_LT(after.find("XML:com.adobe.xmp"), after.find("IDAT"));
    EXPECT_NE(run("exiv2 -q -pt " + file.string()).find("Kamera AG"), std::string::npos);
}

} // namespace
} // namespace kestrova::metadata
