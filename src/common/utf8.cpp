// Tested by tests/common/helpers_test.cpp, tests/doublestar/fuzz/fuzz_glob.cpp and tests/ntfs/hostile_test.cpp.
#include "common/utf8.h"

namespace wl::utf8 {

// The lead byte picks the length, and for the leads E0, ED, F0 and F4 the second byte must also
// fall in a narrower range. decode, valid and sanitize all step by this result, so they agree on
// what is well formed.
size_t validSequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // The bounds test comes first, so a sequence cut short by the end of s gives 0 instead of a
    // read past it.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only encode values below 0x80, which must take one
    // byte.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

char32_t decode(std::string_view s, size_t& i) {
    // i must not exceed s.size(), or substr throws; at exactly s.size() the result is U+FFFD and i
    // ends up past the end, so callers test i first.
    size_t n = validSequenceLength(s.substr(i));
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t cp;
    switch (n) {
        case 1: cp = b(0); break;
        case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    i += n;
    return cp;
}

bool valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = validSequenceLength(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append(std::string& out, char32_t cp) {
    // Replacing before the length is chosen keeps the appended bytes valid UTF-8; U+FFFD then
    // takes the three-byte branch.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = validSequenceLength(s.substr(i));
        if (n == 0) {
            // These bytes are U+FFFD in UTF-8. Each bad byte gets its own, so a truncated E2 82
            // yields two and the result can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = decode(s, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair
            // D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate without a low one after it falls to the next branch, and the unit that
        // follows is still read on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // Together with the loop's own increment this consumes both halves of the pair.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append(out, c);
    }
    return out;
}

}  // namespace wl::utf8
