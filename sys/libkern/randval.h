// Pseudo-random values of a given width or below a given bound, from the kernel's shared linear
// congruential generator (seed = seed * 797259821 + 1, modulo 2^32). No lock.
#pragma once

#include <cstdint>

namespace torva {

// The generator's state, shared with random() and srandom().
extern uint32_t randseed;

uint32_t randlog2(int n);
uint32_t randval(uint32_t bound);

} // namespace torva
