// Tested by tests/common/helpers_test.cpp, tests/drives/wine_test.cpp and tests/ntfs/sourcefs_test.cpp.
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace wl {

// Turns typed arguments into text and puts them into printf-style patterns. An FmtArg carries
// finished text and, for numbers, the raw value, so formatArgs copies the text for %s, %v and %d
// but goes back to the value for hex and floating-point verbs. A missing or surplus argument is no
// failure: it shows up as a %! marker in the output. Here a double gets the shortest text that
// reads back as the same value, with NaN and infinities spelled out first. Durations are built
// separately, with integer arithmetic alone.
FmtArg fmtArg(double v) {
    FmtArg a;
    a.kind = FmtArg::Float;
    a.f = v;
    if (std::isnan(v)) {
        a.text = "NaN";
    } else if (std::isinf(v)) {
        a.text = v > 0 ? "+Inf" : "-Inf";
    } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        a.text.assign(buf, r.ptr);
    }
    return a;
}

// ASCII is handled byte by byte and everything above it one UTF-8 sequence at a time, so a valid
// multi-byte character is copied whole. The bytes 61 0A FF come out as "a\n\xff".
std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8::validSequenceLength(s.substr(i));
        // Length 0 means no valid sequence starts here. Only this one byte is escaped, so decoding
        // picks up again at the very next byte.
        if (n == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
    return out;
}

namespace {

// Text gives two digits per byte, so leading zeros stay. An integer gives its magnitude without
// padding, with any minus sign in front: -255 becomes -ff.
std::string hexOf(const FmtArg& a, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    if (a.kind == FmtArg::Text) {
        for (unsigned char c : a.text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    bool neg = a.kind == FmtArg::Int && a.i < 0;
    // The cast to unsigned comes before the negation because the magnitude of the smallest int64_t
    // does not fit the signed type.
    uint64_t v = a.kind == FmtArg::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
    // The body runs before the test, so 0 still yields one digit.
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    if (neg) out.insert(out.begin(), '-');
    return out;
}

}  // namespace

// One pass over the pattern; next is the index of the first unused argument and moves only when a
// verb consumes one.
std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // A lone % at the very end has no verb: "100%" gives "100%!(NOVERB)". Leaving the loop
        // still lets unused arguments be reported below.
        if (i + 1 >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // Flags, width and precision.
        size_t start = i;
        ++i;
        std::string spec = "%";
        while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) spec += fmt[i++];
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec += fmt[i++];
        if (i < fmt.size() && fmt[i] == '.') {
            spec += fmt[i++];
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') spec += fmt[i++];
        }
        // The pattern ended inside a specification such as "%5", so it is copied as written, from
        // its percent sign.
        if (i >= fmt.size()) {
            out.append(fmt.substr(start));
            break;
        }
        char verb = fmt[i];
        // %% is tested before the argument check because it consumes no argument.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = args[next++];
        std::string text;
        switch (verb) {
            case 's':
            case 'v':
            case 'd': text = a.text; break;
            case 'q': text = quote(a.text); break;
            case 'x':
            case 'X': text = hexOf(a, verb == 'X'); break;
            case 'f':
            case 'g':
            case 'e': {
                double v = a.kind == FmtArg::Float  ? a.f
                           : a.kind == FmtArg::Int  ? static_cast<double>(a.i)
                           : a.kind == FmtArg::Uint ? static_cast<double>(a.u)
                                                    : 0.0;
                char buf[128];
                // The collected flags, width and precision go to snprintf unchanged. It does the
                // padding itself, hence the continue past the padding code below.
                std::snprintf(buf, sizeof buf, (spec + verb).c_str(), v);
                out += buf;
                continue;
            }
            // An unknown verb still uses up its argument, which keeps later verbs aligned: %z with
            // 5 gives "%!z(5)".
            default: text = std::string("%!") + verb + "(" + a.text + ")";
        }
        // Width and left-alignment for the text verbs.
        size_t width = 0;
        bool left = spec.find('-') != std::string::npos;
        // A 0 right after the percent sign is the padding flag, not a width digit. For %05d the
        // loop skips it and reads width 5, so 42 becomes 00042.
        bool zero = spec.size() > 1 && spec[1] == '0';
        for (char d : spec)
            if (d >= '0' && d <= '9' && !(zero && width == 0 && d == '0')) width = width * 10 + (d - '0');
        // Width counts bytes, not characters, and is a minimum: longer text is never cut.
        if (text.size() < width) {
            std::string pad(width - text.size(), zero && !left ? '0' : ' ');
            text = left ? text + pad : pad + text;
        }
        out += text;
    }
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += args[k].text;
        }
        out += ")";
    }
    return out;
}

namespace {

// The digits are filled from the right, so leading zeros of the fraction survive: v = 50 with prec
// 3 gives "050", then ".05". A zero fraction gives an empty string without a point.
std::string fracDigits(uint64_t v, int prec) {
    // v holds prec decimal digits of a fraction; drop trailing zeros.
    std::string s(prec, '0');
    for (int i = prec - 1; i >= 0; --i) {
        s[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
}

}  // namespace

std::string durationString(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Adding 1 before negating and again afterwards avoids signed overflow for the smallest
    // int64_t.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        // Below one second: ns, µs or ms with a fraction.
        if (u < 1000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1000000ULL) {
            out = std::to_string(u / 1000) + fracDigits(u % 1000, 3) + "\xC2\xB5s";
        } else {
            out = std::to_string(u / 1000000) + fracDigits(u % 1000000, 6) + "ms";
        }
    } else {
        uint64_t secs = u / 1000000000ULL;
        // Built from the seconds leftwards, adding a larger unit only when it is reached; smaller
        // units then stay even at zero. 3600 s gives "0s", "0m0s" and finally "1h0m0s".
        std::string s = std::to_string(secs % 60) + fracDigits(u % 1000000000ULL, 9) + "s";
        uint64_t mins = secs / 60;
        if (mins > 0) {
            uint64_t hours = mins / 60;
            s = std::to_string(mins % 60) + "m" + s;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

}  // namespace wl
