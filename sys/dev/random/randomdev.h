// The random device: entropy samples from event sources, and random bytes for the rest of
// the kernel.
#pragma once

#include <cstdint>

namespace torva {

// Entropy sources.
enum random_entropy_source : int { RANDOM_INTERRUPT = 4 };

// Which sources are harvested (non-zero: harvested).
struct harvest_select {
    int ethernet;
    int point_to_point;
    int interrupt;
    int swi;
};
extern harvest_select harvest;

// Passes a sample of count bytes, valued at bits (and frac) bits of entropy, from source.
void random_harvest(const void *entropy, unsigned count, unsigned bits, unsigned frac,
                    int source);

// Fills buf with up to len bytes from the random device's generator; returns the number of bytes
// delivered.
int read_random(void *buf, int len);

// Stand-in: where read_random draws from until the random device exists. Null: the weak
// generator (random()), which always delivers every byte. Tests install a fixed source.
using read_random_fn = int (*)(void *buf, int len);
extern read_random_fn read_random_source;

} // namespace torva
