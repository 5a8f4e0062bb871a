/*
 * Runs the commands for AI analysis drafts through the command table against a real record file in
 * a temporary library, and compares their JSON answers and the stored file. A draft is stored next
 * to the approved fields of an image; a later command either discards it or commits it into those
 * fields. A refused command must leave the file byte for byte as it was, so many tests take a copy
 * of the bytes first. The analysis status, the busy hook and the model setting outlive a single
 * test, which is why the fixture resets them.
 */
#include "ai/analysis_drafts.hpp"
#include "ai/analysis_status.hpp"
#include "ai/lmstudio.hpp"
#include "command_test.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/record_file.hpp"
#include "shell/bind/bind_all.hpp"
#include "texts/trip_summary.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// The tests open this file directly, so the name must be the one save_cache writes to.
const char* kCacheName = ".doverizoriv-cache.json";

// Builds web texts that differ just in status and German text. The fixed generatedAt and
// originalDe let the commit test see that both values survive.
Json marketing(const std::string& status, const std::string& de) {
    return Json{{"template", "product"}, {"usage", ""},      {"tone", ""},
                {"terminology", ""},     {"context", ""},    {"de", de},
                {"en", nullptr},         {"status", status}, {"generatedAt", 100},
                {"originalDe", "Urtext"}};
}

class BindAiTest : public test::CommandTest {
protected:
    // Starts from two records, a.jpg and other.jpg, while b.jpg, c.jpg and sub/d.png exist as
    // files without a record. Tests depend on that difference, for example when a commit reports a
    // missing record.
    void SetUp() override {
        folder_visibility::reset_for_test();
        access::forget_picks_for_test();
        vision::reset_lmstudio_state_for_test();
        // Both paths lead into the test's own directory, away from the real settings of the user.
        app.paths.config_dir = tmp / "config";
        app.paths.cache_dir = tmp / "cache";
        bind_all(table, context);
        fs::create_directories(tmp / "lib" / "sub");
        // The contents are alike and none is a picture. notes.txt is refused later while the
        // others are accepted, so the decision has to rest on the name.
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "sub/d.png", "notes.txt"})
            std::ofstream(tmp / "lib" / name) << "image " << name;
        root = open_library_root(tmp / "lib");
        // Entries with fields no command here may touch.
        CacheEntry a{.tags = {"Alt"}, .description = "Beschreibung A", .rating = 4};
        a.camera_make = "Kamera";
        // No file with this name exists in the library. Its record must still survive every save
        // made for other images.
        CacheEntry other{.tags = {"Fremd"}, .text = "fremder Text"};
        other.latitude = 52.5;
        // Direct loads and saves of the record file in these tests are made while holding this
        // lock.
        std::lock_guard gate(CACHE_FILE_GATE);
        ASSERT_TRUE(save_cache(root, {{"a.jpg", a}, {"other.jpg", other}}));
    }
    // Undoes what a test left in process-wide state. Without it a poisoned status or a busy hook
    // would make model changes fail in the tests that follow.
    void TearDown() override {
        access::shared_manager().release(root);
        folder_visibility::reset_for_test();
        trip_summary::set_busy_hook_for_test(nullptr);
        get_analysis_status().reset_for_test();
        vision::reset_lmstudio_state_for_test();
    }

    // Reads the file again on each call, so the checks see what is on disk.
    Json records() const { return Json::parse(test::read_bytes(root / kCacheName)); }
    std::string record_bytes() const { return test::read_bytes(root / kCacheName); }
    // Adds the library path that the commands here expect. A basePath in `more` would replace it.
    Json base(Json more = Json::object()) const {
        Json a{{"basePath", root.string()}};
        for (auto& [k, v] : more.items())
            a[k] = v;
        return a;
    }
    // Entries other than `changed` are as SetUp stored them.
    void expect_untouched(const Json& stored) const {
        // The whole object is compared, so an added field fails as well as a changed one. For
        // a.jpg just two fields are checked, because the commands may change its tags,
        // description, text and draft.
        EXPECT_EQ(
            stored["other.jpg"],
            (Json{{"tags", {"Fremd"}}, {"text", "fremder Text"}, {"geo_indexed", false}, {"latitude", 52.5}}))
            << stored.dump();
        EXPECT_EQ(stored["a.jpg"]["rating"], 4);
        EXPECT_EQ(stored["a.jpg"]["camera_make"], "Kamera");
    }
    // Returns either the stored drafts as JSON or a string starting with "error". Without options
    // the command itself works out which parts are marked.
    std::string save_drafts(Json drafts, Json options = nullptr) {
        return text("save_analysis_drafts", base({{"drafts", drafts}, {"options", options}}));
    }

    test::TempDir tmp;
    fs::path root;
};

TEST_F(BindAiTest, ModelCommands) {
    EXPECT_EQ(text("get_lmstudio_model"), R"("qwen3.8-27b-mlx")");
    // The blanks and the tab must be cut off, as the next line reads the bare name back.
    EXPECT_EQ(text("set_lmstudio_model", {{"model", "  qwen3.8-27b-mlx \t"}}), "null");
    EXPECT_EQ(text("get_lmstudio_model"), R"("qwen3.8-27b-mlx")");
    EXPECT_EQ(text("set_lmstudio_model", {{"model", "  "}}), "error: Model name must not be empty");

    (void)get_analysis_status().with([](AnalysisStatus& s) { s.is_running = true; });
    EXPECT_EQ(text("set_lmstudio_model", {{"model", "other"}}),
              "error: Während einer laufenden Bildanalyse kann das Modell nicht gewechselt werden");
    // The analysis is still marked as running here, so this message shows that the trip summary is
    // checked first.
    trip_summary::set_busy_hook_for_test([] { return true; });
    EXPECT_EQ(text("set_lmstudio_model", {{"model", "other"}}),
              "error: Während einer Ausflugszusammenfassung kann das Modell nicht gewechselt werden.");
    // The hook still reports busy, yet the damaged status is what gets reported: it comes before
    // both other reasons.
    get_analysis_status().poison_for_test();
    EXPECT_EQ(text("set_lmstudio_model", {{"model", "other"}}), "error: Analyse-Status ist beschädigt");
    // Reading the model does not depend on the status, and none of the refused changes took
    // effect.
    EXPECT_EQ(text("get_lmstudio_model"), R"("qwen3.8-27b-mlx")");
}

TEST_F(BindAiTest, SavedDraftsChangeOnlyTheDraft) {
    // The leading slash is dropped, so the second draft is stored under "sub/d.png". Its empty tag
    // list is valid but marks nothing.
    const std::string answer = save_drafts(
        {{"a.jpg", {{"tags", {"Hund"}}, {"text", "Schild"}}}, {"/sub/d.png", {{"tags", Json::array()}}}});
    ASSERT_FALSE(answer.starts_with("error")) << answer;
    Json stored = records();
    expect_untouched(stored);
    // Saving a draft must not touch the approved values; "Hund" appears in the draft alone.
    EXPECT_EQ(stored["a.jpg"]["tags"], Json::array({"Alt"}));
    EXPECT_EQ(stored["a.jpg"]["description"], "Beschreibung A");
    const Json draft = stored["a.jpg"]["analysisDraft"];
    // Without options a part is marked when the draft has content for it: tags and text were sent,
    // description and web texts were not.
    EXPECT_EQ(draft["fields"],
              (Json{{"tags", true}, {"description", false}, {"text", true}, {"marketing", false}}));
    EXPECT_EQ(draft["tags"], Json::array({"Hund"}));
    EXPECT_TRUE(draft["createdAt"].is_number_unsigned());
    // A new entry: default fields and the draft.
    EXPECT_EQ(stored["sub/d.png"]["tags"], Json::array());
    EXPECT_EQ(stored["sub/d.png"]["analysisDraft"]["fields"]["tags"], false);
    // The answer holds the drafts as stored, including the creation time.
    EXPECT_EQ(Json::parse(answer)["a.jpg"], draft);
}

TEST_F(BindAiTest, RefusedDraftSavesChangeNothing) {
    const std::string before = record_bytes();
    struct Case {
        Json drafts;
        Json options;
        std::string error;
    };
    // "a.jpg" and "/a.jpg" are equal once the slash is dropped, and "/" leaves an empty path.
    // "sub\\d.png" and "sub/d.png" differ as text and turn out to be one file when they are
    // resolved, hence the other message. That case also holds a valid draft for a.jpg, which must
    // not be saved either.
    const std::vector<Case> cases = {
        {{{"a.jpg", {{"tags", {"x"}}}}, {"/a.jpg", {{"tags", {"y"}}}}},
         nullptr,
         "Analyseentwürfe enthalten einen ungültigen oder doppelten Pfad."},
        {{{"/", {{"tags", {"x"}}}}},
         nullptr,
         "Analyseentwürfe enthalten einen ungültigen oder doppelten Pfad."},
        {{{"notes.txt", {{"tags", {"x"}}}}}, nullptr, "Ungültiger Bildpfad für die Analyse: notes.txt"},
        {{{"a.jpg", {{"tags", {"x"}}}}, {"sub\\d.png", {{"tags", {"y"}}}}, {"sub/d.png", {{"tags", {"z"}}}}},
         nullptr,
         "Nicht alle Analyseentwürfe konnten eindeutig aufgelöst werden."},
        {{{"a.jpg", {{"description", "x"}}}},
         nullptr,
         "invalid args `drafts` for command `save_analysis_drafts`: missing field `tags`"},
        {{{"a.jpg", {{"tags", {"x"}}}}},
         {{"tags", true}, {"description", true}},
         "invalid args `options` for command `save_analysis_drafts`: missing field `ocr`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save_drafts(c.drafts, c.options), "error: " + c.error) << c.drafts.dump();
        // Compared with the same snapshot after each case, so the case that first changes the file
        // is the one that fails.
        EXPECT_EQ(record_bytes(), before);
    }
}

TEST_F(BindAiTest, DamagedRecordFileFailsEveryCommandAndStaysAsItIs) {
    // The JSON breaks off before its closing braces. A command that took it for an empty file
    // would write a new one over it, and the remaining records would be lost.
    const std::string damaged = R"({"a.jpg": {"tags": ["Alt"], "rating": 4)";
    std::ofstream(root / kCacheName, std::ios::trunc) << damaged;
    const std::vector<std::pair<std::string, Json>> calls = {
        {"save_analysis_drafts", base({{"drafts", {{"a.jpg", {{"tags", {"x"}}}}}}, {"options", nullptr}})},
        {"discard_analysis_draft", base({{"imagePath", "a.jpg"}})},
        {"discard_analysis_drafts", base({{"imagePaths", {"a.jpg"}}})},
        {"commit_analysis_draft",
         base({{"imagePath", "a.jpg"}, {"draft", {{"tags", {"x"}}}}, {"replaceApproved", false}})},
        {"commit_analysis_drafts", base({{"imagePaths", {"a.jpg"}}, {"replaceApproved", false}})},
        {"save_tags", base({{"cacheData", {{"a.jpg", {{"tags", {"x"}}}}}}})},
    };
    for (const auto& [command, args] : calls) {
        // Only the fact of an error is checked here, since its wording depends on the parser.
        EXPECT_TRUE(text(command, args).starts_with("error: ")) << command;
        EXPECT_EQ(record_bytes(), damaged) << command;
    }
}

TEST_F(BindAiTest, DiscardCountsDistinctImages) {
    ASSERT_FALSE(
        save_drafts({{"a.jpg", {{"tags", {"x"}}}}, {"b.jpg", {{"tags", {"y"}}}}}).starts_with("error"));
    // The same path twice counts as one image, so the answer is 1. The draft of b.jpg is not named
    // and has to stay.
    EXPECT_EQ(text("discard_analysis_drafts", base({{"imagePaths", {"a.jpg", "a.jpg"}}})), "1");
    Json stored = records();
    EXPECT_FALSE(stored["a.jpg"].contains("analysisDraft"));
    EXPECT_TRUE(stored["b.jpg"].contains("analysisDraft"));
    expect_untouched(stored);

    // Two spellings of one file are refused, unlike the identical paths above, which are merged.
    EXPECT_EQ(text("discard_analysis_drafts", base({{"imagePaths", {"sub/d.png", "sub\\d.png"}}})),
              "error: Nicht alle Analyseentwürfe konnten eindeutig aufgelöst werden.");
    // Both paths are empty without the slash, so nothing counts as selected.
    EXPECT_EQ(text("discard_analysis_drafts", base({{"imagePaths", {"/", ""}}})),
              "error: Keine Analyseentwürfe zum Verwerfen ausgewählt.");
    // Nothing to remove: no save (a save would rewrite the compact file pretty-printed).
    std::ofstream(root / kCacheName, std::ios::trunc) << R"({"a.jpg":{"tags":["Alt"]}})";
    EXPECT_EQ(text("discard_analysis_drafts", base({{"imagePaths", {"a.jpg", "c.jpg"}}})), "0");
    EXPECT_EQ(record_bytes(), R"({"a.jpg":{"tags":["Alt"]}})");
    // The single command answers null whether or not there was a draft, and it must not write the
    // file either.
    EXPECT_EQ(text("discard_analysis_draft", base({{"imagePath", "c.jpg"}})), "null");
    EXPECT_EQ(record_bytes(), R"({"a.jpg":{"tags":["Alt"]}})");
}

TEST_F(BindAiTest, CommitOfAnEditedReviewAppliesTagsDescriptionAndText) {
    // A commit needs a stored draft. The one sent with the call is an edited version of it and
    // cannot replace it.
    EXPECT_EQ(text("commit_analysis_draft",
                   base({{"imagePath", "a.jpg"}, {"draft", {{"tags", {"x"}}}}, {"replaceApproved", false}})),
              "error: Für dieses Bild liegt kein Analyseentwurf vor.");
    ASSERT_FALSE(
        save_drafts({{"a.jpg", {{"tags", {"Hund"}}, {"description", "Ein Hund"}}}}).starts_with("error"));
    // The description is absent in the edited review: the stored one is cleared.
    EXPECT_EQ(
        text("commit_analysis_draft", base({{"imagePath", "a.jpg"},
                                            {"draft", {{"tags", {"Hund", "Strand"}}, {"text", "Schild"}}},
                                            {"replaceApproved", false}})),
        R"({"tags":["Hund","Strand"],"text":"Schild"})");
    // "Strand" and the text were never in the stored draft: what is applied is the edited version
    // from the call, and the stored draft is then removed.
    Json stored = records();
    EXPECT_FALSE(stored["a.jpg"].contains("description"));
    EXPECT_FALSE(stored["a.jpg"].contains("analysisDraft"));
    expect_untouched(stored);
}

TEST_F(BindAiTest, ApprovedWebTextsAreReplacedOnlyWhenConfirmed) {
    {
        // The approved text is written straight into the records, past the commands. The block
        // ends before the next command so that the lock is released by then.
        std::lock_guard gate(CACHE_FILE_GATE);
        auto map = load_cache_for_update(root);
        (*map)["b.jpg"].marketing = *marketing_content_from_json(marketing("approved", "Freigegeben"));
        ASSERT_TRUE(save_cache(root, *map));
    }
    // Gives b.jpg the stored draft that a commit requires; the web texts come later, with the
    // edited version.
    ASSERT_FALSE(save_drafts({{"b.jpg", {{"tags", {"x"}}}}}).starts_with("error"));
    Json edited{{"tags", {"x"}}, {"marketing", marketing("unreviewed", "Neu")}};
    const std::string before = record_bytes();
    EXPECT_EQ(text("commit_analysis_draft",
                   base({{"imagePath", "b.jpg"}, {"draft", edited}, {"replaceApproved", false}})),
              "error: Freigegebene Web-Texte dürfen nur nach ausdrücklicher Bestätigung ersetzt werden.");
    EXPECT_EQ(record_bytes(), before);
    // The template is checked even when replacing is confirmed, so confirmation does not open the
    // way for an invalid text.
    Json bad = edited;
    bad["marketing"]["template"] = "Alt-Text";
    EXPECT_EQ(text("commit_analysis_draft",
                   base({{"imagePath", "b.jpg"}, {"draft", bad}, {"replaceApproved", true}})),
              "error: Unbekannte Marketing-Vorlage.");

    auto answer = text("commit_analysis_draft",
                       base({{"imagePath", "b.jpg"}, {"draft", edited}, {"replaceApproved", true}}));
    ASSERT_FALSE(answer.starts_with("error")) << answer;
    // The replaced text is kept as a revision from "Freigegeben" to "Neu", and the record and its
    // revision carry the same editing time.
    const Json m = records()["b.jpg"]["marketing"];
    EXPECT_EQ(m["de"], "Neu");
    EXPECT_EQ(m["originalDe"], "Urtext");
    EXPECT_EQ(m["generatedAt"], 100);
    ASSERT_EQ(m["revisions"].size(), 1u) << m.dump();
    EXPECT_EQ(m["revisions"][0]["previousDe"], "Freigegeben");
    EXPECT_EQ(m["revisions"][0]["newDe"], "Neu");
    EXPECT_EQ(m["editedAt"], m["revisions"][0]["editedAt"]);
    EXPECT_EQ(Json::parse(answer)["marketing"], m);
}

TEST_F(BindAiTest, BulkCommitIsAllOrNothing) {
    ASSERT_FALSE(save_drafts({{"a.jpg", {{"tags", {"Hund"}}}}, {"c.jpg", {{"tags", {"Katze"}}}}})
                     .starts_with("error"));
    const std::string before = record_bytes();
    // b.jpg has no record yet, so the error names the missing record. The next call gets further.
    EXPECT_EQ(text("commit_analysis_drafts",
                   base({{"imagePaths", {"a.jpg", "b.jpg", "c.jpg"}}, {"replaceApproved", false}})),
              "error: Cacheeintrag fehlt für: b.jpg");
    // Saving a draft and discarding it leaves a record without a draft, which is the second reason
    // to refuse.
    ASSERT_FALSE(save_drafts({{"b.jpg", {{"tags", {"Vogel"}}}}}).starts_with("error"));
    ASSERT_EQ(text("discard_analysis_draft", base({{"imagePath", "b.jpg"}})), "null");
    const std::string with_b = record_bytes();
    EXPECT_EQ(text("commit_analysis_drafts",
                   base({{"imagePaths", {"a.jpg", "b.jpg", "c.jpg"}}, {"replaceApproved", false}})),
              "error: Für b.jpg liegt kein Analyseentwurf vor.");
    EXPECT_EQ(record_bytes(), with_b);
    // a.jpg comes first in the list and could have been committed. Its old tag shows that nothing
    // is written before every image has passed.
    EXPECT_EQ(records()["a.jpg"]["tags"], Json::array({"Alt"}));
    // An empty selection is an error, not a commit of zero images.
    EXPECT_EQ(
        text("commit_analysis_drafts", base({{"imagePaths", Json::array()}, {"replaceApproved", false}})),
        "error: Keine Analyseentwürfe zum Übernehmen ausgewählt.");
    (void)before;
}

TEST_F(BindAiTest, BulkCommitAppliesOnlyMarkedParts) {
    // The run was not asked for descriptions: the stored description stays although the draft holds one.
    ASSERT_FALSE(save_drafts({{"a.jpg", {{"tags", {"Hund"}}, {"description", "Neu"}}}},
                             {{"tags", true}, {"description", false}, {"ocr", true}})
                     .starts_with("error"));
    // The answer shows the approved state after the commit: new tags and the old description. In
    // an edited commit a missing description clears the stored one; here an unmarked part is left
    // alone.
    EXPECT_EQ(text("commit_analysis_drafts", base({{"imagePaths", {"a.jpg"}}, {"replaceApproved", false}})),
              R"({"a.jpg":{"tags":["Hund"],"description":"Beschreibung A"}})");
    Json stored = records();
    // The draft is removed as a whole, including the description that was not applied.
    EXPECT_FALSE(stored["a.jpg"].contains("analysisDraft"));
    expect_untouched(stored);
}

TEST_F(BindAiTest, DamagedStoredDraftFailsItsCommitButCanBeDiscarded) {
    {
        // Writes raw JSON past the checks of save_analysis_drafts. The first draft has a string
        // where a list belongs, the second has no creation time. c.jpg has no record yet, so
        // indexing creates one.
        std::lock_guard gate(CACHE_FILE_GATE);
        auto map = load_cache_for_update(root);
        (*map)["a.jpg"].analysisDraft = Json{{"tags", "nicht eine Liste"}, {"createdAt", 5}};
        (*map)["c.jpg"].analysisDraft = Json{{"tags", {"Katze"}}};
        ASSERT_TRUE(save_cache(root, *map));
    }
    const std::string before = record_bytes();
    EXPECT_EQ(text("commit_analysis_drafts", base({{"imagePaths", {"a.jpg"}}, {"replaceApproved", false}})),
              R"(error: invalid type: string "nicht eine Liste", expected a sequence)");
    EXPECT_EQ(text("commit_analysis_drafts", base({{"imagePaths", {"c.jpg"}}, {"replaceApproved", false}})),
              "error: missing field `createdAt`");
    // Neither failed commit may have written anything.
    EXPECT_EQ(record_bytes(), before);
    // Discarding must not require a readable draft, otherwise a damaged one could not be removed.
    // Both count, so the answer is 2.
    EXPECT_EQ(text("discard_analysis_drafts", base({{"imagePaths", {"a.jpg", "c.jpg"}}})), "2");
    expect_untouched(records());
}

TEST_F(BindAiTest, SaveTagsReplacesOnlyWhatWasSent) {
    ASSERT_FALSE(save_drafts({{"a.jpg", {{"tags", {"Hund"}}}}}).starts_with("error"));
    // Batch tagging sends only tags: the description stays, the draft stays.
    EXPECT_EQ(text("save_tags", base({{"cacheData", {{"a.jpg", {{"tags", {"Neu"}}, {"rating", 1}}}}}})),
              "null");
    Json stored = records();
    EXPECT_EQ(stored["a.jpg"]["tags"], Json::array({"Neu"}));
    EXPECT_EQ(stored["a.jpg"]["description"], "Beschreibung A");
    EXPECT_TRUE(stored["a.jpg"].contains("analysisDraft"));
    expect_untouched(stored);
    // A sent null clears; a new entry is created.
    EXPECT_EQ(text("save_tags", base({{"cacheData",
                                       {{"a.jpg", {{"tags", {"Neu"}}, {"description", nullptr}}},
                                        {"b.jpg", {{"tags", {"b"}}}}}}})),
              "null");
    // A null is different from a missing field: the description survived the first call, which
    // left it out, and is gone after this one.
    stored = records();
    EXPECT_FALSE(stored["a.jpg"].contains("description"));
    EXPECT_EQ(stored["b.jpg"]["tags"], Json::array({"b"}));

    // Three refusals share this snapshot: a path that leaves the library, web texts with most of
    // their fields missing, and an entry without the required tags.
    const std::string before = record_bytes();
    EXPECT_TRUE(
        text("save_tags", base({{"cacheData", {{"../x.jpg", {{"tags", {"x"}}}}}}})).starts_with("error: "));
    EXPECT_TRUE(
        text("save_tags", base({{"cacheData", {{"a.jpg", {{"tags", {"x"}}, {"marketing", {{"de", "x"}}}}}}}}))
            .starts_with("error: "));
    EXPECT_EQ(text("save_tags", base({{"cacheData", {{"a.jpg", {{"text", "x"}}}}}})),
              "error: invalid args `cacheData` for command `save_tags`: missing field `tags`");
    EXPECT_EQ(record_bytes(), before);
}

TEST_F(BindAiTest, FolderListingSkipsLinksLeadingOut) {
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside" / "secret.jpg") << "x";
    // One link leads out of the library, the other to an image inside it. Both have an image name,
    // so the target must be what decides.
    fs::create_symlink(tmp / "outside" / "secret.jpg", root / "link.jpg");
    fs::create_symlink(root / "b.jpg", root / "inner-link.jpg");
    // Without a list of paths the folder itself is read. The result leaves out sub/d.png, because
    // subfolders are not entered, as well as notes.txt and the link leading out; the inner link
    // adds no second entry for b.jpg.
    auto images = resolve_analysis_images(root, std::nullopt);
    ASSERT_TRUE(images) << images.error();
    std::vector<std::string> keys;
    for (const auto& i : *images)
        keys.push_back(i.key);
    // A directory is listed in no fixed order, so the keys are sorted before they are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
    // The link that the listing skips silently is an error when it is asked for by name.
    EXPECT_EQ(resolve_analysis_images(root, std::vector<std::string>{"link.jpg"}).error(),
              "Ungültiger Bildpfad für die Analyse: link.jpg");
    // The link and its target are one file, so a single image remains, under the key of the real
    // file.
    auto inner = resolve_analysis_images(root, std::vector<std::string>{"inner-link.jpg", "b.jpg"});
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_EQ(inner->front().key, "b.jpg");
}

} // namespace
} // namespace kestrova::shell
