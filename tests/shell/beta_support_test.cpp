/*
 * Tests the feedback mail and the diagnostic report that can be attached to it or saved to a file.
 * A request is checked and trimmed, then packed percent-encoded into a mailto link, which a fake
 * workspace records instead of opening. The report is tested as text built from a context and
 * system facts, as a context read back from JSON, and as a file written through a scripted save
 * dialog. A refused form must launch nothing, and a cancelled dialog must write nothing.
 */
#include "shell/beta_support.hpp"

#include "fake_desktop.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

using beta_support::DiagnosticContext;
using beta_support::FeedbackRequest;

// Returned by value, so a test can overwrite fields in its copy without affecting another test.
DiagnosticContext sample_context() {
    return DiagnosticContext{.appVersion = "6.0.3",
                             .language = "de",
                             .theme = "moosholz",
                             .viewMode = "timeline",
                             .timelineGranularity = "month",
                             .libraryFolderCount = 3,
                             .profileCount = 1,
                             .currentViewItemCount = 120,
                             .totalIndexedItemCount = 4000};
}

// Undoes percent-encoding byte by byte, so "%C3%A4" becomes the two bytes of one "ä". It lets the
// mail tests compare readable text.
std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must exist before they are read. With "%4" the size is 2 and 0 + 2 < 2
        // is false, so the percent sign is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment then steps over the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Repeats a whole string, which the (count, char) constructor of std::string cannot do for a
// character of several bytes. The result has n times the byte length of unit: 8000 euro signs are
// 24'000 bytes.
std::string repeat(std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += unit;
    return s;
}

TEST(BetaFeedback, FormRulesAndLimits) {
    struct Case {
        std::string name;
        std::string category, message, expected;
        std::string error; // empty: the mail opens
    };
    const std::string too_long_link = "Der externe Link ist zu lang.";
    // The message is trimmed before it is counted, and U+3000 counts as blank; the expected
    // outcome is counted as sent, so 1990 letters and 20 blanks make 2010 and fail. The 8000 euro
    // signs keep to the character limit, but each is three bytes and each byte becomes three
    // characters such as "%E2", so the message alone takes 72'000 characters of the link.
    const std::vector<Case> cases = {
        {"blank message", "bug", " \n\t \u3000\n", "", "Bitte beschreibe dein Feedback."},
        {"exactly 8000 with blanks around", "bug", "  \n" + std::string(8000, 'x') + "\n ", "", ""},
        {"8001", "bug", std::string(8001, 'x'), "", "Das Feedback ist zu lang (maximal 8.000 Zeichen)."},
        {"expected counted before trimming", "idea", "ok", std::string(1990, 'e') + std::string(20, ' '),
         "Das erwartete Ergebnis ist zu lang (maximal 2.000 Zeichen)."},
        {"expected of 2000", "idea", "ok", std::string(2000, 'e'), ""},
        {"link syntax in the message", "bug", "a&b=c&body=d?x", "", ""},
        {"tab in the message", "bug", "a\tb", "", "Der Feedback-Link enthält unzulässige Zeichen."},
        {"tab in the expected outcome", "bug", "ab", "x\ty",
         "Der Feedback-Link enthält unzulässige Zeichen."},
        {"multi-byte message too long as link", "bug", repeat("\u20AC", 8000), "", too_long_link},
    };
    for (const auto& c : cases) {
        // A new workspace for each case, so the launched list belongs to that case alone.
        test::FakeWorkspace ws;
        FeedbackRequest request{.category = c.category,
                                .message = c.message,
                                .expectedOutcome = c.expected,
                                .includeDiagnostics = false,
                                .context = sample_context()};
        auto r = beta_support::open_beta_feedback_email(shell::WindowServices{}, ws, request);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the check fails, which is when r does hold
            // an error.
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(ws.launched.size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_TRUE(ws.launched.empty()) << c.name;
        }
    }
}

TEST(BetaFeedback, MailCarriesSubjectBodyAndOptionalReport) {
    test::FakeWorkspace ws;
    // This category is not accepted as written and is sent as "other". The blanks and the line end
    // around the message must disappear, while "&" and "=" inside it must survive.
    FeedbackRequest request{.category = "Bug",
                            .message = "  Absturz & mehr = Ärger\r\n",
                            .expectedOutcome = "",
                            .includeDiagnostics = false,
                            .context = sample_context()};
    ASSERT_TRUE(beta_support::open_beta_feedback_email(shell::WindowServices{}, ws, request));
    ASSERT_EQ(ws.launched.size(), 1u);
    const auto& link = ws.launched[0];
    const std::string head = "mailto:support@kestrova.app?subject=";
    ASSERT_TRUE(link.starts_with(head));
    auto rest = link.substr(head.size());
    // An "&" from the message is encoded as "%26", so the first match is the real separator
    // between subject and body. The 6 added further down is the length of "&body=".
    auto split = rest.find("&body=");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(decode(rest.substr(0, split)), "Kestrova Beta-Feedback \u00B7 other");
    // The heading for the expected outcome stays in the mail even when that field is empty.
    EXPECT_EQ(decode(rest.substr(split + 6)),
              "Kategorie: other\n\nFeedback:\nAbsturz & mehr = Ärger\n\nErwartetes Ergebnis:\n");

    request.category = "performance";
    request.includeDiagnostics = true;
    ASSERT_TRUE(beta_support::open_beta_feedback_email(shell::WindowServices{}, ws, request));
    // The workspace still holds the first mail at index 0, so the second one is at index 1.
    auto body = decode(ws.launched[1].substr(ws.launched[1].find("&body=") + 6));
    // The report is set off by a blank line and a marker line, and its opening brace must follow
    // directly. The check for a closing brace at the end shows that nothing comes after the
    // report.
    auto marker = body.find("\n\n--- Freiwillige technische Angaben (keine Fotos oder Pfade) ---\n{");
    ASSERT_NE(marker, std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("}"));
    EXPECT_NE(body.find("\"theme\": \"moosholz\""), std::string::npos);
}

TEST(BetaDiagnostics, ClampsListsAndKeyOrder) {
    // Mixes values inside and outside the accepted ranges. 20'000 folders are cut to 10'000 while
    // 10'000 profiles stay, 500'000'000 items are cut to 100'000'000, and "fr", "Brenno" and
    // "quarter" are reported as "unknown".
    auto context = sample_context();
    context.appVersion = repeat("ä", 40);
    context.theme = "Brenno";
    context.language = "fr";
    context.viewMode = "folders";
    context.timelineGranularity = "quarter";
    context.libraryFolderCount = 20'000;
    context.profileCount = 10'000;
    context.currentViewItemCount = 99;
    context.totalIndexedItemCount = 500'000'000;
    // Time and system are passed in rather than looked up, so the report can be compared with
    // fixed values.
    beta_support::SystemFacts facts{.now_unix = 1'700'000'000,
                                    .operating_system = "linux",
                                    .operating_system_version = "Debian GNU/Linux 12 (bookworm)",
                                    .architecture = "x86_64"};
    auto text = beta_support::diagnostic_json(context, facts);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->ends_with("\n"));
    // Looks at the raw text because the indentation would be lost after parsing.
    EXPECT_NE(text->find("{\n  \"schemaVersion\": 1,\n  \"generatedAtUnix\": 1700000000,"), std::string::npos)
        << *text;

    // The key list below is not alphabetical, so the comparison relies on Json keeping keys in
    // document order; a type that sorts them would put "appVersion" first.
    auto j = Json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schemaVersion", "generatedAtUnix", "appVersion", "operatingSystem",
                        "operatingSystemVersion", "architecture", "language", "theme", "viewMode",
                        "timelineGranularity", "libraryFolderCount", "profileCount", "currentViewItemCount",
                        "totalIndexedItemCount", "metadataWritingAvailable", "privacy"}));
    // The limit counts characters, not bytes: 32 of the 40 remain, which is 64 bytes in UTF-8.
    EXPECT_EQ(j["appVersion"], repeat("ä", 32));
    EXPECT_EQ(j["operatingSystem"], "linux");
    EXPECT_EQ(j["architecture"], "x86_64");
    EXPECT_EQ(j["language"], "unknown");
    EXPECT_EQ(j["theme"], "unknown");
    EXPECT_EQ(j["viewMode"], "folders");
    EXPECT_EQ(j["timelineGranularity"], "unknown");
    EXPECT_EQ(j["libraryFolderCount"], 10'000);
    EXPECT_EQ(j["profileCount"], 10'000);
    EXPECT_EQ(j["currentViewItemCount"], 99);
    EXPECT_EQ(j["totalIndexedItemCount"], 100'000'000);
    EXPECT_EQ(j["metadataWritingAvailable"], true);
    // dump() without arguments writes one compact line, so the whole block is compared at once,
    // including the order of its keys.
    EXPECT_EQ(
        j["privacy"].dump(),
        R"({"createdOnlyAfterUserAction":true,"sentAutomatically":false,"excludedData":["photos","file names and paths","tags, descriptions and OCR text","face data and person names","email addresses"]})");

    // These facts come from the running machine, so the test expects to run on Linux. The clock
    // can be checked against a lower bound only.
    auto real = beta_support::current_system_facts(platform::null_workspace());
    EXPECT_EQ(real.operating_system, "linux");
    EXPECT_FALSE(real.architecture.empty());
    EXPECT_GT(real.now_unix, 1'600'000'000);
}

// The last key is not a field of the context; reading must ignore it and not fail.
TEST(BetaDiagnostics, ContextRecordReading) {
    const Json full = {{"appVersion", "1"},
                       {"language", "de"},
                       {"theme", "brenno"},
                       {"viewMode", "folders"},
                       {"timelineGranularity", "day"},
                       {"libraryFolderCount", 1},
                       {"profileCount", 2},
                       {"currentViewItemCount", 3},
                       {"totalIndexedItemCount", 4},
                       {"buildNumber", "59"}};
    auto ok = beta_support::read_diagnostic_context(full);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->profileCount, 2u);

    // An array is read by position, in the order of the object's first nine keys.
    auto as_array = beta_support::read_diagnostic_context(
        Json::array({"1", "de", "brenno", "folders", "day", 1, 2, 3, 4}));
    ASSERT_TRUE(as_array) << as_array.error();
    EXPECT_EQ(as_array->totalIndexedItemCount, 4u);

    struct Case {
        std::string name;
        Json value;
        std::string error;
    };
    // Each variant changes one thing in a copy of the valid record, so the error can come from
    // that change alone.
    Json missing = full;
    missing.erase("profileCount");
    // The field is unsigned: -1 has to be refused and must not wrap round to a huge count.
    Json negative = full;
    negative["profileCount"] = -1;
    Json wrong = full;
    wrong["theme"] = 5;
    const std::vector<Case> cases = {
        {"missing", missing, "missing field `profileCount`"},
        {"negative", negative, "invalid value: integer `-1`, expected u64"},
        {"wrong type", wrong, "invalid type: integer `5`, expected a string"},
        {"short array", Json::array({"1"}),
         "invalid length 1, expected struct DiagnosticContext with 9 elements"},
    };
    for (const auto& c : cases) {
        auto r = beta_support::read_diagnostic_context(c.value);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }

    // The context without profileCount is nested in an otherwise complete request. The message
    // must be the one from reading the context directly, with no mention of the outer field.
    Json request = {{"category", "bug"},
                    {"message", "m"},
                    {"expectedOutcome", ""},
                    {"includeDiagnostics", true},
                    {"context", missing}};
    auto nested = beta_support::read_feedback_request(request);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "missing field `profileCount`");
}

// Stands in for the user at the save dialog: it hands out prepared answers in order and keeps the
// requests for inspection. The other dialogs return an error, so an export that opened one of them
// would fail.
class ScriptedSaveDialog : public Dialogs {
public:
    // An answer has three forms: an error, an empty optional for a cancelled dialog, or the chosen
    // path.
    std::deque<Result<std::optional<std::filesystem::path>>> answers;
    std::vector<DialogRequest> asked;

    Result<std::vector<std::filesystem::path>> pick_folders(const DialogRequest&) override {
        return fail("unexpected");
    }
    Result<std::vector<std::filesystem::path>> pick_files(const DialogRequest&) override {
        return fail("unexpected");
    }
    Result<std::optional<std::filesystem::path>> save_file(const DialogRequest& request) override {
        // Recorded before the answer is looked up, so a request nobody prepared for still appears
        // in the list.
        asked.push_back(request);
        // front() on an empty deque is undefined, so running out of answers is turned into an
        // error first.
        if (answers.empty()) return fail("unexpected save dialog");
        // Copied before pop_front, which destroys the element.
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    Result<void> message(const DialogRequest&, const std::string&, MessageLevel) override {
        return fail("unexpected");
    }
    Result<bool> confirm(const DialogRequest&, const std::string&) override { return fail("unexpected"); }
};

TEST(BetaDiagnostics, ExportWritesOnlyAfterTheUserChoseAFile) {
    test::TempDir dir;
    ScriptedSaveDialog dialogs;
    App app;
    // App keeps a plain pointer. The dialogs object is declared before it and is therefore
    // destroyed after it.
    app.dialogs = &dialogs;

    dialogs.answers.push_back(std::optional<std::filesystem::path>{});
    auto cancelled =
        beta_support::export_beta_diagnostics(shell::WindowServices{}, app, "main", sample_context());
    // Cancelling is a success without a path, not an error: the result holds a value, and that
    // value is an empty optional.
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].title, "Kestrova-Diagnose speichern");
    EXPECT_EQ(dialogs.asked[0].suggested_name, "kestrova-diagnose.json");
    ASSERT_EQ(dialogs.asked[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].filters[0].name, "JSON");
    EXPECT_EQ(dialogs.asked[0].filters[0].extensions, std::vector<std::string>{"json"});

    auto target = dir / "bericht.json";
    dialogs.answers.push_back(std::optional<std::filesystem::path>{target});
    auto saved =
        beta_support::export_beta_diagnostics(shell::WindowServices{}, app, "main", sample_context());
    ASSERT_TRUE(saved) << saved.error();
    // The first star unwraps the result, the second the optional path.
    EXPECT_EQ(**saved, target.native());
    auto j = Json::parse(test::read_bytes(target));
    EXPECT_EQ(j["viewMode"], "timeline");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1); // no temporary left

    // A regular file takes the place of the parent folder, so the report cannot be created there.
    // The export must report that; its wording is left open.
    auto blocker = dir.write("blocker", "a file where a folder would be");
    dialogs.answers.push_back(std::optional<std::filesystem::path>{blocker / "x.json"});
    auto unwritable =
        beta_support::export_beta_diagnostics(shell::WindowServices{}, app, "main", sample_context());
    EXPECT_FALSE(unwritable);

    // A relative path is refused, and the message repeats the path as it was given.
    dialogs.answers.push_back(std::optional<std::filesystem::path>{"relative.json"});
    auto relative =
        beta_support::export_beta_diagnostics(shell::WindowServices{}, app, "main", sample_context());
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "Ungültiger Speicherort: relative.json");
}

TEST(BetaSupport, PercentEncodingIsBytewise) {
    // A blank becomes "%20" and not "+", "ä" is encoded as its two bytes, and "~", "-", "." and
    // "_" stay as they are.
    EXPECT_EQ(beta_support::percent_encode("a b\nä~-._&="), "a%20b%0A%C3%A4~-._%26%3D");
}

} // namespace
} // namespace kestrova
