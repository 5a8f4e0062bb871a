/*
 * Runs the text side of the vision features over tables of sample model answers and checks the
 * exact result of each. Tag, description and OCR answers pass through their cleaners as plain
 * strings, while recognised text lines arrive as JSON or as candidate structs. The tests share no
 * state, and each table names its input on failure, so a row can be added without touching the
 * others.
 */
#include "ai/vision_description.hpp"
#include "ai/vision_ocr.hpp"
#include "ai/vision_tags.hpp"
#include "platform/text_recognition.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kestrova::vision {
namespace {

using Strings = std::vector<std::string>;

// Commas and line breaks both separate tags, and a known label such as "Objekte:" is dropped,
// while the unknown "Uhrzeit:" stays part of its tag. Case folding covers ASCII only: "MOOD:"
// counts as a label but "AKTIVITÄTEN:" does not, and "STRASSE" stays beside "Straße". Of
// duplicates, the first spelling is kept.
TEST(TagResponse, ParsesModelAnswers) {
    struct Case {
        std::string answer;
        Strings tags;
    };
    const std::vector<Case> cases = {
        {"Objekte: Baum, Haus\nFarben: grün\n- Himmel", {"Baum", "Haus", "grün", "Himmel"}},
        {"Uhrzeit: 12:30", {"Uhrzeit: 12:30"}},
        {"Stimmung:", {}},
        {"Baum, baum, BAUM", {"Baum"}},
        {"**Katze**", {"Katze**"}},
        {"•*-Hund, AKTIVITÄTEN: laufen, aktivitäten: spielen, MOOD: ruhig",
         {"Hund", "AKTIVITÄTEN: laufen", "spielen", "ruhig"}},
        // Only an unbroken run of markers goes.
        {"* - Hund", {"- Hund"}},
        {"Straße, STRASSE, straße", {"Straße", "STRASSE"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_tag_response(c.answer), c.tags) << c.answer;

    std::string many;
    // Eighty distinct tags go in and the first fifty come out, so the last one kept is t49.
    for (int i = 0; i < 80; ++i)
        many += fmt::format("t{},", i);
    const auto tags = parse_tag_response(many);
    ASSERT_EQ(tags.size(), 50u);
    EXPECT_EQ(tags.back(), "t49");
}

TEST(TagPrompt, IsTheFixedText) {
    // Sizes count bytes, not letters: an umlaut takes two in UTF-8. Any edit to a prompt's length
    // must be matched here.
    EXPECT_EQ(kTagPrompt.size(), 292u);
    EXPECT_TRUE(kTagPrompt.ends_with("keine Erklärungen.\n\nTags:"));
    EXPECT_EQ(kDescriptionSystemPrompt.size(), 175u);
    EXPECT_EQ(kDescriptionPrompt.size(), 293u);
    EXPECT_EQ(kOcrPromptLmStudio.size(), 304u);
    EXPECT_EQ(kOcrPromptOllama.size(), 311u);
}

TEST(Description, Cleaning) {
    struct Case {
        std::string answer;
        bool truncated;
        std::string cleaned;
    };
    // Double asterisks and a heading marker followed by a space go, but single asterisks and
    // "#Hund" stay. The truncated flag cuts an answer back to its last finished sentence; with no
    // sentence end to cut at, the whole text is kept.
    const std::vector<Case> cases = {
        {"Beschreibung: Hier ist die Beschreibung: Ein Hund läuft über eine Wiese.", false,
         "Ein Hund läuft über eine Wiese."},
        {"\"## Ein **großer** Hund\nam Strand.\"", false, "Ein großer Hund am Strand."},
        {"Ein Hund läuft. Dann springt er über", true, "Ein Hund läuft."},
        {"Ein Hund läuft. Dann springt er über", false, "Ein Hund läuft. Dann springt er über"},
        {"Ein Hund ohne Ende", true, "Ein Hund ohne Ende"},
        {"Description: Bildbeschreibung: A dog", false, "Bildbeschreibung: A dog"},
        {"  *Ein* #Hund  ", false, "*Ein* #Hund"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_description(c.answer, c.truncated), c.cleaned) << c.answer;
}

TEST(Description, FailureTexts) {
    // The second message also contains "timed out", so the check for a short description has to
    // win over the timeout check. A message that matches no known case is appended unchanged to
    // the general text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Pallad/LM Studio model returned an empty final answer (finish_reason=None)",
         "Das Modell hat nur internes Reasoning geliefert, keine Beschreibung."},
        {"Description too short (3 chars) after cleaning. timed out",
         "Die Antwort des Modells war unbrauchbar kurz."},
        {"Operation timed out after 5000 ms", "Zeitüberschreitung beim lokalen Modell."},
        {"connect timeout", "Zeitüberschreitung beim lokalen Modell."},
        {"Too Short", "Fehler beim lokalen Modell: Too Short"},
        {"Connection refused", "Fehler beim lokalen Modell: Connection refused"},
    };
    for (const auto& [message, text] : cases)
        EXPECT_EQ(describe_description_failure(message), text) << message;
}

TEST(OcrText, Cleaning) {
    const std::optional<std::string> none;
    // An empty optional means the image has no usable text. "OK!" is refused like "OK", since
    // punctuation does not help a text reach the minimum length. Five single letters among six
    // words are refused as noise, three among five are kept.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"NO_TEXT", none},
        {"Kein Text erkennbar.", none},
        {"```\nNO_TEXT\n```", none},
        {"NO TEXTING", none},
        {"OK", none},
        {"OK!", none},
        {"ABC", "ABC"},
        {".-.-.- ab ..", none},
        {"a b c d e fgh", none},
        {"a b c de fgh", "a b c de fgh"},
        {"```text\nHallo Welt\n```", "text Hallo Welt"},
        {"Zeile eins\n  Zeile\tzwei", "Zeile eins Zeile zwei"},
        {"Größe Ü", "Größe Ü"},
        {"   ", none},
    };
    for (const auto& [answer, text] : cases)
        EXPECT_EQ(clean_ocr_text(answer), text) << answer;
}

TEST(OcrCandidates, AcceptanceRule) {
    const std::optional<std::string> none;
    // A lone "EXIT" at 0.85 is refused, yet two lines with a mean of 0.76 pass; with a mean of
    // 0.74 they do not. The line at 0.69 is left out without spoiling the strong one beside it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"([{"text":"EXIT","confidence":0.95}])", "EXIT"},
        {R"([{"text":"EXIT","confidence":0.85}])", none},
        {R"([{"text":"AB","confidence":0.99}])", none},
        {R"([{"text":"ABC","confidence":0.72},{"text":"DEF","confidence":0.8}])", "ABC DEF"},
        {R"([{"text":"ABC","confidence":0.7},{"text":"DEF","confidence":0.78}])", none},
        {R"([{"text":"EXIT","confidence":0.95},{"text":"Rauschen","confidence":0.69}])", "EXIT"},
        {R"([])", none},
    };
    for (const auto& [json, text] : cases) {
        auto parsed = parse_vision_ocr_candidates(json);
        ASSERT_TRUE(parsed) << json << parsed.error();
        EXPECT_EQ(*parsed, text) << json;
    }
    // Malformed input is an error, unlike the empty list above, which parses and yields no text.
    EXPECT_FALSE(parse_vision_ocr_candidates("[{\"text\":1}]"));
    EXPECT_FALSE(parse_vision_ocr_candidates("not json"));
}

TEST(OcrCandidates, ReadingOrder) {
    using text_recognition::Candidate;
    // A larger max_y lies higher in the image, so "oben" at 0.53 is read first and the pair at 0.2
    // last.
    auto line = [](std::string t, float min_x, float max_y) {
        return Candidate{.text = std::move(t), .confidence = 1, .min_x = min_x, .max_y = max_y};
    };
    // Same height: left to right; 0.03 higher: first although it lies to the right; left edges within 0.001
    // keep their order.
    std::vector<Candidate> lines = {line("rechts", 0.6f, 0.5f), line("links", 0.1f, 0.505f),
                                    line("oben", 0.8f, 0.53f), line("gleich-a", 0.3f, 0.2f),
                                    line("gleich-b", 0.3005f, 0.2f)};
    text_recognition::order_candidates(lines);
    Strings order;
    for (const auto& c : lines)
        order.push_back(c.text);
    EXPECT_EQ(order, (Strings{"oben", "links", "rechts", "gleich-a", "gleich-b"}));
    EXPECT_EQ(text_recognition::candidates_json({line("A b", 0, 0)}), R"([{"text":"A b","confidence":1.0}])");
}

} // namespace
} // namespace kestrova::vision
