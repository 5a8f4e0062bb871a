/*
 * Checks the thumbnail cache on disk: how file names are formed, how the folder is created, how a
 * JPEG is written and how a failed model preview is remembered. Names are compared with fixed
 * values, so a change to the hash or the format shows up here. The writer is judged by the
 * finished file, by what else is left in its folder and by two counters. Those counters keep
 * running across tests, so each test takes their values first and compares differences.
 */
#include "thumbnails/thumbnail_files.hpp"

#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "thumbnails/photo_decode.hpp"
#include "thumbnails/preview_cache_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::thumbnails {
namespace {

using test::TempDir;

// Sets access and modification time to the same whole second; negative values lie before 1970. The
// assertion ends only this helper, not the calling test.
void set_mtime(const std::filesystem::path& p, std::int64_t seconds) {
    const struct timespec t[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// Interleaved RGB rows without padding. The values change slowly, which keeps JPEG loss small. At
// 37x23 the largest is 36 * 4 + 22 * 2 + 20 = 208, so nothing wraps, whereas at 64x48 the sum
// exceeds 255 and does.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 3; ++c)
                px[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    static_cast<std::uint8_t>((x * 4 + y * 2 + c * 10) & 0xFF);
    return px;
}

TEST(ThumbnailNames, HashAndNameFormat) {
    EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bull);
    // Hashing nothing leaves the FNV-1a start value unchanged.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    // The parts are the path hash as 16 hex digits, the modification time in seconds, the size and
    // an optional suffix, which is empty here.
    EXPECT_EQ(thumbnail_name("/Volumes/Fotos/2024/IMG_0001.JPG", 1700000000, 512, ""),
              "c9b0b89c9227e161_1700000000_512.jpg");
    // The size is never clamped; letter case is part of the path.
    EXPECT_EQ(thumbnail_name("abc", 0, 0, ""), "e71fa2190541574b_0_0.jpg");
    EXPECT_NE(thumbnail_name("/a/X.jpg", 1, 512, ""), thumbnail_name("/a/x.jpg", 1, 512, ""));
    // Invalid UTF-8 is hashed as its replacement text.
    EXPECT_EQ(thumbnail_name("/a/\xFF.jpg", 1, 512, ""), thumbnail_name("/a/\xEF\xBF\xBD.jpg", 1, 512, ""));
}

TEST(ThumbnailNames, PathForUsesSourceTimeAndKindSuffix) {
    TempDir dir;
    struct Case {
        std::string file;
        std::int64_t mtime;
        std::string tail;
    };
    // The negative time is stored as 0. The suffix depends on the extension, and model.GSM shows
    // that letter case does not matter for it.
    const std::vector<Case> cases = {
        {"photo.jpg", 1700000000, "_1700000000_512.jpg"},
        {"old.jpg", -86400, "_0_512.jpg"},
        {"x.zip", 5, "_5_512_archive-1.jpg"},
        {"model.GSM", 5, "_5_512_gsm-2.jpg"},
        {"model.glb", 5, "_5_512_model-474c42500000000d.jpg"},
    };
    for (const auto& c : cases) {
        auto source = dir.write("lib/" + c.file, "x");
        set_mtime(source, c.mtime);
        auto path = thumbnail_path_for(dir / "thumbs", source, 512);
        ASSERT_TRUE(path) << path.error();
        const std::string name = path->filename().string();
        // The temporary folder differs from run to run, so the hash is computed here and only the
        // tail is fixed.
        EXPECT_EQ(name, fmt::format("{:016x}", fnv1a64(source.native())) + c.tail) << c.file;
        EXPECT_EQ(path->parent_path(), dir / "thumbs");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "thumbs")) << "computing a name creates nothing";

    // The modification time is part of the name, so a source that cannot be examined gives an
    // error and no path.
    auto missing = thumbnail_path_for(dir / "thumbs", dir / "lib/missing.jpg", 512);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to stat file: No such file or directory");

    auto thumb = dir / "t" / "c9b0b89c9227e161_1700000000_512_model-474c42500000000d.jpg";
    // The marker keeps the whole stem and replaces only the extension, so it belongs to exactly
    // one thumbnail name.
    EXPECT_EQ(marker_path(thumb).filename(),
              "c9b0b89c9227e161_1700000000_512_model-474c42500000000d.model-fallback");
    // Process id and number together keep the temporary names of different processes and of
    // different calls apart.
    EXPECT_EQ(temporary_path(dir / "a_1_512.jpg", 7).filename(), fmt::format("a_1_512.tmp{}-7", ::getpid()));
}

TEST(ThumbnailNames, ThumbsDirIsCreatedOnEveryCall) {
    TempDir dir;
    auto first = thumbs_dir_in(dir / "profiles" / "default");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / "profiles" / "default" / "thumbnails");
    EXPECT_TRUE(std::filesystem::is_directory(*first));
    // The folder exists by now, and that must count as success.
    EXPECT_TRUE(thumbs_dir_in(dir / "profiles" / "default"));
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    dir.write("blocked", "file");
    auto blocked = thumbs_dir_in(dir / "blocked");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create thumbnail dir: ")) << blocked.error();
}

TEST(ThumbnailWriter, OutputIsBaselineQuality80WithoutSubsamplingAndIsCounted) {
    TempDir dir;
    const auto thumb = dir / "t" / "0000000000000001_1_512.jpg";
    const auto px = gradient(37, 23);
    // Taken before the write, because the value also contains what earlier tests wrote.
    const auto bytes_before = preview_cache::WRITTEN_BYTES.load();
    const auto written_before = thumbnails_written_by_this_thread();

    ASSERT_TRUE(write_jpeg_atomically(px, 37, 23, thumb));

    const auto facts = test::read_jpeg(thumb);
    ASSERT_TRUE(facts.ok);
    EXPECT_EQ(facts.width, 37u);
    EXPECT_EQ(facts.height, 23u);
    EXPECT_EQ(facts.components, 3u);
    for (int c = 0; c < 3; ++c) {
        // Factors of 1 for each component mean that colour is stored at full resolution.
        EXPECT_EQ(facts.h_samp[c], 1) << c;
        EXPECT_EQ(facts.v_samp[c], 1) << c;
    }
    EXPECT_FALSE(facts.progressive);
    EXPECT_TRUE(facts.jfif);
    // Unit 0 means that the densities give only an aspect ratio, here 1:1.
    EXPECT_EQ(facts.density_unit, 0u);
    EXPECT_EQ(facts.x_density, 1u);
    EXPECT_EQ(facts.y_density, 1u);
    // The Annex K tables, natural order, scaled to 40 %.
    const unsigned luma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // The chroma table is 99 everywhere except in its upper left 4x4 corner, which is filled in
    // below.
    unsigned chroma[64];
    for (unsigned& v : chroma)
        v = 99;
    const unsigned chroma_top[4][4] = {
        {17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            chroma[r * 8 + c] = chroma_top[r][c];
    // Quality 80 corresponds to a scale of 200 - 2 * 80 = 40 percent. The 50 rounds to the nearest
    // integer: 16 gives 690 / 100 = 6 and 99 gives 4010 / 100 = 40. The lower limit of 1 avoids a
    // zero divisor.
    auto scaled = [](unsigned e) { return std::clamp((e * 40 + 50) / 100, 1u, 255u); };
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(facts.quant[0][k], scaled(luma[k])) << "luma " << k;
        EXPECT_EQ(facts.quant[1][k], scaled(chroma[k])) << "chroma " << k;
    }
    // The picture survives encoding (lossy but close).
    ASSERT_EQ(facts.rgb.size(), px.size());
    // Stops at the first bad sample, as a broken picture would otherwise report thousands.
    for (std::size_t i = 0; i < px.size(); ++i)
        ASSERT_NEAR(facts.rgb[i], px[i], 12) << i;

    // The byte counter must grow by exactly the size of the finished file.
    EXPECT_EQ(preview_cache::WRITTEN_BYTES.load() - bytes_before, std::filesystem::file_size(thumb));
    EXPECT_EQ(thumbnails_written_by_this_thread(), written_before + 1);
    // The thumbnail is the only file left, so the temporary one was renamed and not copied.
    EXPECT_EQ(test::file_names(thumb.parent_path()), std::vector<std::string>{thumb.filename().string()});
}

TEST(ThumbnailWriter, FailuresLeaveNoTemporaryFileAndCountNothing) {
    TempDir dir;
    const auto folder = dir / "t";
    std::filesystem::create_directories(folder / "a_1_512.jpg" / "occupied"); // a rename cannot replace it
    struct Case {
        std::uint32_t w, h;
        std::size_t buffer;
        std::string target, prefix;
    };
    // The first three fail while encoding: no width, a width beyond the 65535 that JPEG can
    // express, and 10 bytes where 4 * 4 * 3 = 48 are needed. The last has a correct buffer and
    // fails only when the finished file is to replace the occupied folder.
    const std::vector<Case> cases = {
        {0, 10, 0, "b_1_512.jpg", "Failed to encode thumbnail: "},
        {70000, 1, 70000 * 3, "b_1_512.jpg", "Failed to encode thumbnail: "},
        {4, 4, 10, "b_1_512.jpg", "Failed to encode thumbnail: "},
        {4, 4, 48, "a_1_512.jpg", "Failed to store thumbnail: "},
    };
    for (const auto& c : cases) {
        const auto bytes_before = preview_cache::WRITTEN_BYTES.load();
        const auto written_before = thumbnails_written_by_this_thread();
        std::vector<std::uint8_t> px(c.buffer, 128);
        auto r = write_jpeg_atomically(px, c.w, c.h, folder / c.target);
        ASSERT_FALSE(r) << c.target;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        // Only the obstacle is left, so the temporary file was removed on each failure path.
        EXPECT_EQ(test::file_names(folder), std::vector<std::string>{"a_1_512.jpg"});
        EXPECT_EQ(preview_cache::WRITTEN_BYTES.load(), bytes_before);
        EXPECT_EQ(thumbnails_written_by_this_thread(), written_before);
    }
}

TEST(ThumbnailWriter, RecreatesAVanishedFolderAndSurvivesConcurrentWritesOfOneName) {
    TempDir dir;
    const auto thumb = dir / "gone" / "x_1_64.jpg";
    ASSERT_TRUE(write_jpeg_atomically(gradient(8, 8), 8, 8, thumb));
    // The folder existed for the first write, so the second succeeds only if the writer creates it
    // again.
    std::filesystem::remove_all(dir / "gone");
    ASSERT_TRUE(write_jpeg_atomically(gradient(8, 8), 8, 8, thumb));

    constexpr int kWriters = 8;
    std::vector<std::jthread> writers;
    // One int per thread, not bool: vector<bool> packs its elements into shared bytes, and writing
    // neighbours from different threads would be a data race.
    std::vector<int> ok(kWriters, 0);
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back(
            [&, i] { ok[i] = write_jpeg_atomically(gradient(64, 48), 64, 48, thumb) ? 1 : 0; });
    // Joins the threads, so ok is complete before it is read.
    writers.clear();
    for (int i = 0; i < kWriters; ++i)
        EXPECT_EQ(ok[i], 1) << i;
    EXPECT_EQ(test::file_names(thumb.parent_path()), std::vector<std::string>{"x_1_64.jpg"});
    const auto facts = test::read_jpeg(thumb);
    EXPECT_TRUE(facts.ok);
    // The earlier file was 8 wide, so 64 shows that the concurrent writes replaced it, and
    // facts.ok that the result is a whole JPEG and not a mixture.
    EXPECT_EQ(facts.width, 64u);
}

TEST(ThumbnailWriter, ModelMarkerIsWrittenRenewedAndRemoved) {
    TempDir dir;
    const auto thumb = dir / "h_1_512_model-474c42500000000d.jpg";
    const auto marker = marker_path(thumb);
    // A failed preview leaves the marker; the thumbnail itself need not exist for that.
    remember_model_preview_result(thumb, false);
    // Binary mode, so that the exact bytes including the line feed are compared.
    std::ifstream in(marker, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "retry Quick Look later\n");
    EXPECT_EQ(content.size(), 23u);
    // A later success removes the marker again.
    remember_model_preview_result(thumb, true);
    EXPECT_FALSE(std::filesystem::exists(marker));
    remember_model_preview_result(thumb, true); // none there: ignored
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace kestrova::thumbnails
