// What the random device offers the rest of the kernel: entropy samples from event sources.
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

} // namespace torva
