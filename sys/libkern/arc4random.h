// The kernel's fast pseudo-random bytes: an RC4 keystream stirred from the random device at the
// first use and again after 65536 bytes or 300 seconds.
#pragma once

#include <cstdint>

namespace torva {

// Start-up: the state becomes the identity permutation with both indexes 0, due for a stir.
void arc4_init();
// Fills len bytes of ptr; stirs first when reseed is non-zero or a stir is due. Never fails.
void arc4rand(void *ptr, uint32_t len, int reseed);
// Four bytes as a number, the first byte most significant.
uint32_t arc4random();

} // namespace torva
