/*
 * Pins the two ends of asking a model for marketing texts: the German instruction that is sent,
 * and the reading of what comes back. The instruction tests compare exact wording, so any change
 * of text has to be made here too. The parser tests go from a raw answer through JSON reading and
 * tidying of the fields to a MarketingCopy, or to an error whose beginning is checked. The two
 * language flags decide which fields must be there and which are dropped.
 */
#include "texts/marketing_copy.hpp"

#include <gtest/gtest.h>

namespace kestrova::vision {
namespace {

constexpr std::string_view kClosing = "\nAntworte ausschließlich als valides JSON-Objekt im Format "
                                      "{\"de\":\"...\",\"en\":\"...\"}. Keine Markdown-Codeblöcke.";

// The blank tone falls back to the default wording, while the context only loses the white space
// around it.
TEST(MarketingInstruction, ProductWithBothLanguagesAndDefaults) {
    const std::string got = marketing_instruction("product", "functional", " \t", "Kestrel®",
                                                  "  Onlineshop Startseite \n", true, true);
    const std::string want =
        "Erstelle eine präzise Produktbeschreibung. Beschreibe nur sichtbar belegbare Eigenschaften und "
        "erfinde "
        "weder Material, Marke, Maße noch Nutzen. Liefere denselben Inhalt auf Deutsch und Englisch."
        "\nMarken-Tonalität: sachlich und klar"
        "\nVerbindliche Begriffe/Schreibweisen: Kestrel®"
        "\nVerwendungszweck/Kontext: Onlineshop Startseite" +
        std::string(kClosing);
    EXPECT_EQ(got, want);
    // The length is in bytes: 110 characters, with ß and ö taking two bytes each in UTF-8.
    EXPECT_EQ(std::string_view(got).substr(got.size() - kClosing.size()).size(), 112u);
}

// Template and usage are matched exactly. \"Functional\" with a capital falls back to the
// informative text, just as an empty usage does. With neither language asked for, the line ends in
// the space that would have come before the language sentence.
TEST(MarketingInstruction, TemplateAndLanguageChoice) {
    struct Case {
        std::string_view template_, usage;
        bool german, english;
        std::string_view first_line;
    };
    const std::string informative =
        "Erstelle einen sachlichen Alternativtext für ein informatives Bild. Nenne "
        "zuerst das Wesentliche, knapp und ohne die Formulierung 'Bild von'.";
    const std::string functional = "Erstelle einen funktionalen Alternativtext. Beschreibe die sichtbare "
                                   "Funktion des Bildes im angegebenen Nutzungskontext, knapp und ohne die "
                                   "Formulierung 'Bild von'.";
    const std::string social =
        "Erstelle eine kurze Social-Media-Caption mit natürlichem Einstieg und höchstens "
        "zwei passenden Hashtags. Keine erfundenen Fakten und kein Clickbait.";
    const std::vector<std::pair<Case, std::string>> cases = {
        {{"alt-text", "informative", true, false, ""},
         informative + " Liefere ausschließlich Deutsch; setze en auf null."},
        {{"alt-text", "Functional", false, true, ""},
         informative + " Liefere ausschließlich Englisch; setze de auf null."},
        {{"alt-text", "", true, true, ""},
         informative + " Liefere denselben Inhalt auf Deutsch und Englisch."},
        {{"alt-text", "functional", false, false, ""}, functional + " "},
        {{"Social", "functional", false, false, ""}, functional + " "}, // any other template is an alt text
        {{"social", "functional", false, false, ""}, social + " "},
    };
    for (const auto& [c, first_line] : cases) {
        const std::string got = marketing_instruction(c.template_, c.usage, "", "", "", c.german, c.english);
        EXPECT_EQ(got.substr(0, got.find('\n')), first_line) << c.template_ << "/" << c.usage;
        // Blank terminology and context are not left out; each has its own default wording.
        EXPECT_NE(got.find("\nVerbindliche Begriffe/Schreibweisen: keine\nVerwendungszweck/Kontext: "
                           "allgemeine Nutzung\n"),
                  std::string::npos);
    }
}

TEST(MarketingCopyParse, AcceptedAnswers) {
    struct Case {
        std::string_view answer;
        bool german, english;
        MarketingCopy want;
    };
    // In the first case the text around the fence is dropped, the bold marks go, and both the
    // double space and the line break become one space. A language that was not asked for comes
    // back as nullopt even if the model sent it, and unknown fields are ignored. A heading mark
    // and single asterisks stay. An array is read by position, German first.
    const std::vector<Case> cases = {
        {"Hier ist der Text:\n```json\n{\"de\": \"Ein **roter**  Stuhl\\nmit Lehne\", \"en\": null}\n```\n",
         true,
         false,
         {"Ein roter Stuhl mit Lehne", std::nullopt}},
        {R"({"de": "\"\"Zitat\"", "en": "x", "extra": {"a": [1]}})", true, false, {"Zitat", std::nullopt}},
        {R"({"de": "## Titel *kursiv*", "en": " Chair\u00a0 "})", true, true, {"## Titel *kursiv*", "Chair"}},
        {R"(["Stuhl", "Chair"])", false, true, {std::nullopt, "Chair"}},
        {R"({"en": "Chair"})", false, true, {std::nullopt, "Chair"}},
    };
    for (const auto& c : cases) {
        auto got = parse_marketing_copy(c.answer, c.german, c.english);
        ASSERT_TRUE(got) << c.answer << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.answer;
    }
}

TEST(MarketingCopyParse, RefusedAnswers) {
    struct Case {
        std::string_view answer;
        bool german, english;
        std::string_view error_starts; // the reader's message, position aside
    };
    // A null is refused only for a requested language, and \"** **\" counts as empty because
    // nothing is left after tidying. Two objects in a row are not cut down to the first one. An
    // array needs both places filled even when only German is wanted, whereas an object may leave
    // out the other language.
    const std::vector<Case> cases = {
        {"Vorweg\n```\n{\"de\": \"Ein **roter** Stuhl\", \"en\": null}\n```", true, true,
         "Requested marketing language is missing or empty"},
        {R"({"de": "** **", "en": null})", true, false, "Requested marketing language is missing or empty"},
        {R"({"de": "a"} {"de": "b"})", true, false, "syntax error"},
        {"}{", true, false, "syntax error"},
        {R"({"de": "a", "de": "b"})", true, false, "duplicate field `de`"},
        {R"({"de": 3})", true, false, "invalid type: integer `3`"},
        {R"(["nur eins"])", true, false, "invalid length 1"},
        {"keine Antwort", true, false, "syntax error"},
    };
    for (const auto& c : cases) {
        auto got = parse_marketing_copy(c.answer, c.german, c.english);
        ASSERT_FALSE(got) << c.answer;
        // Only the start is compared, since the reader adds the position to its message; the check
        // after the loop covers that part once.
        EXPECT_TRUE(got.error().starts_with(c.error_starts)) << c.answer << ": " << got.error();
    }
    EXPECT_NE(parse_marketing_copy("}{", true, false).error().find(" at line 1 column "), std::string::npos);
}

TEST(MarketingCopyParse, FieldTidying) {
    // The flag decides before the text does: not requested gives nullopt whatever was sent, while
    // requested but absent gives an empty string.
    EXPECT_EQ(normalize_marketing_field("x", false), std::nullopt);
    EXPECT_EQ(normalize_marketing_field(std::nullopt, true), std::string());
    // "***" loses one pair, left to right; quotes go only from the ends.
    EXPECT_EQ(normalize_marketing_field("\" a***b \"c\" \"", true), std::string("a*b \"c\""));
    // Carriage return, line feed and the ideographic space U+3000 form one run of white space and
    // shrink to a single space, as the tab does.
    EXPECT_EQ(normalize_marketing_field("Zeile\r\n\u3000zwei\tdrei", true), std::string("Zeile zwei drei"));
}

} // namespace
} // namespace kestrova::vision
