/*
 * Runs complete duplicate searches over small libraries in a temporary folder and checks the
 * groups, counts, saved store and status they leave. A Library writes files and notes them as
 * candidates; its search() registers a run under a window label, passes the input to run() and
 * then reads that label's status and result. The step callback is called from inside the run, so a
 * test can poll, cancel, restart or swap folders at a known moment. Previews and store live as
 * long as the Library, which makes a second search on it a warm one.
 */
#include "duplicates/fingerprint.hpp"
#include "duplicates/fingerprint_store.hpp"
#include "duplicates/search_run.hpp"
#include "thumbnails/kind_dispatch.hpp"
#include "thumbnails/representation.hpp"
#include "thumbnails/thumbnail_generation.hpp"

#include "fixtures/files.hpp"
#include "fixtures/images.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace kestrova::duplicates {
namespace {

// A checkerboard of 40 by 30 pixel cells with a little noise: in band 0, x=0, y=0 gives 40 and
// x=40, y=0 gives 200. With three bands the largest value is 200 + 10 + 6 = 216, so nothing wraps
// in the byte.
std::uint8_t scene(int x, int y, int band) {
    return static_cast<std::uint8_t>(((x / 40 + y / 30) % 2 ? 200 : 40) + band * 5 + (x * y) % 7);
}

// A ramp along x, shifted every ten rows and wrapped at 256, unlike the cells of scene(): x=100,
// y=0, band 0 gives 300, stored as 44.
std::uint8_t other_scene(int x, int y, int band) {
    return static_cast<std::uint8_t>((x * 3 + (y / 10) * 37 + band * 90) & 0xFF);
}

// The paths are built from dir in their initialisers, so dir must stay the first member; it is
// then also destroyed last.
struct Library {
    test::TempDir dir;
    std::filesystem::path root = dir / "lib";
    std::filesystem::path thumbs = dir / "thumbs";
    std::filesystem::path store = dir / "cache" / kStoreFileName;
    std::vector<Candidate> candidates;
    std::shared_ptr<const file_access::Root> held; // empty: the originals are opened by name

    // Creates the folder of the store but not the store itself, so the first search begins without
    // saved fingerprints.
    Library() {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(thumbs);
        std::filesystem::create_directories(store.parent_path());
        EXPECT_TRUE(test::start_vips());
        // A helper that always fails: every RAW file here gets the drawn placeholder, as broken ones do.
        thumbnails::configure_representation_helper({.executable = "/bin/false"});
    }
    void add(const std::string& name) { candidates.push_back({std::nullopt, name, root / name}); }
    void picture(const std::string& name, int w, int h, const test::PixelFn& fn) {
        ASSERT_TRUE(test::write_picture(root / name, w, h, 3, ".jpg", 0, fn));
        add(name);
    }
    void bytes(const std::string& name, const std::string& content) {
        std::ofstream(root / name, std::ios::binary) << content;
        add(name);
    }
    void copy(const std::string& from, const std::string& to) {
        std::filesystem::copy_file(root / from, root / to);
        add(to);
    }

    // Runs a search on this thread; answers the window's status and result afterwards.
    std::pair<SearchStatus, std::optional<SearchResult>>
    search(const std::string& label, std::function<void(std::string_view)> step = {}) {
        auto started = mark_starting(label);
        RunInput input{label,
                       started.run_id,
                       started.cancel,
                       root.string(),
                       candidates,
                       thumbs,
                       store,
                       {},
                       held,
                       [](const std::filesystem::path&, bool) { return true; },
                       {.kind_renderers = thumbnails::kind_renderers()}};
        input.on_step = std::move(step);
        // Kept before run() starts, so that a step callback can raise the flag of the run it is
        // called from.
        cancel_flag = started.cancel;
        run(std::move(input));
        return {status(label), result(label)};
    }
    CancelFlag cancel_flag;
};

// The closing space ends the phase word, so a longer phase name with the same beginning would not
// match.
std::string fmt_phase(std::string_view phase) {
    return "[perf] duplicate_search: outcome=cancelled phase=" + std::string(phase) + " ";
}

bool any_similar_with(const SearchResult& r, std::string_view ending) {
    for (const auto& g : r.groups)
        if (g.kind == "similar")
            for (const auto& p : g.paths)
                if (p.ends_with(ending)) return true;
    return false;
}

TEST(DuplicateSearch, CopiesRescalesAndBrokenRawFilesEndInTheRightGroups) {
    Library lib;
    lib.picture("a.jpg", 400, 300, scene);
    lib.copy("a.jpg", "copy of a.jpg");
    // Samples scene() at doubled coordinates, so the 200 by 150 picture shows the whole 400 by 300
    // one: its pixel (100, 50) takes the value at (200, 100).
    lib.picture("small.jpg", 200, 150, [](int x, int y, int b) { return scene(x * 2, y * 2, b); });
    lib.picture("other.jpg", 400, 300, other_scene);
    // Two different RAW files nothing can decode, and a byte copy of one: all get the same drawn preview.
    lib.bytes("r1.cr2", std::string(3000, 'x'));
    lib.bytes("r2.nef", std::string(5000, 'y'));
    lib.copy("r1.cr2", "r1 copy.cr2");

    testing::internal::CaptureStdout();
    auto [status, result] = lib.search("w1");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result);
    EXPECT_EQ(status.phase, "done");
    EXPECT_FALSE(status.isRunning);
    // Four pictures and three RAW files. Byte copies get a preview of their own, and a drawn
    // placeholder counts as created, not as failed.
    EXPECT_EQ(result->checked, 7u);
    EXPECT_EQ(result->previewsCreated, 7u);
    EXPECT_NE(out.find("[perf] duplicate_search: outcome=finished files=7 failed=0 previews_created=7"),
              std::string::npos)
        << out;

    std::vector<DuplicateGroup> exact;
    for (const auto& g : result->groups)
        if (g.kind == "exact") exact.push_back(g);
    // The order of the paths counts: 'r1 copy.cr2' comes before 'r1.cr2' although it was added
    // later, since a space sorts before a dot.
    EXPECT_EQ(exact, (std::vector<DuplicateGroup>{{"exact", {"a.jpg", "copy of a.jpg"}},
                                                  {"exact", {"r1 copy.cr2", "r1.cr2"}}}));
    EXPECT_TRUE(any_similar_with(*result, "small.jpg"));
    // Grouping by preview alone would put r1 and r2 together, because their placeholders are
    // alike.
    EXPECT_FALSE(any_similar_with(*result, ".cr2"));
    EXPECT_FALSE(any_similar_with(*result, ".nef"));
    EXPECT_FALSE(any_similar_with(*result, "other.jpg"));
}

TEST(DuplicateSearch, ARepeatDecodesNothingAndLeavesTheStoreUntouched) {
    Library lib;
    lib.picture("a.jpg", 300, 200, scene);
    lib.copy("a.jpg", "b.jpg");
    lib.picture("c.jpg", 300, 200, other_scene);
    ASSERT_TRUE(lib.search("w1").second);
    const std::string saved = test::read_bytes(lib.store);
    // Fingerprints are kept by file, not by content: a.jpg and its copy b.jpg have one each.
    EXPECT_EQ(FingerprintStore::load(lib.store).fingerprints().size(), 3u);
    struct stat before {};
    ASSERT_EQ(::stat(lib.store.c_str(), &before), 0);

    testing::internal::CaptureStdout();
    auto [status, result] = lib.search("w1");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->previewsCreated, 0u);
    EXPECT_NE(out.find("previews_created=0"), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(lib.store.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // an atomic write would have replaced the inode
    // A rewrite in place would keep the inode, so the nanoseconds of the modification time are
    // compared as well.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(test::read_bytes(lib.store), saved);
}

TEST(DuplicateSearch, AWarmRepeatBeneathTheHeldRootFindsTheSameGroupsAndDecodesNothing) {
    Library lib;
    std::filesystem::create_directories(lib.root / "d" / "e");
    lib.picture("a.jpg", 300, 200, scene);
    lib.copy("a.jpg", "d/a copy.jpg");
    lib.picture("d/e/small.jpg", 150, 100, [](int x, int y, int b) { return scene(x * 2, y * 2, b); });
    lib.picture("d/other.jpg", 300, 200, other_scene);
    lib.bytes("d/e/broken.cr2", std::string(3000, 'x'));
    lib.copy("d/e/broken.cr2", "broken copy.cr2");
    auto held = file_access::Root::open(lib.root);
    ASSERT_TRUE(held);
    // Must be set before the first search, which copies it into the input; the originals are then
    // reached beneath this root.
    lib.held = *held;
    auto first = lib.search("w1").second;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->previewsCreated, 6u);
    const std::string saved = test::read_bytes(lib.store);
    struct stat before {};
    ASSERT_EQ(::stat(lib.store.c_str(), &before), 0);

    auto again = lib.search("w1").second;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->checked, 6u);
    EXPECT_EQ(again->previewsCreated, 0u);
    EXPECT_EQ(again->groups, first->groups);
    struct stat after {};
    ASSERT_EQ(::stat(lib.store.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(test::read_bytes(lib.store), saved);

    // A file swapped for a link to another one after the first search is read the full way, beneath the
    // root, and named after what it leads to.
    std::filesystem::remove(lib.root / "d" / "other.jpg");
    std::filesystem::create_symlink("../a.jpg", lib.root / "d" / "other.jpg");
    auto linked = lib.search("w1").second;
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->previewsCreated, 0u);
    EXPECT_EQ(linked->failed, 0u);
    ASSERT_FALSE(linked->groups.empty());
    // The link joins the exact group under its own path. No preview was needed for it, as a.jpg
    // already had one.
    EXPECT_EQ(linked->groups.front(), (DuplicateGroup{"exact", {"a.jpg", "d/a copy.jpg", "d/other.jpg"}}));
}

TEST(DuplicateSearch, PollsSeePreviewCountsWhileTheyRiseButARestartedWindowNeverDoes) {
    Library lib;
    for (int i = 0; i < 6; ++i)
        lib.picture("p" + std::to_string(i) + ".jpg", 90, 60, scene);
    lib.bytes("broken.png", "not a picture");
    std::vector<std::uint64_t> seen;
    SearchStatus restarted;
    auto [status, result] = lib.search("w1", [&](std::string_view step) {
        // Polls the status from inside the run. The file is counted before its step is reported,
        // so even the first poll sees at least 1.
        if (step == "file") seen.push_back(duplicates::status("w1").current);
        if (step == "content") {
            EXPECT_EQ(duplicates::status("w1").current, 0u); // the content phase counts afresh
        }
    });
    ASSERT_TRUE(result);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 7u);
    EXPECT_GE(seen.front(), 1u);
    // broken.png counts as failed, unlike an undecodable RAW file, which gets a placeholder.
    EXPECT_EQ(result->failed, 1u);
    // The six equal files are read once in each pass, and the content counts stay in the status.
    EXPECT_EQ(status.current, 12u);
    EXPECT_EQ(status.total, 12u);

    // A start in the same window while the old run is in its preview phase: the new job shows none of the
    // old run's counts, and the old run's end leaves it alone.
    Started newer;
    testing::internal::CaptureStdout();
    lib.search("w2", [&](std::string_view step) {
        // newer.cancel is empty until the first start, so the window is restarted once, at the
        // first file step.
        if (step != "file" || newer.cancel) return;
        newer = mark_starting("w2");
        restarted = duplicates::status("w2");
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(restarted.current, 0u);
    EXPECT_EQ(restarted.failed, 0u);
    // The old run has ended by now, yet the newer job must still show as running. Nothing runs
    // that job to its end, so forget() removes it below.
    const SearchStatus later = duplicates::status("w2");
    EXPECT_TRUE(later.isRunning);
    EXPECT_EQ(later.phase, "previews");
    EXPECT_EQ(later.current, 0u);
    forget("w2");
}

TEST(DuplicateSearch, ACancelInEachPhaseEndsCancelledThereAndKeepsFinishedFingerprints) {
    struct Case {
        std::string_view step, phase;
    };
    for (const Case c : {Case{"file", "previews"}, Case{"content", "content"}, Case{"compare", "compare"}}) {
        Library lib;
        for (int i = 0; i < 4; ++i)
            lib.picture("p" + std::to_string(i) + ".jpg", 120, 90,
                        scene); // equal sizes reach the content pass
        bool raised = false;
        testing::internal::CaptureStdout();
        auto [status, result] = lib.search("w1", [&](std::string_view s) {
            if (s == c.step && !raised) {
                raised = true;
                // search() stored the flag before the run began, so it is set here. Raising it
                // stops nothing by itself; the run has to look at it.
                lib.cancel_flag->store(true);
            }
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status.phase, "cancelled") << c.phase;
        EXPECT_FALSE(status.isRunning);
        // The label w1 is used by other tests too, so an empty answer also means that no earlier
        // run's result shows through.
        EXPECT_FALSE(result);
        EXPECT_NE(out.find(fmt_phase(c.phase)), std::string::npos) << out;
        // A lower bound, because the number of files finished when the flag is seen is not fixed.
        // What was finished must be on disk, even after a cancel in the preview phase.
        EXPECT_GE(FingerprintStore::load(lib.store).fingerprints().size(), 1u) << c.phase;
    }
}

TEST(DuplicateSearch, AFolderSwappedForAnOutsideLinkDuringTheSearchYieldsNoOutsideByte) {
    // Inside, two RAW files of one size that differ; outside, two identical ones under the same names. A
    // read through the swapped folder would report them as exact copies.
    for (const std::string_view moment : {"before previews", "content"}) {
        Library lib;
        const auto out = lib.dir / "out";
        std::filesystem::create_directories(lib.root / "d");
        std::filesystem::create_directories(out);
        lib.bytes("d/r1.cr2", std::string(3000, 'x'));
        // 2999 + 1 = 3000 bytes, the size of r1, so the sizes agree and just the last byte tells
        // the two apart.
        lib.bytes("d/r2.cr2", std::string(2999, 'x') + "z");
        std::ofstream(out / "r1.cr2", std::ios::binary) << std::string(3000, 'q');
        std::ofstream(out / "r2.cr2", std::ios::binary) << std::string(3000, 'q');
        auto held = file_access::Root::open(lib.root);
        ASSERT_TRUE(held);
        lib.held = *held;
        // Can run once in a library, as d.old is taken afterwards. The root was opened before, so
        // it still stands for the real lib folder while the name d below it leads outside.
        auto swap = [&] {
            std::filesystem::rename(lib.root / "d", lib.root / "d.old");
            std::filesystem::create_directory_symlink(out, lib.root / "d");
        };
        // This moment is handled here, ahead of the run; the callback below serves the case
        // 'content'.
        if (moment == "before previews") swap();

        testing::internal::CaptureStdout();
        auto [status, result] = lib.search("w1", [&](std::string_view step) {
            if (step == moment) swap();
        });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << moment;
        EXPECT_EQ(status.phase, "done") << moment;
        for (const auto& g : result->groups)
            EXPECT_NE(g.kind, "exact") << moment << ": " << g.paths.front();
        if (moment == "before previews") {
            // Neither file can be opened beneath the root, so both count as failed, while the
            // search still ends as done.
            EXPECT_EQ(result->failed, 2u);
        }
    }
}

} // namespace
} // namespace kestrova::duplicates
