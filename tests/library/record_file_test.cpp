/*
 * Checks how the per-folder record file is loaded, saved and guarded, and how a single metadata
 * entry is read from JSON. Most tests write raw text into a temporary folder, load it into a map,
 * and compare keys, messages or the exact bytes saved back. Two kinds of load are contrasted: the
 * lenient one answers a damaged file with an empty map, while the one for writers fails so that
 * nothing gets overwritten. Writers hold a shared gate across load and save. The last two tests
 * put links, FIFOs and oversized files in the record file's place, or swap its folder for a link.
 */
#include "library/record_file.hpp"

#include "library/access.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

namespace kestrova {
namespace {

// Both streams are compared whole, so an empty line here asserts that nothing was printed to that
// stream.
struct LoadCase {
    std::string name;
    std::optional<std::string> file; // absent: no record file
    std::vector<std::string> keys;   // expected keys after loading
    std::string out_line;            // expected standard output (whole)
    std::string err_line;            // expected standard error (whole)
};

TEST(RecordFile, LoadLayoutsAndDamage) {
    const std::string parse_failed = "⚠️ Failed to parse cache file\n";
    // One bad entry rejects the whole file, so the damaged rows expect no keys at all. The layout
    // shows in the value: a plain array of strings, `["x", "y"]`, is the old tag list, whereas
    // `[["t"], null, "ocr"]` starts with a nested array and loads as a record written by position.
    // A bad key is milder: `../x.jpg` is dropped with a notice and its neighbour still loads.
    const std::vector<LoadCase> cases = {
        {"missing", std::nullopt, {}, "📂 No cache file found\n", ""},
        {"empty_object", "{}", {}, "✅ Loaded 0 cached entries (new format)\n", ""},
        {"old_layout",
         R"({"a.jpg": ["x", "y"], "b.jpg": []})",
         {"a.jpg", "b.jpg"},
         "✅ Loaded 2 cached tags (old format, converting...)\n",
         ""},
        {"missing_tags", R"({"a.jpg": {"geo_indexed": true}})", {}, "", parse_failed},
        {"rating_out_of_range", R"({"a.jpg": {"tags": [], "rating": 300}})", {}, "", parse_failed},
        {"negative_integer", R"({"a.jpg": {"tags": [], "taken_at": -1}})", {}, "", parse_failed},
        {"fraction_for_integer", R"({"a.jpg": {"tags": [], "iso": 1.5}})", {}, "", parse_failed},
        {"null_geo_indexed", R"({"a.jpg": {"tags": [], "geo_indexed": null}})", {}, "", parse_failed},
        {"key_twice", R"({"a.jpg": {"tags": [], "tags": []}})", {}, "", parse_failed},
        {"both_draft_spellings",
         R"({"a.jpg": {"tags": [], "analysisDraft": {}, "analysis_draft": {}}})",
         {},
         "",
         parse_failed},
        {"empty_file", "", {}, "", parse_failed},
        {"marketing_without_usage",
         R"({"a.jpg": {"tags": [], "marketing": {"template": "product"}}})",
         {},
         "",
         parse_failed},
        {"marketing_null_revisions",
         R"({"a.jpg": {"tags": [], "marketing": ["product", "u", "t", "k", "c", "de", null, "approved", 1,)"
         R"( null, null, null, null]}})",
         {},
         "",
         parse_failed},
        {"text_after_object", "{} x", {}, "", parse_failed},
        {"not_utf8",
         "{\"a\xff.jpg\": {\"tags\": []}}",
         {},
         "",
         "⚠️ Failed to read cache file: stream did not contain valid UTF-8\n"},
        {"unknown_keys_and_nulls",
         R"({"a.jpg": {"tags": ["t"], "color": [1], "description": null}})",
         {"a.jpg"},
         "✅ Loaded 1 cached entries (new format)\n",
         ""},
        {"positional_form",
         R"({"a.jpg": [["t"], null, "ocr"]})",
         {"a.jpg"},
         "✅ Loaded 1 cached entries (new format)\n",
         ""},
        {"keys_normalised_and_dropped",
         R"({"a\\b.jpg": {"tags": []}, "../x.jpg": {"tags": []}})",
         {"a/b.jpg"},
         "✅ Loaded 1 cached entries (new format)\n",
         "Ignoring invalid relative cache path \"../x.jpg\": Übergeordnete Pfadsegmente sind hier nicht "
         "erlaubt.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // An absent file and an empty one are different cases: `missing` writes nothing and is no
        // error, while `empty_file` writes zero bytes and fails to parse.
        if (c.file) dir.write(std::string(kCacheFileName), *c.file);
        // The capture ends before the second load further down, so only what `load_cache` prints
        // is compared.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const CacheMap map = load_cache(dir.path());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> keys;
        for (const auto& [k, _] : map)
            keys.push_back(k);
        // Sorting keeps the comparison independent of the map's iteration order.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(out, c.out_line);
        EXPECT_EQ(err, c.err_line);

        // Writers never take a damaged file for an empty one.
        auto strict = load_cache_for_update(dir.path());
        // A notice about an ignored key is not damage, so the writers' load must still succeed for
        // that row, as it must when the file is missing.
        const bool damaged = !c.err_line.empty() && c.err_line.rfind("Ignoring", 0) != 0;
        EXPECT_EQ(strict.has_value(), !damaged);
        if (damaged) {
            EXPECT_NE(strict.error().find("wird nicht überschrieben"), std::string::npos) << strict.error();
            // Every damaged row has file content to compare with, because the row without a file
            // expects no error line.
            EXPECT_EQ(test::read_bytes(cache_file_path(dir.path())), *c.file);
        }
    }
}

TEST(RecordFile, OldLayoutTagsAndDraftSpelling) {
    test::TempDir dir;
    // The repeated `x` must survive: tags are an ordered list, not a set.
    dir.write(std::string(kCacheFileName), R"({"a.jpg": ["x", "y", "x"]})");
    CacheMap old = load_cache(dir.path());
    ASSERT_EQ(old.size(), 1u);
    CacheEntry want;
    want.tags = {"x", "y", "x"};
    EXPECT_EQ(old["a.jpg"], want);
    ASSERT_TRUE(save_cache(dir.path(), old));
    // Saving an old-layout map writes the new layout. The exact bytes fix two-space indentation,
    // no final newline, unset optional fields left out, and `geo_indexed` written even when false.
    EXPECT_EQ(test::read_bytes(cache_file_path(dir.path())),
              "{\n  \"a.jpg\": {\n    \"tags\": [\n      \"x\",\n      \"y\",\n      \"x\"\n    ],\n"
              "    \"geo_indexed\": false\n  }\n}");

    // Either draft spelling is accepted when it stands alone, but only `analysisDraft` is written,
    // so one load and save converts the file.
    dir.write(std::string(kCacheFileName),
              R"({"b.jpg": {"tags": [], "analysis_draft": {"tags": ["d"], "createdAt": 1}}})");
    CacheMap drafted = load_cache(dir.path());
    ASSERT_TRUE(drafted["b.jpg"].analysisDraft);
    ASSERT_TRUE(save_cache(dir.path(), drafted));
    const std::string text = test::read_bytes(cache_file_path(dir.path()));
    EXPECT_NE(text.find("\"analysisDraft\""), std::string::npos);
    EXPECT_EQ(text.find("analysis_draft"), std::string::npos);
}

TEST(RecordFile, SaveWritesFreshRecordsExactlyAndRoundTrips) {
    test::TempDir dir;
    ASSERT_TRUE(save_cache(dir.path(), CacheMap{{"a.jpg", CacheEntry{}}}));
    EXPECT_EQ(test::read_bytes(cache_file_path(dir.path())),
              "{\n  \"a.jpg\": {\n    \"tags\": [],\n    \"geo_indexed\": false\n  }\n}");
    // Saving an empty map replaces the earlier record with `{}`; it neither keeps the old content
    // nor removes the file.
    ASSERT_TRUE(save_cache(dir.path(), CacheMap{}));
    EXPECT_EQ(test::read_bytes(cache_file_path(dir.path())), "{}");

    CacheEntry full;
    full.tags = {"Berg", "See"};
    full.description = "Ein „Bild“\n";
    full.text = "OCR";
    full.marketing =
        MarketingContent{.template_ = "t", .usage = "u", .de = "d", .status = "s", .generatedAt = 5};
    full.analysisDraft = Json::parse(R"({"tags": [], "createdAt": 7})");
    // 255 is the largest rating that fits; the load table above refuses 300.
    full.rating = 255;
    full.taken_at = 1614834367;
    full.geo_indexed = true;
    full.latitude = -48.13;
    full.longitude = 11.5;
    full.exif_indexed_modified_at = 1700000000123;
    full.camera_make = "Canon";
    full.camera_model = "EOS R5";
    full.lens_make = "Canon";
    full.lens_model = "RF 24-70mm";
    full.focal_length_mm = 50;
    full.focal_length_35mm = 50;
    full.exposure_time_seconds = 0.004;
    full.f_number = 2.8;
    full.iso = 400;
    CacheEntry nan_only;
    // NaN never equals itself, so this record could not be compared whole the way `full` is; the
    // test looks at the one field instead.
    nan_only.latitude = std::nan("");
    // The key is given with a backslash and must come back with a forward slash, so it is looked
    // up as `sub/b.jpg` after the round trip.
    ASSERT_TRUE(save_cache(dir.path(), CacheMap{{"sub\\b.jpg", full}, {"n.jpg", nan_only}}));
    CacheMap back = load_cache(dir.path());
    EXPECT_EQ(back["sub/b.jpg"], full);
    EXPECT_FALSE(back["n.jpg"].latitude); // a non-finite number is written as null and read back absent
}

TEST(RecordFile, SaveRefusesBadKeysAndLeavesTheFile) {
    test::TempDir dir;
    dir.write(std::string(kCacheFileName), "{}");
    // Saving is stricter than loading about keys: a load skips a bad key and keeps the rest,
    // whereas a save fails with the rule's message and leaves the existing `{}` as it was.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"/abs.jpg", "Absolute Pfade und UNC-Pfade sind hier nicht erlaubt."},
        {"a/../b.jpg", "Übergeordnete Pfadsegmente sind hier nicht erlaubt."},
        {"", "Der relative Pfad darf nicht leer sein."},
    };
    for (const auto& [key, message] : bad) {
        auto saved = save_cache(dir.path(), CacheMap{{key, CacheEntry{}}});
        ASSERT_FALSE(saved) << key;
        EXPECT_EQ(saved.error(), message);
        EXPECT_EQ(test::read_bytes(cache_file_path(dir.path())), "{}");
    }
}

TEST(RecordFile, WritersUnderTheGateKeepEachOthersRecords) {
    test::TempDir dir;
    const auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < 25; ++i) {
            // The gate must cover the load and the save together. If it were released in between,
            // both threads could start from the same map and the later save would drop the record
            // the other had just added.
            std::lock_guard gate(CACHE_FILE_GATE);
            auto map = load_cache_for_update(dir.path());
            ASSERT_TRUE(map);
            (*map)[prefix + std::to_string(i) + ".jpg"].tags.push_back(prefix);
            ASSERT_TRUE(save_cache(dir.path(), *map));
        }
    };
    // Each `std::jthread` joins when the inner scope closes, so both writers are finished before
    // the capture ends and the records are counted.
    testing::internal::CaptureStdout();
    { std::jthread a(writer, "a"), b(writer, "b"); }
    testing::internal::GetCapturedStdout();
    // Two writers with 25 distinct keys each make 50; a lost update would leave fewer.
    EXPECT_EQ(load_cache(dir.path()).size(), 50u);
}

TEST(RecordFile, MetadataEntryReading) {
    struct Case {
        std::string json;
        std::string error; // empty: accepted
    };
    // An entry may also be given by position. Four elements pass and three fail, so the last two
    // of the six can be left out but the fourth cannot. Unknown keys and a null `persons` are
    // accepted, while `altText` without `xDefault` is refused.
    const std::vector<Case> cases = {
        {R"({})", ""},
        {R"({"tags": ["a"], "altText": {"xDefault": "x", "de": "d"}, "rating": 3, "other": 1, "persons": null})",
         ""},
        {R"({"altText": {"de": "d"}})", "missing field `xDefault`"},
        {R"({"rating": 256})", "invalid value: integer `256`, expected u8"},
        {R"("x")", "invalid type: string \"x\", expected struct MetadataEntry"},
        {R"([null, "d", null, "t"])", ""},
        {R"([null, "d", null])", "invalid length 3, expected struct MetadataEntry with 6 elements"},
    };
    for (const auto& c : cases) {
        auto m = metadata_entry_from_json(Json::parse(c.json));
        EXPECT_EQ(m ? std::string() : m.error(), c.error) << c.json;
    }
    auto m = metadata_entry_from_json(
        Json::parse(R"({"tags": ["a"], "altText": {"xDefault": "x", "de": "d"}, "rating": 3})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->altText->de, "d");
    EXPECT_FALSE(m->altText->en);
    EXPECT_EQ(m->rating, 3);
}

} // namespace
} // namespace kestrova

namespace kestrova {
namespace {

// A link, a FIFO or an oversized file in the record file's place: readers see no records and return at
// once, writers refuse and leave what is there.
TEST(RecordFile, LinksFifosAndHugeFilesAreUnreadableAndNeverReplaced) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const auto outside = dir.write("out/target.json", R"({"secret.jpg":{"rating":5}})");
    struct Case {
        const char* name;
        // Puts the unusual file at the path it is given, which must not exist yet.
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"link out", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
        {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"one gibibyte",
         [](const fs::path& f) {
             // The temporary stream is closed at the end of this statement, so the brace is
             // written out before the file is stretched to 1 << 30 bytes.
             std::ofstream(f).put('{');
             fs::resize_file(f, std::uintmax_t{1} << 30);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record file's name is fixed, so each case needs a folder of its own.
        const auto folder = dir / (std::string("lib-") + c.name);
        fs::create_directories(folder);
        const auto file = cache_file_path(folder);
        c.make(file);
        // `symlink_status` describes the entry itself, so a link that had been replaced by a
        // regular file would show up as a changed type.
        const auto before = fs::symlink_status(file).type();
        EXPECT_TRUE(load_cache(folder).empty());
        EXPECT_FALSE(load_cache_for_update(folder));
        EXPECT_EQ(fs::symlink_status(file).type(), before);
    }
    EXPECT_EQ(test::read_bytes(outside), R"({"secret.jpg":{"rating":5}})");
}

// Inside an open library the record file is read and replaced beneath the held root: a folder swapped for a
// link to outside after it was checked yields no outside record and receives no write.
TEST(RecordFile, InsideAnOpenLibraryTheRecordFileNeverLeavesTheRoot) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string secret = R"({"secret.jpg":{"rating":5}})";
    dir.write("out/.doverizoriv-cache.json", secret);
    dir.write("lib/sub/a.jpg", "x");
    // The canonical path has its symbolic links resolved, so the only link beneath the root is the
    // one the test adds later.
    const auto root = fs::canonical(dir / "lib");
    access::forget_picks_for_test();
    // The folder is opened in steps: the pick is remembered, a bookmark is made for it, and that
    // bookmark is activated. Everything up to the release at the end runs with the library open.
    access::remember_picked_folder(root);
    auto bookmark = access::create_bookmark(root);
    ASSERT_TRUE(bookmark) << bookmark.error();
    ASSERT_TRUE(access::shared_manager().activate(*bookmark));

    CacheMap records;
    records["a.jpg"].rating = 3;
    // Loading and saving must work here first; otherwise the refusals after the swap would prove
    // nothing about the link.
    ASSERT_TRUE(save_cache(root / "sub", records));
    EXPECT_EQ(load_cache(root / "sub").count("a.jpg"), 1u);
    for (const auto& entry : fs::directory_iterator(root / "sub"))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();

    // The real folder is moved aside and a link takes its name, so the very path that worked a
    // moment ago now leads outside the root.
    fs::rename(root / "sub", root / "sub.old");
    fs::create_symlink(dir / "out", root / "sub");
    EXPECT_TRUE(load_cache(root / "sub").empty());
    EXPECT_FALSE(load_cache_for_update(root / "sub"));
    EXPECT_FALSE(save_cache(root / "sub", records));
    EXPECT_EQ(test::read_bytes(dir / "out/.doverizoriv-cache.json"), secret);
    // One entry means the refused save left no extra file outside, not even a temporary one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
    access::shared_manager().release(root);
}

} // namespace
} // namespace kestrova
