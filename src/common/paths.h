// Source paths: unrooted, slash-separated, first element a drive letter
// without colon (C/Windows/System32); "." alone is the root whose entries are
// the drives; an alternate data stream is ":name" on the last element.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wl::paths {

// Whether name is a valid source path: "." or slash-separated elements with
// no empty, "." or ".." element and no leading or trailing slash.
bool validPath(std::string_view name);

// Lexical slash-path cleaning (Go's path.Clean): collapses "//", resolves
// "." and "..", removes a trailing slash; "" becomes ".".
std::string clean(std::string_view p);

// Joins elements with "/" and cleans the result; empty elements are skipped.
std::string join(std::initializer_list<std::string_view> elems);
std::string join(std::string_view a, std::string_view b);

// The last element ("." for "." or "").
std::string base(std::string_view p);
// Everything before the last element, cleaned ("." when there is none).
std::string dir(std::string_view p);

std::vector<std::string> split(std::string_view p, char sep = '/');

// Whether c is an ASCII letter, as drive letters are.
inline bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII lower case, as Windows compares drive letters and most names.
std::string lowerASCII(std::string_view s);
// ASCII upper case, as drive letters are written.
std::string upperASCII(std::string_view s);

// Joins an output directory with a file name using the platform's rules:
// an empty directory yields the bare name.
std::string joinOS(std::string_view dir, std::string_view name);

}  // namespace wl::paths
