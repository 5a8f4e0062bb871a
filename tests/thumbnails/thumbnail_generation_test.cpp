/*
 * Exercises the path from a source picture to a stored JPEG thumbnail: size bounds, the visibility
 * check, reuse of a present file, decoding and error texts. The fixture tests put sources under
 * "lib" in a temporary directory and request thumbnails in the sibling "thumbs", handing in the
 * visibility check and the services themselves. Both are shared fixture state that a test may
 * change between two calls, so the order of calls is often what is being tested. Results are
 * judged by the returned path or error, the decoded JPEG and the files left on disk.
 */
#include "thumbnails/thumbnail_generation.hpp"

#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "thumbnails/photo_decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kestrova::thumbnails {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so a changed hidden_name or added
// renderers don't carry over to the next one.
class ThumbnailGenerationTest : public ::testing::Test {
protected:
    // Only the path is set here. The directory is not created, so a successful request has to make
    // it.
    void SetUp() override { thumbs = dir / "thumbs"; }
    fs::path picture(const std::string& name, int w, int h, int bands, const char* saver) {
        const auto path = dir / "lib" / name;
        fs::create_directories(path.parent_path());
        // This has to be EXPECT: the fatal ASSERT macros return void and don't compile in a
        // function that returns a path.
        EXPECT_TRUE(test::write_picture(path, w, h, bands, saver)) << name;
        return path;
    }
    TempDir dir;
    fs::path thumbs;
    std::string hidden_name = "secret.jpg";
    // The lambda captures this and reads hidden_name at each call, so assigning the member changes
    // the answer for the next request. Only the file name is compared, not its directory.
    VisibilityCheck visible = [this](const fs::path& p, bool) { return p.filename() != hidden_name; };
    CardServices services; // no kind renderers: only photos are made
};

TEST(ThumbnailSize, RequestedSizeIsBounded) {
    struct Case {
        std::optional<std::uint64_t> in;
        std::optional<std::uint32_t> out;
    };
    // No size gives the default of 512. 0 and 2049 are the nearest refused values on either side
    // of the range, while 1 and 2048 are still accepted.
    const std::vector<Case> cases = {
        {std::nullopt, 512},   {0, std::nullopt},         {1, 1}, {2048, 2048}, {2049, std::nullopt},
        {60000, std::nullopt}, {1ull << 40, std::nullopt}};
    for (const auto& c : cases) {
        auto r = requested_size(c.in);
        // An error becomes nullopt, so accepted and refused sizes go through one comparison.
        // 999999 only labels the case without an input in a failure message.
        EXPECT_EQ(r ? std::optional<std::uint32_t>(*r) : std::nullopt, c.out) << c.in.value_or(999999);
        if (!r) {
            // rfind with position 0 can match only at the start, so this is a prefix test and the
            // message may go on after it.
            EXPECT_EQ(r.error().rfind("Thumbnail size must be between 1 and 2048 pixels", 0), 0u)
                << r.error();
        }
    }
}

TEST_F(ThumbnailGenerationTest, RendersOncePerSizeAndReusesThePresentFile) {
    const auto source = picture("photo.jpg", 800, 600, 3, ".jpg");

    auto first = get_or_create_thumbnail(thumbs, source, 512, visible, services);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->filename().string().ends_with("_512.jpg"));
    const auto facts = test::read_jpeg(*first);
    EXPECT_EQ(facts.width, 512u);
    // The longer side is fitted to 512 and the ratio kept: 600 * 512 / 800 = 384.
    EXPECT_EQ(facts.height, 384u);

    // An equal path alone would not prove reuse, since a second render would have the same name.
    // The count is therefore taken between the two calls.
    const auto written = thumbnails_written_by_this_thread();
    auto again = get_or_create_thumbnail(thumbs, source, 512, visible, services);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(thumbnails_written_by_this_thread(), written) << "a present thumbnail is not rendered again";

    auto small = get_or_create_thumbnail(thumbs, source, 256, visible, services);
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->filename().string().ends_with("_256.jpg"));
    // One file per size, and no temporary file left beside them.
    EXPECT_EQ(test::file_names(thumbs).size(), 2u);
}

TEST_F(ThumbnailGenerationTest, VisibilityComesBeforeThePresentThumbnail) {
    const auto source = picture("photo.jpg", 40, 30, 3, ".jpg");
    ASSERT_TRUE(get_or_create_thumbnail(thumbs, source, 64, visible, services));
    // The thumbnail already exists at this point, so a lookup done before the visibility check
    // would still hand it out.
    hidden_name = "photo.jpg";
    auto hidden = get_or_create_thumbnail(thumbs, source, 64, visible, services);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "This folder is hidden or the private area is locked.");
}

TEST_F(ThumbnailGenerationTest, FailuresLeaveNothingBehind) {
    dir.write("lib/garbage.jpg", "no picture here");
    dir.write("lib/raw.cr3", "raw");
    dir.write("lib/doc.pdf", "%PDF");
    struct Case {
        std::string file, prefix;
    };
    // Each case stops at a different point: garbage.jpg has a photo's extension but fails in the
    // decoder, the .cr3 and .pdf files have no renderer in the default services, and missing.jpg
    // is never written.
    const std::vector<Case> cases = {
        {"garbage.jpg", "Failed to decode image: "},
        {"raw.cr3", "Unsupported gallery file type"},
        {"doc.pdf", "Unsupported gallery file type"},
        {"missing.jpg", "Failed to stat file: "},
    };
    for (const auto& c : cases) {
        auto r = get_or_create_thumbnail(thumbs, dir / "lib" / c.file, 128, visible, services);
        ASSERT_FALSE(r) << c.file;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.file << ": " << r.error();
    }
    // The existence test must come first, because fs::is_empty throws for a missing path.
    EXPECT_TRUE(!fs::exists(thumbs) || fs::is_empty(thumbs));
}

TEST_F(ThumbnailGenerationTest, OtherKindsGoToTheServicesRenderers) {
    const auto doc = dir.write("lib/doc.pdf", "%PDF");
    const auto photo = picture("p.jpg", 20, 10, 3, ".jpg");
    std::vector<std::string> calls;
    // The lambdas refer to the local calls vector, so these renderers may be used only while this
    // test body runs.
    services.kind_renderers = {
        .generate = [&](const SourceFile& source, const fs::path& thumb, std::uint32_t size,
                        const CardServices&) -> Result<void> {
            calls.push_back("generate " + source.path.filename().string());
            if (source.path.extension() == ".cr3") return fail("renderer said no");
            // Three bytes per pixel: a 32 pixel card needs 32 * 32 * 3 = 3072 bytes.
            RgbImage card{size, size, std::vector<std::uint8_t>(size * size * 3, 90)};
            return write_jpeg_atomically(card, thumb);
        },
        .refresh_present =
            [&](const SourceFile& source, const fs::path&, std::uint32_t, const CardServices&) {
                calls.push_back("refresh " + source.path.filename().string());
            }};
    auto first = get_or_create_thumbnail(thumbs, doc, 32, visible, services);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(test::read_jpeg(*first).width, 32u);
    // The thumbnail is present now, so this request reaches refresh_present instead of generate.
    ASSERT_TRUE(get_or_create_thumbnail(thumbs, doc, 32, visible, services));
    ASSERT_TRUE(
        get_or_create_thumbnail(thumbs, photo, 32, visible, services)); // photos never reach the renderers
    auto raw = get_or_create_thumbnail(thumbs, dir.write("lib/x.cr3", "raw"), 32, visible, services);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), "renderer said no");
    // The exact list also proves absence: the photo request left no entry, and the second document
    // request did not generate again.
    EXPECT_EQ(calls, (std::vector<std::string>{"generate doc.pdf", "refresh doc.pdf", "generate x.cr3"}));
}

// An opened source is named from its own fstat and decoded from its descriptor, whatever the name holds by
// then: a file swapped in after the open can never be stored under the opened file's name, or the reverse.
TEST_F(ThumbnailGenerationTest, OpenedSourceIsNamedAndDecodedFromItsDescriptor) {
    // The opened file is all red and its replacement all blue, so the colour of the thumbnail
    // tells which of the two was decoded.
    const auto red = [](int, int, int band) -> std::uint8_t { return band == 0 ? 255 : 0; };
    const auto blue = [](int, int, int band) -> std::uint8_t { return band == 2 ? 255 : 0; };
    const struct timespec at_1000[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
    for (const char* suffix : {".jpg", ".png", ".webp", ".gif"}) {
        const auto path = dir / "lib" / (std::string("pic") + suffix);
        const auto swapped = dir / (std::string("swapped") + suffix);
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(test::write_picture(path, 400, 200, 3, suffix, 0, red)) << suffix;
        // The modification time becomes part of the thumbnail name. The replacement keeps its
        // current time, so "_1000_16" can only come from the opened file.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at_1000, 0), 0);
        auto opened = file_access::open_checked(path);
        ASSERT_TRUE(opened) << opened.error().text;
        ASSERT_TRUE(test::write_picture(swapped, 400, 200, 3, suffix, 0, blue)) << suffix;
        // The rename points the name at the blue file, while the open descriptor still refers to
        // the red one.
        fs::rename(swapped, path);

        auto thumb = get_or_create_thumbnail(thumbs, SourceFile(*opened), 16, visible, services);
        ASSERT_TRUE(thumb) << suffix << ": " << thumb.error();
        EXPECT_NE(thumb->filename().string().find("_1000_16"), std::string::npos) << *thumb;
        const auto facts = test::read_jpeg(*thumb);
        ASSERT_TRUE(facts.ok) << suffix;
        // JPEG is lossy, so the colours are checked against wide limits rather than exactly 255
        // and 0.
        EXPECT_GT(facts.rgb[0], 200) << suffix;
        EXPECT_LT(facts.rgb[2], 60) << suffix;
    }
}

TEST_F(ThumbnailGenerationTest, ServingRenewsTheAccessTimeEveryTime) {
    const auto source = picture("photo.png", 30, 20, 4, ".png");
    auto path = serve_thumbnail(thumbs, source, 512, visible, services);
    ASSERT_TRUE(path) << path.error();
    const struct timespec old[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
    // Both times are set far back. The next serve must move the access time but leave the
    // modification time at 1000.
    ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
    ASSERT_TRUE(serve_thumbnail(thumbs, source, 512, visible, services));
    struct stat st;
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_GT(st.st_atim.tv_sec, 1000);
    const auto facts = test::read_jpeg(*path);
    EXPECT_EQ(facts.width, 512u);
    // Small sources are enlarged too: 20 * 512 / 30 = 341.3, which gives 341.
    EXPECT_EQ(facts.height, 341u);
}

} // namespace
} // namespace kestrova::thumbnails
