/*
 * Runs pre-generation jobs over a small library in a temporary folder and checks the thumbnails on
 * disk, the status record and the log line. run_job() takes a ticket from mark_starting, hands it
 * to pregenerate and captures standard output, after which a test reads get_status. walk()
 * exercises discovery alone. The job table, the parallelism and hold overrides and the two
 * preview_cache flags are process-wide, so the fixture resets them around each test.
 */
#include "thumbnails/pregeneration.hpp"

#include "core/thread_priority.hpp"
#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"
#include "thumbnails/photo_decode.hpp"
#include "thumbnails/preview_cache_gate.hpp"
#include "thumbnails/thumbnail_generation.hpp"
#include "thumbnails/thumbnail_jobs.hpp"
#include "thumbnails/worker_budget.hpp"

#include <future>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::thumbnails {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Purely textual: links are not resolved, so a file reached through a linked folder keeps the name
// of the way taken, such as again/a.jpg.
std::vector<std::string> relative_names(const std::vector<fs::path>& files, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : files)
        out.push_back(f.lexically_relative(root).string());
    return out;
}

class PregenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)jobs_handle().with([](ThumbJobs& j) { j.clear(); });
        // canonical needs an existing path, so lib is appended afterwards and created next.
        // Keeping the library one level down leaves room for folders that lie outside the root.
        root = fs::canonical(dir.path()) / "lib";
        fs::create_directories(root);
    }
    void TearDown() override {
        // These outlive the fixture object. A maintenance flag left on, for example, would hold
        // the next test's job at its gate.
        set_parallelism_for_test(std::nullopt);
        set_foreground_hold_for_test(std::nullopt);
        preview_cache::BUDGET_PAUSED = false;
        preview_cache::MAINTENANCE_RUNNING = false;
    }
    // Returns void because ASSERT_TRUE needs that; a failed write ends this helper but not the
    // calling test.
    void photo(const std::string& rel) {
        fs::create_directories((root / rel).parent_path());
        ASSERT_TRUE(test::write_picture(root / rel, 64, 48, 3, ".jpg"));
    }
    std::vector<std::string> walk() {
        std::vector<fs::path> files;
        EXPECT_TRUE(collect_images_recursive(
            root, files, [] { return true; }, visible));
        auto names = relative_names(files, root);
        // Directory order is unspecified, so names are sorted before tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs a job to its end and answers its log line.
    std::string run_job(const std::string& label = "main") {
        // The ticket must be taken before the run. A later mark_starting for the same label makes
        // this one stale, and pregenerate then stops without a log line.
        const auto g = mark_starting(label);
        ::testing::internal::CaptureStdout();
        // The output folder sits beside lib, not in it, so a second run does not discover the
        // first run's thumbnails as sources.
        pregenerate(label, g, dir / "thumbs", root, 64, visible, {});
        return ::testing::internal::GetCapturedStdout();
    }
    TempDir dir;
    fs::path root;
    // Tests replace this before running a job. It is asked on the walking thread and again on
    // workers, so a replacement that touches shared state needs a lock.
    VisibilityCheck visible = [](const fs::path& p, bool) { return p.filename() != "Privat"; };
};

TEST(PreviewClasses, OrderPhotosFirstAndOfficeLast) {
    std::vector<fs::path> files = {"a.docx", "b.mov",  "c.CR3", "d.txt", "e.pdf",
                                   "f.jpg",  "g.heic", "h.jpg", "noext"};
    order_by_preview_class(files);
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.string());
    // The three photos keep their input order f, g, h, while the raw file moves from third place
    // to behind them.
    EXPECT_EQ(names, (std::vector<std::string>{"f.jpg", "g.heic", "h.jpg", "c.CR3", "d.txt", "noext", "b.mov",
                                               "e.pdf", "a.docx"}));
    EXPECT_STREQ(preview_class("x.NEF").kind, "raw");
    EXPECT_STREQ(preview_class("x.pages").kind, "office");
    EXPECT_STREQ(preview_class("x.tiff").kind, "image");
}

TEST_F(PregenerationTest, WalkSkipsHiddenPackagesModelsAndInvisibleFolders) {
    // The contents are a mere "x", so the walk has to decide by name and type alone. Seven of the
    // ten paths are excluded, by a dot name, a package or service folder, a model or unknown
    // extension, or the visibility check.
    for (const std::string rel :
         {"a.jpg", "sub/b.png", "sub/deeper/c.pdf", ".hidden.jpg", ".dot/d.jpg", "Show.app/e.jpg",
          "_vti_cnf/f.jpg", "model.glb", "notes.unknown", "Privat/g.jpg"})
        dir.write("lib/" + rel, "x");
    EXPECT_EQ(walk(), (std::vector<std::string>{"a.jpg", "sub/b.png", "sub/deeper/c.pdf"}));
}

TEST_F(PregenerationTest, WalkEndsOnLinkLoopsAndNeverLeavesTheRoot) {
    dir.write("lib/sub/a.jpg", "x");
    dir.write("outside/secret.jpg", "x");
    fs::create_directory_symlink(root, root / "sub" / "loop");          // back into the tree
    fs::create_directory_symlink(root / "sub", root / "again");         // a second way to one folder
    fs::create_directory_symlink(dir / "outside", root / "escape");     // out of the root
    fs::create_symlink(dir / "outside" / "secret.jpg", root / "s.jpg"); // a file link out of the root
    fs::create_symlink(root / "sub" / "a.jpg", root / "inner.jpg");     // a file link inside it
    const auto names = walk();
    // Which of sub/a.jpg and again/a.jpg appears depends on directory order, so only inner.jpg is
    // named and the rest is settled by the total of two.
    EXPECT_EQ(std::count(names.begin(), names.end(), "inner.jpg"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(names.size(), 2u) << "sub/a.jpg once, through one of its two ways";
    // Catches escape/secret.jpg. The link s.jpg does not carry that word in its own name, so it is
    // the count above that rules it out.
    for (const auto& n : names)
        EXPECT_EQ(n.find("secret"), std::string::npos) << n;
}

// A subfolder swapped for a link to outside once the walk has listed it (here: while a visibility question
// runs) is opened beneath the root and yields nothing.
TEST_F(PregenerationTest, SubfolderSwappedForAnOutsideLinkIsNotWalked) {
    dir.write("lib/a.jpg", "x");
    dir.write("lib/sub/inside.jpg", "x");
    dir.write("outside/secret.jpg", "x");
    bool swapped = false;
    // The swap happens on the first question only, when the walk is already under way; a second
    // rename would find the link in place of the folder.
    visible = [&](const fs::path&, bool) {
        if (!swapped) {
            swapped = true;
            fs::rename(root / "sub", root / "sub.old");
            fs::create_directory_symlink(dir / "outside", root / "sub");
        }
        return true;
    };
    const auto names = walk();
    // Without this the test would also pass if the check had never been asked and nothing had been
    // swapped.
    EXPECT_TRUE(swapped);
    for (const auto& n : names)
        EXPECT_EQ(n.find("secret"), std::string::npos) << ::testing::PrintToString(names);
}

TEST_F(PregenerationTest, RunCountsGeneratedCachedAndFailedFiles) {
    set_parallelism_for_test(8); // four workers for three good files
    photo("a.jpg");
    photo("sub/b.jpg");
    photo("c.jpg");
    dir.write("lib/broken.jpg", "not a picture");

    ::testing::internal::CaptureStderr();
    const auto first = run_job();
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Thumbnail generation failed: Failed to decode image: "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("broken.jpg)"), std::string::npos);
    // The pattern is anchored at both ends, so exactly one line is allowed. The counts add up: 3
    // generated + 0 cached + 1 failed = 4 done.
    EXPECT_TRUE(std::regex_search(
        first, std::regex(R"(^\[perf\] thumbnail_pregeneration: outcome=finished files=4 )"
                          R"(done=4 generated=3 cached=0 failed=1 discovery=\d+ms )"
                          R"(generate_worker=\d+ms wall=\d+ms rate=\d+\.\d/s workers=4\n$)")))
        << first;
    auto status = get_status("main");
    EXPECT_FALSE(status.is_running);
    // A failed file counts as processed too, so current reaches total even though one picture is
    // broken.
    EXPECT_EQ(status.current, 4u);
    EXPECT_EQ(status.total, 4u);
    EXPECT_EQ(status.failed, 1u);
    EXPECT_EQ(test::file_names(dir / "thumbs").size(), 3u) << "no file rendered twice, no temporary left";

    ::testing::internal::CaptureStderr();
    const auto second = run_job();
    ::testing::internal::GetCapturedStderr();
    // The broken file is tried and fails again, since a failure leaves no thumbnail to reuse. The
    // rate is 0.0 although four files were handled: cached and failed ones do not add to it.
    EXPECT_NE(second.find("generated=0 cached=3 failed=1"), std::string::npos) << second;
    EXPECT_NE(second.find("rate=0.0/s"), std::string::npos) << second;
}

TEST_F(PregenerationTest, AThrowFailsItsFileAndTheWorkerGoesOn) {
    set_parallelism_for_test(4); // two workers; the file whose check threw is counted, not lost
    photo("a.jpg");
    photo("b.jpg");
    photo("c.jpg");
    const auto test_thread = std::this_thread::get_id();
    visible = [&](const fs::path& p, bool) {
        // Throws on workers only. The walk asks the same check on the calling thread, and there
        // b.jpg has to pass to be among the three listed files.
        if (std::this_thread::get_id() != test_thread && p.filename() == "b.jpg") throw std::bad_alloc();
        return true;
    };
    ::testing::internal::CaptureStderr();
    const auto line = run_job();
    const auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("outcome=finished files=3 done=3 generated=2 cached=0 failed=1"), std::string::npos)
        << line;
    // The text after the colon is the exception's what().
    EXPECT_NE(errors.find("Thumbnail generation failed: std::bad_alloc"), std::string::npos) << errors;
    const auto status = get_status("main");
    EXPECT_EQ(status.current, 3u);
    EXPECT_EQ(status.failed, 1u);
    EXPECT_EQ(test::file_names(dir / "thumbs").size(), 2u);
}

TEST_F(PregenerationTest, WorkersRenderBelowTheCallersPriority) {
    set_parallelism_for_test(4);
    photo("a.jpg");
    photo("b.jpg");
    photo("c.jpg");
    const int caller = thread_priority::current_nice();
    const auto test_thread = std::this_thread::get_id();
    std::mutex m;
    std::vector<int> worker_nice;
    // The visibility check runs on the worker that renders the file.
    visible = [&](const fs::path&, bool) {
        if (std::this_thread::get_id() != test_thread) {
            // Several workers may ask at once, and push_back on a shared vector is not
            // thread-safe.
            std::lock_guard lock(m);
            worker_nice.push_back(thread_priority::current_nice());
        }
        return true;
    };
    EXPECT_NE(run_job().find("generated=3"), std::string::npos);
    // An empty vector would let the loop below pass without checking anything.
    ASSERT_FALSE(worker_nice.empty());
    // A higher nice value means a lower priority, hence "at least" for "no more favoured than
    // background".
    for (int nice : worker_nice)
        EXPECT_GE(nice, thread_priority::kBackgroundNice);
    EXPECT_EQ(thread_priority::current_nice(), caller) << "the calling thread keeps its priority";
}

TEST_F(PregenerationTest, RunFinishesEveryFileWhileTheGalleryStaysInUse) {
    set_parallelism_for_test(4);
    // The 60 s settle time alone would stall the run; the 20 ms cap ends a wait even though the
    // gallery is still in use.
    set_foreground_hold_for_test(ForegroundHold{.settle = 60s, .cap = 20ms});
    for (int i = 0; i < 6; ++i)
        photo(fmt::format("f{}/p{}.jpg", i % 2, i));
    const ForegroundUse scrolling; // never ends during the run: only the cap lets the workers on
    EXPECT_NE(run_job().find("files=6 done=6 generated=6 cached=0 failed=0"), std::string::npos);
    EXPECT_EQ(test::file_names(dir / "thumbs").size(), 6u);
    const auto status = get_status("main");
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.current, 6u);
}

TEST_F(PregenerationTest, WorkersTakeNoFileWhileTheGalleryIsInUse) {
    set_parallelism_for_test(2);
    // The reverse setting: no settle time, so work resumes as soon as use ends, and a cap far
    // beyond the 400 ms watched below.
    set_foreground_hold_for_test(ForegroundHold{.settle = 0ms, .cap = 60s});
    photo("p0.jpg");
    photo("p1.jpg");
    // Held in an optional so that the use can be ended in mid-test.
    auto scrolling = std::make_optional<ForegroundUse>();
    auto run = std::async(std::launch::async, [&] { return run_job(); });
    EXPECT_EQ(run.wait_for(400ms), std::future_status::timeout) << "a worker went on while in use";
    EXPECT_EQ(get_status("main").current, 0u);
    // Has to come before run.get(), which would otherwise wait for the 60 s cap.
    scrolling.reset();
    EXPECT_NE(run.get().find("files=2 done=2 generated=2"), std::string::npos);
}

TEST_F(PregenerationTest, EmptyFolderFinishesWithoutALogLine) {
    // Both files are passed over by the walk, so the job has a total of zero and still ends
    // properly.
    dir.write("lib/.hidden.jpg", "x");
    dir.write("lib/model.stl", "x");
    EXPECT_EQ(run_job(), "");
    const auto status = get_status("main");
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.total, 0u);
}

TEST_F(PregenerationTest, SupersededJobStopsSilentlyAndBudgetPauseIsShown) {
    photo("a.jpg");
    // Held at its first gate by cache maintenance, then superseded: no log line, no thumbnails.
    preview_cache::MAINTENANCE_RUNNING = true;
    const auto g = mark_starting("main");
    ::testing::internal::CaptureStdout();
    auto job = std::async(std::launch::async,
                          [&] { pregenerate("main", g, dir / "thumbs", root, 64, visible, {}); });
    // Gives the job time to reach the gate; the flag stays on, so it cannot get past it meanwhile.
    std::this_thread::sleep_for(250ms);
    const auto g2 = mark_starting("main");
    // Returns although maintenance is still flagged: waiting at the gate also ends once the ticket
    // is stale.
    job.get();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(dir / "thumbs"));
    EXPECT_TRUE(get_status("main").is_running) << "the new job's record is untouched";
    preview_cache::MAINTENANCE_RUNNING = false;

    preview_cache::BUDGET_PAUSED = true;
    ::testing::internal::CaptureStdout();
    // Unlike maintenance, a budget pause is not waited out. The call returns with the flag still
    // set and leaves the reason in the record.
    pregenerate("main", g2, dir / "thumbs", root, 64, visible, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto status = get_status("main");
    EXPECT_FALSE(status.is_running);
    EXPECT_EQ(status.paused, "budget");
}

} // namespace
} // namespace kestrova::thumbnails
