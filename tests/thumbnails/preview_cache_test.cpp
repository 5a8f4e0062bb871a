/*
 * Checks which names the preview cache accepts, how its limit is read and saved, and which files
 * its jobs remove. The fixture builds a CacheManager over a temporary folder, with a runner that
 * executes a job inside start() or queues it for the test to run later. A typical test launches
 * the manager, puts files with chosen ages, starts a job and compares status() with what is left
 * on disk. The launch job has to finish first, because until then other jobs and limit changes are
 * refused. BUDGET_PAUSED carries the outcome to background work and is process-wide, so it is
 * reset around each test.
 */
#include "thumbnails/preview_cache.hpp"

#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "thumbnails/photo_decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::preview_cache {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::int64_t now_s() {
    return ::time(nullptr);
}

// Takes the modification time first, while utimensat expects the access time first, hence the
// swapped order in the array. A link would be stamped itself, not its target.
void set_times(const fs::path& p, std::int64_t mtime, std::int64_t atime) {
    const struct timespec t[2] = {{.tv_sec = atime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Space allocated on disk, not file length: st_blocks counts units of 512 bytes. Expected totals
// are built from this value, so they do not depend on the file system's block size.
std::uint64_t disk_bytes(const fs::path& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Pads to the 16 hex digits a cache name must begin with: hash(1) is 0000000000abc001. Different
// numbers stand for different source files.
std::string hash(int i) {
    return fmt::format("{:016x}", 0xabc000 + i);
}

// A cache layout in a temporary folder, with a runner that either runs a job at once or holds it back.
class PreviewCacheTest : public ::testing::Test {
protected:
    // Also called directly by a test that needs a fresh manager in the same temporary folder;
    // files already written there stay.
    void SetUp() override {
        BUDGET_PAUSED = false;
        MAINTENANCE_RUNNING = false;
        manager = CacheManager::create(root(), dir / "config" / "preview-cache.json",
                                       [this](std::function<void()> body) {
                                           // The flag is read when a job is handed over, so a test
                                           // can switch between immediate and held jobs without a
                                           // new manager.
                                           if (hold)
                                               held.push_back(std::move(body));
                                           else
                                               body();
                                       });
    }
    void TearDown() override {
        BUDGET_PAUSED = false;
        MAINTENANCE_RUNNING = false;
    }
    fs::path root() const { return dir / "cache" / "profiles"; }
    fs::path thumbs(const std::string& profile) const { return root() / profile / "thumbnails"; }
    // A thumbnail-named file of one 4 KiB block, last used `age` seconds ago.
    fs::path put(const std::string& profile, const std::string& name, std::int64_t age = 3600) {
        // dir.write takes a path relative to the temporary folder, so the absolute thumbnail path
        // is turned back into one.
        auto path =
            dir.write(fs::relative(thumbs(profile) / name, dir.path()).string(), std::string(4096, 'x'));
        // Writing has just set both stamps to now, which would make the file look recently used.
        set_times(path, now_s() - age, now_s() - age);
        return path;
    }
    void launch() { ASSERT_TRUE(manager->start({CacheJob::Kind::Launch, {}})); }
    // Asserts only that the job was accepted. With hold off it has also finished on return, and a
    // failure inside it shows in status().error.
    void run(CacheJob::Kind kind, std::string profile = {}) {
        auto r = manager->start({kind, std::move(profile)});
        ASSERT_TRUE(r) << r.error();
    }
    std::vector<std::string> left(const std::string& profile) { return test::file_names(thumbs(profile)); }

    TempDir dir;
    bool hold = false;
    // Held jobs stay here after they have run; a test clears the queue before it relies on front()
    // or size() again.
    std::deque<std::function<void()>> held;
    std::shared_ptr<CacheManager> manager;
};

TEST(PreviewCacheNames, AcceptanceRule) {
    // Refused names leave the last two fields at their defaults, which are not compared.
    struct Case {
        std::string name;
        bool accepted, jpeg = true;
        std::uint64_t mtime = 0;
    };
    // The shape is 16 hex digits, source time, size, an optional tag and the extension. Hex digits
    // may be upper case but the extension may not, and a plus sign is tolerated where a minus is
    // not. Size 0 is refused, as is 4294967296, one more than 32 bits can hold.
    const std::vector<Case> cases = {
        {"c9b0b89c9227e161_1700000000_512.jpg", true, true, 1700000000},
        {"C9B0B89C9227E161_+5_512.jpg", true, true, 5},
        {"c9b0b89c9227e161_7_512_model-474c42500000000d.jpg", true, true, 7},
        {"c9b0b89c9227e161_7_512_model-474c42500000000d.model-fallback", true, false, 7},
        {"c9b0b89c9227e161_7_512_archive-1.jpg", true, true, 7},
        {"c9b0b89c9227e161_7_0.jpg", false},
        {"c9b0b89c9227e16g_7_512.jpg", false},
        {"c9b0b89c9227e16_7_512.jpg", false},
        {"c9b0b89c9227e161_7_512.JPG", false},
        {"c9b0b89c9227e161_7_512.tmp4711-0", false},
        {"c9b0b89c9227e161_7.jpg", false},
        {"c9b0b89c9227e161_-7_512.jpg", false},
        {"c9b0b89c9227e161_7_512 x.jpg", false},
        {"c9b0b89c9227e161_7_4294967296.jpg", false},
        {"noextension", false},
    };
    for (const auto& c : cases) {
        auto a = accept_name(c.name);
        EXPECT_EQ(a.has_value(), c.accepted) << c.name;
        if (a && c.accepted) {
            EXPECT_EQ(a->is_jpeg, c.jpeg) << c.name;
            EXPECT_EQ(a->source_mtime, c.mtime) << c.name;
        }
    }
    // A temporary needs a number after "tmp" and a cache-style front part. accept_name refuses the
    // same name, so an unfinished file does not pass for a preview.
    EXPECT_TRUE(is_temporary_name("c9b0b89c9227e161_7_512.tmp4711-0"));
    EXPECT_FALSE(is_temporary_name("c9b0b89c9227e161_7_512.tmp-0"));
    EXPECT_FALSE(is_temporary_name("notes.tmp1-2"));
}

TEST(PreviewCacheSettings, ReaderAndWriter) {
    struct Case {
        std::string text;
        bool ok;
        // Empty for "no limit" as well as for refused text; ok tells the two apart.
        std::optional<std::uint64_t> limit;
    };
    // A missing key and an explicit null read the same, and unknown keys are ignored. A repeated
    // limitBytes is an error, not a case of the last one winning.
    const std::vector<Case> cases = {
        {"{}", true, std::nullopt},
        {R"({"limitBytes":null})", true, std::nullopt},
        {R"({"limitBytes":2000000000,"other":[1]})", true, 2000000000},
        {R"({"limitBytes":"5"})", false},
        {R"({"limitBytes":-5})", false},
        {R"({"limitBytes":1.5})", false},
        {R"({"limitBytes":1,"limitBytes":2})", false},
        {"[]", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto r = parse_settings(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(*r, c.limit) << c.text;
        }
    }
    EXPECT_EQ(settings_json(5), R"({"limitBytes":5})");
    EXPECT_EQ(settings_json(std::nullopt), R"({"limitBytes":null})");
    // A profile id becomes a folder name below the cache root, so separators, dot names and drive
    // forms must not get through.
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "C:"})
        EXPECT_FALSE(valid_profile(bad)) << bad;
    for (std::string good : {"default", "3f2b-uuid", "C"})
        EXPECT_TRUE(valid_profile(good)) << good;
}

TEST_F(PreviewCacheTest, FreshInstallationStatusAndNoSettingsWritten) {
    launch();
    auto j = to_json(manager->status());
    ASSERT_TRUE(j["checkedAt"].is_number_unsigned());
    // The check time comes from the clock, so it is pinned to 1 before the whole text is compared.
    j["checkedAt"] = 1;
    EXPECT_EQ(
        json::compact(j),
        R"({"ready":true,"running":false,"phase":"idle","operation":"automatic","scanned":0,"processed":0,)"
        R"("totalBytes":0,"profiles":[],"limitBytes":5000000000,"removedBytes":0,"removedFiles":0,)"
        R"("skippedFiles":0,"cancelled":false,"error":null,"checkedAt":1,"revision":0})");
    // The 5 GB above is a built-in default; launching does not write it to disk.
    EXPECT_FALSE(fs::exists(manager->settings_path()));
}

TEST_F(PreviewCacheTest, SettingsFileDecidesTheLaunchLimit) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> limit;
        std::optional<std::string> error;
    };
    // Both bounds are inclusive: 1000000000 passes and one byte less is refused. After a refusal
    // no limit is in force, not the default one.
    const std::vector<Case> cases = {
        {R"({"limitBytes":999999999})", std::nullopt,
         "Das Vorschau-Limit muss zwischen 1 und 500 GB liegen."},
        {R"({"limitBytes":1000000000})", 1000000000, std::nullopt},
        {R"({"limitBytes":500000000000})", 500000000000, std::nullopt},
        {R"({"limitBytes":null})", std::nullopt, std::nullopt},
        {R"({"limitBytes":true})", std::nullopt,
         "Vorschau-Einstellungen: invalid type: boolean `true`, expected u64"},
    };
    for (const auto& c : cases) {
        // A new manager for each row, since the settings are read at launch. The file itself is
        // overwritten by the row's text.
        SetUp();
        put("default", hash(1) + "_1_512.jpg");
        dir.write("config/preview-cache.json", c.text);
        launch();
        const auto s = manager->status();
        EXPECT_EQ(s.limitBytes, c.limit) << c.text;
        EXPECT_EQ(s.error, c.error) << c.text;
        EXPECT_TRUE(s.ready);
        // A failed launch does not scan.
        EXPECT_EQ(s.checkedAt.has_value(), !c.error.has_value()) << c.text;
    }

    // An unreadable settings file (here a folder in its place) is an I/O error, not the default limit.
    SetUp();
    // The last row left a regular file here, and a folder cannot be created under the same name
    // until it is gone.
    fs::remove(manager->settings_path());
    fs::create_directories(manager->settings_path());
    launch();
    const auto unreadable = manager->status();
    ASSERT_TRUE(unreadable.error);
    EXPECT_TRUE(unreadable.error->starts_with("Vorschau-Speicher: ")) << *unreadable.error;
    EXPECT_EQ(unreadable.limitBytes, std::nullopt);
}

TEST_F(PreviewCacheTest, EvictionRemovesLeastRecentlyUsedDownToNinetyPercentAndSparesRecentFiles) {
    launch();
    // Ten one-block thumbnails, older ones first in the LRU order; the oldest was just shown again.
    std::vector<fs::path> files;
    // Ages run from 5000 s for file 0 down to 4100 s for file 9, so the index is the order of
    // eviction.
    for (int i = 0; i < 10; ++i)
        files.push_back(put("default", hash(i) + "_1_512.jpg", 5000 - i * 100));
    // Only the access time moves. File 0 keeps the oldest modification time, so its survival shows
    // that last use decides.
    set_times(files[0], now_s() - 5000, now_s() - 60);
    const std::uint64_t block = disk_bytes(files[1]);
    ASSERT_GT(block, 0u);
    manager->set_limit_for_test(block * 85 / 10); // total 10 blocks > 8.5; target 7.65 blocks
    run(CacheJob::Kind::Automatic);

    const auto s = manager->status();
    // Removal goes 10, 9, 8, 7 blocks: 8 is still above the target of 7.65 and 7 is not, so it
    // stops after files 1, 2 and 3.
    EXPECT_EQ(s.removedFiles, 3u);
    EXPECT_EQ(s.removedBytes, 3 * block);
    EXPECT_EQ(s.skippedFiles, 0u) << "only candidates count, and the recent file is not first in the order";
    EXPECT_EQ(s.totalBytes, 7 * block);
    // Rises once per job that removed something, not once per file.
    EXPECT_EQ(s.revision, 1u);
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(files[2]));
    EXPECT_FALSE(fs::exists(files[3]));
    EXPECT_TRUE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[4]));
    EXPECT_FALSE(BUDGET_PAUSED) << "7 blocks are below the limit";
}

TEST_F(PreviewCacheTest, RecentlyUsedFilesSurviveEvenOverTheLimitButNotObsoleteOrClearJobs) {
    launch();
    // Same source hash with times 100 and 200: two versions of one thumbnail, of which the first
    // is outdated.
    auto a = put("default", hash(1) + "_100_512.jpg", 60);
    auto b = put("default", hash(1) + "_200_512.jpg", 60);
    const std::uint64_t block = disk_bytes(a);
    // Two blocks on disk against a limit of one, so the job wants to evict but finds nothing it
    // may take.
    manager->set_limit_for_test(block);
    run(CacheJob::Kind::Automatic);
    auto s = manager->status();
    EXPECT_EQ(s.removedFiles, 0u);
    EXPECT_EQ(s.skippedFiles, 2u) << "both were candidates, both protected";
    EXPECT_TRUE(BUDGET_PAUSED);

    // Being outdated outweighs the 60 s of recent use; the current version b stays.
    run(CacheJob::Kind::Obsolete);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    run(CacheJob::Kind::Clear, "default");
    EXPECT_FALSE(fs::exists(b));
    // Two, not three: the automatic job removed nothing and so did not raise it.
    EXPECT_EQ(manager->status().revision, 2u);
}

TEST_F(PreviewCacheTest, PauseStartsAtTheLimitAndEvictionWhilePausedGoesBelowEightyPercent) {
    launch();
    std::vector<fs::path> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(put("default", hash(i) + "_1_512.jpg", 60)); // all protected
    const std::uint64_t block = disk_bytes(files[0]);
    manager->set_limit_for_test(10 * block); // total equals the limit: no removal, but paused
    run(CacheJob::Kind::Automatic);
    EXPECT_EQ(manager->status().removedFiles, 0u);
    EXPECT_TRUE(BUDGET_PAUSED);

    // Raised limit puts usage at 85 %: still paused while nothing can go.
    manager->set_limit_for_test(10 * block * 100 / 85);
    // Usage of 85 % would not start a pause, but an existing one lasts until usage is below 80 %.
    // The gap keeps background work from switching on and off around the limit.
    run(CacheJob::Kind::Automatic);
    EXPECT_TRUE(BUDGET_PAUSED);

    // Once the files may go, the paused cache is brought below 80 % and background work resumes.
    for (const auto& f : files)
        set_times(f, now_s() - 5000, now_s() - 5000);
    run(CacheJob::Kind::Automatic);
    const auto s = manager->status();
    // Repeats the integer arithmetic used for the limit, so rounding cannot tip the comparison.
    // Nine blocks lie below 9.41, ten do not.
    EXPECT_LT(s.totalBytes, 10 * block * 100 / 85 * 8 / 10);
    EXPECT_EQ(s.removedFiles, 1u) << "limit 11.76 blocks: resume below 9.41, so 10 -> 9";
    EXPECT_FALSE(BUDGET_PAUSED);
}

TEST_F(PreviewCacheTest, ObsoleteVersionsMarkersAndStaleTemporaries) {
    launch();
    // Source 1 has a version from time 200, which makes both sizes from time 100 and the marker
    // from time 100 outdated.
    auto old_jpeg = put("default", hash(1) + "_100_512.jpg");
    auto old_small = put("default", hash(1) + "_100_256.jpg");
    auto new_jpeg = put("default", hash(1) + "_200_512.jpg");
    auto old_marker = put("default", hash(1) + "_100_512_model-474c42500000000d.model-fallback");
    // Just as old as the other marker, but source 2 has no newer version, so it is not obsolete.
    auto lonely_marker = put("default", hash(2) + "_100_512_model-474c42500000000d.model-fallback");
    // Two hours old and therefore taken for abandoned; its one-minute-old sibling may still be
    // being written.
    auto stale = put("default", hash(3) + "_1_512.tmp4711-0", 7200);
    auto young = put("default", hash(3) + "_1_512.tmp4711-1", 60);
    auto other = put("second", hash(1) + "_100_512.jpg");
    // Inspect measures and removes nothing, so the figures can be checked before the clean-up.
    run(CacheJob::Kind::Inspect);
    auto s = manager->status();
    ASSERT_EQ(s.profiles.size(), 2u);
    EXPECT_EQ(s.profiles[0].id, "default");
    // Three JPEGs. Markers and temporaries are not counted as previews.
    EXPECT_EQ(s.profiles[0].previews, 3u);
    // Two JPEGs and one marker of one block each; the stale temporary is not part of this figure,
    // though the job below removes it.
    EXPECT_EQ(s.profiles[0].obsoleteBytes, 3 * disk_bytes(old_jpeg));
    EXPECT_EQ(s.profiles[1].obsoleteBytes, 0u) << "versions are per profile";
    EXPECT_EQ(s.removedFiles, 0u);

    run(CacheJob::Kind::Obsolete);
    s = manager->status();
    EXPECT_EQ(left("default"),
              (std::vector<std::string>{new_jpeg.filename(), lonely_marker.filename(), young.filename()}));
    EXPECT_EQ(s.removedFiles, 4u) << "three obsolete files and the stale temporary";
    EXPECT_TRUE(fs::exists(other));
    (void)old_small;
    (void)old_marker;
    (void)stale;
}

TEST_F(PreviewCacheTest, ClearRemovesMarkersOnlyAfterTheirThumbnailsAndIgnoresLinks) {
    launch();
    auto jpeg = put("default", hash(1) + "_1_512_model-474c42500000000d.jpg");
    put("default", hash(1) + "_1_512_model-474c42500000000d.model-fallback");
    auto keep = put("second", hash(1) + "_1_512.jpg");
    // Named like a genuine thumbnail, so only its file type can keep it out of the job.
    fs::create_symlink(keep, thumbs("default") / (hash(9) + "_1_512.jpg"));
    fs::create_directories(dir / "elsewhere" / "thumbnails");
    auto outside = dir.write("elsewhere/thumbnails/" + hash(5) + "_1_512.jpg", "x");
    // A whole profile folder reached through a link, with a validly named file behind it that a
    // careless clear would delete.
    fs::create_directory_symlink(dir / "elsewhere", root() / "linked");

    run(CacheJob::Kind::Clear, "default");
    EXPECT_EQ(left("default"), std::vector<std::string>{hash(9) + "_1_512.jpg"})
        << "the link is not a cache file";
    // The JPEG and its marker; the link is neither removed nor counted.
    EXPECT_EQ(manager->status().removedFiles, 2u);
    EXPECT_TRUE(fs::exists(keep));
    // The id is valid in form, so the job is accepted; it then finds nothing to clear.
    run(CacheJob::Kind::Clear, "linked");
    EXPECT_TRUE(fs::exists(outside)) << "a linked profile folder is never entered";
    (void)jpeg;
}

TEST_F(PreviewCacheTest, CancelDuringScanKeepsThePreviousTotal) {
    launch();
    put("default", hash(1) + "_1_512.jpg");
    run(CacheJob::Kind::Inspect);
    const auto before = manager->status().totalBytes;
    ASSERT_GT(before, 0u);
    // A second file of equal size, so a cancelled scan that published its result would show up as
    // a changed total.
    put("default", hash(2) + "_1_512.jpg");
    hold = true;
    run(CacheJob::Kind::Inspect);
    manager->cancel(); // the job has started but not yet scanned
    // Runs the queued body after the cancel, so the request is already waiting when the scan would
    // begin.
    held.front()();
    const auto s = manager->status();
    EXPECT_TRUE(s.cancelled);
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.totalBytes, before);

    // A cancel with nothing running does not touch the next job.
    manager->cancel();
    hold = false;
    run(CacheJob::Kind::Inspect);
    EXPECT_FALSE(manager->status().cancelled);
    // Now the scan completes and sees both files, which take up the same space.
    EXPECT_EQ(manager->status().totalBytes, 2 * before);
}

TEST_F(PreviewCacheTest, BusyAndInitialisingRefusals) {
    hold = true;
    launch(); // held: not ready yet
    // start() marks the manager as running before the body executes, so a queued job is enough to
    // refuse another.
    EXPECT_EQ(manager->start({CacheJob::Kind::Inspect, {}}).error(), kBusy);
    // Saving is refused until launch has finished, because launch itself sets the limit from the
    // settings file.
    EXPECT_EQ(manager->save_limit(2'000'000'000).error(), kInitialising);
    const auto s = manager->status();
    EXPECT_FALSE(s.ready);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.phase, "scan");
    held.front()();
    held.clear();

    // A limit saved while a job runs is stored and starts nothing.
    ASSERT_TRUE(manager->start({CacheJob::Kind::Inspect, {}}));
    ASSERT_TRUE(set_preview_cache_limit(*manager, 2'000'000'000));
    // Still the Inspect job alone. The new limit is already in the status and on disk while that
    // job waits.
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(manager->status().limitBytes, 2'000'000'000u);
    std::ifstream in(manager->settings_path());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, R"({"limitBytes":2000000000})");
    held.front()();
    held.clear();

    hold = false;
    // One byte over the upper bound; the limit saved before stays in force.
    EXPECT_EQ(set_preview_cache_limit(*manager, 500'000'000'001).error(), kLimitRange);
    EXPECT_EQ(manager->status().limitBytes, 2'000'000'000u);
    ASSERT_TRUE(set_preview_cache_limit(*manager, std::nullopt));
    EXPECT_EQ(manager->status().limitBytes, std::nullopt);
    // The last job was an Inspect, so this value can only come from the job that saving started.
    // With hold off, it has already run.
    EXPECT_EQ(manager->status().operation, "automatic") << "saving without a running job starts one";
}

TEST_F(PreviewCacheTest, CleanArgumentsAreChecked) {
    launch();
    struct Case {
        std::string mode;
        std::optional<std::string> profile;
        bool ok;
    };
    // "obsolete" covers the whole cache and takes no profile, "clear" needs a valid one, and modes
    // are case-sensitive.
    const std::vector<Case> cases = {
        {"obsolete", std::nullopt, true},
        {"obsolete", "default", false},
        {"clear", "default", true},
        {"clear", std::nullopt, false},
        {"clear", "..", false},
        {"clear", "a/b", false},
        {"clear", "", false},
        {"Clear", "default", false},
        {"other", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Accepted rows start real jobs. They finish within the call, so the next row is not
        // refused as busy.
        auto r = clean_preview_cache(*manager, c.mode, c.profile);
        EXPECT_EQ(r.has_value(), c.ok) << c.mode << " " << c.profile.value_or("<none>");
        if (!r) {
            EXPECT_EQ(r.error(), kInvalidClean);
        }
    }
}

TEST(PreviewCacheMaintenance, StartsOnlyWhenDue) {
    // Baseline for the table: ready, idle and far below its limit, so each row's own values
    // decide.
    CacheStatus ready;
    ready.ready = true;
    ready.limitBytes = 1000;
    ready.totalBytes = 10;
    struct Case {
        std::uint32_t ticks;
        // Two readings of one growing byte counter, the earlier first; their difference is what
        // was written in between.
        std::uint64_t last, written;
        std::uint64_t total;
        bool paused, due;
    };
    // 67108864 is 64 × 1024 × 1024. The row with 100 and 50 matters because the values are
    // unsigned: a plain subtraction would wrap to a huge amount and start a job.
    const std::vector<Case> cases = {
        {4, 0, 0, 2000, false, false},     // too early
        {5, 0, 0, 2000, false, true},      // over the limit
        {5, 0, 0, 10, false, false},       // nothing new
        {5, 0, 67108864, 10, false, true}, // 64 MiB written
        {5, 100, 50, 10, false, false},    // a lower counter counts as nothing new
        {29, 0, 1, 10, false, false},      {30, 0, 1, 10, false, true}, // any write after 30 ticks
        {5, 0, 0, 10, true, true}, // paused: bring the cache below its resume threshold
    };
    for (const auto& c : cases) {
        CacheStatus s = ready;
        s.totalBytes = c.total;
        EXPECT_EQ(maintenance_due({c.ticks, c.last}, s, c.written, c.paused), c.due)
            << c.ticks << " " << c.written;
    }
    CacheStatus no_limit = ready;
    no_limit.limitBytes.reset();
    no_limit.totalBytes = 5000;
    // Ticks and 1 GiB written would suffice, so the absent limit alone holds maintenance back.
    EXPECT_FALSE(maintenance_due({40, 0}, no_limit, 1 << 30, false));
    CacheStatus running = ready;
    running.running = true;
    // The same load with a limit set, held back only because a job is already running.
    EXPECT_FALSE(maintenance_due({40, 0}, running, 1 << 30, false));
}

TEST(PreviewCacheGate, RecordAccessStampsOnlyRegularFiles) {
    TempDir dir;
    auto file = dir.write("t.jpg", "x");
    set_times(file, 1000, 1000);
    // Marks the file as just used by moving the access time alone. The modification time must stay
    // at 1000.
    ASSERT_TRUE(record_access(file));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    // Allows a few seconds between the stamp and this reading of the clock.
    EXPECT_GE(st.st_atim.tv_sec, now_s() - 5);
    EXPECT_EQ(last_use(st).sec, st.st_atim.tv_sec);

    fs::create_directory(dir / "d");
    fs::create_symlink(file, dir / "l.jpg");
    // The link points to a valid file and is refused all the same, so it is not followed.
    for (const auto& p : {dir / "d", dir / "l.jpg"}) {
        auto r = record_access(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Ungültige Vorschau-Datei");
    }
    auto missing = record_access(dir / "none.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Vorschau-Speicher: No such file or directory");
}

} // namespace
} // namespace kestrova::preview_cache
