// Tested by tests/artifacts/definition_test.cpp and tests/catalogue/catalogue_test.cpp.
#include "artifacts/definition.h"

#include <charconv>
#include <limits>

#include "common/paths.h"
#include "common/format.h"
#include "common/utf8.h"

namespace wl::artifacts {

namespace {

// A suffix is written in upper case because ParseByteSize compares it with upper-cased text.
struct Unit {
    std::string_view suffix;
    int64_t bytes;
};

// Largest first: "B" must be tested last, or "10MB" would read as "10M" + "B".
constexpr Unit kUnits[] = {
    {"GB", int64_t{1} << 30},
    {"MB", int64_t{1} << 20},
    {"KB", int64_t{1} << 10},
    {"B", 1},
};

bool isSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The range U+2000 to U+200A holds the spaces of fixed width.
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Removes white space (Unicode's) from both ends.
std::string_view trimSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        char32_t c = utf8::decode(s, j);
        if (!isSpace(c)) break;
        i = j;
    }
    s.remove_prefix(i);
    // From the end: step back over one code point at a time.
    while (!s.empty()) {
        // Steps back over continuation bytes, at most four bytes from the end. For U+3000 (E3 80
        // 80) start moves back two bytes and all three are removed.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        size_t j = start;
        char32_t c = utf8::decode(s, j);
        // Trailing bytes that do not decode as exactly one code point up to the end are kept, and
        // trimming stops there.
        if (j != s.size() || !isSpace(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// A base-10 signed 64-bit integer: an optional sign and digits, nothing else.
bool parseInt64(std::string_view t, int64_t& out) {
    if (t.empty()) return false;
    bool neg = false;
    // The sign is taken off here because from_chars accepts no plus sign. A second sign, as in
    // "+-5", then fails as a non-digit.
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return false;
    // The magnitude is read unsigned, since that of the smallest int64_t, 9223372036854775808,
    // does not fit the signed type.
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The second test refuses leftovers: "1.5" stops at the point.
    if (ec != std::errc() || p != t.data() + t.size()) return false;
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (neg) {
        if (v > max + 1) return false;
        // The minimum is assigned directly, because its magnitude cannot be cast to int64_t and
        // then negated.
        out = v == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    } else {
        if (v > max) return false;
        out = static_cast<int64_t>(v);
    }
    return true;
}

OrderedJson stringList(const std::vector<std::string>& v) {
    if (v.empty()) return nullptr;
    return OrderedJson(v);
}

// The element type picks the toJson overload, so lists nest: definitions hold sources, which hold
// their provides and key-value pairs.
template <class T>
OrderedJson structList(const std::vector<T>& v) {
    if (v.empty()) return nullptr;
    OrderedJson out = OrderedJson::array();
    for (const T& x : v) out.push_back(toJson(x));
    return out;
}

}  // namespace

std::string ByteSize::String() const {
    for (const Unit& u : kUnits) {
        if (u.bytes == 1) break;
        // Zero is divisible by every unit and would read "0 GB" without the first test. 3072 fails
        // for GB and MB and gives "3 KB"; 1536 fails for all three and falls through to bytes.
        if (bytes > 0 && bytes % u.bytes == 0) return sprintf("%d %s", bytes / u.bytes, u.suffix);
    }
    return sprintf("%d bytes", bytes);
}

Error ParseByteSize(std::string_view s, ByteSize& out) {
    std::string t = paths::upperASCII(trimSpace(s));
    int64_t mult = 1;
    for (const Unit& u : kUnits) {
        if (t.size() >= u.suffix.size() && std::string_view(t).substr(t.size() - u.suffix.size()) == u.suffix) {
            t = std::string(trimSpace(std::string_view(t).substr(0, t.size() - u.suffix.size())));
            mult = u.bytes;
            break;
        }
    }
    int64_t n = 0;
    if (!parseInt64(t, n) || n < 0) {
        return errorf("invalid byte size %q: want a number of bytes or <n>KB / <n>MB / <n>GB", s);
    }
    if (n > std::numeric_limits<int64_t>::max() / mult) return errorf("invalid byte size %q: too large", s);
    out = ByteSize(n * mult);
    return {};
}

OrderedJson toJson(const KeyValuePair& kv) {
    OrderedJson j = OrderedJson::object();
    j["Key"] = kv.Key;
    j["Value"] = kv.Value;
    return j;
}

OrderedJson toJson(const Provide& p) {
    OrderedJson j = OrderedJson::object();
    j["Key"] = p.Key;
    j["Regex"] = p.Regex;
    j["WMIKey"] = p.WMIKey;
    return j;
}

// Every field is written whatever the source type, so a reader finds the same keys in each source.
OrderedJson toJson(const Attributes& a) {
    OrderedJson j = OrderedJson::object();
    j["Names"] = stringList(a.Names);
    j["Paths"] = stringList(a.Paths);
    j["Separator"] = a.Separator;
    j["Cmd"] = a.Cmd;
    j["Args"] = stringList(a.Args);
    j["Keys"] = stringList(a.Keys);
    j["Query"] = a.Query;
    j["BaseObject"] = a.BaseObject;
    j["KeyValuePairs"] = structList(a.KeyValuePairs);
    j["Timeout"] = a.Timeout;
    j["CIM"] = a.CIM;
    // Writes the plain count, not the text form that String() gives.
    j["MaxSize"] = a.MaxSize.bytes;
    j["MaxTotal"] = a.MaxTotal.bytes;
    j["MaxTotalFill"] = a.MaxTotalFill;
    j["SkipCopied"] = a.SkipCopied;
    j["Secret"] = a.Secret;
    j["Stdin"] = a.Stdin;
    j["CmdAlternatives"] = stringList(a.CmdAlternatives);
    return j;
}

OrderedJson toJson(const Source& s) {
    OrderedJson j = OrderedJson::object();
    j["Parent"] = s.Parent;
    j["Type"] = s.Type;
    j["Attributes"] = toJson(s.Attributes);
    j["Conditions"] = stringList(s.Conditions);
    j["SupportedOs"] = stringList(s.SupportedOs);
    // These are structs with three fields each, while a definition's own Provides is a list of
    // strings.
    j["Provides"] = structList(s.Provides);
    return j;
}

OrderedJson toJson(const ArtifactDefinition& d) {
    OrderedJson j = OrderedJson::object();
    j["Name"] = d.Name;
    j["Doc"] = d.Doc;
    j["Sources"] = structList(d.Sources);
    j["Conditions"] = stringList(d.Conditions);
    j["Provides"] = stringList(d.Provides);
    j["Labels"] = stringList(d.Labels);
    j["SupportedOs"] = stringList(d.SupportedOs);
    j["Urls"] = stringList(d.Urls);
    return j;
}

// With no definitions at all the result is null, not an empty array.
OrderedJson toJson(const std::vector<ArtifactDefinition>& defs) { return structList(defs); }

}  // namespace wl::artifacts
