// UTF-8 and UTF-16 helpers.
#pragma once

#include <string>
#include <string_view>

namespace wl::utf8 {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when
// the first bytes are not valid UTF-8 (overlong forms, surrogates and code
// points above U+10FFFF are invalid).
size_t validSequenceLength(std::string_view s);

// Decodes one code point at s[i]; on invalid input returns U+FFFD and
// advances by one byte.
char32_t decode(std::string_view s, size_t& i);

bool valid(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

void append(std::string& out, char32_t cp);

// UTF-16 conversions. Unpaired surrogates become U+FFFD in toUTF8.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

}  // namespace wl::utf8
