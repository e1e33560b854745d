// Comparing names without regard to case, as NTFS compares them: simple
// case folding of each code point.
#pragma once

#include <string>
#include <string_view>

namespace wl {

// Simple case folding of one code point (the common alphabets: Latin,
// Greek, Cyrillic, Armenian, full-width Latin and the letter-like symbols
// that fold onto them).
char32_t foldRune(char32_t c);
// The text under simple case folding: two texts are equal under equalFold
// exactly when their folded texts are equal (a key for maps and sets).
std::string foldCase(std::string_view s);
// Whether two UTF-8 texts are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// text is at least as long as prefix (in bytes) and its head of that length
// equals prefix under simple case folding.
bool hasPrefixFold(std::string_view text, std::string_view prefix);

}  // namespace wl
