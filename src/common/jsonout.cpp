// Tested by tests/artifacts/definition_test.cpp, tests/common/jsonout_test.cpp and tests/pathsafety/cloud_test.cpp.
#include "common/jsonout.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace wl {

namespace {

// Whether an ASCII byte stands for itself in a JSON string.
constexpr bool plainASCII(unsigned char c) {
    // Bytes from 0x80 up are refused so that multi-byte characters reach the UTF-8 check in
    // appendJSONString; 0x7F passes unescaped.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Appends without clearing out, so write can build a whole document in one buffer. Each pass of
// the loop consumes a run of plain bytes, one escaped ASCII byte, or one UTF-8 sequence.
void appendJSONString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // A run of bytes that stand for themselves goes in at once.
        size_t run = i;
        while (run < s.size() && plainASCII(static_cast<unsigned char>(s[run]))) ++run;
        // The jump back to the loop test matters: the run may have ended at the end of s, where
        // s[i] must not be read.
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // Control characters, and < > & (safe inside HTML).
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
            }
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced and
        // skipped, so valid text after it is still kept.
        size_t n = utf8::validSequenceLength(s.substr(i));
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Testing n == 3 first keeps i + 1
        // and i + 2 inside s.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string jsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendJSONString(out, s);
    return out;
}

// Called without a precision, to_chars gives the shortest digits that read back as the same
// double. NaN and the infinities have no JSON form and become null.
std::string jsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    double a = std::fabs(v);
    // Zero is excluded because it is below 1e-6 and would otherwise come out as 0e+00. The bounds
    // are uneven: 1e-6 itself is written as 0.000001, while 1e21 already takes an exponent.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string s(buf, r.ptr);
        // e-07 -> e-7, as JavaScript and Go write exponents.
        size_t e = s.find('e');
        // to_chars writes at least two exponent digits, and e + 2 is the first one after the sign.
        // So 1.5e-07 loses its zero, while 1e+21 and 1e-10 stay as they are.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
        return s;
    }
    // With magnitudes limited to 1e-6 up to 1e21, the fixed form stays far shorter than the 64
    // bytes of buf.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

namespace {

// Serves both Json and OrderedJson; member order is simply the iteration order of J. An indent of
// 0 means compact output, and depth is the nesting level of v itself. Recursion goes as deep as
// the value is nested.
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += jsonNumber(v.template get<double>()); break;
        case nlohmann::json::value_t::string: appendJSONString(out, v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            // Handled early so that an indented empty array stays [] instead of being split over
            // two lines.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                // Elements sit one level deeper than their brackets: with indent 2, [1,2] at depth
                // 0 puts 1 and 2 behind two spaces and the closing bracket at column 0.
                if (indent) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (indent) newline(depth);
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            // An explicit iterator is used because the member's name comes from it.key().
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(depth + 1);
                appendJSONString(out, it.key());
                out += indent ? ": " : ":";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent) newline(depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

// Indent 0 turns off the line breaks and also the space after each colon.
std::string jsonCompact(const Json& v) {
    std::string out;
    write(out, v, 0, 0);
    return out;
}
std::string jsonCompact(const OrderedJson& v) {
    std::string out;
    write(out, v, 0, 0);
    return out;
}
std::string jsonIndent(const Json& v) {
    std::string out;
    write(out, v, 2, 0);
    return out;
}
std::string jsonIndent(const OrderedJson& v) {
    std::string out;
    write(out, v, 2, 0);
    return out;
}

}  // namespace wl
