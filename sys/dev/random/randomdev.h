// The kernel random device's entry points for the rest of the kernel.
#pragma once

namespace torva {

// Fills buf with up to len bytes from the random device's generator; returns the number of bytes
// delivered.
int read_random(void *buf, int len);

// Stand-in: where read_random draws from until the random device exists. Null: the weak
// generator (random()), which always delivers every byte. Tests install a fixed source.
using read_random_fn = int (*)(void *buf, int len);
extern read_random_fn read_random_source;

} // namespace torva
