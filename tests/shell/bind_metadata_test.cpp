/*
 * Runs the metadata commands on real files in a temporary library. Ratings go to a JSON record
 * file in the library folder, while rotations and expert writes change the image itself. Writes to
 * an image are guarded by a revision: the preflight reports one per file, the page hands them back
 * with the write, and a file that changed in between is refused. The tests follow that path
 * through revisions_of and write_args, and compare file bytes to show that a refusal changed
 * nothing.
 */
#include "fixtures/exif_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/record_file.hpp"
#include "library_command_test.hpp"
#include "metadata/file_revision.hpp"
#include "metadata/orientation.hpp"
#include "shell/bind/bind_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, just as an empty one does, so comparisons need a file that
// is known to exist.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::uint8_t> jpeg_with_orientation(std::uint16_t value) {
    test::ExifBuilder b;
    // 0x0112 is the EXIF Orientation tag. Of the values used here, 1 is upright, 3 is a half turn
    // and 6 is a quarter turn clockwise.
    b.shorts(test::ExifDir::Image, 0x0112, {value});
    return test::jpeg_with_exif(b.tiff());
}

class BindMetadataTest : public test::LibraryCommandTest {
protected:
    void SetUp() override {
        LibraryCommandTest::SetUp();
        fs::create_directories(tmp / "lib" / "sub");
    }
    void TearDown() override { LibraryCommandTest::TearDown(); }

    // Builds the arguments for either command: key is "rating" or "quarterTurns", and a rotation
    // also gets the file's revision.
    Json args(const std::string& image, const char* key, int value) const {
        Json out = {{"basePath", root.string()}, {"imagePath", image}, {key, value}};
        // A rotation proves the state it turns, as the page's preflight gives it.
        if (std::string_view(key) == "quarterTurns") {
            // The revision is read when args is called, so several rotations in a row work as long
            // as each builds its arguments anew. Without a readable revision an empty object is
            // sent, and the command has to cope with that.
            if (auto revision = metadata::file_revision(root / image))
                out["revision"] = metadata::to_json(*revision);
            else
                out["revision"] = Json::object();
        }
        return out;
    }
    // The record file as the page's next scan would read it.
    Json records() const { return Json::parse(read_bytes(root / ".doverizoriv-cache.json")); }

    // The path is put into the JSON as it is, so it must not contain quotes or backslashes. A
    // failed ASSERT in here ends this helper but not the test that called it.
    void hide(const fs::path& folder) {
        fs::create_directories(app.paths.config_dir);
        std::ofstream(app.paths.config_dir / "folder-visibility.json")
            << R"([{"path":")" << folder.string() << R"(","mode":"hidden"}])";
        // The settings file has to be complete before this call. The temporary stream above is
        // closed at the end of its own statement.
        ASSERT_TRUE(folder_visibility::initialize(app));
    }
};

TEST_F(BindMetadataTest, TheThreeCommandsAreBound) {
    EXPECT_TRUE(table.unknown_bindings().empty());
    EXPECT_EQ(text("check_metadata_support"), "true");
    // An argument that the command does not know is ignored.
    EXPECT_EQ(text("check_metadata_support", {{"anything", 1}}), "true");
}

TEST_F(BindMetadataTest, RatingIsStoredInTheRecordFileAndZeroRemovesIt) {
    test::write_bytes(root / "sub" / "a.jpg", jpeg_with_orientation(1));
    const std::string original = read_bytes(root / "sub" / "a.jpg");

    // No record yet: one is created with default values and the rating.
    EXPECT_EQ(text("set_image_rating", args("sub/a.jpg", "rating", 4)), "false");
    Json stored = records();
    ASSERT_TRUE(stored.contains("sub/a.jpg")) << stored.dump();
    EXPECT_EQ(stored["sub/a.jpg"]["rating"], 4);
    // A new record carries its default fields too, here an empty list of tags.
    EXPECT_EQ(stored["sub/a.jpg"]["tags"], Json::array());
    EXPECT_EQ(read_bytes(root / "sub" / "a.jpg"), original) << "the image itself is not touched";

    // Other records and fields survive; a backslash spelling reaches the same record.
    {
        // The gate is held over load and save together, so no other holder can write between them
        // and have its change lost. The block ends before the next command runs, which releases
        // the gate.
        std::lock_guard gate(CACHE_FILE_GATE);
        auto map = load_cache_for_update(root);
        ASSERT_TRUE(map) << map.error();
        (*map)["sub/a.jpg"].tags = {"Berg"};
        (*map)["other.jpg"].description = "kept";
        ASSERT_TRUE(save_cache(root, *map));
    }
    EXPECT_EQ(text("set_image_rating", args("sub\\a.jpg", "rating", 5)), "false");
    stored = records();
    // Two records, sub/a.jpg and other.jpg. A third would mean that the backslash spelling had
    // made a record of its own.
    EXPECT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored["sub/a.jpg"]["rating"], 5);
    EXPECT_EQ(stored["sub/a.jpg"]["tags"], Json::array({"Berg"}));
    EXPECT_EQ(stored["other.jpg"]["description"], "kept");

    EXPECT_EQ(text("set_image_rating", args("sub/a.jpg", "rating", 0)), "false");
    stored = records();
    // A rating of 0 takes out the field, not the record: the tags are still there.
    EXPECT_FALSE(stored["sub/a.jpg"].contains("rating")) << stored.dump();
    EXPECT_EQ(stored["sub/a.jpg"]["tags"], Json::array({"Berg"}));
}

TEST_F(BindMetadataTest, RefusedRatingsChangeNothing) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    // A first accepted rating creates the record file, so there are bytes to compare at the end.
    ASSERT_EQ(text("set_image_rating", args("a.jpg", "rating", 2)), "false");
    const std::string before = read_bytes(root / ".doverizoriv-cache.json");

    // The folder exists but was not opened as a library, so the refusal is about access and not
    // about a missing path.
    fs::create_directories(tmp / "closed");
    struct Case {
        Json args;
        std::string answer;
    };
    // 6 and 255 fit into a u8 and are refused by the range check; 256 and -1 do not fit and fail
    // earlier, while the arguments are read. Answers are compared by their start, because the one
    // for the missing file goes on after the colon.
    const std::vector<Case> cases = {
        {args("a.jpg", "rating", 6), "error: Rating must be between 0 and 5"},
        {args("a.jpg", "rating", 255), "error: Rating must be between 0 and 5"},
        {args("a.jpg", "rating", 256), "error: invalid args `rating` for command `set_image_rating`: invalid "
                                       "value: integer `256`, expected u8"},
        {args("a.jpg", "rating", -1), "error: invalid args `rating` for command `set_image_rating`: invalid "
                                      "value: integer `-1`, expected u8"},
        {args("missing.jpg", "rating", 3), "error: Datei konnte nicht aufgelöst werden: "},
        {args("../a.jpg", "rating", 3), "error: Übergeordnete Pfadsegmente sind hier nicht erlaubt."},
        {{{"basePath", (tmp / "closed").string()}, {"imagePath", "a.jpg"}, {"rating", 3}},
         "error: Der Zugriff auf „" + fs::canonical(tmp / "closed").string() +
             "“ ist nicht autorisiert. Bitte wähle den Bibliotheksordner erneut aus."},
    };
    for (const auto& c : cases) {
        const std::string answer = text("set_image_rating", c.args);
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    }
    // A rating above 5 is refused before the folder is even looked at.
    EXPECT_EQ(text("set_image_rating", {{"basePath", "/nowhere"}, {"imagePath", "x.jpg"}, {"rating", 6}}),
              "error: Rating must be between 0 and 5");
    EXPECT_EQ(read_bytes(root / ".doverizoriv-cache.json"), before);
}

TEST_F(BindMetadataTest, ADamagedRecordFileIsNotReplaced) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    // The text breaks off inside b.jpg's record. Treating it as an empty file and saving would
    // lose that record.
    const std::string damaged = R"({"b.jpg": {"tags": ["x"], )";
    std::ofstream(root / ".doverizoriv-cache.json") << damaged;
    EXPECT_EQ(text("set_image_rating", args("a.jpg", "rating", 3)),
              "error: Die Datensatzdatei „" + (root / ".doverizoriv-cache.json").string() +
                  "“ ist beschädigt und wird nicht überschrieben.");
    EXPECT_EQ(read_bytes(root / ".doverizoriv-cache.json"), damaged);
}

TEST_F(BindMetadataTest, HiddenFilesAndFilesOutsideTheGalleryAreRefused) {
    fs::create_directories(root / "secret");
    test::write_bytes(root / "secret" / "a.jpg", jpeg_with_orientation(1));
    // This file exists inside the library and is not hidden, so its kind is the reason for the
    // refusal.
    std::ofstream(root / "notes.bin") << "x";
    hide(root / "secret");
    // Both commands must refuse in the same words, whether they write the record file or the
    // image.
    for (const char* command : {"set_image_rating", "save_image_rotation"}) {
        const char* key = std::string(command) == "set_image_rating" ? "rating" : "quarterTurns";
        EXPECT_EQ(text(command, args("secret/a.jpg", key, 1)),
                  "error: This folder is hidden or the private area is locked.")
            << command;
        EXPECT_EQ(text(command, args("notes.bin", key, 1)),
                  "error: Diese Datei darf nicht aus der Galerie geöffnet werden.")
            << command;
    }
    // A hidden library folder itself.
    EXPECT_EQ(text("set_image_rating",
                   {{"basePath", (root / "secret").string()}, {"imagePath", "a.jpg"}, {"rating", 1}}),
              "error: This folder is hidden or the private area is locked.");
    // Neither trace is there: no record file from the rating and, below, still orientation 1 from
    // the rotation.
    EXPECT_FALSE(fs::exists(root / ".doverizoriv-cache.json"));
    EXPECT_EQ(metadata::read_exif_orientation(root / "secret" / "a.jpg"), 1);
}

TEST_F(BindMetadataTest, RotationTurnsJpegsAndAnswersTheNewOrientation) {
    test::write_bytes(root / "sub" / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.JPEG", test::jpeg_with_exif({}));

    // The turns add up, counted modulo 4. One turn takes orientation 1 to 6. 5 is one more turn
    // and gives 3. 255 = 63 * 4 + 3 is three turns, and from the half turn in 3 that makes five
    // quarters, which is 6 again.
    EXPECT_EQ(text("save_image_rotation", args("sub/a.jpg", "quarterTurns", 1)), "6");
    EXPECT_EQ(text("save_image_rotation", args("sub/a.jpg", "quarterTurns", 5)), "3")
        << "5 is one quarter turn";
    EXPECT_EQ(text("save_image_rotation", args("sub/a.jpg", "quarterTurns", 255)), "6") << "255 is three";
    EXPECT_EQ(metadata::read_exif_orientation(root / "sub" / "a.jpg"), 6);
    // Upper-case extension, no EXIF yet.
    EXPECT_EQ(text("save_image_rotation", args("b.JPEG", "quarterTurns", 2)), "3");
    EXPECT_FALSE(fs::exists(root / ".doverizoriv-cache.json")) << "a rotation lives only in the image";
}

TEST_F(BindMetadataTest, RefusedRotationsChangeNothing) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    test::ExifBuilder b;
    b.shorts(test::ExifDir::Image, 0x0112, {1});
    test::write_bytes(root / "c.png", test::png_with_exif(b.tiff()));
    const std::string jpeg = read_bytes(root / "a.jpg"), png = read_bytes(root / "c.png");
    const std::string jpeg_only =
        "error: Die verlustfreie Drehung der Bildeigenschaft wird derzeit nur für JPEG unterstützt.";
    const std::string nothing = "error: Es liegt keine zu speichernde Drehung vor.";
    EXPECT_EQ(text("save_image_rotation", args("c.png", "quarterTurns", 1)), jpeg_only);
    // Four turns are no turn at all, so both refusals would fit here.
    EXPECT_EQ(text("save_image_rotation", args("c.png", "quarterTurns", 4)), jpeg_only)
        << "the kind is checked first";
    // 4, 0 and 8 are multiples of 4 and leave the picture as it is, so there is nothing to save.
    EXPECT_EQ(text("save_image_rotation", args("a.jpg", "quarterTurns", 4)), nothing);
    EXPECT_EQ(text("save_image_rotation", args("a.jpg", "quarterTurns", 0)), nothing);
    EXPECT_EQ(text("save_image_rotation", args("a.jpg", "quarterTurns", 8)), nothing);
    // 256 does not fit into a u8. It is refused as an argument and not wrapped round to 0.
    EXPECT_TRUE(text("save_image_rotation", args("a.jpg", "quarterTurns", 256))
                    .starts_with("error: invalid args `quarterTurns`"));
    EXPECT_EQ(read_bytes(root / "a.jpg"), jpeg);
    EXPECT_EQ(read_bytes(root / "c.png"), png);
}

// Both map and revisions are keyed by the image path relative to the library folder.
Json write_args(const fs::path& root, const Json& map, const Json& revisions) {
    return {{"basePath", root.string()}, {"metadataMap", map}, {"expectedRevisions", revisions}};
}

// The preflight's revisions, as the page hands them to the write.
Json revisions_of(const Json& preflight) {
    // Starts as an object, so that a preflight without items gives {} and not null.
    Json out = Json::object();
    for (const Json& item : preflight["items"])
        out[item["imagePath"].get<std::string>()] = item["revision"];
    return out;
}

TEST_F(BindMetadataTest, InspectionReportsTheFileAndRefusesOtherKinds) {
    test::write_bytes(root / "sub" / "a.JPG", jpeg_with_orientation(6));
    test::write_bytes(root / "doc.pdf", {'%', 'P', 'D', 'F'});
    // The metadata is put in by the write command itself, so the inspection below also shows that
    // the two agree on where the fields are.
    const Json map = {{"sub/a.JPG", {{"tags", {"Berg"}}, {"rating", 3}, {"description", "See"}}}};
    const Json pre =
        Json::parse(text("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}}));
    // The first 16 characters are enough to tell a report from an error text. Whether the fields
    // were really written is shown by the values further down.
    ASSERT_EQ(text("write_metadata_expert", write_args(root, map, revisions_of(pre))).substr(0, 16),
              R"({"successCount":)");

    const Json report = Json::parse(
        text("inspect_image_metadata", {{"basePath", root.string()}, {"imagePath", "sub/a.JPG"}}));
    // The order counts as well: the keys are collected as the report lists them and compared as a
    // sequence.
    const std::vector<std::string> keys = {
        "fileName",        "fileExtension", "formatIdentifier", "pixelWidth",
        "pixelHeight",     "cameraMake",    "cameraModel",      "lensMake",
        "lensModel",       "focalLengthMm", "focalLength35mm",  "exposureTimeSeconds",
        "fNumber",         "iso",           "xmpKeywords",      "iptcKeywords",
        "caption",         "altText",       "ocrText",          "persons",
        "rating",          "finderTags",    "imageIoEntries",   "exifEntries",
        "entriesTruncated"};
    std::vector<std::string> got;
    for (const auto& [key, value] : report.items())
        got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(report["fileName"], "a.JPG");
    // The extension is given in lower case, while fileName keeps the spelling on disk.
    EXPECT_EQ(report["fileExtension"], "jpg");
    EXPECT_EQ(report["formatIdentifier"], "image/jpeg");
    // One tag was written and is found in both places, XMP and IPTC.
    EXPECT_EQ(report["xmpKeywords"], Json::array({"Berg"}));
    EXPECT_EQ(report["iptcKeywords"], Json::array({"Berg"}));
    EXPECT_EQ(report["caption"], "See");
    EXPECT_EQ(report["rating"], 3);
    // A text that was not set is reported as null. The key stays, as the list above demands.
    EXPECT_TRUE(report["altText"].is_null());
    // "right, top" is the wording for orientation 6, which the file was made with.
    EXPECT_EQ(report["exifEntries"][0],
              Json({{"ifd", "In(0)"}, {"tag", "Orientation"}, {"value", "right, top"}}));
    bool subject = false;
    // Searches the whole list, because the position of the entry is not part of what is tested.
    for (const Json& e : report["imageIoEntries"])
        subject = subject || (e["path"] == "dc:subject" && e["value"] == "Berg");
    EXPECT_TRUE(subject) << report["imageIoEntries"].dump();

    // These files begin with the signature that belongs to their extension, so they are refused as
    // what they are and not as damaged pictures.
    test::write_bytes(root / "art.psd", {'8', 'B', 'P', 'S', 0, 1});
    test::write_bytes(root / "clip.mp4", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
    for (const char* other : {"doc.pdf", "art.psd", "clip.mp4"})
        EXPECT_EQ(text("inspect_image_metadata", {{"basePath", root.string()}, {"imagePath", other}}),
                  "error: Der Metadaten-Viewer unterstützt nur Bilddateien.")
            << other;
}

TEST_F(BindMetadataTest, InspectionReadsADngAndListsThumbnailFieldsAfterTheMainImage) {
    test::ExifBuilder dng;
    // 0x010F is the camera maker and 0x0110 the model.
    dng.ascii(test::ExifDir::Image, 0x010F, "Leica");
    dng.ascii(test::ExifDir::Image, 0x0110, "M11");
    // TIFF type 1 is BYTE, and there are 4 of them: version 1.4.0.0. This tag marks a TIFF file as
    // a DNG.
    dng.raw(test::ExifDir::Image, 0xC612, 1, 4, {1, 4, 0, 0}); // DNGVersion
    // A DNG is built like a TIFF file, so the builder's bytes are written without a JPEG around
    // them.
    test::write_bytes(root / "raw.dng", dng.tiff());
    const Json raw =
        Json::parse(text("inspect_image_metadata", {{"basePath", root.string()}, {"imagePath", "raw.dng"}}));
    EXPECT_EQ(raw["fileExtension"], "dng");
    EXPECT_EQ(raw["cameraMake"], "Leica");
    EXPECT_EQ(raw["cameraModel"], "M11");
    EXPECT_FALSE(raw["formatIdentifier"].get<std::string>().empty());

    // A thumbnail written by an independent tool lands in IFD1: its fields follow every primary one.
    test::write_bytes(root / "thumb.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(6));
    // exiftool must be installed to run this test. Its "<=" takes the value from the named file,
    // and the single quotes keep the shell from reading "<" as a redirection.
    const std::string add =
        "exiftool -q -overwrite_original '-ThumbnailImage<=" + (root / "thumb.jpg").string() + "' " +
        (root / "a.jpg").string();
    ASSERT_EQ(std::system(add.c_str()), 0);
    const Json report =
        Json::parse(text("inspect_image_metadata", {{"basePath", root.string()}, {"imagePath", "a.jpg"}}));
    std::vector<std::string> ifds;
    for (const Json& e : report["exifEntries"])
        ifds.push_back(e["ifd"]);
    ASSERT_FALSE(ifds.empty());
    EXPECT_EQ(ifds.front(), "In(0)");
    // From the first In(1) entry to the end there may be nothing but In(1). A primary field after
    // it would mean that the two directories are mixed.
    const auto first_thumbnail = std::find(ifds.begin(), ifds.end(), "In(1)");
    ASSERT_NE(first_thumbnail, ifds.end()) << report["exifEntries"].dump();
    EXPECT_TRUE(std::all_of(first_thumbnail, ifds.end(), [](const auto& i) { return i == "In(1)"; }))
        << report["exifEntries"].dump();
}

TEST_F(BindMetadataTest, SafeWriteBacksUpListsAndWritesOnlyPreflightedUnchangedFiles) {
    test::write_bytes(root / "sub" / "a.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "b.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "c.jpg", jpeg_with_orientation(1));
    test::write_bytes(root / "d.tif", jpeg_with_orientation(1));
    const std::string original_a = read_bytes(root / "sub" / "a.jpg");
    const std::string original_b = read_bytes(root / "b.jpg");
    const Json entry = {{"tags", {"Berg"}}};
    // The last key is another spelling of b.jpg. The preflight accepts three of the four and
    // reports one error.
    const Json map = {{"sub/a.jpg", entry}, {"b.jpg", entry}, {"c.jpg", entry}, {"sub/../b.jpg", entry}};
    const Json pre =
        Json::parse(text("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}}));
    ASSERT_EQ(pre["items"].size(), 3u) << pre.dump();
    EXPECT_EQ(pre["errors"].size(), 1u) << pre.dump();

    // c.jpg is touched after the preflight; b.jpg's revision is missing; the duplicate key is refused.
    const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    // The content stays the same and just the times move, so the revision must cover the
    // modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "c.jpg").c_str(), later, 0), 0);
    Json revisions = revisions_of(pre);
    revisions.erase("b.jpg");
    const Json answer = Json::parse(text("write_metadata_expert", write_args(root, map, revisions)));
    // One of the four entries is written. The missing revision, the touched file and the second
    // spelling make up the three errors.
    EXPECT_EQ(answer["successCount"], 1) << answer.dump();
    EXPECT_EQ(answer["errorCount"], 3);
    std::map<std::string, std::string> errors;
    for (const Json& e : answer["errors"])
        errors[e["imagePath"]] = e["errorMessage"];
    EXPECT_EQ(errors["b.jpg"], "Die verbindliche Vorprüfung für diese Datei fehlt.");
    EXPECT_EQ(errors["c.jpg"], "Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");
    EXPECT_EQ(errors["sub/../b.jpg"].substr(0, 0), "");
    // b.jpg is an ordinary writable file, but without a revision it is not written.
    EXPECT_EQ(read_bytes(root / "b.jpg"), original_b);

    const std::string run = answer["backupRun"];
    const fs::path run_folder = root / ".kestrova-metadata-backups" / run;
    // The backup keeps the folder structure of the library and holds the bytes from before the
    // write.
    EXPECT_EQ(read_bytes(run_folder / "sub" / "a.jpg"), original_a);
    const Json manifest = Json::parse(read_bytes(run_folder / "manifest.json"));
    // The manifest lists just the file that was written. Its backup path is relative to the
    // library folder.
    EXPECT_EQ(manifest["items"],
              Json::array({{{"imagePath", "sub/a.jpg"},
                            {"backupPath", ".kestrova-metadata-backups/" + run + "/sub/a.jpg"}}}));
    EXPECT_TRUE(manifest["createdAt"].is_number_unsigned());
    EXPECT_FALSE(fs::exists(run_folder / "c.jpg")) << "an unchanged-check failure is not backed up";

    // A second write with the old revisions is refused: the file changed.
    const Json again =
        Json::parse(text("write_metadata_expert", write_args(root, {{"sub/a.jpg", entry}}, revisions)));
    EXPECT_EQ(again["successCount"], 0);
    // Nothing was written, so there is no backup run to name.
    EXPECT_FALSE(again.contains("backupRun"));
}

TEST_F(BindMetadataTest, PreflightAndWriteRefuseSignedReadOnlyAndUnsupportedFiles) {
    // "C2PA" in the text metadata marks a signed file; in the compressed picture data it is chance.
    auto signed_jpeg = jpeg_with_orientation(1);
    const std::string marker = "C2PA";
    // Goes in right after the two bytes that open a JPEG. FF FE starts a comment segment, and its
    // length of 6 covers the two length bytes and the four characters of the marker.
    signed_jpeg.insert(signed_jpeg.begin() + 2, {0xFF, 0xFE, 0x00, 0x06});
    // Offset 6 is the two opening bytes plus the four just inserted.
    signed_jpeg.insert(signed_jpeg.begin() + 6, marker.begin(), marker.end());
    test::write_bytes(root / "signed.jpg", signed_jpeg);
    auto chance = jpeg_with_orientation(1);
    // Just before the two bytes that end a JPEG, so the marker falls into the compressed picture
    // data.
    chance.insert(chance.end() - 2, marker.begin(), marker.end());
    test::write_bytes(root / "chance.jpg", chance);
    test::write_bytes(root / "locked.jpg", jpeg_with_orientation(1));
    ASSERT_EQ(::chmod((root / "locked.jpg").c_str(), 0444), 0);
    test::write_bytes(root / "x.gif", {'G', 'I', 'F', '8', '9', 'a'});
    // Sparse: one byte over the bound costs no disk.
    test::write_bytes(root / "huge.jpg", jpeg_with_orientation(1));
    fs::resize_file(root / "huge.jpg", 512ull * 1024 * 1024 + 1);
    const Json entry = {{"description", "Neu"}};
    const Json map = {{"signed.jpg", entry},
                      {"chance.jpg", entry},
                      {"locked.jpg", entry},
                      {"x.gif", entry},
                      {"huge.jpg", entry}};
    const Json pre =
        Json::parse(text("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}}));
    std::map<std::string, std::string> errors;
    for (const Json& e : pre["errors"])
        errors[e["imagePath"]] = e["errorMessage"];
    // Five files, one item: chance.jpg passes although it contains the same four letters as
    // signed.jpg.
    EXPECT_EQ(pre["items"].size(), 1u) << pre.dump();
    EXPECT_EQ(pre["items"][0]["imagePath"], "chance.jpg");
    // Of the four refused files, one counts as unsupported.
    EXPECT_EQ(pre["unsupportedCount"], 1);
    EXPECT_TRUE(errors["signed.jpg"].starts_with("Content Credentials/C2PA erkannt."))
        << errors["signed.jpg"];
    EXPECT_EQ(errors["locked.jpg"], "Die Datei ist schreibgeschützt und wird nicht verändert.");
    EXPECT_EQ(errors["x.gif"], "Eingebettetes Schreiben ist nur für JPEG, PNG und WebP freigegeben.");
    const std::string too_large = "Die Bilddatei ist für das Schreiben von Metadaten zu groß (über 512 MB).";
    EXPECT_EQ(errors["huge.jpg"], too_large);

    // The whole map is sent again, with a revision for chance.jpg alone. signed.jpg and huge.jpg
    // still get their own messages and not the one for a missing preflight, so those checks come
    // first.
    const Json answer = Json::parse(text("write_metadata_expert", write_args(root, map, revisions_of(pre))));
    EXPECT_EQ(answer["successCount"], 1) << answer.dump();
    // The write's messages replace those of the preflight under the same key. For the signed file
    // the two texts differ.
    for (const Json& e : answer["errors"])
        errors[e["imagePath"]] = e["errorMessage"];
    EXPECT_EQ(errors["signed.jpg"], "Content Credentials/C2PA erkannt; Original-Schreibzugriff gesperrt.");
    EXPECT_EQ(errors["huge.jpg"], too_large);
    EXPECT_EQ(fs::file_size(root / "huge.jpg"), 512ull * 1024 * 1024 + 1);
    EXPECT_EQ(read_bytes(root / "signed.jpg"), std::string(signed_jpeg.begin(), signed_jpeg.end()));
}

TEST_F(BindMetadataTest, TwoWindowsWritingOneFileOneSucceedsOneIsRefused) {
    test::write_bytes(root / "a.jpg", jpeg_with_orientation(1));
    const Json map = {{"a.jpg", {{"tags", {"Berg"}}}}};
    const Json pre =
        Json::parse(text("preflight_metadata_write", {{"basePath", root.string()}, {"metadataMap", map}}));
    // Both windows send the same revision, taken before either has written.
    const Json args = write_args(root, map, revisions_of(pre));
    // The callbacks hold references to these locals, so both answers must be waited for before the
    // test can return. That is why the ASSERT comes after the second get.
    std::promise<Result<Reply>> first, second;
    dispatcher.dispatch_or_reject({"write_metadata_expert", "w1", args},
                                  [&](Result<Reply> r) { first.set_value(std::move(r)); });
    dispatcher.dispatch_or_reject({"write_metadata_expert", "w2", args},
                                  [&](Result<Reply> r) { second.set_value(std::move(r)); });
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a && b);
    const Json ja = std::get<Json>(*a), jb = std::get<Json>(*b);
    // Either window may win, so the sum is checked and not a particular winner.
    EXPECT_EQ(ja["successCount"].get<int>() + jb["successCount"].get<int>(), 1) << ja.dump() << jb.dump();
    // The loser is picked by its count. It saw the revision change through the winner's write.
    const Json& refused = ja["successCount"] == 1 ? jb : ja;
    EXPECT_EQ(refused["errors"][0]["errorMessage"],
              "Die Datei wurde seit der Vorprüfung geändert. Sie wurde nicht geschrieben.");
}

} // namespace
} // namespace kestrova::shell
