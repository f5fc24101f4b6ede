/*
 * Turns a document into a tree of elements by recursive descent, with one cursor, `p_`, that moves
 * forward through the text. read_xml runs a Reader, whose document() checks the characters of the
 * whole input, then reads the prolog, the root element and what trails it. element() reads a start
 * tag with its attributes and hands over to content(), which calls element() again for each child.
 * The character check has to come first, because the later steps work on single bytes and take
 * those from 0x80 up without decoding them. A fault is thrown as Malformed and ends up as the
 * returned XmlError, so no partial tree gets out.
 */
#include "text/xml.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <cstdint>

namespace hook_chain {
namespace {

// Deeper than any answer needs, shallow enough that the recursion stays far from the end of a
// small stack.
constexpr std::size_t max_depth = 256;

// Thrown by Reader::fail and caught in read_xml, so that a fault found deep in the recursion needs
// no status passed up through each method.
struct Malformed {
    XmlError error;
};

// Leaves out NUL and the other control characters below U+0020 except tab, line feed and carriage
// return, the surrogates, U+FFFE and U+FFFF. Both literal characters and character references are
// held to it, so `&#0;` is refused just as a raw NUL byte is.
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// XML's own four separators, narrower than is_white_space: a no-break space does not separate
// attributes.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Judges one byte, not one character. Each byte of a multi-byte UTF-8 character is 0x80 or above,
// so a non-ASCII letter such as C3 A9 passes as two name bytes and is never split.
bool is_name_start(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || byte >= 0x80;
}

bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Decodes the well-formed UTF-8 character at `at` (the document was checked whole first).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length; a continuation byte cannot stand here, since the text
    // is valid and `at` is the start of a character.
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x7Fu >> length));
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return c;
}

// Good for one document, as the cursor is never rewound. Each reading method expects `p_` at the
// first byte of its construct and leaves it just past the last one; the callers count on that to
// go on from there.
class Reader {
public:
    explicit Reader(std::string_view document) : d_(document) {}

    XmlElement document() {
        check_characters();
        misc(true);
        // Tested after misc(), since comments may come before the declaration. Inside an element,
        // content() refuses the same text as a markup declaration.
        if (at("<!DOCTYPE")) {
            fail("a document type declaration, which this reader does not read", p_);
        }
        if (!at("<")) {
            fail(p_ == d_.size() ? "no root element" : "text before the root element", p_);
        }
        // Anything that starts with '<' gets this far; for `</a>` it is name() that refuses the
        // '/'.
        XmlElement root = element(0);
        misc(false);
        if (p_ != d_.size()) {
            fail("content after the root element", p_);
        }
        return root;
    }

private:
    [[noreturn]] static void fail(std::string what, std::size_t offset) {
        throw Malformed{XmlError{std::move(what), offset}};
    }

    // substr shortens at the end of the document, so looking ahead past it just compares unequal.
    // It throws if `p_` is beyond the size, so a step may move the cursor only over bytes already
    // seen to be there.
    bool at(std::string_view text) const { return d_.substr(p_, text.size()) == text; }

    void check_characters() const {
        if (!is_valid_utf8(d_)) {
            // Valid text is copied as is and an invalid sequence becomes EF BF BD, so the two
            // agree up to the fault: 61 FF 62 decodes to 61 EF BF BD 62, and they part at offset
            // 1.
            const std::string decoded = decode_utf8_lossy(d_);
            std::size_t offset = 0;
            // The first byte where the text and its lossy decoding part.
            while (offset < d_.size() && offset < decoded.size() && d_[offset] == decoded[offset]) {
                ++offset;
            }
            fail("bytes that are not UTF-8", offset);
        }
        for (std::size_t at = 0; at < d_.size();) {
            std::size_t length = 0;
            const char32_t c = decode_at(d_, at, length);
            if (!is_xml_char(c)) {
                fail("a character XML does not allow (U+" + hex(c) + ")", at);
            }
            at += length;
        }
    }

    static std::string hex(char32_t c) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = (c >> shift) & 0xF;
            // Leading zeros are dropped only above the fourth digit, which gives the usual U+
            // form: 1 becomes 0001, and 0x10FFFF keeps its six digits.
            if (!text.empty() || digit != 0 || shift < 16) {
                text += digits[digit];
            }
        }
        return text;
    }

    void skip_space() {
        while (p_ < d_.size() && is_space(d_[p_])) {
            ++p_;
        }
    }

    // White space, comments and processing instructions outside the root element.
    void misc(bool prolog) {
        for (;;) {
            skip_space();
            if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                instruction(prolog);
            } else {
                return;
            }
            // Whatever was just read, the next instruction is no longer the first thing in the
            // document and cannot be an XML declaration.
            prolog = false;
        }
    }

    // `of` serves the error message only. Reading stops at the first byte that is no name
    // character; checking what follows is left to the caller.
    std::string name(std::string_view of) {
        const std::size_t start = p_;
        if (p_ >= d_.size() || !is_name_start(d_[p_])) {
            fail("no name for " + std::string(of), p_);
        }
        while (p_ < d_.size() && is_name_char(d_[p_])) {
            ++p_;
        }
        return std::string(d_.substr(start, p_ - start));
    }

    void comment() {
        const std::size_t start = p_;
        p_ += 4;
        // The search starts after the opening `<!--`, so that its own dashes cannot close it, as
        // in `<!-->`.
        const std::size_t dashes = d_.find("--", p_);
        if (dashes == std::string_view::npos) {
            fail("a comment that is not closed", start);
        }
        // The first `--` has to be the closing one. A comment ending in `--->` fails too, because
        // the byte after the first two dashes is another dash.
        if (dashes + 2 >= d_.size() || d_[dashes + 2] != '>') {
            fail("'--' inside a comment", dashes);
        }
        p_ = dashes + 3;
    }

    // An XML declaration is one only at the very start of the document.
    void instruction(bool first) {
        const std::size_t start = p_;
        p_ += 2;
        const std::string target = name("a processing instruction");
        std::string lower = target;
        // Folds ASCII letters only, whatever the locale, so that `XML` and `Xml` are held to the
        // same place as `xml`.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        if (lower == "xml" && !(first && start == 0)) {
            fail("an XML declaration that is not at the start of the document", start);
        }
        // What stands between the target and `?>` is skipped unread, so an encoding named in the
        // declaration changes nothing.
        const std::size_t end = d_.find("?>", p_);
        if (end == std::string_view::npos) {
            fail("a processing instruction that is not closed", start);
        }
        // `<?a?>` has nothing after its target and needs no space; `<?a!b?>` is refused.
        if (end != p_ && !is_space(d_[p_])) {
            fail("no space after the processing instruction's target", p_);
        }
        p_ = end + 2;
    }

    // A reference at '&', decoded onto `out`.
    void reference(std::string& out) {
        const std::size_t start = p_;
        const std::size_t semicolon = d_.find(';', p_);
        // A reference holds none of these characters, so one found before the semicolon means a
        // bare '&': in `a & b;` the space comes first. When there is none, npos is greater than
        // any semicolon's position and the test passes.
        const std::size_t space = d_.find_first_of(" \t\r\n<&\"'", p_ + 1);
        if (semicolon == std::string_view::npos || semicolon > space) {
            fail("unescaped '&'", start);
        }
        const std::string_view ref = d_.substr(p_ + 1, semicolon - p_ - 1);
        p_ = semicolon + 1;
        if (ref == "amp") {
            out += '&';
        } else if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.starts_with('#')) {
            const bool hexadecimal = ref.starts_with("#x");
            const std::string_view digits = ref.substr(hexadecimal ? 2 : 1);
            std::uint32_t c = 0;
            // Eight digits are the most that cannot overflow 32 bits: eight hexadecimal ones reach
            // 0xFFFFFFFF at most. `&#x41;` goes 4, then 4 * 16 + 1 = 65, which is 'A'.
            bool valid = !digits.empty() && digits.size() <= 8;
            for (const char digit : digits) {
                std::uint32_t value = 0;
                if (digit >= '0' && digit <= '9') {
                    value = static_cast<std::uint32_t>(digit - '0');
                } else if (hexadecimal && digit >= 'a' && digit <= 'f') {
                    value = static_cast<std::uint32_t>(digit - 'a' + 10);
                } else if (hexadecimal && digit >= 'A' && digit <= 'F') {
                    value = static_cast<std::uint32_t>(digit - 'A' + 10);
                } else {
                    valid = false;
                    break;
                }
                c = c * (hexadecimal ? 16 : 10) + value;
            }
            if (!valid || !is_xml_char(c)) {
                fail("a character reference to no character XML allows: &" + std::string(ref) + ";",
                     start);
            }
            // Goes straight to `out`, past the line-end and white-space handling that the callers
            // give literal text; this is how `&#13;` stays a carriage return.
            append_utf8(out, c);
        } else {
            fail("a reference to an entity XML does not define: &" + std::string(ref) + ";", start);
        }
    }

    XmlElement element(std::size_t depth) {
        // The root has depth 0, so 256 levels are read and the 257th is refused.
        if (depth >= max_depth) {
            fail("elements nested deeper than " + std::to_string(max_depth), p_);
        }
        const std::size_t start = p_;
        ++p_;
        XmlElement element;
        element.name = name("an element");
        for (;;) {
            // Remembers whether any space was skipped. It is optional before `>` and `/>`, which
            // are tested first, but `<a b="1"c="2">` fails at the `c`.
            const std::size_t before = p_;
            skip_space();
            if (at("/>")) {
                p_ += 2;
                return element;
            }
            if (at(">")) {
                ++p_;
                break;
            }
            if (p_ >= d_.size()) {
                fail("the start tag of <" + element.name + "> is not closed", start);
            }
            if (before == p_) {
                fail("no space before an attribute of <" + element.name + ">", p_);
            }
            attribute(element);
        }
        content(element, depth);
        return element;
    }

    void attribute(XmlElement& element) {
        const std::size_t start = p_;
        std::string key = name("an attribute");
        skip_space();
        if (!at("=")) {
            fail("no '=' after the attribute " + key, p_);
        }
        ++p_;
        skip_space();
        if (p_ >= d_.size() || (d_[p_] != '"' && d_[p_] != '\'')) {
            fail("the value of the attribute " + key + " is not quoted", p_);
        }
        // Only the same quote ends the value; the other kind is ordinary text inside it.
        const char quote = d_[p_++];
        std::string value;
        for (;;) {
            if (p_ >= d_.size()) {
                fail("the value of the attribute " + key + " is not closed", start);
            }
            const char c = d_[p_];
            if (c == quote) {
                ++p_;
                break;
            }
            if (c == '<') {
                fail("'<' in the value of the attribute " + key, p_);
            }
            if (c == '&') {
                reference(value);
            } else if (c == '\r') {
                value += ' ';
                // A carriage return with its line feed is one line end and so gives one space, not
                // two.
                p_ += at("\r\n") ? std::size_t{2} : std::size_t{1};
            } else {
                value += c == '\t' || c == '\n' ? ' ' : c;
                ++p_;
            }
        }
        // Compared once the value has been read, so a fault inside the value of a repeated
        // attribute is the one reported.
        for (const auto& [other, unused] : element.attributes) {
            if (other == key) {
                fail("the attribute " + key + " twice in <" + element.name + ">", start);
            }
        }
        element.attributes.emplace_back(std::move(key), std::move(value));
    }

    // Starts just after the start tag's `>` and returns after the matching end tag. Text on both
    // sides of a child goes into one string: `a<b/>c` gives "ac".
    void content(XmlElement& element, std::size_t depth) {
        for (;;) {
            if (p_ >= d_.size()) {
                fail("<" + element.name + "> is not closed", p_);
            }
            if (at("</")) {
                const std::size_t start = p_;
                p_ += 2;
                const std::string closing = name("an end tag");
                skip_space();
                if (!at(">")) {
                    fail("the end tag of <" + element.name + "> is not closed", start);
                }
                if (closing != element.name) {
                    fail("</" + closing + "> closes <" + element.name + ">", start);
                }
                ++p_;
                return;
            }
            // The longer openings must be tried before the plain `<!` and `<` below, which match
            // them as well.
            if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                const std::size_t start = p_;
                p_ += 9;
                const std::size_t end = d_.find("]]>", p_);
                if (end == std::string_view::npos) {
                    fail("a CDATA section that is not closed", start);
                }
                // References are not decoded in here: `&amp;` stays five characters.
                append_normalised_line_ends(element.text, d_.substr(p_, end - p_));
                p_ = end + 3;
            } else if (at("<?")) {
                instruction(false);
            } else if (at("<!")) {
                fail("markup declarations inside an element", p_);
            } else if (at("<")) {
                // `this->` is needed because the parameter `element` hides the method of that
                // name.
                element.children.push_back(this->element(depth + 1));
            } else if (at("&")) {
                reference(element.text);
            } else if (at("]]>")) {
                fail("']]>' in character data", p_);
            } else {
                // Stopping at each ']' lets the next round test for `]]>`. Searching from `p_ + 1`
                // takes a lone ']' as text and keeps the loop moving: `a]b` is read as `a`, then
                // `]b`. Without a match, npos is brought down to the end of the document.
                const std::size_t end = std::min(d_.find_first_of("<&]", p_ + 1), d_.size());
                append_normalised_line_ends(element.text, d_.substr(p_, end - p_));
                p_ = end;
            }
        }
    }

    // Not owned: the caller's bytes must outlive the Reader. The elements returned hold copies.
    std::string_view d_;
    std::size_t p_ = 0;
};

} // namespace

std::string XmlError::describe() const {
    return what + " at byte " + std::to_string(offset);
}

std::variant<XmlElement, XmlError> read_xml(std::string_view document) {
    // Only Malformed becomes a returned error; another exception, such as std::bad_alloc, passes
    // on to the caller.
    try {
        return Reader(document).document();
    } catch (const Malformed& malformed) {
        return malformed.error;
    }
}

} // namespace hook_chain
