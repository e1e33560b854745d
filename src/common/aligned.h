#pragma once
// Page-aligned heap blocks for raw device reads (unbuffered volume handles
// want sector-aligned buffers). Built on malloc rather than aligned new:
// the aligned operator new of the MinGW runtime imports _aligned_malloc,
// which the msvcrt.dll of the oldest supported Windows does not promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace wl {

// Returns a block of size bytes whose address is a multiple of align (a
// power of two). Throws std::bad_alloc when memory is short.
inline void* alignedAlloc(size_t size, size_t align) {
    if (align < alignof(void*)) align = alignof(void*);
    if (size > SIZE_MAX - align - sizeof(void*)) throw std::bad_alloc();
    void* raw = std::malloc(size + align + sizeof(void*));
    if (!raw) throw std::bad_alloc();
    uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    uintptr_t aligned = (start + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<void*>(aligned);
}

inline void alignedFree(void* p) {
    if (p) std::free(reinterpret_cast<void**>(p)[-1]);
}

struct AlignedFree {
    void operator()(void* p) const { alignedFree(p); }
};

}  // namespace wl
