// Poisoning of kernel memory for AddressSanitizer.
//
// In the sanitizer build the allocators mark free memory unusable, so a read or write of a freed
// zone item or malloc block is reported at once; allocation marks it usable again. In any other
// build these are no-ops.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_KASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TORVA_KASAN)
#define TORVA_KASAN 1
#endif

#ifdef TORVA_KASAN
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#endif

namespace torva {

inline void kasan_poison(const void *addr, size_t size)
{
#ifdef TORVA_KASAN
    __asan_poison_memory_region(addr, size);
#else
    (void)addr;
    (void)size;
#endif
}

inline void kasan_unpoison(const void *addr, size_t size)
{
#ifdef TORVA_KASAN
    __asan_unpoison_memory_region(addr, size);
#else
    (void)addr;
    (void)size;
#endif
}

} // namespace torva
