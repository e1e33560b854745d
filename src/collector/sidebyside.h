// Work over many paths done side by side on helper threads, for queries
// that ask nothing of the collection's own state (each thread keeps its own
// judged folders, as the collecting thread does).
#pragma once

#include <cstddef>
#include <functional>

namespace wl::collector {

// Runs work(i) once for every i below n: on `threads` helper threads, or
// here when threads is 0 (or no thread starts). Returns when every call
// has returned; the first fault of a call is thrown here then, and the
// calls not yet begun are left out.
void sideBySide(size_t n, unsigned threads, const std::function<void(size_t)>& work);

}  // namespace wl::collector
