// The kernel's exported symbols: what modules may link against and what the linker shows for the
// kernel file. The kernel runs as host code, so its symbols are listed here rather than read from
// a dynamic section of its own; each appears at its place in the made-up kernel range (the host
// image's kernel addresses), and the linker builds the kernel file's dynamic section, hash table,
// symbols and strings from this list at start-up.
//
//   KERNEL_SYMBOL(malloc, "malloc", STT_FUNC);
#pragma once

#include <cstdint>

#include "sys/sys/linker_set.h"

namespace torva {

struct kernel_symbol {
    const char *name;
    const void *(*addr)(); // the symbol's host address
    uint32_t size;
    uint8_t type; // STT_FUNC or STT_OBJECT
};

inline constexpr uint8_t STT_OBJECT = 1;

#define KERNEL_SYMBOL(sym, symname, symtype)                                                       \
    constinit const ::torva::kernel_symbol kernel_symbol_##sym = {                                 \
        symname, []() -> const void * { return reinterpret_cast<const void *>(&(sym)); }, 0,       \
        (symtype)};                                                                                \
    DATA_SET(kernel_symbol_set, kernel_symbol_##sym)

} // namespace torva
