// A test name from any text, for tables of cases written as text: letters
// and digits kept, '#' and '.' spelled out, anything else an underscore.
#pragma once

#include <cctype>
#include <string>

inline std::string caseName(const std::string &text)
{
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (c == '#')
            name += "_hash_";
        else if (c == '.')
            name += "_dot_";
        else
            name += "_";
    }
    return name.empty() ? "empty" : name;
}
