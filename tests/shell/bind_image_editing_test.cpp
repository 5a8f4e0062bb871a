/*
 * Checks the image commands (editor preview, edited export, panorama preview, metadata inspection)
 * on one small picture, IMG_1.JPG in the folder Urlaub of a temporary library. Each test calls a
 * command with args(), which names that picture unless told otherwise, and compares the JSON or
 * error text with what the page expects. The last test runs the same commands while a second
 * thread keeps swapping the folder with a link to an outside one, to show that a path checked once
 * is not trusted again by name.
 */
#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library_command_test.hpp"
#include "metadata/panorama.hpp"
#include "shell/bind/bind_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <mutex>
#include <thread>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

class BindImageEditingTest : public test::LibraryCommandTest {
protected:
    // vips is started first, because the picture below is written during set-up. At 80 x 40 it is
    // twice as wide as high, and the size checks and the swap test depend on that shape.
    void SetUp() override {
        ASSERT_TRUE(test::start_vips());
        LibraryCommandTest::SetUp();
        fs::create_directories(tmp / "lib" / "Urlaub");
        ASSERT_TRUE(test::write_picture(root / "Urlaub" / "IMG_1.JPG", 80, 40, 3, ".jpg"));
    }
    void TearDown() override { LibraryCommandTest::TearDown(); }
    // Keys in extra replace the defaults, so a test can pass another imagePath and keep the
    // basePath.
    Json args(Json extra = Json::object()) const {
        Json j = {{"basePath", root.string()}, {"imagePath", "Urlaub/IMG_1.JPG"}};
        j.update(extra);
        return j;
    }
    // Keeps the full width and the upper half of the picture. The extra key "unknown" must be
    // ignored: the export test succeeds with it present, while a missing field is an error.
    static Json parameters() {
        return {{"brightness", 0.2}, {"contrast", 0}, {"saturation", 0}, {"shadows", 0},
                {"highlights", 0},   {"cropX", 0},    {"cropY", 0},      {"cropWidth", 1},
                {"cropHeight", 0.5}, {"unknown", "x"}};
    }
};

TEST_F(BindImageEditingTest, CapabilitiesAndPreview) {
    EXPECT_EQ(text("get_image_editor_capabilities"),
              R"({"export":{"available":true,"supportedFormats":["jpeg","png"],"unavailableReason":null}})");
    auto preview = call("load_image_editor_preview", args());
    ASSERT_TRUE(preview) << preview.error();
    const Json& j = std::get<Json>(*preview);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.push_back(key);
    // The keys are compared as a list, so their order in the answer is checked as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"dataUrl", "originalWidth", "originalHeight", "previewWidth",
                                              "previewHeight", "suggestedAdjustments", "suggestedGeometry"}));
    // The 80 x 40 picture is scaled up to a width of 1400, and its 2:1 shape gives the height of
    // 700.
    EXPECT_EQ(j["previewWidth"], 1400);
    EXPECT_EQ(j["previewHeight"], 700);
    EXPECT_EQ(text("load_image_editor_preview", args({{"imagePath", "../outside.jpg"}})).rfind("error: ", 0),
              0u);
}

TEST_F(BindImageEditingTest, ExportReadsParametersStrictlyAndAnswersTheCopy) {
    auto missing = parameters();
    missing.erase("cropHeight");
    EXPECT_EQ(
        text("export_edited_image", args({{"parameters", missing}})),
        "error: invalid args `parameters` for command `export_edited_image`: missing field `cropHeight`");
    EXPECT_EQ(text("export_edited_image", args({{"parameters", parameters()}})),
              R"({"relativePath":"Urlaub/IMG_1_bearbeitet.jpg","fileName":"IMG_1_bearbeitet.jpg"})");
    // A cropHeight of 0.5 on 40 rows leaves 20.
    EXPECT_EQ(test::read_jpeg(root / "Urlaub" / "IMG_1_bearbeitet.jpg").height, 20u);
    auto turned = parameters();
    // 12 degrees lies just outside the accepted range, and the command refuses it instead of
    // clamping it to 10.
    turned["rotationDegrees"] = 12;
    EXPECT_EQ(text("export_edited_image", args({{"parameters", turned}})),
              "error: Die Feindrehung muss zwischen -10 und +10 Grad liegen.");
}

TEST_F(BindImageEditingTest, PanoramaPreviewIsSingleFlight) {
    auto first = text("load_panorama_preview", args());
    EXPECT_NE(first.find(R"("width":4096,"height":2048)"), std::string::npos) << first;
    // The gate stays held until the test ends, so the command has to refuse at once; one that
    // waited for the gate would hang here.
    std::unique_lock held(panorama::PANORAMA_PREVIEW_GATE);
    EXPECT_EQ(text("load_panorama_preview", args()),
              "error: Eine Panorama-Vorschau wird bereits geladen. Bitte erneut versuchen.");
}

// A folder and a link to outside trade places while the previews and the inspector read a picture under both
// names and edited copies are made: every answer describes the inside picture (80 x 40), never the outside
// one (30 x 60), and no copy lands in the outside folder.
TEST_F(BindImageEditingTest, FolderSwappedWithAnOutsideLinkNeverYieldsTheOutsidePicture) {
    fs::create_directories(tmp / "outside");
    ASSERT_TRUE(test::write_picture(tmp / "outside" / "IMG_1.JPG", 30, 60, 3, ".jpg"));
    fs::create_symlink(tmp / "outside", root / "Link");
    // Stopped by its destructor too, so a failed assertion cannot leave it running.
    std::jthread swapper([&](std::stop_token stop) {
        const auto d = root / "Urlaub", dl = root / "Link";
        // RENAME_EXCHANGE swaps the two names in one step, so both exist at any moment and only
        // what they lead to changes.
        while (!stop.stop_requested())
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, dl.c_str(), RENAME_EXCHANGE);
    });
    // Each command names the picture's size differently, so a case carries the two keys to read
    // from its answer.
    struct Case {
        const char* command;
        const char* width;
        const char* height;
    };
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        for (const Case& c : {Case{"load_image_editor_preview", "originalWidth", "originalHeight"},
                              Case{"load_panorama_preview", "width", "height"},
                              Case{"inspect_image_metadata", "pixelWidth", "pixelHeight"}}) {
            for (const char* name : {"Urlaub/IMG_1.JPG", "Link/IMG_1.JPG"}) {
                auto r = call(c.command, args({{"imagePath", name}}));
                // A refusal is a valid outcome, since the name may be the link at that moment.
                // Only an answer that was given has to describe the inside picture.
                if (!r) continue;
                const Json& j = std::get<Json>(*r);
                // Comparing width with height works for scaled sizes too: the inside picture is
                // wide and the outside one is tall.
                ASSERT_GT(j[c.width].get<double>(), j[c.height].get<double>())
                    << c.command << " " << name << " answered the outside picture";
                ++served;
            }
        }
        // The export answers are ignored because either outcome is allowed; the listing of the
        // outside folder at the end decides.
        for (const char* name : {"Urlaub/IMG_1.JPG", "Link/IMG_1.JPG"})
            (void)call("export_edited_image", args({{"imagePath", name}, {"parameters", parameters()}}));
    }
    swapper.request_stop();
    swapper.join();
    // If every call had been refused, the loop would have proved nothing, so at least one answer
    // is required.
    EXPECT_GT(served, 0);
    EXPECT_EQ(test::file_names(tmp / "outside"), (std::vector<std::string>{"IMG_1.JPG"}));
}

} // namespace
} // namespace kestrova::shell
