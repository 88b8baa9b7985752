// Pseudo-random values of a given width or below a given bound, from the kernel's shared linear
// congruential generator (seed = seed * 797259821 + 1, modulo 2^32). No lock.
#pragma once

#include <cstdint>

namespace torva {

// The generator's state, shared with random() and srandom().
extern uint32_t randseed;

// A pseudo-random value in 0 .. 2^31 - 1: the high 31 bits of the next state.
uint32_t random();
// Restarts the sequence from seed.
void srandom(uint32_t seed);

uint32_t randlog2(int n);
uint32_t randval(uint32_t bound);

} // namespace torva
