/*
 * Tests saving and exporting marketing texts through the bound commands, against a real library
 * folder in a temporary directory. The fixture creates the files, opens the root and seeds the
 * record file with a foreign entry. Tests then either save through the command or place records
 * directly with store, and read the results back from disk. Exports take their target from a
 * scripted dialog, which also records what it was asked. Most shared state lives outside the
 * fixture, so it is reset or released around each test.
 */
#include "command_test.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "library/access.hpp"
#include "library/folder_visibility.hpp"
#include "library/record_file.hpp"
#include "shell/bind/bind_all.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>

namespace kestrova::shell {
namespace {

namespace fs = std::filesystem;

// Builds the argument as a caller sends it, without originalDe, editedAt or revisions, which the
// save command works out itself. The defaults are accepted values; tests override status or
// template to provoke a refusal.
Json marketing(std::string de, std::string status = "unreviewed", std::string template_ = "product") {
    return Json{{"template", template_}, {"usage", "informative"}, {"tone", "sachlich"},
                {"terminology", ""},     {"context", "Shop"},      {"de", de},
                {"en", nullptr},         {"status", status},       {"generatedAt", 100}};
}

// Stands in for the user. Save requests are answered from a queue, front first, and the other
// dialogs fail, so a command that opens the wrong one shows up as an error.
class SaveDialog : public Dialogs {
public:
    // An entry is one of three things: a path, an empty optional for a cancelled dialog, or an
    // error.
    std::deque<Result<std::optional<fs::path>>> answers;
    std::vector<DialogRequest> asked;

    Result<std::vector<fs::path>> pick_folders(const DialogRequest&) override { return fail("unexpected"); }
    Result<std::vector<fs::path>> pick_files(const DialogRequest&) override { return fail("unexpected"); }
    Result<std::optional<fs::path>> save_file(const DialogRequest& request) override {
        // Recorded before the queue is checked, so a request nobody prepared for is still visible
        // in asked.
        asked.push_back(request);
        if (answers.empty()) return fail("unexpected save dialog");
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    Result<void> message(const DialogRequest&, const std::string&, MessageLevel) override {
        return fail("unexpected");
    }
    Result<bool> confirm(const DialogRequest&, const std::string&) override { return fail("unexpected"); }
};

class BindTextsTest : public test::CommandTest {
protected:
    void SetUp() override {
        folder_visibility::reset_for_test();
        access::forget_picks_for_test();
        // The pointer refers to a fixture member, so answers queued later by a test reach the
        // dialog the command uses.
        app.dialogs = &dialogs;
        bind_all(table, context);
        fs::create_directories(tmp / "lib" / "sub");
        fs::create_directories(tmp / "out");
        // The images hold plain text, not picture data. Saving and exporting must therefore work
        // without decoding them.
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "sub/d.png", "clip.mp4", "notes.txt"})
            std::ofstream(tmp / "lib" / name) << "image " << name;
        // The link target is relative and so resolves next to the link, to lib/b.jpg.
        fs::create_symlink("b.jpg", tmp / "lib" / "link.jpg");
        root = open_library_root(tmp / "lib");
        // This record has no file on disk and belongs to no test image; it shows that saving
        // another image keeps foreign entries.
        CacheEntry other{.tags = {"Fremd"}, .text = "fremder Text"};
        // The gate is held while the record file is written, here and in store. Both guards end
        // with their function, before a test goes on to run a command.
        std::lock_guard gate(CACHE_FILE_GATE);
        ASSERT_TRUE(save_cache(root, {{"other.jpg", other}}));
    }
    void TearDown() override {
        // The access manager is shared, so the root opened in SetUp is given back here.
        access::shared_manager().release(root);
        folder_visibility::reset_for_test();
    }

    // Reads the file each time, so the tests see what was really stored and not a copy in memory.
    Json records() const { return Json::parse(test::read_bytes(root / kCacheFileName)); }
    std::string record_bytes() const { return test::read_bytes(root / kCacheFileName); }
    // Returns the raw answer: the saved texts as JSON, or a text starting with "error: ". Check
    // for the error before parsing.
    std::string save(const std::string& image, const Json& m) {
        return text("save_marketing_review",
                    {{"basePath", root.string()}, {"imagePath", image}, {"marketing", m}});
    }
    std::string export_data(Json paths, const std::string& format) {
        return text("export_marketing_data",
                    {{"basePath", root.string()}, {"imagePaths", paths}, {"format", format}});
    }
    // Places a record without the save command, so it gets no history and no edit time. It starts
    // from the stored map to keep the other entries, and replaces the tags of the given key. A
    // failed assertion here leaves only this helper; the calling test goes on.
    void store(const std::string& key, const MarketingContent& m, std::vector<std::string> tags = {}) {
        std::lock_guard gate(CACHE_FILE_GATE);
        auto map = load_cache_for_update(root);
        ASSERT_TRUE(map);
        (*map)[key].marketing = m;
        (*map)[key].tags = std::move(tags);
        ASSERT_TRUE(save_cache(root, *map));
    }

    // Must stay above tmp, since members are initialised in the order of declaration and tmp takes
    // its path from here.
    test::TempDir dir;
    fs::path tmp = dir.path();
    fs::path root;
    SaveDialog dialogs;
};

TEST_F(BindTextsTest, SaveCreatesAndMergesRecords) {
    const std::string first = save("a.jpg", marketing("A"));
    ASSERT_FALSE(first.starts_with("error")) << first;
    // The first save returns the texts as sent plus originalDe. There is no revisions or editedAt
    // key yet, because nothing has been changed.
    EXPECT_EQ(first, R"({"template":"product","usage":"informative","tone":"sachlich","terminology":"",)"
                     R"("context":"Shop","de":"A","en":null,"status":"unreviewed","generatedAt":100,)"
                     R"("originalDe":"A"})");
    // Back to back for another image: both survive; the new entry has nothing but its texts.
    ASSERT_FALSE(save("c.jpg", marketing("C")).starts_with("error"));
    Json stored = records();
    EXPECT_EQ(stored["a.jpg"],
              (Json{{"tags", Json::array()}, {"marketing", Json::parse(first)}, {"geo_indexed", false}}));
    EXPECT_EQ(stored["c.jpg"]["marketing"]["de"], "C");
    EXPECT_EQ(stored["other.jpg"],
              (Json{{"tags", {"Fremd"}}, {"text", "fremder Text"}, {"geo_indexed", false}}));

    // A status change alone keeps the history; each text change adds one revision.
    Json b = marketing("B");
    // A caller cannot write the history. This made-up revision is dropped: after B there is one
    // entry, A to B, and after C there are two. Had it been accepted, the counts would be 2 and 3,
    // and the first previousDe would be "x".
    b["revisions"] = Json::array({{{"editedAt", 1},
                                   {"previousDe", "x"},
                                   {"previousEn", nullptr},
                                   {"newDe", "y"},
                                   {"newEn", nullptr}}});
    Json after_b = Json::parse(save("a.jpg", b));
    Json after_c = Json::parse(save("a.jpg", marketing("C")));
    Json approved = Json::parse(save("a.jpg", marketing("C", "approved")));
    ASSERT_EQ(after_c["revisions"].size(), 2u);
    EXPECT_EQ(after_c["revisions"][0]["previousDe"], "A");
    EXPECT_EQ(after_c["revisions"][1]["newDe"], "C");
    // originalDe stays at the first text, however often the text is changed later.
    EXPECT_EQ(after_c["originalDe"], "A");
    EXPECT_EQ(approved["status"], "approved");
    EXPECT_EQ(approved["revisions"], after_c["revisions"]);
    // The edit time follows the text, not the status, so approving leaves it alone.
    EXPECT_EQ(approved["editedAt"], after_c["editedAt"]);
    EXPECT_EQ(after_b["revisions"].size(), 1u);

    // A link is stored under its target's key.
    ASSERT_FALSE(save("link.jpg", marketing("L")).starts_with("error"));
    EXPECT_EQ(records()["b.jpg"]["marketing"]["de"], "L");
    EXPECT_FALSE(records().contains("link.jpg"));
}

// Each refused call is followed by a byte comparison of the record file, which also catches a
// rewrite with equal content but different formatting.
TEST_F(BindTextsTest, SaveRefusalsLeaveTheFileAsItWas) {
    const std::string before = record_bytes();
    struct Case {
        std::string base, image;
        Json marketing;
        std::string error_starts;
    };
    // Several cases are wrong in more than one way, to fix the order of the checks. The second has
    // a bad path, status and template, and must report the template. Where the expected text is
    // just "error: ", the wording is left open.
    const std::vector<Case> cases = {
        {(tmp / "out").string(), "../x.txt", marketing("A", "unreviewed", "Alt-Text"), "error: "},
        {root.string(), "../x.txt", marketing("A", "bogus", "Alt-Text"),
         "error: Unbekannte Marketing-Vorlage."},
        {root.string(), "clip.mp4", marketing("A"), "error: "},
        {root.string(), "notes.txt", marketing("A"), "error: "},
        {root.string(), "a.jpg", Json{{"template", "product"}},
         "error: invalid args `marketing` for command `save_marketing_review`: missing field `usage`"},
    };
    for (const auto& c : cases) {
        const std::string got =
            text("save_marketing_review",
                 {{"basePath", c.base}, {"imagePath", c.image}, {"marketing", c.marketing}});
        EXPECT_TRUE(got.starts_with(c.error_starts)) << c.image << ": " << got;
        EXPECT_NE(got.find("error: "), std::string::npos) << c.image;
        EXPECT_EQ(record_bytes(), before) << c.image;
    }
    // The root error comes first: not the template's message.
    EXPECT_EQ(text("save_marketing_review", {{"basePath", (tmp / "out").string()},
                                             {"imagePath", "a.jpg"},
                                             {"marketing", marketing("A", "x", "bad")}})
                  .find("Marketing-Vorlage"),
              std::string::npos);

    // A damaged record file is reported and left byte for byte.
    { std::ofstream(root / kCacheFileName) << R"({"a.jpg": {"tags": [], "marketing": {"template": 3}}})"; }
    // Read after the scoped stream above has closed, so the bytes are on disk. The content is
    // valid JSON, but template is a number where a text belongs; saving over it would lose the
    // records it holds.
    const std::string damaged = record_bytes();
    EXPECT_TRUE(save("a.jpg", marketing("A")).starts_with("error: "));
    EXPECT_EQ(record_bytes(), damaged);
}

// A record for store, with a fixed time so that exports can be compared exactly. The English text,
// edit time and revisions stay unset, which gives the empty cells and the count 0 in the CSV.
MarketingContent record(std::string de) {
    return MarketingContent{.template_ = "product",
                            .usage = "informative",
                            .tone = "sachlich",
                            .terminology = "Kestrel",
                            .context = "Shop",
                            .de = std::move(de),
                            .status = "unreviewed",
                            .generatedAt = 1700000000};
}

TEST_F(BindTextsTest, ExportWritesTheChosenFile) {
    // The quote and the line break in the text exercise the CSV quoting and the JSON escapes.
    store("b.jpg", record("Ein \"roter\"\nStuhl"), {"a", "b"});
    // The file already exists with 4096 bytes, more than the export writes, so the exact
    // comparison also proves that no old tail remains.
    const fs::path target = tmp / "out" / "texte.csv";
    { std::ofstream(target) << std::string(4096, 'x'); }

    dialogs.answers.push_back(std::optional<fs::path>(target));
    // Three chosen, only the second has texts; a repeat counts once.
    EXPECT_EQ(export_data({"a.jpg", "b.jpg", "c.jpg", "b.jpg"}, "csv"), Json(target.string()).dump());
    // The header is bare while each cell is quoted. Inner quotes are doubled, the line break stays
    // inside its cell, an absent value becomes an empty cell, and tags are joined with " | ".
    EXPECT_EQ(
        test::read_bytes(target),
        "path,template,usage,status,german,english,tone,terminology,context,generated_at,edited_at,"
        "revision_count,tags\n"
        "\"b.jpg\",\"product\",\"informative\",\"unreviewed\",\"Ein \"\"roter\"\"\nStuhl\",\"\",\"sachlich\","
        "\"Kestrel\",\"Shop\",\"1700000000\",\"\",\"0\",\"a | b\"\n");
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].title, "Kestrova-Marketingdaten speichern");
    EXPECT_EQ(dialogs.asked[0].suggested_name, "kestrova-marketing.csv");
    ASSERT_EQ(dialogs.asked[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].filters[0].name, "CSV");
    EXPECT_EQ(dialogs.asked[0].filters[0].extensions, std::vector<std::string>{"csv"});

    const fs::path json_target = tmp / "out" / "texte.json";
    dialogs.answers.push_back(std::optional<fs::path>(json_target));
    EXPECT_EQ(export_data({"b.jpg"}, "json"), Json(json_target.string()).dump());
    // Unlike the answer to a save, the keys are sorted here. An absent English text is written as
    // null, and the file ends without a line break.
    EXPECT_EQ(test::read_bytes(json_target), R"([
  {
    "marketing": {
      "context": "Shop",
      "de": "Ein \"roter\"\nStuhl",
      "en": null,
      "generatedAt": 1700000000,
      "status": "unreviewed",
      "template": "product",
      "terminology": "Kestrel",
      "tone": "sachlich",
      "usage": "informative"
    },
    "path": "b.jpg",
    "tags": [
      "a",
      "b"
    ]
  }
])");

    // Cancelled: null, nothing written.
    dialogs.answers.push_back(std::optional<fs::path>{});
    EXPECT_EQ(export_data({"b.jpg"}, "csv"), "null");
    EXPECT_EQ(fs::directory_iterator(tmp / "out") == fs::directory_iterator(), false);
    // The two entries are the CSV and JSON files from above; a third would be left over from the
    // cancelled export.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "out"), fs::directory_iterator()), 2);
}

// The dialog queue starts empty, so a refusal that came too late would show in asked.
TEST_F(BindTextsTest, ExportRefusalsAskNoDialog) {
    store("b.jpg", record("x"));
    store("sub/d.png", record("im Unterordner"));
    const std::string none = "error: Für den gewählten Umfang liegen noch keine Marketing-Texte vor.";
    EXPECT_EQ(export_data(Json::array(), "csv"), none);
    EXPECT_EQ(export_data({"a.jpg", "c.jpg"}, "CSV"), none); // missing texts before the format
    // Format names are case-sensitive: "CSV" is refused where "csv" works.
    EXPECT_EQ(export_data({"b.jpg"}, "CSV"), "error: Unbekanntes Exportformat.");
    // A file that is no image is an error, not silently left out of the selection.
    EXPECT_TRUE(export_data({"notes.txt"}, "csv").starts_with("error: "));
    EXPECT_TRUE(dialogs.asked.empty());

    // Without a list only the folder's own images count.
    const fs::path target = tmp / "out" / "all.csv";
    dialogs.answers.push_back(std::optional<fs::path>(target));
    // The subfolder image has texts too, so its absence from the file comes from the folder limit
    // and not from an empty record.
    EXPECT_EQ(text("export_marketing_data", {{"basePath", root.string()}, {"format", "csv"}}),
              Json(target.string()).dump());
    const std::string csv = test::read_bytes(target);
    EXPECT_NE(csv.find("\"b.jpg\""), std::string::npos);
    EXPECT_EQ(csv.find("sub/d.png"), std::string::npos);

    // A damaged record file is named as such, not taken for missing texts.
    { std::ofstream(root / kCacheFileName) << "{ kaputt"; }
    const std::string damaged = export_data({"b.jpg"}, "csv");
    EXPECT_TRUE(damaged.starts_with("error: ")) << damaged;
    EXPECT_NE(damaged, none);
}

// Spreadsheets may run a cell as a formula if it starts with =, +, - or @. Such cells, and those
// starting with a tab, get a leading apostrophe.
TEST_F(BindTextsTest, CsvCellsStayTextInSpreadsheets) {
    auto m = record("=1+1");
    m.en = "+49 30 1234";
    m.tone = "-laut";
    m.terminology = "@marke";
    m.context = "\tTab";
    // The formula is the second tag, so the joined cell starts with "Ä" and gets no apostrophe:
    // the first character of the whole cell decides.
    store("b.jpg", m, {"Ärger", "=HYPERLINK(\"x\")"});
    const fs::path target = tmp / "out" / "formeln.csv";
    dialogs.answers.push_back(std::optional<fs::path>(target));
    ASSERT_FALSE(export_data({"b.jpg"}, "csv").starts_with("error"));
    const std::string csv = test::read_bytes(target);
    // These are five neighbouring columns, from german to context, so the match also fixes their
    // order. The last cell contains a real tab.
    EXPECT_NE(csv.find(R"("'=1+1","'+49 30 1234","'-laut","'@marke","'	Tab")"), std::string::npos) << csv;
    // The raw string needs its own delimiter because the text itself contains a parenthesis
    // followed by a quote.
    EXPECT_NE(csv.find(R"c("Ärger | =HYPERLINK(""x"")")c"), std::string::npos) << csv;
    EXPECT_NE(csv.find(R"("1700000000","","0")"), std::string::npos) << csv; // numbers are left alone

    // Python's csv module reads the file back cell for cell.
    const std::string script =
        "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
        "assert len(rows)==2 and all(len(r)==13 for r in rows), rows\nprint(rows[1][4]+'|'+rows[1][12])\n";
    // The script expects a header and one row of 13 cells each, then prints cell 4, the German
    // text, and cell 12, the tags. Opening with newline='' leaves line breaks to the csv module.
    const fs::path py = tmp / "read.py";
    { std::ofstream(py) << script; }
    FILE* pipe = ::popen(("python3 '" + py.string() + "' '" + target.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    // The read must come before pclose, which ends the stream. The expected line fits well within
    // 256 bytes.
    const std::string got(buffer, std::fread(buffer, 1, sizeof buffer, pipe));
    const int status = ::pclose(pipe);
    if (status != 0 && got.empty()) GTEST_SKIP() << "python3 not usable here";
    EXPECT_EQ(got, "'=1+1|Ärger | =HYPERLINK(\"x\")\n");
}

} // namespace
} // namespace kestrova::shell
