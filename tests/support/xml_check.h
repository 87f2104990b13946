// A small checker of well-formed XML for the tests of tscheck --svg and of
// the pages, which are written XML-clean.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace {

// Why doc is not a well-formed XML document with an <svg> root (or the
// root named), or "" when it is: declaration or doctype, elements nested and
// closed, attributes quoted, text and attribute values with no raw '<' or
// '&' outside the five entities and character references.
class xml_reader {
public:
    // Keeps a reference to doc, not a copy, so the string must outlive the reader. The reader
    // moves i forward through it and is meant for one call of problem().
    explicit xml_reader(const std::string &doc, const std::string &root_name = "svg") : d(doc), want(root_name) {}

    std::string problem()
    {
        // The declaration is accepted at byte 0 only. After leading white space it would reach
        // element(), which refuses the '?' as a name.
        if (d.compare(0, 5, "<?xml") == 0) {
            std::size_t end = d.find("?>");
            if (end == std::string::npos)
                return "unclosed declaration";
            i = end + 2;
        }
        space();
        if (d.compare(i, 9, "<!DOCTYPE") == 0) {
            std::size_t end = d.find('>', i);
            if (end == std::string::npos)
                return "unclosed doctype";
            i = end + 1;
            space();
        }
        std::string root;
        // The innermost failure sets why, and the callers pass false up without touching it or i,
        // so the message names the place where reading stopped.
        if (!element(root))
            return why + " at byte " + std::to_string(i);
        if (root != want)
            return "root is <" + root + ">";
        space();
        if (i != d.size())
            return "content after the root at byte " + std::to_string(i);
        return "";
    }

private:
    const std::string &d;
    std::string want;
    std::size_t i = 0;
    std::string why;

    // Returns false so that a check can record its message and give up in one expression, as in
    // "ok || fail(...)".
    bool fail(const char *what)
    {
        why = what;
        return false;
    }
    void space()
    {
        while (i < d.size() && (d[i] == ' ' || d[i] == '\n' || d[i] == '\t' || d[i] == '\r'))
            ++i;
    }
    static bool name_char(char c)
    {
        // The cast is needed because isalnum is undefined for negative values, which a byte above
        // 0x7F can be where char is signed.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.';
    }
    bool name(std::string &out)
    {
        std::size_t start = i;
        while (i < d.size() && name_char(d[i]))
            ++i;
        out = d.substr(start, i - start);
        return !out.empty() || fail("name expected");
    }
    // On success i stands just past the ';'. The ';' may be at most 10 bytes after the '&', so one
    // far off in later text does not close a stray '&'. For "&#160;" the distance is 5 and r is
    // "#160"; character references are taken in decimal digits.
    bool reference()  // at '&'
    {
        std::size_t end = d.find(';', i);
        if (end == std::string::npos || end - i > 10)
            return fail("unterminated reference");
        std::string r = d.substr(i + 1, end - i - 1);
        bool ok = r == "lt" || r == "gt" || r == "amp" || r == "quot" || r == "apos" ||
                  (r.size() > 1 && r[0] == '#' && r.find_first_not_of("0123456789", 1) == std::string::npos);
        i = end + 1;
        return ok || fail("unknown reference");
    }
    // Reads one element from its '<' to just past its end, calling itself for each child, so the
    // call depth equals the nesting depth. tag gives the name back, which problem() compares with
    // the wanted root and the content loop ignores for children.
    bool element(std::string &tag)
    {
        if (i >= d.size() || d[i] != '<')
            return fail("element expected");
        ++i;
        if (!name(tag))
            return false;
        std::vector<std::string> seen;
        for (;;) {
            space();
            if (i >= d.size())
                return fail("unclosed start tag");
            // An empty element has no content or end tag, so it ends here without reaching the
            // second loop.
            if (d.compare(i, 2, "/>") == 0) {
                i += 2;
                return true;
            }
            if (d[i] == '>') {
                ++i;
                break;
            }
            std::string attribute;
            if (!name(attribute))
                return false;
            for (const std::string &s : seen)
                if (s == attribute)
                    return fail("attribute given twice");
            seen.push_back(attribute);
            space();
            if (i >= d.size() || d[i] != '=')
                return fail("'=' expected");
            ++i;
            space();
            if (i >= d.size() || (d[i] != '"' && d[i] != '\''))
                return fail("quoted value expected");
            // Only the same quote ends the value, so the other kind may stand inside it.
            char quote = d[i++];
            while (i < d.size() && d[i] != quote) {
                if (d[i] == '<')
                    return fail("'<' in an attribute value");
                // Both branches move i forward: reference() steps over a whole reference, and the
                // comma expression steps one byte and yields false, meaning no failure.
                if (d[i] == '&' ? !reference() : (++i, false))
                    return false;
            }
            if (i >= d.size())
                return fail("unclosed attribute value");
            ++i;
        }
        // Content: text, child elements, then the end tag.
        for (;;) {
            if (i >= d.size())
                return fail("missing end tag");
            // Tested before the plain '<', or an end tag would be read as a child and fail at its
            // '/'.
            if (d.compare(i, 2, "</") == 0) {
                i += 2;
                std::string end;
                if (!name(end))
                    return false;
                space();
                // Each end tag must match the innermost open element: in <a><b></a> the name a
                // meets tag b and fails.
                if (end != tag || i >= d.size() || d[i] != '>')
                    return fail("end tag does not match");
                ++i;
                return true;
            }
            // Any other '<' must open a child, so a comment or CDATA section in the content fails
            // with "name expected" at the '!'.
            if (d[i] == '<') {
                std::string child;
                if (!element(child))
                    return false;
            } else if (d[i] == '&') {
                if (!reference())
                    return false;
            } else {
                ++i;
            }
        }
    }
};

// The reader lives only within this expression, so its reference to doc stays valid even when doc
// is a temporary of the caller.
inline std::string xml_problem(const std::string &doc, const std::string &root = "svg")
{
    return xml_reader(doc, root).problem();
}

}  // namespace
