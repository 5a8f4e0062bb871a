/*
 * Checks what read_native_metadata reports for JPEG files whose tags were written by another
 * program. A test builds a bare JPEG in its own temporary folder, lets the exiv2 command line tool
 * add tags through set_xmp where needed, reads the file back and compares the JSON from to_json or
 * the fields themselves. The tool has to be installed for the tests that add tags.
 */
#include "metadata/metadata_read.hpp"

#include "fixtures/exif_builder.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kestrova::metadata {
namespace {

namespace fs = std::filesystem;

// Sets XMP properties with the exiv2 tool (fixed test arguments only).
void set_xmp(const fs::path& file, const std::vector<std::string>& commands) {
    std::string line = "exiv2 -q";
    for (const auto& c : commands)
        line += " -M'" + c + "'";
    // A fatal assertion inside a helper ends the helper but not the calling test, so after a
    // failed command the test goes on with an untagged file and reports follow-up failures.
    ASSERT_EQ(std::system((line + " " + file.string()).c_str()), 0) << line;
}

fs::path plain_jpeg(const test::TempDir& dir) {
    const fs::path file = dir / "a.jpg";
    test::write_bytes(file, test::jpeg_with_exif({}));
    return file;
}

TEST(MetadataRead, AFileWithoutMetadataGivesDefaults) {
    test::TempDir dir;
    auto read = read_native_metadata(plain_jpeg(dir));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(
        json::compact(to_json(*read)),
        R"({"keywords":[],"iptcKeywords":[],"persons":[],"finderTags":[],"formatIdentifier":"image/jpeg",)"
        R"("pixelWidth":8,"pixelHeight":8,"rawEntries":[],"rawEntriesTruncated":false})");
    auto missing = read_native_metadata(dir / "none.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Bilddatei nicht gefunden: \"" + (dir / "none.jpg").string() + "\"");
}

TEST(MetadataRead, RatingsAltTextsAndFallbacks) {
    struct Case {
        std::vector<std::string> commands;
        std::string key;
        Json expected; // null: the key is absent
    };
    // Ratings have to be whole numbers in range: -1, 256 and 2.5 leave the key out. With both
    // languages set, xDefault takes the German text although English was set first. Caption,
    // ocrText and keywords are filled from EXIF or IPTC here, with no XMP value set.
    const std::vector<Case> cases = {
        {{"set Xmp.xmp.Rating 4"}, "rating", 4},
        {{"set Xmp.xmp.Rating -1"}, "rating", nullptr},
        {{"set Xmp.xmp.Rating 256"}, "rating", nullptr},
        {{"set Xmp.xmp.Rating 2.5"}, "rating", nullptr},
        {{"set Xmp.iptc.AltTextAccessibility LangAlt lang=en Hello"},
         "altText",
         {{"xDefault", "Hello"}, {"en", "Hello"}}},
        {{"set Xmp.iptc.AltTextAccessibility LangAlt lang=en Hello",
          "set Xmp.iptc.AltTextAccessibility LangAlt lang=de Hallo"},
         "altText",
         {{"xDefault", "Hallo"}, {"de", "Hallo"}, {"en", "Hello"}}},
        {{"set Exif.Image.ImageDescription Alt"}, "caption", "Alt"},
        {{"set Exif.Photo.UserComment charset=Ascii Gelesen"}, "ocrText", "Gelesen"},
        {{"set Iptc.Application2.Keywords Nur"}, "keywords", Json::array({"Nur"})},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path file = plain_jpeg(dir);
        set_xmp(file, c.commands);
        auto read = read_native_metadata(file);
        ASSERT_TRUE(read) << read.error();
        const Json out = to_json(*read);
        // The contains check also catches a key that is present with a null value, which a
        // comparison with null would let through.
        if (c.expected.is_null())
            EXPECT_FALSE(out.contains(c.key)) << c.commands.front() << " " << out.dump();
        else
            EXPECT_EQ(out[c.key], c.expected) << c.commands.front();
    }
}

TEST(MetadataRead, RawEntriesAreCappedAndLongValuesCut) {
    struct Case {
        std::size_t properties;
        std::size_t value_length;
        std::size_t entries;
        std::size_t shown_length; // in bytes of ASCII text, "…" counted as its three bytes
        bool truncated;
    };
    // A value of 4096 bytes stays whole; one of 5000 is cut to 4093 bytes plus the three of "…",
    // so the result again has 4096. Entry 513 is dropped, and either kind of loss sets
    // rawEntriesTruncated.
    const std::vector<Case> cases = {
        {1, 4096, 1, 4096, false},
        {1, 5000, 1, 4093 + 3, true},
        {512, 3, 512, 3, false},
        {513, 3, 512, 3, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path file = plain_jpeg(dir);
        std::vector<std::string> commands = {"reg foo https://example.invalid/foo/"};
        // Counting from 1000 keeps the names at four digits, p1000 to p1512, so p1000 comes first
        // in name order as well as in order of writing.
        for (std::size_t i = 0; i < c.properties; ++i)
            commands.push_back("set Xmp.foo.p" + std::to_string(1000 + i) + " " +
                               std::string(c.value_length, 'x'));
        set_xmp(file, commands);
        auto read = read_native_metadata(file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->rawEntries.size(), c.entries) << c.properties;
        EXPECT_EQ(read->rawEntries.front().value.size(), c.shown_length) << c.value_length;
        EXPECT_EQ(read->rawEntries.front().path, "foo:p1000");
        EXPECT_EQ(read->rawEntries.front().namespace_, "https://example.invalid/foo/");
        EXPECT_EQ(read->rawEntriesTruncated, c.truncated) << c.properties << " " << c.value_length;
    }
}

} // namespace
} // namespace kestrova::metadata
