#pragma once

// The checks of ASCII text that requests, links and the configuration share.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qpk::serve {

// True when text begins with prefix, letters compared without regard to case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// True when c is a hexadecimal digit, either case.
inline bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True when text is one or more decimal digits 0 to 9, and nothing else.
inline bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when text is one or more hexadecimal digits, and nothing else.
inline bool AllHexDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsHexDigit);
}

}  // namespace qpk::serve
