// Tested by tests/pathsafety/winpath_test.cpp.
#include "common/casefold.h"

#include "common/utf8.h"

namespace wl {

char32_t foldRune(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    // Latin-1: À..Þ except ×.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0xB5) return 0x3BC;  // micro sign folds onto Greek mu
    // Latin Extended-A: pairs, with the runs that start on an odd code point.
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
        if (c == 0x178) return 0xFF;
        if (c == 0x17F) return 's';
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    // Greek.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c == 0x3C2) return 0x3C3;  // final sigma
    // Cyrillic.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return (c % 2 == 0) ? c + 1 : c;
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    // Armenian.
    if (c >= 0x531 && c <= 0x556) return c + 0x30;
    // Latin Extended Additional.
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x1E9E) return 0xDF;  // capital sharp s
    // Letter-like symbols.
    if (c == 0x2126) return 0x3C9;  // ohm -> omega
    if (c == 0x212A) return 'k';    // kelvin
    if (c == 0x212B) return 0xE5;   // angstrom
    // Full-width Latin.
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
    return c;
}

std::string foldCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) utf8::append(out, foldRune(utf8::decode(s, i)));
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldRune(utf8::decode(a, i)) != foldRune(utf8::decode(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

bool hasPrefixFold(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace wl
