// Printf-style formatting of log lines and messages.
//
// Verbs: %s and %v (the value's text), %d (integer), %q (double-quoted with
// escapes), %x and %X (hex of an integer or of a string's bytes), %f/%g/%e
// with optional width and precision, %%. Every argument is turned into text
// through `toText`, so errors, strings, numbers and bools all work with %s/%v.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.h"

namespace wl {

// One formatted argument: its text form, and its numeric value when it has one.
struct FmtArg {
    enum Kind { Text, Int, Uint, Float, Bool } kind = Text;
    std::string text;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
};

inline FmtArg fmtArg(const std::string& s) { return {FmtArg::Text, s}; }
inline FmtArg fmtArg(std::string_view s) { return {FmtArg::Text, std::string(s)}; }
inline FmtArg fmtArg(const char* s) { return {FmtArg::Text, s ? s : "<nil>"}; }
inline FmtArg fmtArg(char* s) { return fmtArg(static_cast<const char*>(s)); }
inline FmtArg fmtArg(const Error& e) { return {FmtArg::Text, e ? e.message() : "<nil>"}; }
inline FmtArg fmtArg(bool b) {
    FmtArg a{FmtArg::Bool, b ? "true" : "false"};
    a.i = b;
    return a;
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FmtArg fmtArg(T v) {
    FmtArg a;
    if constexpr (std::is_signed_v<T>) {
        a.kind = FmtArg::Int;
        a.i = v;
        a.text = std::to_string(static_cast<long long>(v));
    } else {
        a.kind = FmtArg::Uint;
        a.u = v;
        a.text = std::to_string(static_cast<unsigned long long>(v));
    }
    return a;
}
FmtArg fmtArg(double v);
inline FmtArg fmtArg(float v) { return fmtArg(static_cast<double>(v)); }

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... Args>
std::string sprintf(std::string_view fmt, const Args&... args) {
    return formatArgs(fmt, std::vector<FmtArg>{fmtArg(args)...});
}

// The values' texts separated by single spaces.
template <class... Args>
std::string sprintln(const Args&... args) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += fmtArg(args).text, first = false), ...);
    return out;
}

// A Go-style double-quoted string: printable UTF-8 kept, the rest escaped.
std::string quote(std::string_view s);

// Go's text of a duration: 10m0s, 2s, 1.5s, 300ms, 0s.
std::string durationString(std::chrono::nanoseconds d);

// An error whose text is formatted; %w is not special: wrap explicitly.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
    return newError(sprintf(fmt, args...));
}

}  // namespace wl
