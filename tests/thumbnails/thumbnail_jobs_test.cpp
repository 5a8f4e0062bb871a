/*
 * Checks the registry of thumbnail jobs, the worker permits and the gates that hold background
 * work back. mark_starting gives a label's job a generation number, and later calls pass label and
 * number together, so a report from a superseded job changes nothing. The registry, the pause
 * flags and the test overrides outlive a single test, which is why the fixture resets them. Tests
 * of waiting run the gate on a second thread, see it time out, then change the state that should
 * release it.
 */
#include "thumbnails/thumbnail_jobs.hpp"

#include "thumbnails/preview_cache_gate.hpp"
#include "thumbnails/worker_budget.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::thumbnails {
namespace {

using namespace std::chrono_literals;

// Jobs are cleared before and after each test, so neither records nor generation numbers leak from
// one test into the next.
class ThumbJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)jobs_handle().with([](ThumbJobs& j) { j.clear(); });
    }
    void TearDown() override {
        (void)jobs_handle().with([](ThumbJobs& j) { j.clear(); });
        // Some tests end with a flag or override still set. Left in place, it would stall or pause
        // the jobs of a later test.
        preview_cache::BUDGET_PAUSED = false;
        preview_cache::MAINTENANCE_RUNNING = false;
        set_parallelism_for_test(std::nullopt);
        set_foreground_hold_for_test(std::nullopt);
    }
    // Comparing the compact text also pins the order of the fields and the absence of optional
    // ones such as "paused".
    static std::string status_json(const std::string& label) {
        return json::compact(to_json(get_status(label)));
    }
    static bool has_record(const std::string& label) {
        // Asks the registry directly, because get_status reports the same idle zeros for an
        // unknown label as for a cancelled job. The dereference relies on a registry that has not
        // been poisoned.
        return *jobs_handle().with([&](ThumbJobs& j) { return j.contains(label); });
    }
};

TEST_F(ThumbJobsTest, LifecycleAndSupersession) {
    EXPECT_EQ(status_json("main"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
    cancel("main");
    EXPECT_FALSE(has_record("main")) << "cancel without a job creates none";

    const auto first = mark_starting("main");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(status_json("main"), R"({"is_running":true,"current":0,"total":0,"failed":0})");
    begin_generating("main", first, 10);
    set_progress("main", first, 4, 10, 1);
    EXPECT_EQ(status_json("main"), R"({"is_running":true,"current":4,"total":10,"failed":1})");

    const auto second = mark_starting("main");
    // Starting again under the same label supersedes the first job without a cancel, and raises
    // the number from 1 to 2.
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(is_current("main", first));
    set_progress("main", first, 9, 10, 0); // late result of the superseded job
    set_active("main", first, 0, ActiveSlot{"late.jpg", std::chrono::steady_clock::now(), "image"});
    finish("main", first);
    // The second job still runs with zero counts and no active files, so the late progress, slot
    // and finish of generation 1 were all dropped.
    EXPECT_EQ(status_json("main"), R"({"is_running":true,"current":0,"total":0,"failed":0})");

    finish("main", second);
    EXPECT_FALSE(get_status("main").is_running);
    forget("main");
    EXPECT_FALSE(is_current("main", second));
    // Numbering restarts with the record, so a generation identifies a job only as long as its
    // record is kept.
    EXPECT_EQ(mark_starting("main"), 1u) << "a record made after forget starts from 0";
}

// Workers report their counts after counting, so the reports of two workers can arrive in either order.
TEST_F(ThumbJobsTest, ProgressNeverStepsBackWithinARun) {
    const auto g = mark_starting("main");
    begin_generating("main", g, 175);
    set_progress("main", g, 175, 175, 2);
    set_progress("main", g, 169, 175, 1); // a worker descheduled between its count and its report
    // The late report is dropped as a whole: the failure count stays at 2 as well, instead of
    // falling back to 1.
    EXPECT_EQ(status_json("main"), R"({"is_running":true,"current":175,"total":175,"failed":2})");
}

TEST_F(ThumbJobsTest, ActiveFilesLongestRunningFirst) {
    const auto g = mark_starting("gallery-1");
    const auto now = std::chrono::steady_clock::now();
    // Start times are set in the past to give known ages. The slot numbers 0, 3 and 2 follow
    // neither age nor insertion, so the expected order can come only from the running time.
    set_active("gallery-1", g, 0, ActiveSlot{"short.jpg", now - 1s, "image"});
    set_active("gallery-1", g, 3, ActiveSlot{"long.cr3", now - 5s, "raw"});
    set_active("gallery-1", g, 2, ActiveSlot{"between.pdf", now, "pdf"});
    set_active("gallery-1", g, 2, std::nullopt); // a worker between files has no entry
    const auto status = get_status("gallery-1");
    ASSERT_EQ(status.active.size(), 2u);
    EXPECT_EQ(status.active[0].name, "long.cr3");
    EXPECT_EQ(status.active[0].kind, "raw");
    // A lower bound, since some time passes between taking now and reading the status.
    EXPECT_GE(status.active[0].elapsed_ms, 5000u);
    EXPECT_EQ(status.active[1].name, "short.jpg");
    const auto j = to_json(status);
    // The first 34 characters end right after the kind value, which keeps a varying elapsed time
    // out of the comparison.
    EXPECT_EQ(json::compact(j["active"][1]).substr(0, 34), R"({"name":"short.jpg","kind":"image")");
    EXPECT_FALSE(j.contains("paused"));
}

TEST_F(ThumbJobsTest, BudgetPauseKeepsCountsUntilCancelled) {
    const auto g = mark_starting("main");
    begin_generating("main", g, 8);
    set_progress("main", g, 3, 8, 0);
    set_active("main", g, 0, ActiveSlot{"a.jpg", std::chrono::steady_clock::now(), "image"});
    EXPECT_TRUE(pause_for_budget("main", g));
    // Pausing stops the job and drops its active file, but keeps 3 of 8 so that the progress stays
    // visible.
    EXPECT_EQ(status_json("main"),
              R"({"is_running":false,"current":3,"total":8,"failed":0,"paused":"budget"})");
    EXPECT_EQ(conclude("main", g), JobOutcome::PausedBudget);
    cancel("main");
    EXPECT_EQ(status_json("main"), R"({"is_running":false,"current":0,"total":0,"failed":0})");
    // The same generation now concludes differently, because the cancel replaced the pause and
    // cleared the counts.
    EXPECT_EQ(conclude("main", g), JobOutcome::Cancelled);

    const auto g2 = mark_starting("main");
    // Neither paused nor cancelled, so conclude itself ends the job as finished.
    EXPECT_EQ(conclude("main", g2), JobOutcome::Finished);
    EXPECT_FALSE(get_status("main").is_running);

    const auto a = mark_starting("a"), b = mark_starting("b");
    cancel_all();
    EXPECT_FALSE(is_current("a", a));
    EXPECT_FALSE(is_current("b", b));
}

// The child reports through its exit code: 0 only if the new job is neither current nor running,
// and if every call, including the cancel, returns normally. The empty pattern accepts any error
// output.
TEST_F(ThumbJobsTest, PoisonedRegistryActsAsIfEmpty) {
    // Poisoning is permanent: do it in a child process so the other tests keep a working registry.
    EXPECT_EXIT(
        {
            jobs_handle().poison_for_test();
            const auto g = mark_starting("main");
            bool ok = !is_current("main", g) && !get_status("main").is_running;
            cancel("main");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ThumbJobsTest, WorkerLimitFollowsParallelism) {
    // The limit acts as half the parallelism, rounded down and kept between 2 and 4: 5 gives 2, 7
    // gives 3, and 64 would give 32 but stops at 4.
    const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 2}, {1, 2}, {4, 2},  {5, 2}, {6, 3},
                                                              {7, 3}, {8, 4}, {16, 4}, {64, 4}};
    for (auto [parallelism, limit] : cases)
        EXPECT_EQ(worker_limit_for(parallelism), limit) << parallelism;
}

TEST_F(ThumbJobsTest, ThirdPermitWaitsForARelease) {
    // A parallelism of 4 allows two workers, so a and b take all the permits.
    set_parallelism_for_test(4);
    // Held in an optional so that it can be released before the end of the scope.
    auto a = std::make_optional(acquire_worker_permit());
    auto b = acquire_worker_permit();
    EXPECT_EQ(permits_in_use(), 2u);
    std::atomic<bool> got{false};
    std::jthread third([&] {
        auto c = acquire_worker_permit();
        got = true;
    });
    std::this_thread::sleep_for(100ms);
    // Must not be an ASSERT: leaving here would destroy the jthread first, and its join would wait
    // for a permit that a and b still hold.
    EXPECT_FALSE(got.load());
    a.reset();
    third.join();
    EXPECT_TRUE(got.load());
    // The thread's own permit ended with its lambda, so only b is left.
    EXPECT_EQ(permits_in_use(), 1u);
}

TEST_F(ThumbJobsTest, BackgroundGate) {
    const auto g = mark_starting("main");
    EXPECT_TRUE(wait_for_background_budget("main", g));
    EXPECT_FALSE(wait_for_background_budget("main", g + 1)) << "not current";

    // Maintenance: waits, and ends within one step when the job is cancelled.
    preview_cache::MAINTENANCE_RUNNING = true;
    auto waiting = std::async(std::launch::async, [&] { return wait_for_background_budget("main", g); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // Taken before the cancel, so the 400ms limit covers the cancel as well as the time the
    // waiting thread needs to notice it.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel("main");
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 400ms);

    // Maintenance ending lets a waiting job go on.
    const auto g2 = mark_starting("main");
    // Needs the new generation, since the cancelled one would be answered false at once.
    auto resumed = std::async(std::launch::async, [&] { return wait_for_background_budget("main", g2); });
    std::this_thread::sleep_for(250ms);
    preview_cache::MAINTENANCE_RUNNING = false;
    EXPECT_TRUE(resumed.get());

    // A full cache pauses the job at its first check and keeps answering false.
    preview_cache::BUDGET_PAUSED = true;
    EXPECT_FALSE(wait_for_background_budget("main", g2));
    // The gate itself records the pause on the job; the test never calls pause_for_budget.
    EXPECT_EQ(get_status("main").paused, "budget");
    EXPECT_FALSE(wait_for_background_budget("main", g2));
}

TEST_F(ThumbJobsTest, ForegroundUseHoldsBackgroundWorkUntilItEndsAndSettles) {
    const auto g = mark_starting("main");
    // Each call starts a new thread and returns its future, so a test can watch the wait from
    // outside.
    const auto wait = [&] {
        return std::async(std::launch::async, [&] { return wait_out_foreground_use("main", g); });
    };
    // The short settle keeps the test quick, and the 60s cap is too long to be what releases any
    // wait below.
    set_foreground_hold_for_test(ForegroundHold{.settle = 20ms, .cap = 60s});
    EXPECT_TRUE(wait().get()) << "nothing in use: goes on";

    // Held while any of two overlapping uses runs; goes on once the last ended and settled.
    auto first = std::make_optional<ForegroundUse>();
    auto second = std::make_optional<ForegroundUse>();
    auto held = wait();
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
    first.reset();
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout) << "one use still runs";
    second.reset();
    EXPECT_TRUE(held.get());

    // Within the settle after a use the job still waits, and a cancel ends the wait.
    set_foreground_hold_for_test(ForegroundHold{.settle = 60s, .cap = 60s});
    { const ForegroundUse brief; }
    // The short use above has already ended, so only its 60s settle can be holding this wait.
    auto settling = wait();
    EXPECT_EQ(settling.wait_for(200ms), std::future_status::timeout);
    cancel("main");
    EXPECT_FALSE(settling.get());

    // A use that never ends holds a wait no longer than the cap.
    const auto g2 = mark_starting("main");
    // With a 60s settle and a use that lasts to the end of the test, only the 100ms cap can let
    // the wait return true.
    set_foreground_hold_for_test(ForegroundHold{.settle = 60s, .cap = 100ms});
    const ForegroundUse endless;
    EXPECT_TRUE(wait_out_foreground_use("main", g2));
}

} // namespace
} // namespace kestrova::thumbnails
