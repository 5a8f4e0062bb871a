/*
 * Feeds in-memory documents to the pull reader and compares the events, texts and German error
 * messages it reports with expected lists. events_of turns a document into a flat list of strings,
 * so one document can be run at several chunk sizes and has to give the same list each time.
 * Attribute splitting, attribute decoding and word splitting are tested by direct calls, because
 * events_of does not look at attributes.
 */
#include "scene3d/xml_pull.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace kestrova::xml_pull {
namespace {

// The span points into the string and owns nothing, so the string has to outlive every use of the
// span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "Start:a Text:x End:a ..." for a whole document; text is captured, errors end the list with "Error:...".
std::vector<std::string> events_of(const std::string& document, std::size_t chunk = 65'536,
                                   std::size_t capture = 1'000) {
    Reader reader(memory_source(bytes_of(document)), chunk);
    std::vector<std::string> out;
    for (;;) {
        auto e = reader.next(capture);
        // push_back returns void; the comma operator makes the list the returned value once the
        // error is appended.
        if (!e) return out.push_back("Error:" + e.error()), out;
        switch (*e) {
        case Event::Start:
            out.push_back("Start:" + std::string(reader.name()));
            break;
        case Event::Empty:
            out.push_back("Empty:" + std::string(reader.name()));
            break;
        case Event::End:
            out.push_back("End:" + std::string(reader.name()));
            break;
        case Event::Text:
            out.push_back("Text:" + std::string(reader.text()));
            break;
        // For a reference, name() is the entity name without its delimiters: "&amp;" is listed as
        // "Ref:amp".
        case Event::Reference:
            out.push_back("Ref:" + std::string(reader.name()));
            break;
        // From here on only the kind is listed, so these tests do not check the content of
        // comments, CDATA, instructions or the DOCTYPE.
        case Event::Comment:
            out.push_back("Comment");
            break;
        case Event::CData:
            out.push_back("CData");
            break;
        case Event::Instruction:
            out.push_back("PI");
            break;
        case Event::Declaration:
            out.push_back("Decl");
            break;
        case Event::DocType:
            out.push_back("DocType");
            break;
        case Event::Eof:
            out.push_back("Eof");
            return out;
        }
    }
}

TEST(XmlPull, EveryKindOfEventInOrderWhateverTheChunkSize) {
    // The byte order mark in front must give no event of its own. The ">" in the entity value and
    // in the value of k is quoted and must not end its markup, and "</b >" has a blank before the
    // bracket.
    const std::string doc = "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE c [ <!ENTITY e \"a>b\"> ]>"
                            "<c:root a='1'><!-- x -- y --><x/>one &amp; two<![CDATA[<no>]]>"
                            "<?pi data?><b k=\"v>w\">in</b ></c:root>";
    // A reference splits the text around it: "one &amp; two" gives "Text:one ", "Ref:amp" and
    // "Text: two", with the blanks kept.
    const std::vector<std::string> expected = {
        "Decl",  "DocType", "Start:c:root", "Comment", "Empty:x", "Text:one ",  "Ref:amp", "Text: two",
        "CData", "PI",      "Start:b",      "Text:in", "End:b",   "End:c:root", "Eof"};
    // 16 and 17 cut the document at different bytes, so markup that fits into one chunk at one
    // size is split at the other; 65'536 takes the document in one piece.
    for (std::size_t chunk : {16u, 17u, 64u, 65'536u})
        EXPECT_EQ(events_of(doc, chunk), expected) << "chunk " << chunk;
}

TEST(XmlPull, TextRunIsOneEventAndIsSkippedUnlessCaptured) {
    const std::string numbers(100'000, '7');
    const std::string doc = "<a>" + numbers + "</a>";
    // At 16 bytes a chunk the 100'000 digits span more than 6'000 chunks, yet the list must hold
    // just Start, Text, End and Eof.
    auto captured = events_of(doc, 16, 200'000);
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[1], "Text:" + numbers);

    Reader reader(memory_source(bytes_of(doc)), 16);
    ASSERT_EQ(*reader.next(), Event::Start);
    // A capture of 0 still reports the run as an event. That End comes next shows the run was
    // consumed to its last byte.
    ASSERT_EQ(*reader.next(0), Event::Text);
    EXPECT_TRUE(reader.text().empty());
    ASSERT_EQ(*reader.next(), Event::End);

    // A run longer than the capture shows one byte more than asked, so the caller can refuse it.
    Reader bounded(memory_source(bytes_of(doc)), 16);
    ASSERT_EQ(*bounded.next(), Event::Start);
    ASSERT_EQ(*bounded.next(10), Event::Text);
    EXPECT_EQ(bounded.text().size(), 11u);
}

TEST(XmlPull, DoctypeEntitiesAreNeverDeclaredOrExpanded) {
    // The reference inside the attribute does not disturb the start tag, since nothing here asks
    // for the decoded value. The two in the content come back as names, not as the declared
    // replacement.
    const std::string doc =
        "<!DOCTYPE r [<!ENTITY in \"<x/>\"><!ENTITY ext SYSTEM \"file:///etc/hostname\">]>"
        "<r a=\"&in;\">&ext;&in;</r>";
    EXPECT_EQ(events_of(doc),
              (std::vector<std::string>{"DocType", "Start:r", "Ref:ext", "Ref:in", "End:r", "Eof"}));
    // decode_attribute gets just the raw value, so a name declared in some DOCTYPE is unknown to
    // it.
    EXPECT_EQ(decode_attribute("&in;").error(), "unbekannte Entität &in;");
    // A comment in the internal subset may hold ">" and an unpaired quote.
    EXPECT_EQ(events_of("<!DOCTYPE r [<!-- it's > here --><!ENTITY a 'b'>]><r/>", 16),
              (std::vector<std::string>{"DocType", "Empty:r", "Eof"}));
}

TEST(XmlPull, MalformedDocumentsFailWithTheirReason) {
    // The two oversized documents are built from kMaxMarkupBytes, so they stay just over the limit
    // if the constant changes.
    const struct {
        std::string doc;
        std::string error_start;
    } cases[] = {
        {"<a><b></a>", "Endtag </a> passt nicht zu <b>"},
        {"</a>", "Endtag </a> ohne Starttag"},
        {"<a><b>", "Dateiende vor dem Endtag von <b>"},
        {"<a><!-- open", "Dateiende in einem Kommentar"},
        {"<a><![CDATA[ open", "Dateiende in einem CDATA-Abschnitt"},
        {"<a b='1", "Dateiende in einem Tag"},
        {"<!ELEMENT a ANY>", "unbekannte Deklaration"},
        {"< a/>", "Elementname ist ungültig"},
        {"<a>&amp</a>", "Verweis ist fehlerhaft"},
        {"<" + std::string(xml_pull::kMaxMarkupBytes + 1, 'a') + ">", "einem Tag ist zu lang"},
        {"<!DOCTYPE a [" + std::string(xml_pull::kMaxMarkupBytes, ' ') + "]>",
         "der DOCTYPE-Deklaration ist zu lang"},
    };
    for (const auto& c : cases) {
        const auto events = events_of(c.doc, 4'096);
        ASSERT_FALSE(events.empty());
        // rfind with position 0 tries the start of the string alone: it gives 0 if the message
        // begins with the expected words and npos otherwise.
        EXPECT_EQ(events.back().rfind("Error:" + c.error_start, 0), 0u)
            << c.doc.substr(0, 40) << " -> " << events.back();
    }
    // The ends of comments and CDATA are found across chunk borders, and a lone ">" inside does not end them.
    for (std::size_t chunk : {16u, 17u, 18u, 19u})
        EXPECT_EQ(
            events_of("<a><!-- a>b -> --- ->" + std::string(chunk, '-') + "--><![CDATA[x]>]]]]><b/></a>",
                      chunk),
            (std::vector<std::string>{"Start:a", "Comment", "CData", "Empty:b", "End:a", "Eof"}))
            << chunk;
    // Comments and CDATA are skipped however long they are.
    const std::string long_comment = "<a><!--" + std::string(3 * xml_pull::kMaxMarkupBytes, '-') + "--></a>";
    // An error would also be the last entry, so Eof in that place proves the document was read
    // through.
    EXPECT_EQ(events_of(long_comment, 4'096).back(), "Eof");
}

TEST(XmlPull, AttributesAreSplitCheckedAndDecoded) {
    // name=value pairs of the first element, or the error.
    const auto first = [](const std::string& tag) -> Result<std::vector<std::string>> {
        Reader reader(memory_source(bytes_of(tag)));
        auto e = reader.next();
        // This has to hold for the malformed tags below as well: next() reports the element, and
        // the fault shows up in attributes().
        EXPECT_TRUE(e && *e == Event::Empty);
        auto attributes = reader.attributes();
        if (!attributes) return fail(attributes.error());
        std::vector<std::string> out;
        for (const auto& a : *attributes)
            out.push_back(std::string(a.name) + "=" + std::string(a.raw_value));
        return out;
    };
    // Blanks around "=", a tab between attributes, both quote styles and an empty value are
    // accepted. raw_value keeps "&amp;" undecoded.
    auto ok = first("<v p:x = \"1\"\ty='a&amp;b' z=\"\"/>");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::vector<std::string>{"p:x=1", "y=a&amp;b", "z="}));
    // In order: no quotes, no white space between attributes, a repeated name, no value, and a "<"
    // inside a value.
    for (const char* bad : {"<v x=1/>", "<v x='1'y='2'/>", "<v x='1' x='2'/>", "<v x/>", "<v x='<'/>"})
        EXPECT_FALSE(first(bad)) << bad;

    // A literal tab or line break turns into a space, and "\r\n" into one space, not two. U+20AC
    // comes out as its three UTF-8 bytes.
    const struct {
        std::string raw;
        std::string decoded;
    } values[] = {
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"&#65;&#x42;&#x20AC;", "AB\xE2\x82\xAC"},
        {"a\tb\nc\r\nd\re", "a b c d e"},
        {"&#10;", "\n"}, // a character reference is not normalised
    };
    for (const auto& v : values) {
        auto decoded = decode_attribute(v.raw);
        ASSERT_TRUE(decoded) << v.raw << ": " << decoded.error();
        EXPECT_EQ(*decoded, v.decoded);
    }
    // NUL, a surrogate, the first number past U+10FFFF, an unknown name, a missing semicolon, and
    // a byte that cannot occur in UTF-8.
    for (const char* bad : {"&#0;", "&#xD800;", "&#x110000;", "&nbsp;", "&amp", "\xFF"})
        EXPECT_FALSE(decode_attribute(bad)) << bad;
}

TEST(XmlPull, WordsSplitAtUnicodeWhiteSpace) {
    // The separators include U+00A0, U+2003 and U+3000. The euro sign starts with the same byte as
    // U+2003, so whole characters must be compared. The literal is cut after the escapes because a
    // following digit would be read as part of the hex number.
    Words words(" 1\t2\xC2\xA0"
                "3\xE2\x80\x83"
                "4\xE3\x80\x80"
                "5\n\xE2\x82\xAC ");
    std::vector<std::string> out;
    // An empty word marks the end, so a run of separators must not produce one.
    for (auto w = words.next(); !w.empty(); w = words.next())
        out.emplace_back(w);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3", "4", "5", "\xE2\x82\xAC"}));
}

} // namespace
} // namespace kestrova::xml_pull
