// Just enough of an XML reader for the station's JUnit reports: elements, attributes, text and
// the five entities; anything else malformed, or a character XML 1.0 forbids, makes it fail.
#pragma once
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "station/base/text.h"

// Reads a whole XML document held in a string into a tree of elements by recursive descent. A
// first pass checks each character, and then one cursor moves forward through the text while each
// element parses its attributes, its text and its children. The first error stops the reading,
// with a message and an offset, and the tree may then be partly filled. A reader is good for one
// read, since the cursor is not set back.
struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    std::string text;
    // Looks at direct children only. The pointers lead into this element's own vector, so they
    // last only until its children change or it is destroyed.
    std::vector<const Element*> all(const std::string& n) const {
        std::vector<const Element*> out;
        for (const auto& c : children)
            if (c.name == n) out.push_back(&c);
        return out;
    }
};

class XmlReader {
public:
    explicit XmlReader(const std::string& s) : s_(s) {}
    bool read(Element* root, std::string* why) {
        // Characters are checked before any parsing, so the parser can go byte by byte. The cursor
        // is moved only on failure, to give the message its offset.
        for (size_t i = 0; i < s_.size();) {
            uint32_t cp = 0;
            size_t n = station::utf8Sequence(s_, i, &cp);
            bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
            if (n == 0 || !allowed) {
                p_ = i;
                return fail(n == 0 ? "a byte that is not UTF-8" : "a character XML 1.0 forbids", why);
            }
            i += n;
        }
        skipSpace();
        if (s_.compare(p_, 5, "<?xml") == 0) {
            size_t e = s_.find("?>", p_);
            if (e == std::string::npos) return fail("unterminated declaration", why);
            p_ = e + 2;
        }
        skipSpace();
        if (!element(root, why)) return false;
        skipSpace();
        return p_ == s_.size() || fail("text after the root element", why);
    }

private:
    // A reference, not a copy: the string must outlive the reader.
    const std::string& s_;
    size_t p_ = 0;
    std::string err_;
    bool fail(const std::string& what, std::string* why) {
        *why = what + " at offset " + std::to_string(p_);
        return false;
    }
    void skipSpace() {
        while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
    }
    std::string name() {
        size_t b = p_;
        while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' || s_[p_] == '_')) ++p_;
        return s_.substr(b, p_ - b);
    }
    // Goes through the input once, so "&amp;lt;" becomes "&lt;" and is not decoded again. Numeric
    // references such as "&#10;" fail as unknown. Errors give the offset where the piece begins,
    // not that of the bad character.
    bool unescape(const std::string& in, std::string* out, std::string* why) {
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '<') return fail("raw < in text", why);
            if (in[i] != '&') {
                *out += in[i];
                continue;
            }
            size_t e = in.find(';', i);
            if (e == std::string::npos) return fail("bad entity", why);
            std::string ent = in.substr(i + 1, e - i - 1);
            static const std::map<std::string, char> known = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            auto it = known.find(ent);
            if (it == known.end()) return fail("unknown entity " + ent, why);
            *out += it->second;
            // The loop's own step then passes the semicolon.
            i = e;
        }
        return true;
    }
    bool element(Element* el, std::string* why) {
        if (p_ >= s_.size() || s_[p_] != '<') return fail("expected <", why);
        ++p_;
        el->name = name();
        if (el->name.empty()) return fail("element without a name", why);
        for (;;) {
            skipSpace();
            if (s_.compare(p_, 2, "/>") == 0) {
                p_ += 2;
                return true;
            }
            if (p_ < s_.size() && s_[p_] == '>') {
                ++p_;
                break;
            }
            std::string key = name();
            // No space is allowed around the equals sign, and single quotes are refused.
            if (key.empty() || p_ + 1 >= s_.size() || s_[p_] != '=' || s_[p_ + 1] != '"') return fail("bad attribute", why);
            p_ += 2;
            size_t e = s_.find('"', p_);
            if (e == std::string::npos) return fail("unterminated attribute", why);
            std::string v;
            if (!unescape(s_.substr(p_, e - p_), &v, why)) return false;
            if (el->attrs.count(key)) return fail("attribute twice: " + key, why);
            el->attrs[key] = v;
            p_ = e + 1;
        }
        // Text around children is joined: "a<b/>c" leaves "ac". Comments and CDATA fail, as "<!"
        // has no name after it.
        for (;;) {
            size_t lt = s_.find('<', p_);
            if (lt == std::string::npos) return fail("unterminated element " + el->name, why);
            if (!unescape(s_.substr(p_, lt - p_), &el->text, why)) return false;
            p_ = lt;
            if (s_.compare(p_, 2, "</") == 0) {
                p_ += 2;
                if (name() != el->name || p_ >= s_.size() || s_[p_] != '>') return fail("mismatched end of " + el->name, why);
                ++p_;
                return true;
            }
            // The child is parsed in place. The recursion adds only to the child's own vector, so
            // the pointer stays valid.
            el->children.emplace_back();
            if (!element(&el->children.back(), why)) return false;
        }
    }
};

