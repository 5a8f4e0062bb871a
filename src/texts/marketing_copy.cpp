/*
 * Builds the German prompt for a marketing text and turns the model's reply into a pair of
 * optional texts. The prompt ends by demanding a JSON object with the keys de and en, and the
 * parser reads those same keys, so both ends must change together. A reply is first cut to its
 * braces, then parsed, cleaned up per language and finally checked for blanks. Nothing is kept
 * between calls.
 */
#include "texts/marketing_copy.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <array>

namespace kestrova::vision {
namespace {

constexpr std::string_view kProduct = "Erstelle eine präzise Produktbeschreibung. Beschreibe nur sichtbar "
                                      "belegbare Eigenschaften und erfinde weder Material, Marke, Maße noch "
                                      "Nutzen.";
constexpr std::string_view kSocial = "Erstelle eine kurze Social-Media-Caption mit natürlichem Einstieg und "
                                     "höchstens zwei passenden Hashtags. Keine erfundenen Fakten und kein "
                                     "Clickbait.";
constexpr std::string_view kAltFunctional =
    "Erstelle einen funktionalen Alternativtext. Beschreibe die sichtbare Funktion des Bildes im angegebenen "
    "Nutzungskontext, knapp und ohne die Formulierung 'Bild von'.";
constexpr std::string_view kAltInformative =
    "Erstelle einen sachlichen Alternativtext für ein informatives Bild. Nenne zuerst das Wesentliche, knapp "
    "und ohne die Formulierung 'Bild von'.";
constexpr std::string_view kAnswerFormat = "\nAntworte ausschließlich als valides JSON-Objekt im Format "
                                           "{\"de\":\"...\",\"en\":\"...\"}. Keine Markdown-Codeblöcke.";
constexpr std::string_view kMissingLanguage = "Requested marketing language is missing or empty";
constexpr std::array<std::string_view, 2> kCopyFields = {"de", "en"};

// The usage counts only once social and product are ruled out. An unknown template name therefore
// also gets an alternative-text prompt, and a usage other than "functional" selects the
// informative one.
std::string_view template_text(std::string_view template_, std::string_view usage) {
    if (template_ == "social") return kSocial;
    if (template_ == "product") return kProduct;
    return usage == "functional" ? kAltFunctional : kAltInformative;
}

// The one-language lines still name both keys, one of them as null, so the reply keeps the two-key
// shape that parse_marketing_copy reads.
std::string_view language_line(bool german, bool english) {
    if (german && english) return "Liefere denselben Inhalt auf Deutsch und Englisch.";
    if (german) return "Liefere ausschließlich Deutsch; setze en auf null.";
    if (english) return "Liefere ausschließlich Englisch; setze de auf null.";
    return "";
}

// Trimming comes first, so a value made only of spaces also yields the fallback. The result is a
// view of one of the arguments and must not outlive it.
std::string_view or_default(std::string_view value, std::string_view fallback) {
    value = text::trim(value);
    return value.empty() ? fallback : value;
}

// Splits at runs of white space (text::trim's definition) and joins the pieces with one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (;;) {
        text = text::trim_start(text);
        if (text.empty()) break;
        // A character is white space when trimming removes it whole.
        std::size_t end = 0;
        while (end < text.size()) {
            std::size_t next = end + 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving past them lets a
            // multi-byte space be tested as one piece and keeps characters from being cut in half.
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
                ++next;
            if (text::trim_start(text.substr(end, next - end)).empty()) break;
            end = next;
        }
        if (!out.empty()) out += ' ';
        out.append(text.substr(0, end));
        // The rest now starts at the white space that ended the piece, which trim_start drops on
        // the next pass.
        text.remove_prefix(end);
    }
    return out;
}

} // namespace

std::string marketing_instruction(std::string_view template_, std::string_view usage, std::string_view tone,
                                  std::string_view terminology, std::string_view context, bool german,
                                  bool english) {
    std::string out(template_text(template_, usage));
    out += ' ';
    out += language_line(german, english);
    out += "\nMarken-Tonalität: ";
    out += or_default(tone, "sachlich und klar");
    out += "\nVerbindliche Begriffe/Schreibweisen: ";
    out += or_default(terminology, "keine");
    out += "\nVerwendungszweck/Kontext: ";
    out += or_default(context, "allgemeine Nutzung");
    out += kAnswerFormat;
    return out;
}

std::optional<std::string> normalize_marketing_field(const std::optional<std::string>& text, bool requested) {
    if (!requested) return std::nullopt;
    std::string_view source = text ? std::string_view(*text) : std::string_view();
    std::string without_bold;
    for (std::size_t at = 0;;) {
        const auto mark = source.find("**", at);
        // Each pass copies the stretch before a mark and then skips its two characters: "a **b**
        // c" is gathered as "a ", "b" and " c". Without a further mark, npos as the length takes
        // the whole rest.
        without_bold.append(source.substr(at, mark == std::string_view::npos ? mark : mark - at));
        if (mark == std::string_view::npos) break;
        at = mark + 2;
    }
    const std::string collapsed = collapse_white_space(without_bold);
    std::string_view result = collapsed;
    // Quotes go only from the two ends, however many there are; those inside the text stay. The
    // last trim removes spaces that stood just inside the quotes.
    while (!result.empty() && result.front() == '"')
        result.remove_prefix(1);
    while (!result.empty() && result.back() == '"')
        result.remove_suffix(1);
    return std::string(text::trim(result));
}

Result<MarketingCopy> parse_marketing_copy(std::string_view answer, bool german, bool english) {
    std::string_view kept = text::trim(answer);
    const auto open = kept.find('{');
    const auto close = kept.rfind('}');
    // Without such a pair of braces the whole trimmed answer goes to the JSON parser, which then
    // decides.
    if (open != std::string_view::npos && close != std::string_view::npos && close >= open)
        kept = kept.substr(open, close - open + 1);
    auto value = json::parse(kept);
    if (!value) return fail(value.error());
    auto object = json::record_object(*value, "MarketingCopy", kCopyFields, kCopyFields.size());
    if (!object) return fail(object.error());
    auto de = json::get_optional_string(*object, "de");
    if (!de) return fail(de.error());
    auto en = json::get_optional_string(*object, "en");
    if (!en) return fail(en.error());
    MarketingCopy copy{.de = normalize_marketing_field(*de, german),
                       .en = normalize_marketing_field(*en, english)};
    // The check runs on the cleaned text, because a value such as "**" is present in the JSON but
    // empty afterwards. One blank requested language fails the whole answer, even when the other
    // is good.
    const auto blank = [](const std::optional<std::string>& t) { return !t || text::trim(*t).empty(); };
    if ((german && blank(copy.de)) || (english && blank(copy.en))) return fail(std::string(kMissingLanguage));
    return copy;
}

} // namespace kestrova::vision
