// Byte streams.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"

namespace wl {

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of data or returns an error.
    virtual Error write(std::string_view data) = 0;
};

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to n bytes into buf; sets got. Returns ErrEOF (with got == 0)
    // at the end.
    virtual Error read(void* buf, size_t n, size_t& got) = 0;
};

// A writer into a string (tests, small buffers).
class StringWriter : public Writer {
public:
    Error write(std::string_view data) override {
        text.append(data);
        return {};
    }
    std::string text;
};

}  // namespace wl
