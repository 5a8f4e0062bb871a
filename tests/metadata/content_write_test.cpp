#include "metadata/container_writers.hpp"
#include "metadata/inspection.hpp"
#include "metadata/metadata_read.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/native_metadata.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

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

// Two frames of 16 x 16 (ANIM and ANMF chunks).
std::vector<std::uint8_t> animated_webp() {
    if (VIPS_INIT("content_write_test") != 0) return {};
    // Frames that differ: the encoder merges identical ones into a still picture.
    const auto frame = [](int grey) {
        return vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3)) + grey;
    };
    vips::VImage frames = frame(90).join(frame(200), VIPS_DIRECTION_VERTICAL).cast(VIPS_FORMAT_UCHAR).copy();
    frames.set("page-height", 16);
    void* buf = nullptr;
    size_t len = 0;
    frames.write_to_buffer(".webp", &buf, &len);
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

std::vector<Format> writable_formats() {
    return {
        {"jpeg", "photo.jpg", test::jpeg_with_exif(exif_block())},
        {"png", "photo.png", test::png_with_exif(exif_block())},
        {"lossless webp", "photo.webp", test::webp_with_exif(exif_block())},
        {"lossy webp", "lossy.webp", lossy_webp(), false},
        {"animated webp", "animated.webp", animated_webp(), false},
    };
}

TEST(ContentWrite, EveryFieldReadsBackInEveryFormatAndNothingElseChanges) {
    const std::vector<Format> formats = writable_formats();
    MetadataEntry entry;
    entry.tags = std::vector<std::string>{"Berg", " berg ", "Straße 🏔"};
    entry.description = "Zeile eins\r\nZeile zwei ü";
    entry.altText = AccessibilityAltText{.xDefault = "Alt ö", .de = "Alt de", .en = "Alt en"};
    entry.text = "Schrift äöü";
    entry.rating = 4;
    entry.persons = std::vector<std::string>{"Anna Müller", "anna müller"};

    ASSERT_NE(std::string(formats.back().bytes.begin(), formats.back().bytes.end()).find("ANMF"),
              std::string::npos);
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
            // dwebp decodes still pictures only; webpmux walks the frames of an animation.
            if (std::string(f.name) == "animated webp")
                EXPECT_NE(run("webpmux -info " + file.string()).find("Number of frames: 2"),
                          std::string::npos)
                    << run("webpmux -info " + file.string());
            else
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

// The in-place comparison the writer relies on: a metadata change keeps the picture, a changed, missing or
// added byte of compressed data does not, and a file whose structure cannot be walked never matches.
TEST(ContentWrite, SamePictureDataSeesOnlyChangesToThePicture) {
    for (const Format& f : writable_formats()) {
        SCOPED_TRACE(f.name);
        test::TempDir dir;
        const fs::path file = dir / f.file;
        test::write_bytes(file, f.bytes);
        const std::string before = test::read_bytes(file);
        MetadataEntry entry;
        entry.description = "Neu";
        ASSERT_TRUE(apply_metadata_entry(file, entry));
        const std::string after = test::read_bytes(file);
        ASSERT_NE(after, before);
        EXPECT_TRUE(same_picture_data(before, after));
        EXPECT_TRUE(same_picture_data(after, after));

        const std::string picture = *compressed_picture_data(before);
        const std::size_t at = before.find(picture.substr(0, 16));
        ASSERT_NE(at, std::string::npos);
        std::string flipped = before;
        flipped[at + picture.size() / 2] = static_cast<char>(flipped[at + picture.size() / 2] ^ 0x10);
        EXPECT_FALSE(same_picture_data(before, flipped));
        EXPECT_FALSE(same_picture_data(before, before.substr(0, before.size() - 3)));
        EXPECT_FALSE(same_picture_data("not an image", "not an image"));
    }
}

// Damaged files: each write either fails with a message and leaves the file as it was, or gives a file that
// reads back with the new keyword over the same picture data. Inspection of the same bytes must not crash.
TEST(ContentWrite, TruncatedAndBitFlippedFilesEndInAMessageOrAValidFile) {
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bases = {
        {"damaged.jpg", test::jpeg_with_exif(exif_block())},
        {"damaged.png", test::png_with_exif(exif_block())},
        {"damaged.webp", test::webp_with_exif(exif_block())},
        {"lossy.webp", lossy_webp()},
        {"animated.webp", animated_webp()},
    };
    MetadataEntry entry;
    entry.tags = std::vector<std::string>{"Berg"};
    entry.description = "Neu";
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    int written = 0, refused = 0;
    for (const auto& [name, bytes] : bases) {
        ASSERT_GT(bytes.size(), 40u) << name;
        std::vector<std::vector<std::uint8_t>> variants;
        for (std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{12}, std::size_t{20},
                                bytes.size() / 4, bytes.size() / 2, bytes.size() - 10, bytes.size() - 1})
            variants.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        for (int i = 0; i < 24; ++i) {
            auto flipped = bytes;
            flipped[next() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
            variants.push_back(std::move(flipped));
        }
        for (std::size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE(std::string(name) + " variant " + std::to_string(v));
            test::TempDir dir;
            const fs::path file = dir / name;
            test::write_bytes(file, variants[v]);
            const std::string before = test::read_bytes(file);
            (void)inspect_image_metadata(file);
            auto result = apply_metadata_entry(file, entry);
            EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{name}) << "no temporary is left";
            if (!result) {
                ++refused;
                EXPECT_FALSE(result.error().empty());
                EXPECT_EQ(test::read_bytes(file), before);
                continue;
            }
            ++written;
            auto read = read_native_metadata(file);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->keywords, std::vector<std::string>{"Berg"});
            EXPECT_EQ(compressed_picture_data(test::read_bytes(file)), compressed_picture_data(before));
        }
    }
    // Both outcomes occur: flips inside picture data leave a writable file, cuts through headers do not.
    EXPECT_GT(written, 0);
    EXPECT_GT(refused, 0);
}

// A JPEG with `head` inserted right before its start of scan and `tail` appended, written to `file`.
std::string jpeg_around_scan(const fs::path& file, const std::string& head, const std::string& tail) {
    const auto built = test::jpeg_with_exif(exif_block());
    std::string bytes(built.begin(), built.end());
    const std::size_t sos = bytes.find("\xFF\xDA");
    EXPECT_NE(sos, std::string::npos);
    if (sos != std::string::npos) bytes.insert(sos, head);
    bytes += tail;
    test::write_bytes(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return bytes;
}

// The rewrite parses a JPEG's head only and writes the picture data from the original: fill bytes before the
// start of scan and data after the end of image come through, and the picture stays byte for byte.
TEST(ContentWrite, AJpegsScanAndTrailerComeThroughAHeadRewrite) {
    test::TempDir dir;
    const fs::path file = dir / "photo.jpg";
    const std::string bytes = jpeg_around_scan(file, "\xFF\xFF", "TRAILER-after-EOI");
    MetadataEntry entry;
    entry.tags = std::vector<std::string>{"Berg"};
    entry.description = std::string(3000, 'x'); // the head grows well past its old size
    ASSERT_TRUE(apply_metadata_entry(file, entry));
    const std::string after = test::read_bytes(file);
    EXPECT_EQ(compressed_picture_data(after), compressed_picture_data(bytes));
    EXPECT_TRUE(after.ends_with("TRAILER-after-EOI"));
    auto read = read_native_metadata(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->keywords, std::vector<std::string>{"Berg"});
    EXPECT_EQ(read->caption, entry.description);
}

// A small JPEG with EXIF written to `file`; its bytes.
std::string write_exif_jpeg(const fs::path& file) {
    test::write_bytes(file, test::jpeg_with_exif(exif_block()));
    return test::read_bytes(file);
}

// An APP1 XMP segment holding `packet`.
std::string xmp_segment(const std::string& packet) {
    const std::size_t length = 2 + 29 + packet.size();
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += std::string("http://ns.adobe.com/xap/1.0/\0", 29);
    return segment + packet;
}

// The read-back first reads a JPEG's XMP packet alone: where it answers, it must answer what the full read
// does, and it must decline wherever the full read could take a field from elsewhere.
TEST(ContentWrite, TheXmpOnlyReadBackAgreesWithTheFullReadOrDeclines) {
    test::TempDir dir;
    const fs::path file = dir / "photo.jpg";
    test::write_bytes(file, test::jpeg_with_exif(exif_block()));
    EXPECT_FALSE(native_metadata::read_jpeg_xmp_content(test::read_bytes(file))) << "no XMP at all";

    MetadataEntry entry;
    entry.tags = std::vector<std::string>{"Berg", "Straße 🏔"};
    entry.description = "Ufer ü";
    entry.altText = AccessibilityAltText{.xDefault = "Alt", .de = "Alt de", .en = {}};
    entry.text = "Schrift äöü";
    entry.rating = 3;
    ASSERT_TRUE(apply_metadata_entry(file, entry));
    const std::string written = test::read_bytes(file);
    auto quick = native_metadata::read_jpeg_xmp_content(written);
    ASSERT_TRUE(quick) << quick.error();
    auto full = read_native_metadata(file, {}, ReadDepth::Content);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(quick->keywords, full->keywords);
    EXPECT_EQ(quick->persons, full->persons);
    EXPECT_EQ(quick->caption, full->caption);
    EXPECT_EQ(quick->altText, full->altText);
    EXPECT_EQ(quick->ocrText, full->ocrText);
    EXPECT_EQ(quick->rating, full->rating);

    const auto packet = jpeg_xmp_packet(written);
    ASSERT_TRUE(packet);
    const std::string title_only = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                   "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                                   "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/jpeg'/>"
                                   "</rdf:RDF></x:xmpmeta>";
    const struct {
        const char* name;
        std::string head;
    } declined[] = {
        // The full read's keywords then come from IPTC, which the XMP-only read does not see.
        {"an XMP without keywords", xmp_segment(title_only)},
        // Which of two packets counts is the reader's choice; declining leaves it to the full read.
        {"two XMP segments", xmp_segment(std::string(*packet)) + xmp_segment(std::string(*packet))},
    };
    for (const auto& c : declined) {
        SCOPED_TRACE(c.name);
        const std::string bytes = jpeg_around_scan(dir / "other.jpg", c.head, "");
        EXPECT_FALSE(native_metadata::read_jpeg_xmp_content(bytes));
    }
    // The same hand-made packet given keywords is taken.
    std::string with_subject = title_only;
    with_subject.replace(
        with_subject.find("/></rdf:RDF>"), 2,
        "><dc:subject><rdf:Bag><rdf:li>See</rdf:li></rdf:Bag></dc:subject></rdf:Description>");
    auto taken = native_metadata::read_jpeg_xmp_content(
        jpeg_around_scan(dir / "other.jpg", xmp_segment(with_subject), ""));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->keywords, std::vector<std::string>{"See"});
}

// A batch reads back one copy after another: what one packet gave must never stand for the next, not even
// for one of the same length, and a packet that gave nothing must not hide the one after it.
TEST(ContentWrite, TheXmpOnlyReadBackAnswersEveryPacketByItsOwnBytes) {
    test::TempDir dir;
    const auto packet_with = [](const std::string& keyword) {
        const std::string subject =
            keyword.empty() ? std::string()
                            : "<dc:subject><rdf:Bag><rdf:li>" + keyword + "</rdf:li></rdf:Bag></dc:subject>";
        return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
               "xmlns:dc='http://purl.org/dc/elements/1.1/'>" +
               subject + "</rdf:Description></rdf:RDF></x:xmpmeta>";
    };
    const struct {
        const char* name;
        std::string keyword; // empty: the packet has no keywords and is declined
    } reads[] = {
        {"a first packet", "Berg"},
        {"the same bytes again", "Berg"},
        {"another packet of the same length", "Burg"},
        {"a packet without keywords", ""},
        {"the first packet once more", "Berg"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        auto read = native_metadata::read_jpeg_xmp_content(
            jpeg_around_scan(dir / "copy.jpg", xmp_segment(packet_with(r.keyword)), ""));
        if (r.keyword.empty()) {
            EXPECT_FALSE(read);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->keywords, std::vector<std::string>{r.keyword});
    }
}

// The packet's size is checked in the form the segment writer writes it, before anything is written.
TEST(ContentWrite, AnXmpPacketTooLargeForAJpegSegmentIsRefusedAndTheFileStays) {
    test::TempDir dir;
    const fs::path file = dir / "photo.jpg";
    const std::string before = write_exif_jpeg(file);
    MetadataEntry entry;
    entry.description = std::string(70'000, 'x');
    auto written = apply_metadata_entry(file, entry);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Die XMP-Metadaten wären mit ")) << written.error();
    EXPECT_TRUE(
        written.error().ends_with("(höchstens 65.504 Bytes, Extended XMP wird nicht geschrieben). Die "
                                  "Datei wurde nicht verändert."))
        << written.error();
    EXPECT_EQ(test::read_bytes(file), before);
    EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"photo.jpg"});
}

// The inspection and the plain read take a JPEG's head only: a head longer than the first read is grown
// until it holds the start of scan, and what they report equals the whole file's reading.
TEST(ContentWrite, InspectionOfALongJpegHeadReadsAsTheWholeFile) {
    test::TempDir dir;
    const fs::path file = dir / "photo.jpg";
    // Two comment segments of 60 KB push the scan past 120 KB; 1 MB follows it (after the end of image, which
    // the readers never look at either).
    const std::string comment = std::string("\xFF\xFE\xEA\x62", 4) + std::string(0xEA62 - 2, 'c');
    jpeg_around_scan(file, comment + comment, std::string(1 << 20, '\x11'));
    MetadataEntry entry;
    entry.description = std::string(40000, 'd');
    entry.tags = std::vector<std::string>{"Berg"};
    ASSERT_TRUE(apply_metadata_entry(file, entry));

    auto report = inspect_image_metadata(file);
    ASSERT_TRUE(report) << report.error();
    auto whole = native_metadata::read_image_metadata(test::read_bytes(file), file);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(report->native.caption, entry.description);
    EXPECT_EQ(report->native.keywords, std::vector<std::string>{"Berg"});
    EXPECT_EQ(report->native.keywords, whole->keywords);
    EXPECT_EQ(report->native.pixelWidth, whole->pixelWidth);
    EXPECT_EQ(report->native.rawEntries.size(), whole->rawEntries.size());
    EXPECT_FALSE(report->exifEntries.empty());
    // The plain read takes the head the same way.
    auto read = read_native_metadata(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->caption, whole->caption);
    EXPECT_EQ(read->keywords, whole->keywords);
    EXPECT_EQ(read->pixelWidth, whole->pixelWidth);
    EXPECT_EQ(read->rawEntries.size(), whole->rawEntries.size());
}

// A file-size limit below the new file's size: the write fails, the original and the folder stay as they
// were.
TEST(ContentWrite, AFileSizeLimitLeavesTheOriginalAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path file = dir / "limited.jpg";
    const std::string before = write_exif_jpeg(file);
    MetadataEntry entry;
    entry.description = std::string(4096, 'x');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{before.size(), before.size()};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(apply_metadata_entry(file, entry) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must fail under the limit";
    EXPECT_EQ(test::read_bytes(file), before);
    EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"limited.jpg"});
}

// With its library root given, a file is read beneath that root: a link out of it is refused.
TEST(ContentWrite, ReadsBeneathARootRefuseLinksLeavingIt) {
    test::TempDir inside, outside;
    test::write_bytes(outside / "real.jpg", test::jpeg_with_exif(exif_block()));
    fs::create_symlink(outside / "real.jpg", inside / "link.jpg");
    EXPECT_TRUE(read_native_metadata(inside / "link.jpg"));
    EXPECT_TRUE(read_native_metadata(outside / "real.jpg", outside.path()));
    EXPECT_FALSE(read_native_metadata(inside / "link.jpg", inside.path()));
    EXPECT_FALSE(inspect_image_metadata(inside / "link.jpg", inside.path()));
}

// A copy given fields and persons is written twice; the caller syncs the descriptor it gets back, so that
// must be the file holding the name, with both writes in it.
TEST(ContentWrite, ACopyWithFieldsAndPersonsHandsBackTheFileThatKeepsTheName) {
    test::TempDir dir;
    const auto bytes = test::jpeg_with_exif(exif_block());
    test::write_bytes(dir / "a.jpg", bytes);
    auto root = file_access::Root::open(dir.path());
    ASSERT_TRUE(root);
    auto place = file_access::open_place(**root, "a_copy.jpg");
    ASSERT_TRUE(place);
    const MetadataEntry entry{.tags = std::vector<std::string>{"Berg"},
                              .persons = std::vector<std::string>{"Ada"}};
    auto copy = write_entry_copy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 dir / "a.jpg", entry, *place, "a_copy.jpg", 0644, dir.path());
    ASSERT_TRUE(copy) << copy.error();
    struct stat held {
    }, named{};
    ASSERT_EQ(::fstat(copy->get(), &held), 0);
    ASSERT_EQ(::stat((dir / "a_copy.jpg").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_GE(held.st_nlink, 1u);
    auto read = read_native_metadata(dir / "a_copy.jpg", dir.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->keywords, (std::vector<std::string>{"Berg", "Ada"}));
    EXPECT_EQ(read->persons, std::vector<std::string>{"Ada"});
    EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"a.jpg", "a_copy.jpg"}));
}

} // namespace
} // namespace kestrova::metadata
