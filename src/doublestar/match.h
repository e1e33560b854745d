// Pattern pieces of the glob engine: splitting a pattern into components,
// telling literal components apart, the `**` component and the matching of
// one component against one directory entry name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace wl::doublestar {

// The default number of levels a bare `**` descends.
constexpr int kDefaultDepth = 3;

// Splits s at every `sep` that is not preceded by a backslash. The escaping
// backslash stays in the piece.
std::vector<std::string> splitPathOnSeparator(std::string_view s, char sep);

// Whether the component is `**` optionally followed by decimal digits.
bool isDoubleStar(std::string_view component);

// The levels a `**` component may descend: its number, or kDefaultDepth for
// a bare `**`. Very large numbers are capped.
int getDepth(std::string_view component);

// Whether the component names exactly one entry, and that entry's name: a
// component without any of * ? [ { and backslash, or one whose backslashes
// each escape one character and whose sets each hold exactly one ordinary
// character, and whose plain text then is neither "." nor ".." and holds no
// slash or backslash.
bool literalComponent(std::string_view component, std::string& plain);

// Matches one component against one name. Sets `matched`; returns
// ErrBadPattern when a malformed part of the component is reached.
Error matchComponent(std::string_view component, std::string_view name, bool& matched);

}  // namespace wl::doublestar
