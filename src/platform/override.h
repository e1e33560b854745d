// Scoped replacement of a replaceable operation or of a facility's table of
// operations: the value in force when the override is made comes back when
// it goes out of scope, whatever the test did in between.
//
//   platform::ScopedOverride guard(platform::cloud());
//   platform::cloud().recallGuardSet = [] { ... };
#pragma once

#include <utility>

namespace wl::platform {

template <class T>
class ScopedOverride {
public:
    explicit ScopedOverride(T& slot) : slot_(slot), saved_(slot) {}
    ScopedOverride(T& slot, T replacement) : slot_(slot), saved_(slot) { slot_ = std::move(replacement); }
    ~ScopedOverride() { slot_ = std::move(saved_); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

    // The value that comes back at the end of the scope.
    const T& saved() const { return saved_; }

private:
    T& slot_;
    T saved_;
};

}  // namespace wl::platform
