/*
 * Checks how the EXIF orientation is computed, read and rewritten in image files. Small generated
 * pictures are written to a temporary folder, turned or updated there, and then compared with the
 * bytes from before. The exiv2 command line tool serves as a second reader, so a mistake shared by
 * the program's own writer and reader would still show. Several tests also list the folder
 * afterwards, because a refused or broken write must leave the original alone with no temporary
 * sibling.
 */
#include "metadata/exif_reader.hpp"
#include "metadata/metadata_write.hpp"
#include "metadata/native_metadata.hpp"
#include "metadata/orientation.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;
using test::decoded_pixels;
using test::ExifBuilder;
using test::ExifDir;
using test::gradient_jpeg;

constexpr std::uint16_t kOrientation = 0x0112;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// Everything from the first start-of-scan marker on: the compressed picture data.
std::string scan_data(const std::string& jpeg) {
    const auto at = jpeg.find("\xFF\xDA");
    return at == std::string::npos ? std::string() : jpeg.substr(at);
}

// What exiv2's command-line tool prints for the options, trailing line ends and blanks cut.
std::string exiv2_tool(const std::string& options, const fs::path& file) {
    const std::string command = "exiv2 -q " + options + " '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    // fgets hands over at most 255 characters at a time; longer lines, such as those of an XMP
    // packet, are put together from several pieces.
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The orientation as the independent reader reports it, or "" when the file has none.
std::string exiv2_orientation(const fs::path& file) {
    return exiv2_tool("-Pv -g Exif.Image.Orientation", file);
}

// The field is a SHORT and takes any 16-bit number, so callers can also store values outside 1 to
// 8, such as 0 and 9.
std::vector<std::uint8_t> jpeg_with_orientation(std::uint16_t value) {
    ExifBuilder b;
    b.shorts(ExifDir::Image, kOrientation, {value});
    return test::jpeg_with_exif(b.tiff());
}

// A row follows from repeating its first step: 1 turns to 6, 6 to 3, 3 to 8, which is row 1.
// Orientations 2, 4, 5 and 7 are mirrored and turn only into one another.
TEST(Orientation, QuarterTurnTableForEveryOrientation) {
    // Rows: orientation before; columns: after one, two and three clockwise quarter turns.
    const std::uint8_t expected[9][3] = {
        {0, 0, 0}, {6, 3, 8}, {7, 4, 5}, {8, 1, 6}, {5, 2, 7}, {2, 7, 4}, {3, 8, 1}, {4, 5, 2}, {1, 6, 3},
    };
    for (std::uint8_t o = 1; o <= 8; ++o) {
        for (unsigned turns = 1; turns <= 3; ++turns) {
            EXPECT_EQ(turned_orientation(o, turns), expected[o][turns - 1]) << int(o) << " turns " << turns;
            EXPECT_EQ(turned_orientation(o, turns + 4), expected[o][turns - 1])
                << "only the remainder counts";
        }
        EXPECT_EQ(turned_orientation(o, 0), o);
        EXPECT_EQ(turned_orientation(o, 4), o);
    }
    // Values outside the EXIF range count as upright.
    for (std::uint8_t odd : {0, 9, 255}) {
        EXPECT_EQ(turned_orientation(odd, 1), 6);
        EXPECT_EQ(turned_orientation(odd, 2), 3);
        EXPECT_EQ(turned_orientation(odd, 3), 8);
    }
}

TEST(Orientation, ReadTakesOnlyIntegerFieldsInRangeAndOtherwiseAnswersUpright) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint8_t expected;
    };
    const auto with = [](auto build) {
        ExifBuilder b;
        build(b);
        return test::jpeg_with_exif(b.tiff());
    };
    const std::vector<Case> cases = {
        {"short.jpg", jpeg_with_orientation(6), 6},
        {"byte.jpg", with([](ExifBuilder& b) {
             b.raw(ExifDir::Image, kOrientation, 1, 1, {3, 0, 0, 0});
         }),
         3},
        {"long.jpg", with([](ExifBuilder& b) { b.longs(ExifDir::Image, kOrientation, {8}); }), 8},
        {"big-endian.jpg",
         [] {
             // Reading this SHORT with the wrong byte order would give 0x0500, or 1280, which is
             // out of range and would answer 1 instead of 5.
             ExifBuilder b(true);
             b.shorts(ExifDir::Image, kOrientation, {5});
             return test::jpeg_with_exif(b.tiff());
         }(),
         5},
        {"ascii.jpg", with([](ExifBuilder& b) { b.ascii(ExifDir::Image, kOrientation, "6"); }), 1},
        {"rational.jpg", with([](ExifBuilder& b) {
             b.rationals(ExifDir::Image, kOrientation, {{6, 1}});
         }),
         1},
        {"no-value.jpg", with([](ExifBuilder& b) { b.raw(ExifDir::Image, kOrientation, 3, 0, {}); }), 1},
        {"zero.jpg", jpeg_with_orientation(0), 1},
        {"nine.jpg", jpeg_with_orientation(9), 1},
        {"in-exif-dir.jpg", with([](ExifBuilder& b) { b.shorts(ExifDir::Exif, kOrientation, {6}); }), 1},
        {"no-exif.jpg", test::jpeg_with_exif({}), 1},
        {"other-field.jpg", with([](ExifBuilder& b) { b.ascii(ExifDir::Image, 0x010F, "Make"); }), 1},
        {"png.png",
         [] {
             ExifBuilder b;
             b.shorts(ExifDir::Image, kOrientation, {7});
             return test::png_with_exif(b.tiff());
         }(),
         7},
        {"text.jpg", {'n', 'o', ' ', 'i', 'm', 'a', 'g', 'e'}, 1},
        {"empty.jpg", {}, 1},
    };
    for (const auto& c : cases) {
        test::write_bytes(dir / c.name, c.bytes);
        EXPECT_EQ(read_exif_orientation(dir / c.name), c.expected) << c.name;
    }
    // The function returns a bare number, so a path that does not exist and a path to a folder
    // cannot be told from an upright picture; a caller who needs the difference has to check the
    // path first.
    EXPECT_EQ(read_exif_orientation(dir / "missing.jpg"), 1);
    EXPECT_EQ(read_exif_orientation(dir.path()), 1);
}

TEST(Orientation, RealJpegTurnsLosslesslyAndAnIndependentReaderAgrees) {
    test::TempDir dir;
    const fs::path photo = dir / "photo.jpg";
    const std::string before = gradient_jpeg(64, 48);
    test::write_bytes(photo, std::vector<std::uint8_t>(before.begin(), before.end()));
    ASSERT_EQ(exiv2_orientation(photo), "") << "the fixture starts without EXIF";
    ::chmod(photo.c_str(), 0640);
    ASSERT_EQ(::setxattr(photo.c_str(), "user.kestrova.test", "kept", 4, 0), 0) << "user xattrs needed here";

    // Without a stored orientation the turn starts from 1, and three clockwise quarter turns from
    // there lead to 8.
    auto turned = rotate_orientation_in_image(photo, 3);
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(*turned, 8);
    EXPECT_EQ(read_exif_orientation(photo), 8);
    EXPECT_EQ(exiv2_orientation(photo), "8");

    const std::string after = read_bytes(photo);
    EXPECT_NE(after, before);
    EXPECT_EQ(scan_data(after), scan_data(before)) << "the compressed picture data is copied through";
    EXPECT_EQ(decoded_pixels(after), decoded_pixels(before));
    // The explicit length keeps the two zero bytes of the EXIF signature, which would otherwise
    // end the string after "Exif".
    EXPECT_NE(after.find(std::string("Exif\0\0", 6)), std::string::npos) << "an EXIF block was added";

    struct stat st {};
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    // Mode and extended attribute have to survive the rewrite; a newly created file put in the old
    // one's place has neither unless they are carried over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The buffer is zeroed because getxattr returns the four bytes without a terminator, and
    // EXPECT_STREQ needs one.
    char value[16] = {};
    EXPECT_EQ(::getxattr(photo.c_str(), "user.kestrova.test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"photo.jpg"}) << "no temporary sibling left";

    // One more turn goes on from the stored value; a full turn returns to upright.
    turned = rotate_orientation_in_image(photo, 1);
    ASSERT_TRUE(turned) << turned.error();
    // One turn from 8 is 1, and the field stays in the file with that value instead of being
    // removed.
    EXPECT_EQ(*turned, 1);
    EXPECT_EQ(exiv2_orientation(photo), "1");
    EXPECT_EQ(scan_data(read_bytes(photo)), scan_data(before));
}

TEST(Orientation, TurningKeepsTheOtherExifFieldsAndMirroredImagesStayMirrored) {
    test::TempDir dir;
    ExifBuilder b;
    b.shorts(ExifDir::Image, kOrientation, {2})
        .ascii(ExifDir::Image, 0x010F, "Kestrel")
        .date_time_original("2021:03:04 05:06:07");
    const fs::path photo = dir / "mirrored.JPEG";
    test::write_bytes(photo, test::jpeg_with_exif(b.tiff()));

    auto turned = rotate_orientation_in_image(photo, 1);
    ASSERT_TRUE(turned) << turned.error();
    // Mirrored orientation 2 goes to 7 and then to 4, the second turn building on the value the
    // first one stored.
    EXPECT_EQ(*turned, 7);
    turned = rotate_orientation_in_image(photo, 1);
    ASSERT_TRUE(turned) << turned.error();
    EXPECT_EQ(*turned, 4);
    const CaptureData exif = read_exif_image_metadata(photo);
    EXPECT_EQ(exif.camera_make, "Kestrel");
    // This is 2021:03:04 05:06:07 read as UTC: 1614816000 for midnight plus 5 * 3600 + 6 * 60 + 7
    // = 18367 seconds.
    EXPECT_EQ(exif.taken_at, 1614834367u);
}

TEST(Orientation, AnXmpOrientationFollowsAndOtherXmpStaysAsItWas) {
    test::TempDir dir;
    const std::string jpeg = gradient_jpeg(32, 32);
    // One file gets an XMP orientation and the other just a title, to tell updating an existing
    // XMP field apart from adding one.
    const fs::path with = dir / "with.jpg", without = dir / "without.jpg";
    test::write_bytes(with, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
    test::write_bytes(without, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
    ASSERT_EQ(exiv2_tool("-M'set Xmp.tiff.Orientation 1' -M'set Xmp.dc.title lang=x-default Titel'", with),
              "");
    ASSERT_EQ(exiv2_tool("-M'set Xmp.dc.title lang=x-default Titel'", without), "");
    // The packet is taken after the tool wrote it and before the turn, so it can be compared as
    // text later.
    const std::string packet = exiv2_tool("-pX", without);
    // Makes sure there is a packet at all; two empty outputs would otherwise compare equal below.
    ASSERT_NE(packet.find("Titel"), std::string::npos);

    ASSERT_TRUE(rotate_orientation_in_image(with, 1));
    EXPECT_EQ(exiv2_tool("-Pv -g Xmp.tiff.Orientation", with), "6");
    EXPECT_NE(exiv2_tool("-Pv -g Xmp.dc.title", with).find("Titel"), std::string::npos);
    ASSERT_TRUE(rotate_orientation_in_image(without, 1));
    EXPECT_EQ(exiv2_tool("-pX", without), packet) << "an XMP packet without orientation is copied through";
    EXPECT_EQ(exiv2_orientation(without), "6");
}

TEST(Orientation, NoTurnAndMissingFilesWriteNothing) {
    test::TempDir dir;
    const fs::path photo = dir / "a.jpg";
    test::write_bytes(photo, jpeg_with_orientation(3));
    const std::string before = read_bytes(photo);
    auto same = rotate_orientation_in_image(photo, 4);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, 3);
    EXPECT_EQ(read_bytes(photo), before);

    // The quotation marks in the name have to come out with a backslash in front, since the
    // message itself puts the path in quotation marks.
    const fs::path missing = dir / "gone \"x\".jpg";
    EXPECT_EQ(rotate_orientation_in_image(missing, 1).error(),
              "Bilddatei nicht gefunden: \"" + (dir.path() / "gone \\\"x\\\".jpg").string() + "\"");
    EXPECT_EQ(write_native_metadata(dir.path(), Json{{"orientation", 6}}).error(),
              "Bilddatei nicht gefunden: \"" + dir.path().string() + "\"");
}

TEST(Orientation, RefusedUpdatesLeaveTheFileAsItWas) {
    test::TempDir dir;
    ExifBuilder b;
    b.shorts(ExifDir::Image, kOrientation, {1});
    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes;
        std::string update;
        std::string message;
    };
    // An update is taken as a whole: valid keywords next to an invalid altText are not written
    // either. The zero-byte case gives the length 18 because the text has 17 characters before its
    // zero. In d.jpg the segment announces 0x40 = 64 bytes, but the file ends after 12, which
    // fails at opening, unlike e.jpg, whose format is not recognised at all.
    const std::vector<Case> cases = {
        {"a.jpg", jpeg_with_orientation(1), R"({"orientation":6,"rating":3})",
         "Ausrichtung und Inhaltsmetadaten müssen getrennt geschrieben werden."},
        {"a.jpg", jpeg_with_orientation(1), R"({"description":null})", "Bildbeschreibung ist ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"({"keywords":["a"],"altText":"x"})",
         "Alternativtext ist ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"({"altText":{"de":"x"}})",
         "Alternativtext konnte nicht als IPTC/XMP-Barrierefreiheitsfeld geschrieben werden."},
        {"a.jpg", jpeg_with_orientation(1), R"({"rating":"4"})", "Bewertung ist ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"({"persons":"Anna"})", "Personenmetadaten sind ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"({"orientation":9})", "Ausrichtung ist ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"({"orientation":"6"})", "Ausrichtung ist ungültig."},
        {"a.jpg", jpeg_with_orientation(1), R"([6])", "Metadaten-Update ist kein Objekt."},
        {"a.jpg", jpeg_with_orientation(1), "{\"orientation\":6}\xff",
         "Metadaten-Update ist kein gültiges UTF-8."},
        {"a.jpg", jpeg_with_orientation(1), std::string("{\"orientation\":6}\0", 18),
         "Metadaten-Update enthält ein ungültiges Nullzeichen."},
        {"b.png", test::png_with_exif(b.tiff()), R"({"orientation":6})",
         "Exiv2 kann für dieses Bildformat keine Metadaten schreiben."},
        {"c.webp", test::webp_with_exif(b.tiff()), R"({"orientation":6})",
         "WebP unterstützt in Kestrova nur Inhaltsmetadaten."},
        {"d.jpg",
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 'E', 'x', 'i', 'f', 0, 0},
         R"({"orientation":6})",
         "Exiv2 konnte die Bilddatei nicht öffnen."},
        {"e.jpg", {'x', 'y'}, R"({"orientation":6})", "Exiv2 erkennt das Bildformat nicht."},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.file;
        test::write_bytes(file, c.bytes);
        auto r = native_metadata::update_image_metadata(file, c.update);
        ASSERT_FALSE(r) << c.update;
        EXPECT_EQ(r.error(), c.message) << c.update;
        EXPECT_EQ(read_bytes(file), std::string(c.bytes.begin(), c.bytes.end())) << c.update;
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{c.file}) << c.update;
        // Clearing the file lets the next round's folder listing expect exactly one name.
        fs::remove(file);
    }
}

// A write that breaks off half way (here: the file size limit) must leave neither a changed original nor
// a part of its copy.
TEST(Orientation, FailingWriteLeavesTheOriginalAndNoTemporaryFile) {
    test::TempDir dir;
    const fs::path photo = dir / "photo.jpg";
    const std::string before = gradient_jpeg(256, 256);
    test::write_bytes(photo, std::vector<std::uint8_t>(before.begin(), before.end()));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, it makes
    // the write fail with an error that the code can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Half the original's size is reached while the copy is being written. Just the soft limit is
    // lowered, so an unprivileged process may raise it again afterwards.
    small.rlim_cur = before.size() / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto turned = rotate_orientation_in_image(photo, 1);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // Checked after the limit and the signal handling are restored, because a failed ASSERT
    // returns at once and would leave the lowered limit to the tests that follow.
    ASSERT_FALSE(turned);
    EXPECT_TRUE(turned.error().starts_with("Die geänderte Bilddatei konnte nicht geschrieben werden: "))
        << turned.error();
    EXPECT_EQ(read_bytes(photo), before);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST(Orientation, ReadOnlyFolderLeavesTheOriginalAndNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind the superuser";
    test::TempDir dir;
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    const fs::path photo = folder / "photo.jpg";
    test::write_bytes(photo, jpeg_with_orientation(1));
    const std::string before = read_bytes(photo);
    // Without write permission no new entry can be made in the folder, though it can still be
    // listed. The photo itself is not protected by this, so a fallback that wrote into it directly
    // would show in the byte comparison.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto turned = rotate_orientation_in_image(photo, 1);
    // Rights come back before the assertions so that the temporary folder can be emptied on any
    // way out.
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_FALSE(turned);
    EXPECT_EQ(read_bytes(photo), before);
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"photo.jpg"});
}

} // namespace
} // namespace kestrova::metadata
