// Unit-number allocators: the lowest free number of an inclusive range, handed out and taken
// back, with long runs of allocated or free numbers kept as counts and short mixed stretches as
// bitmaps of up to 120 numbers.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"

namespace torva {

MALLOC_DECLARE(M_UNIT);

// The mutex of allocators made without one of their own.
extern mtx unitmtx;

struct unrhdr;

// One chunk of the range: a run of free numbers (ptr null), a run of allocated numbers (ptr the
// header) or a bitmap (ptr an unrb).
struct unr {
    unr *next;
    unr *prev;
    uint32_t len;
    void *ptr;
};

// Bits per bitmap.
inline constexpr uint32_t NBITS = 120;

// A bitmap: the count of allocated numbers, then bit i (least significant first in each byte)
// set when the chunk's i-th number is allocated. Allocated at a chunk record's size.
struct unrb {
    uint8_t busy;
    uint8_t map[NBITS / 8];
};
static_assert(sizeof(unrb) <= sizeof(unr));

// The range is: `first` allocated numbers, the chunks in order, then `last` free numbers.
struct unrhdr {
    unr *head; // the chunks, ascending
    unr *tail;
    uint32_t low;   // the first number of the range
    uint32_t high;  // the last number of the range
    uint32_t busy;  // allocated numbers
    uint32_t alloc; // chunk records and bitmaps in use
    uint32_t first; // allocated numbers at the start that no chunk represents
    uint32_t last;  // free numbers at the end that no chunk represents
    ::torva::mtx *mtxp; // the mutex that guards it
};

// A new allocator over low..high, guarded by mutex (unitmtx when null). May sleep.
unrhdr *new_unrhdr(uint32_t low, uint32_t high, mtx *mutex);
// Frees the header; every number must have been given back.
void delete_unrhdr(unrhdr *uh);
// The lowest free number, or -1 when the range is exhausted. alloc_unrl expects the header's
// mutex held.
int alloc_unr(unrhdr *uh);
int alloc_unrl(unrhdr *uh);
// Gives an allocated number back. May sleep (before it takes the mutex).
void free_unr(unrhdr *uh, uint32_t item);

} // namespace torva
