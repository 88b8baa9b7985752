// Linker sets: arrays of pointers that the linker gathers from every object file.
//
// A declaration anywhere in the kernel adds one pointer to a named set; start-up code walks the
// set. The order is the link order (object files in the order they are linked, entries in the
// order they are declared within a file), which is fixed for a given build: it never depends on
// C++ static-initialisation order. The kernel library is linked whole so no entry is dropped.
//
//   DATA_SET(sysinit_set, my_record);          // adds &my_record
//   SET_DECLARE(sysinit_set, struct sysinit);  // at file scope, where the set is walked
//   struct sysinit **p;
//   SET_FOREACH(p, sysinit_set) { ... }
#pragma once

#include <cstddef>

// Each set lives in its own ELF section named "set_<name>"; the linker defines __start_ and
// __stop_ symbols for sections whose names are C identifiers. Such sections are also left alone by
// the address sanitizer, so the pointers lie back to back.
#define TORVA_SET_SECTION(set) "set_" #set

#define TORVA_SET_CONCAT2(a, b) a##b
#define TORVA_SET_CONCAT(a, b) TORVA_SET_CONCAT2(a, b)

// Adds a pointer to sym (any object) to the set. The pointers are writable: the start-up
// sequence orders its set in place.
#define DATA_SET(set, sym)                                                                         \
    [[gnu::used, gnu::section(TORVA_SET_SECTION(set))]] static const void *                         \
        TORVA_SET_CONCAT(__set_##set##_sym_, sym) = static_cast<const void *>(&(sym))

#define TEXT_SET(set, sym) DATA_SET(set, sym)

// Declares the bounds of a set so that it can be walked; use at file scope (or inside a
// namespace). ptype is the type each pointer points to. An empty set has equal bounds.
#define SET_DECLARE(set, ptype)                                                                    \
    extern "C" {                                                                                   \
    [[gnu::weak, gnu::visibility("hidden")]] extern ptype *__start_set_##set[];                    \
    [[gnu::weak, gnu::visibility("hidden")]] extern ptype *__stop_set_##set[];                     \
    }                                                                                              \
    static_assert(true, "")

#define SET_BEGIN(set) (__start_set_##set)
#define SET_LIMIT(set) (__stop_set_##set)
#define SET_COUNT(set) static_cast<size_t>(SET_LIMIT(set) - SET_BEGIN(set))
#define SET_ITEM(set, i) ((SET_BEGIN(set))[i])

#define SET_FOREACH(pvar, set) for (pvar = SET_BEGIN(set); pvar < SET_LIMIT(set); pvar++)
