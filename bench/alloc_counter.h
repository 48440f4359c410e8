// Counts the heap allocations a benchmark's loop makes: every malloc, calloc
// and realloc of the process (operator new included) while counting is on.
// Under AddressSanitizer through its allocation hooks; otherwise by wrapping
// the C library's allocator. One translation unit per program includes it.
#pragma once

#include <atomic>
#include <cstddef>

namespace bench {

inline std::atomic<bool> countingAllocs{false};
inline std::atomic<long> allocCount{0};

// Makes sure allocations reach noteAlloc (defined below).
void installAllocCounting();

// Counts the allocations made while it lives.
class AllocCounter {
public:
    AllocCounter() {
        installAllocCounting();
        allocCount = 0;
        countingAllocs = true;
    }
    ~AllocCounter() { countingAllocs = false; }
    AllocCounter(const AllocCounter&) = delete;
    AllocCounter& operator=(const AllocCounter&) = delete;
    long count() const { return allocCount.load(); }
};

inline void noteAlloc() {
    if (countingAllocs.load(std::memory_order_relaxed))
        allocCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bench

#if defined(__SANITIZE_ADDRESS__) || defined(DOK_ASAN_RUNTIME)
// The sanitizer runtime's allocation hooks (its interface header is not
// always installed); also for a file built without the sanitizers into a
// program whose heap is theirs (DOK_ASAN_RUNTIME: the sanitized tests).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace bench {
inline void sanitizerMallocHook(const volatile void*, size_t) {
    noteAlloc();
}
inline void sanitizerFreeHook(const volatile void*) {}
inline void installAllocCounting() {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(sanitizerMallocHook, sanitizerFreeHook);
    (void)installed;
}
}  // namespace bench

#else
namespace bench {
// The wrappers below are always in place.
inline void installAllocCounting() {}
}  // namespace bench

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size) {
    bench::noteAlloc();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    bench::noteAlloc();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    bench::noteAlloc();
    return __libc_realloc(p, size);
}
}
#endif
