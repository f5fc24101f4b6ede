// A strict reader of small XML documents: elements, attributes, entity and character
// references, CDATA sections, comments and processing instructions. No document type
// declaration and no external entity is read; a document that needs one is malformed here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hook_chain {

struct XmlElement {
    std::string name;
    // Each value decoded and normalized as an XML parser reads it (a literal tab, line feed or
    // carriage return becomes a space; a character reference stays what it names).
    std::vector<std::pair<std::string, std::string>> attributes;
    // The character data directly inside the element (its child elements' left out), CDATA
    // sections and references decoded, line ends read as an XML parser reads them: a carriage
    // return, alone or before a line feed, reads as one line feed unless written as a
    // character reference.
    std::string text;
    std::vector<XmlElement> children;
};

// Where a document is not well-formed: what is wrong, and at which byte of the document.
struct XmlError {
    std::string what;
    std::size_t offset = 0;
    // "unescaped '&' at byte 17"
    std::string describe() const;
};

// Reads a whole document: one root element, with only white space, comments and processing
// instructions (an XML declaration first among them) around it. The bytes must be UTF-8 and
// hold only characters XML allows.
std::variant<XmlElement, XmlError> read_xml(std::string_view document);

} // namespace hook_chain
