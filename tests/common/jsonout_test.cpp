/*
 * Checks the JSON writer against exact text: string escaping, number forms, and the compact and
 * indented layouts. The first two tests run tables through the scalar functions; the last two
 * build whole values, one type keeping insertion order and the other sorting its keys.
 */
#include "common/jsonout.h"

#include <gtest/gtest.h>

namespace wl {
namespace {

TEST(JsonOut, StringEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
        {"line\nbreak\ttab\r\\", "\"line\\nbreak\\ttab\\r\\\\\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x1f", "\"\\u001f\""},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "\"sep\\u2028par\\u2029\""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
        // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
        // overlong slash and an encoded surrogate each become U+FFFD.
        {"a\x80z", "\"a\\ufffdz\""},
        {"a\xE6\x97", "\"a\\ufffd\\ufffd\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

// Exponents start at 1e21; 1e20 is still written in full. Doubles near 123456789012345678 lie 16
// apart, so the nearest one prints as 123456789012345680.
TEST(JsonOut, Numbers) {
    struct Case {
        double in;
        const char* want;
    } cases[] = {
        {0, "0"},
        {1234, "1234"},
        {4294967296.0, "4294967296"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {123456789012345678.0, "123456789012345680"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.in), c.want) << c.in;
}

TEST(JsonOut, CompactRecordKeepsFieldOrder) {
    OrderedJson j = OrderedJson::object();
    j["zeta"] = 1;
    j["alpha"] = "a<b";
    // The floating-point 2.0 must come out as 2, without a fraction.
    j["list"] = OrderedJson::array({1, 2.0, true, nullptr});
    j["empty"] = OrderedJson::object();
    EXPECT_EQ(jsonCompact(j), R"({"zeta":1,"alpha":"a\u003cb","list":[1,2,true,null],"empty":{}})");
}

TEST(JsonOut, IndentedReportSortsMapKeysAndHasNoFinalNewline) {
    Json j = Json::object();
    j["b"] = Json::array({"x"});
    j["B"] = 2;
    j["a"] = Json::object({{"k", Json::array()}});
    // Keys sort by byte value: B (0x42), a (0x61), b (0x62), then 0xC3.
    j["\xC3\xA9"] = 3.0;  // bytes 0xC3 0xA9 sort after ASCII
    const char* want =
        "{\n"
        "  \"B\": 2,\n"
        "  \"a\": {\n"
        "    \"k\": []\n"
        "  },\n"
        "  \"b\": [\n"
        "    \"x\"\n"
        "  ],\n"
        "  \"\xC3\xA9\": 3\n"
        "}";
    EXPECT_EQ(jsonIndent(j), want);
}

}  // namespace
}  // namespace wl
