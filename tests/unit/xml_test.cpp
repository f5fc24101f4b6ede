// The suite's reading of an answer: a strict XML reader, and the hook answer read through JSON
// and XML, so that every faithful encoding of a body reads as the body and no other does.
#include "fixtures/answer.hpp"
#include "text/xml.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <variant>

namespace hook_chain {
namespace {

// Both views must outlive the table that holds them, which string literals do. The test reads only
// the root's first child, so each document needs at least one child element.
struct Faithful {
    std::string_view document;
    std::string_view text; // of the root's first child
};

// Encodings of one text that every XML parser reads the same.
TEST(ReadXml, ReadsEveryFaithfulEncoding) {
    // The CDATA row splits "]]>" over two sections, since one section cannot contain its own
    // terminator: the first yields "<x>&amp;]]", the second ">", and the joined text keeps "&amp;"
    // undecoded. In the line-end row a literal CR LF or lone CR reads as one line feed, while
    // "&#13;" stays a carriage return because references are resolved after line ends are
    // normalised.
    const Faithful good[] = {
        {"<m><b>a&amp;b&lt;c&gt;d&quot;e&apos;f</b></m>", "a&b<c>d\"e'f"},
        {"<m><b>&#97;&#x62;&#x1F600;&#233;</b></m>", "ab\xF0\x9F\x98\x80\xC3\xA9"},
        {"<m><b><![CDATA[<x>&amp;]]]]><![CDATA[>]]></b></m>", "<x>&amp;]]>"},
        {"<?xml version=\"1.0\"?>\n<!-- c --><m><b>x<!-- in -->y<?pi z?></b></m> \n", "xy"},
        {"<m><b>a\r\nb\rc&#13;d\te\nf</b></m>", "a\nb\nc\rd\te\nf"},
        {"<m><b>caf\xC3\xA9 \xE6\xBC\xA2 e\xCC\x81</b></m>", "caf\xC3\xA9 \xE6\xBC\xA2 e\xCC\x81"},
        {"<any:name-1.x a='1' b = \"2\"><\xC3\xA9l>]] > ]</\xC3\xA9l></any:name-1.x>", "]] > ]"},
        {"<m><b/></m>", ""},
    };
    for (const Faithful& entry : good) {
        const auto read = read_xml(entry.document);
        // The streamed message is evaluated only when the assertion fails, so std::get<XmlError>
        // runs just when the variant does not hold an element.
        ASSERT_TRUE(std::holds_alternative<XmlElement>(read))
            << entry.document << ": " << std::get<XmlError>(read).describe();
        const XmlElement& root = std::get<XmlElement>(read);
        // Must stop the test here, because front() on an empty list is undefined.
        ASSERT_FALSE(root.children.empty()) << entry.document;
        EXPECT_EQ(root.children.front().text, entry.text) << entry.document;
    }
}

TEST(ReadXml, DecodesAttributesAsAParserDoes) {
    // Literal white space in a value turns into spaces, with CR LF giving one space and not two,
    // but the tab written as "&#9;" survives. So "b\tc\r\nd" reads as "b c d" after a real tab.
    const auto read = read_xml("<m><b from=\"a&amp;&#9;b\tc\r\nd\" to='&quot;'/></m>");
    ASSERT_TRUE(std::holds_alternative<XmlElement>(read));
    const auto& attributes = std::get<XmlElement>(read).children.front().attributes;
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].first, "from");
    EXPECT_EQ(attributes[0].second, "a&\tb c d");
    EXPECT_EQ(attributes[1].second, "\"");
}

struct Malformed {
    std::string_view document;
    // The whole text of describe(), ending in a zero-based byte offset. The offset is where
    // reading stopped making sense, which may lie past the markup that caused it: in "<m>a <
    // b</m>" the '<' is byte 5, but the missing name is reported at 6.
    std::string_view error;
};

TEST(ReadXml, NamesWhatIsMalformedAndWhere) {
    const Malformed table[] = {
        {"<m>a & b</m>", "unescaped '&' at byte 5"},
        {"<m>a &nbsp; b</m>", "a reference to an entity XML does not define: &nbsp; at byte 5"},
        {"<m>&#0;</m>", "a character reference to no character XML allows: &#0; at byte 3"},
        {"<m>&#xD800;</m>", "a character reference to no character XML allows: &#xD800; at byte 3"},
        {"<m>&#X41;</m>", "a character reference to no character XML allows: &#X41; at byte 3"},
        {"<m>a < b</m>", "no name for an element at byte 6"},
        {"<m>a ]]> b</m>", "']]>' in character data at byte 5"},
        {"<m><b></m></b>", "</m> closes <b> at byte 6"},
        {"<m><b>", "<b> is not closed at byte 6"},
        {"<m a=1/>", "the value of the attribute a is not quoted at byte 5"},
        {"<m a='<'/>", "'<' in the value of the attribute a at byte 6"},
        {"<m a='1' a='2'/>", "the attribute a twice in <m> at byte 9"},
        {"<m a='1'b='2'/>", "no space before an attribute of <m> at byte 8"},
        {"<m/><n/>", "content after the root element at byte 4"},
        {"text<m/>", "text before the root element at byte 0"},
        {"  ", "no root element at byte 2"},
        {"<!DOCTYPE m><m/>",
         "a document type declaration, which this reader does not read at byte 0"},
        {"<m><!-- a -- b --></m>", "'--' inside a comment at byte 10"},
        {"<m><![CDATA[x</m>", "a CDATA section that is not closed at byte 3"},
        {"<m>\x01</m>", "a character XML does not allow (U+0001) at byte 3"},
        {"<m>\xFF</m>", "bytes that are not UTF-8 at byte 3"},
        {"<m/><?xml version='1.0'?>",
         "an XML declaration that is not at the start of the document at byte 4"},
    };
    for (const Malformed& entry : table) {
        const auto read = read_xml(entry.document);
        ASSERT_TRUE(std::holds_alternative<XmlError>(read)) << entry.document;
        EXPECT_EQ(std::get<XmlError>(read).describe(), entry.error) << entry.document;
    }
}

// No element is closed, so reading on to the end would give an "is not closed" error instead.
// Expecting the depth error proves that the reader gives up on the way down. Only `what` is
// compared, which carries no byte offset.
TEST(ReadXml, RefusesNestingTooDeepForItsStack) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    const auto read = read_xml(deep);
    ASSERT_TRUE(std::holds_alternative<XmlError>(read));
    EXPECT_EQ(std::get<XmlError>(read).what, "elements nested deeper than 256");
}

// Unwraps an answer that should be readable. ASSERT macros need a void function, so an error is
// recorded with ADD_FAILURE and the caller carries on with a value-initialised Answer; callers
// must therefore check the element count before indexing.
Answer answer_of(std::string_view text) {
    auto read = read_answer(text);
    if (const auto* error = std::get_if<std::string>(&read)) {
        ADD_FAILURE() << text << ": " << *error;
        return {};
    }
    return std::get<Answer>(read);
}

TEST(ReadAnswer, ReadsTheMessagesThroughJsonAndXml) {
    // \u escapes, a CDATA body, a sender as an attribute and one as the text of an element.
    const Answer answer =
        answer_of(R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":)"
                  R"("<zav_messages><message from=\"s\u002d1\">a\\b \u00e9\u0026amp;</message>)"
                  R"(<msg><sender>s-2</sender><text><![CDATA[x&y]]></text></msg></zav_messages>"}})"
                  "\n");
    // The zav_messages wrapper is not listed, leaving message, msg, sender and text in document
    // order. This must hold before the indexing below.
    ASSERT_EQ(answer.elements.size(), 4u);
    EXPECT_EQ(answer.elements[0].name, "message");
    EXPECT_EQ(answer.elements[0].text, "a\\b \xC3\xA9&");
    EXPECT_EQ(answer.elements[0].sender_texts, std::vector<std::string>{"s-1"});
    EXPECT_EQ(answer.elements[3].name, "text");
    EXPECT_EQ(answer.elements[3].depth, 2u);
    EXPECT_EQ(answer.elements[3].text, "x&y");
    // The sender comes from the sibling <sender> element, not from an attribute of <text> itself.
    EXPECT_EQ(answer.elements[3].sender_texts, std::vector<std::string>{"s-2"});
    EXPECT_FALSE(answer.white_space_only);
    EXPECT_TRUE(answer_of(" \r\n").white_space_only);
    EXPECT_TRUE(answer_of("{}").elements.empty());
}

TEST(ReadAnswer, NamesAnAnswerThatIsNotJsonOrNotXml) {
    // Only the start of each error is given, as the rest varies with the input. Byte offsets count
    // in the decoded JSON string, not in the answer: "<zav_messages>" takes 14 bytes and "<m>a"
    // four more, so the '&' is at 18. The last row shows that a string inside an array is examined
    // too.
    const std::pair<std::string_view, std::string_view> table[] = {
        {"{\"a\":\"C:\\temp\\q\"}", "not JSON ("},
        {"<zav_messages/>", "not JSON ("},
        {"{\"a\":\"<zav_messages><m>a&b</m></zav_messages>\"}",
         "not well-formed XML in its zav_messages text: unescaped '&' at byte 18, in "},
        {"[\"<zav_messages><m>x</m><m>\"]",
         "not well-formed XML in its zav_messages text: <m> is not closed at byte 25, in "},
    };
    for (const auto& [text, start] : table) {
        const auto read = read_answer(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << text;
        EXPECT_TRUE(std::get<std::string>(read).starts_with(start))
            << text << ": " << std::get<std::string>(read);
    }
}

} // namespace
} // namespace hook_chain
