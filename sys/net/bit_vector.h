// Growable bit vectors: membership of small integers, with a first-clear-bit search. A vector is
// one allocation (byte count, bit limit, then the bits) that growing may move, so the operations
// that can reallocate take the address of the caller's pointer. No lock: the owner serialises.
#pragma once

#include <cstdint>

namespace torva {

struct bit_vector {
    uint32_t nbytes; // bit bytes that follow, a multiple of 4
    uint32_t limit;  // bits at or above it may not be set or cleared; 0: no limit
    uint8_t bits[];  // bit n: byte n >> 3, mask 1 << (n & 7)
};

bit_vector *bit_vector_init(uint32_t limit);
void bit_vector_copy(bit_vector **dst, const bit_vector *src);
void bit_vector_reset_all(bit_vector **vp);
void bit_vector_free(bit_vector *v);
int bit_vector_isset(const bit_vector *v, uint32_t n);
int bit_vector_isclear(const bit_vector *v);
uint32_t bit_vector_ffr(const bit_vector *v);
int bit_vector_set(bit_vector **vp, uint32_t n);
int bit_vector_reset(bit_vector **vp, uint32_t n);

} // namespace torva
