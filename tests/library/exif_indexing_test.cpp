/*
 * Exercises the background indexing of image metadata against a temporary folder, with callbacks
 * that make up the metadata instead of decoding images. The usual path is remember() to store a
 * scanned list, begin() to turn it into a job, and run() to work through it; the outcome is then
 * checked in status() and in the record file. Entries are kept per label, such as "w", outside the
 * test objects, so the fixture resets them after each test. A hook called during a batch read lets
 * a test inspect, cancel or restart a run midway.
 */
#include "library/exif_indexing.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/record_file.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestrova::exif_indexing {
namespace {

namespace fs = std::filesystem;

// The callbacks from services() hold a pointer to this object, so it must stay in place and
// outlive any work that uses them. Tests steer a run through revision, hidden and on_batch, and
// read batch_sizes afterwards.
struct FakeLibrary {
    test::TempDir dir;
    std::atomic<std::uint64_t> revision{7};
    std::set<fs::path> hidden;
    std::function<void(const std::vector<ExifBatchItem>&)> on_batch;
    std::vector<std::size_t> batch_sizes;

    IndexServices services() {
        return IndexServices{
            .authorize_root = [this](const std::string& folder) -> Result<fs::path> {
                // The comparison is on the exact string, so the same folder with a trailing slash
                // is refused.
                if (folder != dir.path().string()) return fail("nicht freigegeben");
                return dir.path();
            },
            .revision = [this] { return revision.load(); },
            .visible = [this](const fs::path& p) { return !hidden.contains(p); },
            .read_batch =
                [this](const std::vector<ExifBatchItem>& items, const CancelFlag&) {
                    // The size is recorded before the hook runs, so a hook already sees one entry
                    // during the first batch.
                    batch_sizes.push_back(items.size());
                    if (on_batch) on_batch(items);
                    ExifBatchResult out;
                    for (const auto& [key, path] : items) {
                        CaptureData m;
                        // Values derive from the key, which ties a record to its image: "img1.jpg"
                        // has 8 characters and gets 1600000008.
                        m.taken_at = 1600000000 + key.size();
                        m.camera_model = "Model " + key;
                        out[key] = m;
                    }
                    return out;
                },
        };
    }

    Pending pending(int count) {
        Pending p{dir.path().string(), {}};
        for (int i = 0; i < count; ++i) {
            const std::string key = "img" + std::to_string(i) + ".jpg";
            // The third value is a distinct modification time per image, so img1.jpg gets 1001. No
            // file is created here; the fake reader never opens the path.
            p.images.push_back({key, dir / key, 1000u + i});
        }
        return p;
    }
};

CacheMap quiet_load(const fs::path& folder) {
    testing::internal::CaptureStdout();
    CacheMap map = load_cache(folder);
    testing::internal::GetCapturedStdout();
    return map;
}

// Takes the job by value because the work consumes it; callers copy what they still need, such as
// the cancel flag, beforehand. GoogleTest allows one stdout capture at a time, so this must not be
// called while another is open.
void run(FakeLibrary& lib, const std::string& label, Job job) {
    testing::internal::CaptureStdout();
    exif_indexing_work(lib.services(), label, std::move(job));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[perf] exif_indexing: outcome="), std::string::npos) << out;
}

class ExifIndexing : public testing::Test {
protected:
    void TearDown() override { reset_for_test(); }
};

TEST_F(ExifIndexing, StartFindsOnlyTheScannedFolder) {
    EXPECT_EQ(json::compact(to_json(status("nobody"))), R"({"is_running":false,"current":0,"total":0})");
    cancel("nobody");
    EXPECT_EQ(status("nobody"), ExifStatus{});

    FakeLibrary lib;
    remember("w", lib.pending(3));
    // The trailing slash makes this a different folder from the remembered one, so no job is
    // returned, yet the entry still ends up as finished with zero counts.
    EXPECT_FALSE(begin("w", lib.dir.path().string() + "/"));
    EXPECT_EQ(json::compact(to_json(status("w"))),
              R"({"is_running":false,"current":0,"total":0,"outcome":"finished"})");
    EXPECT_FALSE(begin("w", lib.dir.path().string())); // the pending work went with the first start

    remember("w", lib.pending(0)); // an empty list is stored as none
    EXPECT_FALSE(begin("w", lib.dir.path().string()));
    cancel("w");
    EXPECT_EQ(status("w").outcome, "finished"); // cancelling an idle entry keeps its outcome
}

TEST_F(ExifIndexing, BatchesProgressAndHiddenImages) {
    FakeLibrary lib;
    Pending pending = lib.pending(300);
    // Hides images 0, 30, 60 up to 270. Nine of them fall in the first 256 images and one in the
    // remaining 44, which gives reads of 247 and 43.
    for (int i = 0; i < 10; ++i)
        lib.hidden.insert(pending.images[i * 30].path);
    std::vector<std::uint64_t> progress_seen;
    lib.on_batch = [&](const auto&) { progress_seen.push_back(status("w").current); };
    remember("w", std::move(pending));
    auto job = begin("w", lib.dir.path().string());
    ASSERT_TRUE(job);
    EXPECT_EQ(status("w"), (ExifStatus{true, 0, 300, std::nullopt}));
    run(lib, "w", std::move(*job));

    EXPECT_EQ(lib.batch_sizes, (std::vector<std::size_t>{247, 43})); // hidden images are not read
    // Progress counts hidden images too: the second batch starts at 256, although only 247 images
    // were read before it.
    EXPECT_EQ(progress_seen, (std::vector<std::uint64_t>{0, 256}));
    EXPECT_EQ(status("w"), (ExifStatus{false, 300, 300, "finished"}));
    const CacheMap records = quiet_load(lib.dir.path());
    EXPECT_EQ(records.size(), 290u);
    const CacheEntry& r = records.at("img1.jpg");
    EXPECT_TRUE(r.geo_indexed);
    EXPECT_EQ(r.exif_indexed_modified_at, 1001u);
    EXPECT_EQ(r.camera_model, "Model img1.jpg");
    EXPECT_FALSE(records.contains("img0.jpg"));
}

TEST_F(ExifIndexing, ReadingReplacesTheExifFieldsOnly) {
    FakeLibrary lib;
    CacheEntry before;
    before.tags = {"Berg"};
    before.rating = 5;
    before.description = "See";
    before.latitude = 48.1;
    before.camera_make = "Old";
    before.taken_at = 99;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(save_cache(lib.dir.path(), CacheMap{{"a.jpg", before}}));
    testing::internal::GetCapturedStdout();

    CaptureData none; // no GPS, no capture time
    none.iso = 200;
    std::vector<ExifResult> results = {{"a.jpg", 4242, none}, {"b.jpg", 1, none}};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(persist_exif_results(lib.services(), lib.dir.path().string(), results));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(results.empty());

    // Tags, rating and description survive. Metadata fields missing from the new reading are
    // cleared rather than kept, so latitude and camera make become unset and the capture time
    // drops from 99 to 0.
    CacheEntry want = before;
    want.latitude.reset();
    want.camera_make.reset();
    want.taken_at = 0;
    want.iso = 200;
    want.geo_indexed = true;
    want.exif_indexed_modified_at = 4242;
    const CacheMap after = quiet_load(lib.dir.path());
    EXPECT_EQ(after.at("a.jpg"), want);
    EXPECT_EQ(after.at("b.jpg").tags, std::vector<std::string>{});
    EXPECT_EQ(after.at("b.jpg").taken_at, 0u);
}

TEST_F(ExifIndexing, SecondStartStopsTheFirstWhichStillSaves) {
    FakeLibrary lib;
    remember("w", lib.pending(600));
    auto first = begin("w", lib.dir.path().string());
    ASSERT_TRUE(first);
    // The job is moved into run() below, so the flag is copied first to remain readable
    // afterwards.
    CancelFlag first_flag = first->cancel;
    lib.on_batch = [&](const auto&) {
        if (lib.batch_sizes.size() == 1) {
            // The pending list is already used up, so this start yields no job, but it still
            // cancels the running one and replaces its status.
            EXPECT_FALSE(begin("w", lib.dir.path().string()));
        }
    };
    run(lib, "w", std::move(*first));
    EXPECT_TRUE(first_flag->load());
    EXPECT_EQ(lib.batch_sizes.size(), 1u);                         // stopped at the next batch
    EXPECT_EQ(status("w"), (ExifStatus{false, 0, 0, "finished"})); // the stale run's finish is ignored
    EXPECT_EQ(quiet_load(lib.dir.path()).size(), 256u);            // what it read is saved
}

TEST_F(ExifIndexing, PrivateAreaLockDuringARun) {
    FakeLibrary lib;
    remember("w", lib.pending(600));
    remember("other", lib.pending(1));
    auto job = begin("w", lib.dir.path().string());
    ASSERT_TRUE(job);
    // The lock arrives while the first batch is being read. Unlike a second start, which keeps
    // what was read, cancelling everything together with a changed revision discards the batch.
    lib.on_batch = [&](const auto&) {
        cancel_all();
        lib.revision++;
    };
    run(lib, "w", std::move(*job));
    EXPECT_EQ(status("w"), (ExifStatus{false, 0, 600, "cancelled"}));
    EXPECT_FALSE(fs::exists(cache_file_path(lib.dir.path()))); // nothing saved
    EXPECT_FALSE(begin("other", lib.dir.path().string()));     // every window's pending work was dropped
}

TEST_F(ExifIndexing, DamagedRecordFileEndsTheRunAndStaysUntouched) {
    FakeLibrary lib;
    lib.dir.write(std::string(kCacheFileName), "{ damaged");
    remember("w", lib.pending(3));
    auto job = begin("w", lib.dir.path().string());
    ASSERT_TRUE(job);
    // Stderr is captured out here because run() captures stdout only; the two streams can be
    // captured at the same time.
    testing::internal::CaptureStderr();
    run(lib, "w", std::move(*job));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("⚠️ EXIF-Index konnte nicht gespeichert werden: Die Datensatzdatei"),
              std::string::npos)
        << err;
    EXPECT_EQ(status("w").outcome, "cancelled");
    EXPECT_EQ(test::read_bytes(cache_file_path(lib.dir.path())), "{ damaged");
}

TEST_F(ExifIndexing, ForgetRemovesTheEntry) {
    FakeLibrary lib;
    remember("w", lib.pending(2));
    auto job = begin("w", lib.dir.path().string());
    ASSERT_TRUE(job);
    // The job keeps its own hold on the cancel flag, so a worker can still see the cancellation
    // after its entry is gone.
    forget("w");
    EXPECT_TRUE(job->cancel->load());
    EXPECT_FALSE(is_current("w", job->run_id));
    EXPECT_EQ(status("w"), ExifStatus{});
}

} // namespace
} // namespace kestrova::exif_indexing
