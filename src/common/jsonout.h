// JSON output in this program's conventions.
//
// Records are written compact; reports are indented by two spaces with no
// final line break. Objects built as `Json` (nlohmann::json) keep their
// members in byte order of the keys; objects built as `OrderedJson` keep the
// order in which members were added (struct records). In strings "<", ">"
// and "&" are written as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and invalid UTF-8 bytes as \ufffd. Whole-number
// floating-point values are written without a fraction.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wl {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string jsonCompact(const Json& v);
std::string jsonCompact(const OrderedJson& v);
std::string jsonIndent(const Json& v);
std::string jsonIndent(const OrderedJson& v);

// A JSON string literal (with quotes) in the conventions above.
std::string jsonString(std::string_view s);
// jsonString's text appended to out.
void appendJSONString(std::string& out, std::string_view s);
// A JSON number for a double in the conventions above (shortest form).
std::string jsonNumber(double v);

}  // namespace wl
