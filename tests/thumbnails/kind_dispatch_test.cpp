/*
 * Checks how a source file is turned into a thumbnail according to its kind, and what happens when
 * no real picture can be made or stored. Most tests put a writer double behind the services and
 * compare the canvas it kept for a thumbnail path; the last two use the real writer and look at
 * files on disk. Retrying a substitute model card hangs on a marker file beside the thumbnail: the
 * tests set its modification time and pass in the current time, so no test has to wait for it to
 * age.
 */
#include "thumbnails/kind_dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "thumb_fixtures.hpp"
#include "thumbnails/cards.hpp"
#include "thumbnails/code_preview.hpp"
#include "thumbnails/model_thumbs.hpp"
#include "thumbnails/thumbnail_files.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/worker_budget.hpp"

namespace kestrova::thumbnails {
namespace {

using namespace std::chrono_literals;

class KindDispatch : public ::testing::Test {
protected:
    void SetUp() override { test::use_test_helper(); }

    // Keeps the source extension in the name: "box.usdz" becomes thumbs/box.usdz.jpg, so sources
    // that differ only in extension get separate thumbnails.
    std::filesystem::path thumb_for(const std::string& name) { return dir / ("thumbs/" + name + ".jpg"); }

    test::TempDir dir;
};

// Compares whole pixel buffers with the card painted directly at the same size, so a card of the
// wrong kind or with the wrong label fails.
TEST_F(KindDispatch, EachKindGetsItsCardWhenNoPictureCanBeMade) {
    std::filesystem::create_directories(dir / "thumbs");
    // Most contents are too short or broken to yield a picture of their kind. The two .gdl rows
    // show both outcomes for one extension: readable text is drawn by render_source, while an
    // embedded NUL leads to the editor card. That NUL row passes its length of 3, since the string
    // would otherwise end after "a".
    const struct {
        std::string name, bytes;
        RgbCanvas expected;
    } cases[] = {
        {"shot.CR2", "not a raw", paint_raw_placeholder(512)},
        {"clip.mp4", "not a video", paint_video_card(512)},
        {"box.usdz", "usd", paint_model_placeholder("box.usdz", 512)},
        {"layers.psd", "8BPX", paint_creative_card("layers.psd", 512)},
        {"bundle.zip", "PK", paint_archive_card(512)},
        {"Face.woff2", "wOF2", paint_font_card("Face.woff2", 512)},
        {"main.rs", "fn main() {}", paint_editor_card("main.rs", 512)},
        {"wall.gdl", "! wall\nBLOCK 1, 1, 1\n",
         *windows_code_preview::render_source("! wall\nBLOCK 1, 1, 1\n", "wall.gdl", 512)},
        {"broken.gdl", std::string("a\0b", 3), paint_editor_card("broken.gdl", 512)},
        {"notes.md", "# Notes", paint_document_card("notes.md", 512)},
        {"index.html", "<p>", paint_web_card(512)},
        {"letter.pdf", "%PDF-broken", paint_document_card("letter.pdf", 512)},
    };
    test::WriterDouble writer;
    const CardServices services = writer.services();
    for (const auto& k : cases) {
        const auto source = dir.write(k.name, k.bytes);
        const auto thumb = thumb_for(k.name);
        const auto result = generate_by_kind(source, thumb, 512, services);
        ASSERT_TRUE(result) << k.name << ": " << result.error();
        EXPECT_EQ(writer.canvas(thumb).pixels, k.expected.pixels) << k.name;
    }
    // The substitute 3D card is marked for a later retry; nothing else is.
    EXPECT_TRUE(std::filesystem::exists(model_marker_path(thumb_for("box.usdz"))));
    EXPECT_FALSE(std::filesystem::exists(model_marker_path(thumb_for("shot.CR2"))));
    // A photo, an unknown extension and a name without extension are all refused with the same
    // error; photos get no card from this path.
    for (const char* name : {"photo.jpg", "blob.bin", "README"})
        EXPECT_EQ(generate_by_kind(dir.write(name, "x"), thumb_for(name), 512, services).error(),
                  "Unsupported gallery file type")
            << name;
}

// Both ways a helper can fail must still give a successful result holding the video card.
TEST_F(KindDispatch, AHelperThatDiesOrHangsLeavesTheCard) {
    test::WriterDouble writer;
    const auto video = dir.write("clip.mov", "x");
    for (const char* mode : {"crash", "hang"}) {
        test::use_test_helper(std::chrono::milliseconds(500));
        ::setenv("KESTROVA_TEST_HELPER_MODE", mode, 1);
        const auto thumb = thumb_for(std::string(mode) + ".mov");
        // The mode stays in the environment for this one call. It is removed before the
        // assertions, because a failing ASSERT leaves the test at once and would let the mode leak
        // into later tests.
        const auto result = generate_by_kind(video, thumb, 512, writer.services());
        ::unsetenv("KESTROVA_TEST_HELPER_MODE");
        ASSERT_TRUE(result) << mode << ": " << result.error();
        EXPECT_EQ(writer.canvas(thumb).pixels, paint_video_card(512).pixels) << mode;
    }
}

// The requests cover both limits: 64 is raised to 128, 512 is kept and 1024 is cut to 768.
TEST_F(KindDispatch, RawPlaceholderFollowsTheRequestedSize) {
    test::WriterDouble writer;
    const auto source = dir.write("shot.nef", "garbage");
    for (const auto& [requested, side] : {std::pair{64u, 128u}, {512u, 512u}, {1024u, 768u}}) {
        const auto thumb = dir / fmt::format("raw_{}.jpg", requested);
        ASSERT_TRUE(generate_by_kind(source, thumb, requested, writer.services()));
        EXPECT_EQ(writer.canvas(thumb).width, side) << requested;
    }
}

// A card replaces a picture that cannot be made, not one that cannot be stored. The writer's
// message has to come back unchanged for plain cards, for the model placeholder and for a rendered
// model alike, and no retry marker may be left behind.
TEST_F(KindDispatch, WriterFailuresAreAnsweredNotReplaced) {
    test::WriterDouble writer("Failed to encode thumbnail: disk full");
    int rendered = 0;
    const CardServices services = writer.services(
        {.renderers = {{"glb", [&](const std::filesystem::path&, uint32_t) -> Result<RgbCanvas> {
                            ++rendered;
                            return RgbCanvas(64);
                        }}}});
    for (const char* name : {"notes.md", "shot.cr2", "bundle.zip", "main.rs", "box.usdz", "scene.glb"}) {
        const auto source = dir.write(name, "x");
        EXPECT_EQ(generate_by_kind(source, thumb_for(name), 512, services).error(),
                  "Failed to encode thumbnail: disk full")
            << name;
        EXPECT_FALSE(std::filesystem::exists(model_marker_path(thumb_for(name)))) << name;
    }
    // Only scene.glb has a renderer here, and the failed store must not make it render again.
    EXPECT_EQ(rendered, 1);
}

TEST_F(KindDispatch, SubstituteRetryWaitsForTheMarkerToComeOfAge) {
    test::WriterDouble writer;
    const auto source = dir.write("scene.glb", "glTF");
    const auto thumb = thumb_for("scene.glb");
    const auto marker = model_marker_path(thumb);
    // The marker takes the thumbnail's name with .jpg replaced: scene.glb.jpg gives
    // scene.glb.model-fallback.
    ASSERT_EQ(marker.filename(), "scene.glb.model-fallback");
    std::filesystem::create_directories(thumb.parent_path());
    // One hour in the past, so a marker renewed during the test is clearly newer than one left
    // alone.
    const auto stamp = std::filesystem::file_time_type::clock::now() - 1h;

    // The renderer captures both variables by reference, so setting succeed later changes its
    // answer without building new services.
    int renders = 0;
    bool succeed = false;
    const CardServices services = writer.services(
        {.renderers = {{"glb", [&](const std::filesystem::path&, uint32_t) -> Result<RgbCanvas> {
                            ++renders;
                            if (!succeed) return fail("GLB unreadable");
                            return RgbCanvas(300);
                        }}}});
    // Restores the starting state: a small stored thumbnail and an empty marker dated stamp. The
    // date is set last, since creating the file gives it the current time.
    const auto arm = [&] {
        test::save_jpeg(RgbCanvas(8), thumb);
        std::FILE* f = std::fopen(marker.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        std::filesystem::last_write_time(marker, stamp);
    };

    arm();
    // One second short of the 300 s limit, so the renderer must not be called.
    retry_model_substitute(source, thumb, 512, stamp + 299s, services);
    EXPECT_EQ(renders, 0);
    retry_model_substitute(source, thumb, 512, stamp - 10s, services); // a marker from the future waits too
    EXPECT_EQ(renders, 0);

    // At 300 s the model is tried once; failing again keeps a substitute and renews the marker.
    retry_model_substitute(source, thumb, 512, stamp + 300s, services);
    EXPECT_EQ(renders, 1);
    ASSERT_TRUE(std::filesystem::exists(marker));
    // A renewed marker is dated about now, an hour after stamp; an untouched one would still equal
    // stamp and fail the check.
    EXPECT_GT(std::filesystem::last_write_time(marker), stamp + 30min);

    // Succeeding removes the marker and stores the real picture.
    arm();
    succeed = true;
    // The failed attempt renewed the marker, so without the second arm() it would be too young at
    // stamp + 301 s.
    retry_model_substitute(source, thumb, 512, stamp + 301s, services);
    EXPECT_EQ(renders, 2);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // 300 is the width the renderer returns, which tells the real picture from a substitute
    // painted for the requested 512.
    EXPECT_EQ(writer.canvas(thumb).width, 300u);

    // Without a marker, or for a file that is not a model, nothing is retried.
    retry_model_substitute(source, thumb, 512, stamp + 1h, services);
    // The document gets a thumbnail and a marker that is old enough, so its kind is the one thing
    // that stops the retry.
    const auto doc = dir.write("doc.md", "x");
    std::filesystem::copy_file(marker.parent_path() / "scene.glb.jpg", thumb_for("doc.md"));
    std::FILE* f = std::fopen(model_marker_path(thumb_for("doc.md")).c_str(), "wb");
    std::fclose(f);
    std::filesystem::last_write_time(model_marker_path(thumb_for("doc.md")), stamp);
    retry_model_substitute(doc, thumb_for("doc.md"), 512, stamp + 1h, services);
    EXPECT_EQ(renders, 2);
}

TEST_F(KindDispatch, CardsGoThroughTheThumbnailWriterByDefault) {
    const auto source = dir.write("notes.md", "# x");
    const auto thumb = thumb_for("notes.md");
    // Empty services put no double in place, so the card goes to disk as a JPEG and is read back
    // from there.
    ASSERT_TRUE(generate_by_kind(source, thumb, 300, {}));
    const RgbCanvas stored = test::load_rgb(thumb);
    EXPECT_EQ(stored.width, 300u);
    const Colour header = stored.at(150, 60); // lossy JPEG: close to the slate header
    // 0x5C is 92, so red may lie between 80 and 104.
    EXPECT_NEAR(header.r, 0x5C, 12);
    EXPECT_NEAR(header.b, 0x74, 12);
}

TEST_F(KindDispatch, SearchPreviewsAreMadeOnceAndNeedNoPermitWhenPresent) {
    const CardServices services{.kind_renderers = kind_renderers()};
    const VisibilityCheck all = [](const std::filesystem::path&, bool) { return true; };
    const auto source = dir.write("bundle.zip", "PK");
    const auto folder = dir / "thumbs";
    std::filesystem::create_directories(folder);
    // The answer pairs the preview's path with a flag that is true when this call made it.
    const auto made = ensure_search_preview(folder, source, all, services);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->second);
    EXPECT_EQ(made->first, thumbnail_path_for(folder, source, 512).value());
    EXPECT_TRUE(std::filesystem::is_regular_file(made->first));

    // Every permit taken: a present preview is still answered at once.
    std::vector<ThumbWorkerPermit> held;
    // Takes a permit only while one is free, so the loop itself does not wait for one and ends
    // with none left.
    while (permits_in_use() < worker_limit())
        held.push_back(acquire_worker_permit());
    const auto again = ensure_search_preview(folder, source, all, services);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->second);
    // Gives the permits back before the next call, whose source has no preview yet.
    held.clear();
    // rfind with position 0 matches only at the start, so 0 means the error begins with this text;
    // the system's reason after it is left open.
    EXPECT_EQ(ensure_search_preview(folder, dir / "missing.zip", all, services)
                  .error()
                  .rfind("Failed to stat file: ", 0),
              0u);
}

} // namespace
} // namespace kestrova::thumbnails
