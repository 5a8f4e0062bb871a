/*
 * Covers the state of background searches and the file that keeps fingerprints between them. A
 * search belongs to a window label: mark_starting hands out a run id and a cancel flag, update
 * changes the job only for the current run id, and status and result read it back. That state is
 * shared by all tests in the process, so they clear it or use labels of their own. The store is a
 * JSON file that load accepts whole or not at all; insert marks it dirty and save writes it only
 * then.
 */
#include "core/json.hpp"
#include "duplicates/fingerprint_store.hpp"
#include "duplicates/search_jobs.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::duplicates {
namespace {

// The page reads the result by key, groups included.
TEST(SearchJobs, ResultKeepsItsKeysInOrder) {
    const SearchResult r{
        .basePath = "/p",
        .checked = 3,
        .failed = 1,
        .previewsCreated = 2,
        .groups = {{.kind = "exact", .paths = {"a.jpg", "b.jpg"}}, {.kind = "similar", .paths = {}}}};
    EXPECT_EQ(json::compact(to_json(r)),
              R"({"basePath":"/p","checked":3,"failed":1,"previewsCreated":2,"groups":[)"
              R"({"kind":"exact","paths":["a.jpg","b.jpg"]},{"kind":"similar","paths":[]}]})");
}

TEST(SearchJobs, IdleStatusIsExactAndARestartedRunCannotWriteIntoTheNewJob) {
    cancel_all();
    EXPECT_EQ(
        json::compact(to_json(status("never"))),
        R"({"isRunning":false,"phase":"","current":0,"total":0,"failed":0,"previewsCreated":0,"error":null})");
    EXPECT_EQ(result("never"), std::nullopt);

    auto first = mark_starting("w");
    // Leaves a visible trace in the first run, so the zero read further down proves that the
    // restart began with a fresh status.
    update("w", first.run_id, [](SearchStatus& s, auto&) { s.current = 5; });
    // Starting again under the same label raises the older run's flag and hands out a higher id,
    // which is what later tells the two apart.
    auto second = mark_starting("w");
    EXPECT_TRUE(first.cancel->load());
    EXPECT_FALSE(second.cancel->load());
    EXPECT_GT(second.run_id, first.run_id);
    // A late report from the replaced run carries the old id and must have no effect, so the phase
    // remains the "previews" set at the start and no result appears.
    update("w", first.run_id, [](SearchStatus& s, auto& r) {
        s.phase = "done";
        r = SearchResult{};
    });
    const SearchStatus now = status("w");
    EXPECT_EQ(now.phase, "previews");
    EXPECT_TRUE(now.isRunning);
    EXPECT_EQ(now.current, 0u);
    EXPECT_EQ(result("w"), std::nullopt);

    cancel("w"); // only the flag: the run reports the cancel itself
    EXPECT_TRUE(second.cancel->load());
    EXPECT_TRUE(status("w").isRunning);
}

TEST(SearchJobs, ForgetAndCancelAllStopEveryRunAndLeaveWindowsIdle) {
    auto a = mark_starting("a");
    auto b = mark_starting("b");
    // Finishes b while a is still running, so what follows covers both an active job and one that
    // already has a result.
    update("b", b.run_id, [](SearchStatus& s, auto& r) {
        s.isRunning = false;
        s.phase = "done";
        r = SearchResult{"/lib", 2, 0, 0, {}};
    });
    ASSERT_TRUE(result("b"));
    EXPECT_EQ(result("b")->basePath, "/lib"); // fetched again until the next start
    forget("a");
    // The handle still reaches the flag after the job has been dropped, which is how a run that is
    // still working learns that it should stop.
    EXPECT_TRUE(a.cancel->load());
    EXPECT_EQ(status("a"), SearchStatus{});
    auto c = mark_starting("c");
    // Clears finished jobs as well: b goes back to idle and loses its result.
    cancel_all();
    EXPECT_TRUE(c.cancel->load());
    for (const char* label : {"a", "b", "c"}) {
        EXPECT_EQ(status(label), SearchStatus{}) << label;
        EXPECT_EQ(result(label), std::nullopt) << label;
    }
    // Forgetting a label that has no job must be harmless.
    forget("nobody");
}

TEST(FingerprintStore, ReadsOnlyItsOwnVersionAndRoundTripsFullHashes) {
    test::TempDir dir;
    const auto store = dir / kStoreFileName;
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
    };
    // An entry is hash, width, height. One malformed entry rejects the entire file, so the count
    // drops to 0 rather than skipping it. The hash 18446744073709551615 is the largest 64-bit
    // value and would be rounded if read as a double. The width 4294967296 is one more than 32
    // bits can hold. As keys may come in any order, entries can be read before the version is
    // known, and their acceptance has to wait for it.
    const std::vector<Case> cases = {
        {"ours", R"({"version":1,"entries":{"a_512.jpg":[18446744073709551615,512,384]}})", 1},
        {"other version", R"({"version":2,"entries":{"a_512.jpg":[1,2,3]}})", 0},
        {"no entries", R"({"version":1})", 0},
        {"not json", "{", 0},
        {"bad entry", R"({"version":1,"entries":{"a":[1,2]}})", 0},
        {"entries first, other keys skipped",
         R"({"entries":{"a":[1,2,3],"b":[4,5,6]},"note":{"x":[1,{"y":null}],"z":"w"},"version":1,"n":2})", 2},
        {"version as text", R"({"version":"1","entries":{}})", 0},
        {"version twice", R"({"version":1,"version":1,"entries":{}})", 0},
        {"name twice", R"({"version":1,"entries":{"a":[1,2,3],"a":[1,2,3]}})", 0},
        {"scalar entry", R"({"version":1,"entries":{"a":7}})", 0},
        {"nested entry", R"({"version":1,"entries":{"a":[[1],2,3]}})", 0},
        {"four values", R"({"version":1,"entries":{"a":[1,2,3,4]}})", 0},
        {"width past 32 bits", R"({"version":1,"entries":{"a":[1,4294967296,3]}})", 0},
        {"negative hash", R"({"version":1,"entries":{"a":[-1,2,3]}})", 0},
        {"entries not an object", R"({"version":1,"entries":[]})", 0},
        {"trailing text", R"({"version":1,"entries":{}} x)", 0},
    };
    for (const auto& c : cases) {
        dir.write(kStoreFileName, c.text);
        EXPECT_EQ(FingerprintStore::load(store).fingerprints().size(), c.entries) << c.name;
    }
    EXPECT_TRUE(FingerprintStore::load(dir / "missing.json").fingerprints().empty());

    FingerprintStore s;
    // Only the file name becomes the key; the folder part "thumbs" does not appear in the saved
    // text.
    s.insert(dir / "thumbs" / "x_512.jpg", {~0ull, 512, 341});
    auto bytes = s.serialize();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, R"({"version":1,"entries":{"x_512.jpg":[18446744073709551615,512,341]}})");
}

// The save writes its text as it goes and the load reads it without a document tree; a big store with
// names that need escaping comes back whole and equal.
TEST(FingerprintStore, ABigStoreWithAwkwardNamesRoundTrips) {
    test::TempDir dir;
    FingerprintStore s;
    // The multiplication wraps around 64 bits, which spreads the hashes over the full range and
    // keeps them distinct because the factor is odd.
    for (std::uint32_t i = 0; i < 20'000; ++i)
        s.insert(dir / fmt::format("{:08x}_512.jpg", i),
                 {std::uint64_t{i} * 0x9E3779B97F4A7C15ull, i, i + 1});
    for (const char* name :
         {"quote\"d.jpg", "back\\slash.jpg", "line\nbreak.jpg", "tab\t\x01.jpg", "\u00fcber.jpg"})
        s.insert(dir / name, {1, 2, 3});
    auto bytes = s.serialize();
    ASSERT_TRUE(bytes);
    // The general JSON parser reads the text first, so a mistake in escaping cannot be hidden by a
    // loader that shares it. The total is 20,000 generated names plus the five awkward ones.
    auto parsed = json::parse(*bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["entries"].size(), 20'005u);
    dir.write(kStoreFileName, *bytes);
    const auto loaded = FingerprintStore::load(dir / kStoreFileName);
    EXPECT_TRUE(loaded.fingerprints() == s.fingerprints());
    EXPECT_EQ(loaded.get(dir / "line\nbreak.jpg"), (Fingerprint{1, 2, 3}));
}

TEST(FingerprintStore, FinalSaveWritesOnlyWhenDirtyAndDropsGonePreviews) {
    test::TempDir dir;
    const auto thumbs = dir / "thumbs";
    dir.write("thumbs/kept_512.jpg", "x");
    const auto store = dir / kStoreFileName;
    // A file of another version loads as an empty store. Finding it unchanged after the save shows
    // that a store with nothing new does not overwrite it.
    dir.write(kStoreFileName, R"({"version":2,"entries":{}})");

    FingerprintStore loaded = FingerprintStore::load(store);
    loaded.save(thumbs, store); // nothing computed: the file stays as it was
    EXPECT_EQ(test::read_bytes(store), R"({"version":2,"entries":{}})");

    loaded.insert(thumbs / "kept_512.jpg", {7, 1, 1});
    // No such preview exists in the thumbs folder, so the save has to leave this entry out.
    loaded.insert(thumbs / "gone_512.jpg", {8, 1, 1});
    loaded.save(thumbs, store);
    // A successful save clears the dirty mark, so saving again without an insert would have
    // nothing to write.
    EXPECT_FALSE(loaded.dirty());
    const auto again = FingerprintStore::load(store);
    ASSERT_EQ(again.fingerprints().size(), 1u);
    EXPECT_EQ(again.get(thumbs / "kept_512.jpg"), (Fingerprint{7, 1, 1}));
}

} // namespace
} // namespace kestrova::duplicates
