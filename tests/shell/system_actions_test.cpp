/*
 * Checks the actions that hand something to the desktop: opening links, writing to support,
 * showing a file in its folder and opening it with a default or chosen program. A fake workspace
 * records what would have been launched and can be told to refuse, while small replacement
 * services decide which folders, files and map links count as allowed. Each call goes through
 * those checks first and reaches the workspace only if they pass, so most tests look both at the
 * returned error text and at the recorded launches. The last test calls the workspace functions
 * themselves.
 */
#include "shell/system_actions.hpp"

#include "fake_desktop.hpp"
#include "fixtures/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova {
namespace {

using system_actions::kFeedbackLinkPrefix;

struct LinkCase {
    std::string name;
    std::string url;
    std::string error; // empty: opens
};

// The start that a feedback link must have; the cases append the subject, "&body=" and the text to
// it.
std::string prefix() {
    return std::string(kFeedbackLinkPrefix);
}

// A well-formed feedback link of exactly n bytes.
std::string feedback_link_of_size(size_t n) {
    // Fills up the body with plain letters after the fixed head. n must not be smaller than the
    // head, because the unsigned subtraction would wrap round to a huge length.
    std::string head = prefix() + "Betreff&body=";
    return head + std::string(n - head.size(), 'a');
}

// Wires the replacement services and the fake workspace into an app. The workspace is declared
// before the app that points to it, so it is destroyed after it.
class SystemActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = services;
        // Accepts exactly one address, so any other web link has to be covered by a different rule
        // or be refused.
        s.map_allowed_external_url = [](std::string_view url) {
            return url == "https://maps.example/?mlat=1&mlon=2";
        };
        s.require_authorized_library_root =
            [this](const std::string& folder) -> Result<std::filesystem::path> {
            // Compares the text of the path: the temporary root counts as a library, and even a
            // folder inside it would not.
            if (folder != root.path().native()) return fail("Dieser Ordner ist keine Bibliothek.");
            return root.path();
        };
        s.resolve_gallery_file_under_root = [](const std::filesystem::path& r,
                                               const std::string& file) -> Result<std::filesystem::path> {
            // A simplified check that looks at the start of the name only, enough to produce the
            // error the tests expect to see passed on.
            if (file.starts_with("..")) return fail("Übergeordnete Pfadsegmente sind hier nicht erlaubt.");
            return r / file;
        };
        app.workspace = &ws;
    }
    shell::WindowServices services;
    test::TempDir root;
    test::FakeWorkspace ws;
    App app;
};

TEST_F(SystemActionsTest, AllowRulesDecideWhichLinksOpen) {
    const std::string bad = std::string(system_actions::kFeedbackLinkBadChars);
    const std::string invalid = std::string(system_actions::kFeedbackLinkInvalid);
    const std::string refused = std::string(system_actions::kLinkNotAllowed);
    // Legal pages match as a whole, so a slash or query added to one is refused. The size limit of
    // 49,152 bytes is itself still allowed. A link whose parts are missing, empty or doubled is
    // invalid, while a wrong character within a part gives the other error. Encoded line breaks
    // pass in the body, in upper or lower case, but not in the subject.
    const std::vector<LinkCase> cases = {
        {"legal page", std::string(system_actions::kLegalPrivacy), ""},
        {"legal page with slash", std::string(system_actions::kLegalPrivacy) + "/", refused},
        {"legal page with query", std::string(system_actions::kLegalUsage) + "?a=1", refused},
        {"map link", "https://maps.example/?mlat=1&mlon=2", ""},
        {"other web page", "https://example.com/", refused},
        {"upper-case scheme", "MAILTO:support@kestrova.app?subject=a&body=b", refused},
        {"other recipient", "mailto:someone@example.com?subject=a&body=b", refused},
        {"shorter than prefix", "mailto:", refused},
        {"exactly the limit", feedback_link_of_size(49'152), ""},
        {"one over the limit", feedback_link_of_size(49'153), std::string(system_actions::kLinkTooLong)},
        {"no body", prefix() + "Betreff", invalid},
        {"empty subject", prefix() + "&body=text", invalid},
        {"empty body", prefix() + "Betreff&body=", invalid},
        {"second body", prefix() + "a&body=b&body=c", invalid},
        {"subject line feed", prefix() + "a%0Ab&body=c", bad},
        {"subject raw space", prefix() + "a b&body=c", bad},
        {"subject plus", prefix() + "a+b&body=c", bad},
        {"subject cut escape", prefix() + "a%4&body=c", bad},
        {"subject non-ascii", prefix() + "\xC3\xA4&body=c", bad},
        {"body line breaks", prefix() + "a&body=x%0Ay%0dz%0a%0D", ""},
        {"body escapes", prefix() + "a&body=%C3%A4%26%3D", ""},
        {"body tab", prefix() + "a&body=x%09y", bad},
        {"body nul", prefix() + "a&body=x%00", bad},
        {"body delete lower", prefix() + "a&body=x%7f", bad},
        {"body delete upper", prefix() + "a&body=x%7F", bad},
        {"body ampersand", prefix() + "a&body=x&y", bad},
        {"body ends in percent", prefix() + "a&body=x%", bad},
    };
    for (const auto& c : cases) {
        // The fake is shared by all cases, so its record is emptied first; otherwise a refused
        // link would seem to have launched the one before it.
        ws.launched.clear();
        auto r = system_actions::open_url(services, ws, c.url);
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, so error() is not
            // touched on a result that holds none.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
            ASSERT_EQ(ws.launched.size(), 1u) << c.name;
            // The address must reach the desktop unchanged, with its escapes neither decoded nor
            // written anew.
            EXPECT_EQ(ws.launched[0], c.url) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_TRUE(ws.launched.empty()) << c.name;
        }
    }
}

TEST_F(SystemActionsTest, MailProgramRefusalIsReported) {
    // The link itself passes every rule, so the error can only come from the workspace turning it
    // down.
    ws.accepts = false;
    auto r = system_actions::open_url(services, ws, prefix() + "a&body=b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform::workspace::kNoDefaultForUrl);
    EXPECT_NE(r.error().find("kein Standardprogramm"), std::string::npos);
}

TEST_F(SystemActionsTest, SupportMailLanguageSelectsTemplate) {
    // Just the exact code "de" selects the German text. "DE", "de-DE", an unknown language and an
    // empty one all get the English one.
    const std::vector<std::pair<std::string, bool>> cases = {{"de", true},  {"DE", false}, {"de-DE", false},
                                                             {"en", false}, {"ja", false}, {"", false}};
    for (const auto& [language, german] : cases) {
        ws.launched.clear();
        ASSERT_TRUE(system_actions::open_kestrova_support_email(services, app, language)) << language;
        ASSERT_EQ(ws.launched.size(), 1u);
        const auto& link = ws.launched[0];
        EXPECT_TRUE(link.starts_with(prefix() + "Kestrova%20Support&body=")) << link;
        // Both texts are checked in both directions, so a mail that held the two of them, or
        // neither, would fail.
        EXPECT_EQ(link.find("Bitte%20beschreibe%20kurz") != std::string::npos, german) << language;
        EXPECT_EQ(link.find("Please%20describe") != std::string::npos, !german) << language;
        // "%3A%20" is an encoded colon and space: the mail ends on a label with room for the user
        // to write on.
        EXPECT_TRUE(link.ends_with("%3A%20")) << language;
    }
}

TEST_F(SystemActionsTest, LegalLinkKinds) {
    // An empty page marks a kind that must be refused. The names are case-sensitive, so "Support"
    // is not "support".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"support", std::string(system_actions::kLegalSupport)},
        {"privacy", std::string(system_actions::kLegalPrivacy)},
        {"usage", std::string(system_actions::kLegalUsage)},
        {"Support", ""},
        {"imprint", ""},
    };
    for (const auto& [kind, page] : cases) {
        ws.launched.clear();
        auto r = system_actions::open_kestrova_legal_link(services, app, kind);
        if (page.empty()) {
            ASSERT_FALSE(r) << kind;
            EXPECT_EQ(r.error(), system_actions::kLegalKindNotAllowed);
            EXPECT_TRUE(ws.launched.empty());
        } else {
            ASSERT_TRUE(r) << kind;
            EXPECT_EQ(ws.launched, std::vector<std::string>{page});
        }
    }
}

TEST_F(SystemActionsTest, FileActionsRunTheChecksFirst) {
    // The space in the name shows up as %20 in the address handed to the file manager.
    auto file = root.write("a b.jpg", "x");
    const auto base = root.path().native();

    ASSERT_TRUE(system_actions::show_in_finder(services, app, base, "a b.jpg"));
    ASSERT_EQ(ws.shown.size(), 1u);
    EXPECT_TRUE(ws.shown[0].ends_with("/a%20b.jpg")) << ws.shown[0];

    // Without a file manager on the bus the folder holding the file is opened instead.
    ws.file_manager = false;
    ASSERT_TRUE(system_actions::show_in_finder(services, app, base, "a b.jpg"));
    // One launch that does not end in .jpg tells the folder apart from the file itself.
    ASSERT_EQ(ws.launched.size(), 1u);
    EXPECT_FALSE(ws.launched[0].ends_with(".jpg"));

    ws.launched.clear();
    ASSERT_TRUE(system_actions::open_file_default(services, app, base, "a b.jpg"));
    ASSERT_EQ(ws.launched.size(), 1u);

    // The first call fails on the folder and the second on the file name. Both messages must come
    // back word for word from the check that raised them, although the file named in the first
    // call does exist in the library.
    auto outside = system_actions::open_file_default(services, app, "/elsewhere", "a b.jpg");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Dieser Ordner ist keine Bibliothek.");
    auto parent = system_actions::show_in_finder(services, app, base, "../x.jpg");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error(), "Übergeordnete Pfadsegmente sind hier nicht erlaubt.");

    // The checks pass this time and the desktop refuses, so the message names the full path and
    // not the relative name that was given.
    ws.accepts = false;
    auto refused = system_actions::open_file_default(services, app, base, "a b.jpg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("Das System konnte kein Standardprogramm für „{}“ öffnen.", file.native()));
}

TEST_F(SystemActionsTest, OpenWithChosenApplication) {
    root.write("plan.ifc", "x");
    const auto base = root.path().native();
    // The set of programs the fake knows; an answer from the chooser counts only if it is found
    // here.
    ws.installed = {"org.example.Viewer.desktop"};

    // A failing check opens no dialog: the chooser has no scripted answer and would fail the call
    // differently.
    auto denied = system_actions::open_file_with_application_dialog(services, app, "main", "/elsewhere",
                                                                    "plan.ifc", "Öffnen");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Dieser Ordner ist keine Bibliothek.");
    EXPECT_TRUE(ws.chooser_titles.empty());

    // An empty optional plays a user who closes the dialog. That is no error: the call succeeds
    // and returns false, and nothing is launched.
    ws.chooser_answers.push_back(std::optional<std::string>{});
    auto cancelled = system_actions::open_file_with_application_dialog(services, app, "main", base,
                                                                       "plan.ifc", "Öffnen mit");
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_TRUE(ws.app_launches.empty());
    // A single title also confirms that the denied call above never opened a dialog.
    EXPECT_EQ(ws.chooser_titles, std::vector<std::string>{"Öffnen mit"});

    ws.chooser_answers.push_back(std::optional<std::string>{"org.example.Viewer.desktop"});
    auto opened = system_actions::open_file_with_application_dialog(services, app, "main", base, "plan.ifc",
                                                                    "Öffnen mit");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened);
    ASSERT_EQ(ws.app_launches.size(), 1u);
    EXPECT_EQ(ws.app_launches[0].first, "org.example.Viewer.desktop");

    // The chooser returns a program that is not among the installed ones, which must end in an
    // error and not in false as for a cancelled dialog.
    ws.chooser_answers.push_back(std::optional<std::string>{"gone.desktop"});
    auto gone = system_actions::open_file_with_application_dialog(services, app, "main", base, "plan.ifc",
                                                                  "Öffnen mit");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "„gone.desktop“ ist kein gültiges Programm.");
}

TEST(WorkspaceWrappers, PathsThatMakeNoFileUrl) {
    test::FakeWorkspace ws;
    // The length is given explicitly because a string built from the bare literal would stop at
    // the NUL and become a harmless "a".
    const std::vector<std::string> paths = {"", std::string("a\0b", 3)};
    for (const auto& p : paths) {
        auto r = platform::workspace::open(ws, p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Der Dateipfad kann nicht als Datei-URL geöffnet werden: " + p);
    }
    auto url = platform::workspace::open_url(ws, "not a url");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), platform::workspace::kInvalidUrl);
    // The umlaut becomes its two UTF-8 bytes, the space %20 and the percent sign %25, so a percent
    // in a file name cannot be read as the start of an escape.
    EXPECT_EQ(*platform::workspace::file_uri("/tmp/ä %.x"), "file:///tmp/%C3%A4%20%25.x");
}

} // namespace
} // namespace kestrova
