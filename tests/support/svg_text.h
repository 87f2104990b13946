// Where the words of a picture of tscheck --svg reach: each <text>
// element's extent, by the picture's own measure of its words
// (svg_text_width, more than they take in the usual sans-serif fonts), for
// the tests that no text runs past an edge.
#pragma once

#include "svg.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The value of attribute name in the tag that starts at from, or "".
inline std::string attribute_of(const std::string &svg, std::size_t from, const char *name)
{
    const std::size_t end = svg.find('>', from);
    const std::string key = std::string(" ") + name + "=\"";
    const std::size_t at = svg.find(key, from);
    if (at == std::string::npos || at > end)
        return "";
    const std::size_t value = at + key.size();
    return svg.substr(value, svg.find('"', value) - value);
}

inline double number_of(const std::string &svg, std::size_t from, const char *name, double otherwise)
{
    const std::string v = attribute_of(svg, from, name);
    return v.empty() ? otherwise : std::strtod(v.c_str(), nullptr);
}

// The text from from to to, its entities read.
inline std::string words_of(const std::string &svg, std::size_t from, std::size_t to)
{
    std::string words;
    for (std::size_t i = from; i < to; ++i) {
        if (svg[i] != '&') {
            words += svg[i];
            continue;
        }
        const std::size_t end = svg.find(';', i);
        const std::string entity = svg.substr(i, end + 1 - i);
        words += entity == "&lt;" ? '<' : entity == "&gt;" ? '>' : entity == "&amp;" ? '&' : '?';
        i = end;
    }
    return words;
}

// How many times word stands in text.
inline std::size_t occurrences(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// The text elements whose estimated box leaves the picture, each as
// "WORDS: left .. right, top .. bottom"; none for a picture that fits.
inline std::vector<std::string> texts_past_the_edges(const std::string &svg)
{
    const std::size_t root = svg.find("<svg ");
    const double width = number_of(svg, root, "width", 0), height = number_of(svg, root, "height", 0);
    std::vector<std::string> past;
    for (std::size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1)) {
        const double size = number_of(svg, at, "font-size", 16);
        const bool text_bold = attribute_of(svg, at, "font-weight") == "bold";
        bool bold = text_bold;
        const std::size_t end = svg.find("</text>", at);
        // The words, in runs: the element's own, and those of its tspans
        // with their dx and weight.
        double w = 0;
        std::string words;
        for (std::size_t i = svg.find('>', at) + 1; i < end;) {
            std::size_t next = svg.find('<', i);
            next = next > end ? end : next;
            const std::string run = words_of(svg, i, next);
            w += svg_text_width(run.c_str(), size, bold);
            words += run;
            if (next >= end)
                break;
            if (svg.compare(next, 6, "<tspan") == 0) {
                w += number_of(svg, next, "dx", 0);
                const std::string weight = attribute_of(svg, next, "font-weight");
                bold = weight.empty() ? bold : weight == "bold";
            } else {
                bold = text_bold;  // a tspan closes
            }
            i = svg.find('>', next) + 1;
        }
        const std::string anchor = attribute_of(svg, at, "text-anchor");
        const double x = number_of(svg, at, "x", 0), y = number_of(svg, at, "y", 0);
        const double left = anchor == "end" ? x - w : anchor == "middle" ? x - w / 2 : x;
        const double top = y - size, bottom = y + size / 4;
        if (left < 0 || left + w > width || top < 0 || bottom > height)
            past.push_back(words + ": " + std::to_string(left) + " .. " + std::to_string(left + w) + ", " +
                           std::to_string(top) + " .. " + std::to_string(bottom));
    }
    return past;
}

}  // namespace
