// Tested by tests/common/helpers_test.cpp.
#include "common/errors.h"

namespace wl {

namespace {

// Implements errors as shared chains of small objects: a plain text ends a chain, and a wrapper
// adds context and points to its cause. An Error without an object means success, and the
// functions here accept it.
class TextError : public ErrorImpl {
public:
    explicit TextError(std::string t) : text(std::move(t)) {}
    std::string message() const override { return text; }
    std::string text;
};

class WrapError : public ErrorImpl {
public:
    WrapError(Error c, std::string ctx) : err(std::move(c)), context(std::move(ctx)) {}
    // Wrapping ErrNotExist with the context "open" reads "open: file does not exist".
    std::string message() const override { return context + ": " + err.message(); }
    Error cause() const override { return err; }
    Error err;
    std::string context;
};

}  // namespace

std::string Error::message() const { return impl_ ? impl_->message() : std::string(); }

Error Error::unwrap() const { return impl_ ? impl_->cause() : Error(); }

bool Error::is(const Error& target) const {
    // An empty target matches only an empty error; otherwise the loop tries this error and then
    // each cause until the chain ends.
    if (!target) return !impl_;
    for (Error e = *this; e; e = e.unwrap()) {
        if (e == target) return true;
    }
    return false;
}

Error newError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error wrap(const Error& cause, std::string context) {
    // No error stays no error, so a result can be wrapped without testing it first.
    if (!cause) return {};
    return Error(std::make_shared<WrapError>(cause, std::move(context)));
}

std::string PathError::message() const { return op + " " + path + ": " + err.message(); }

// Unlike wrap, this makes an error even from an empty cause, so call it only after a failure.
Error pathError(std::string op, std::string path, Error cause) {
    return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause)));
}

const Error ErrNotExist = newError("file does not exist");
const Error ErrPermission = newError("permission denied");
const Error ErrExist = newError("file already exists");
const Error ErrInvalid = newError("invalid argument");
const Error ErrClosed = newError("file already closed");
const Error ErrEOF = newError("EOF");

}  // namespace wl
