// Error values: plain values with fixed message texts, wrapped with context
// by callers; named errors are compared by identity (through `is`).
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace wl {

class ErrorImpl;

// An error value. A default-constructed Error means "no error".
class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const { return impl_ != nullptr; }
    bool ok() const { return impl_ == nullptr; }

    // The full message, with every wrapped cause ("context: cause").
    std::string message() const;
    // The wrapped cause, or no error.
    Error unwrap() const;
    // True when this error or any error it wraps is `target` (identity).
    bool is(const Error& target) const;
    // The first error in the chain of the given kind, or nullptr.
    template <class T>
    const T* as() const;

    const ErrorImpl* impl() const { return impl_.get(); }
    bool operator==(const Error& o) const { return impl_ == o.impl_; }

private:
    std::shared_ptr<const ErrorImpl> impl_;
};

class ErrorImpl {
public:
    virtual ~ErrorImpl() = default;
    virtual std::string message() const = 0;
    virtual Error cause() const { return {}; }
};

// A fixed text.
Error newError(std::string text);
// Wraps `cause` with context: the message is "context: <cause>".
Error wrap(const Error& cause, std::string context);

// An error of the operating system: its code and text.
class SysError : public ErrorImpl {
public:
    SysError(long code, std::string text) : code(code), text(std::move(text)) {}
    std::string message() const override { return text; }
    long code;
    std::string text;
};

// An operation on a path failed: "op path: cause".
class PathError : public ErrorImpl {
public:
    PathError(std::string op, std::string path, Error cause)
        : op(std::move(op)), path(std::move(path)), err(std::move(cause)) {}
    std::string message() const override;
    Error cause() const override { return err; }
    std::string op;
    std::string path;
    Error err;
};

Error pathError(std::string op, std::string path, Error cause);

// Named errors shared by the file-system code. The platform layers return
// (or wrap) these so that callers can tell the common cases apart.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrPermission;  // "permission denied"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrInvalid;     // "invalid argument"
extern const Error ErrClosed;      // "file already closed"
extern const Error ErrEOF;         // "EOF"

// A system error that is also one of the named errors above (so that
// `is(ErrNotExist)` holds) while keeping the system's code and text.
class KindError : public ErrorImpl {
public:
    KindError(Error kind, long code, std::string text) : kind(std::move(kind)), code(code), text(std::move(text)) {}
    std::string message() const override { return text; }
    Error cause() const override { return kind; }
    Error kind;
    long code;
    std::string text;
};

template <class T>
const T* Error::as() const {
    for (const ErrorImpl* e = impl_.get(); e != nullptr;) {
        if (auto t = dynamic_cast<const T*>(e)) return t;
        Error next = e->cause();
        // Keep the chain alive while walking it: causes are shared and held
        // by their wrapper, so the raw pointer stays valid.
        e = next.impl();
    }
    return nullptr;
}

}  // namespace wl
