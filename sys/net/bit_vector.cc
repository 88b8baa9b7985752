// Growable bit vectors, from M_TEMP with waiting allocations (they do not fail).
#include "sys/net/bit_vector.h"

#include "sys/sys/malloc.h"

namespace torva {

namespace {

unsigned long size_for(uint32_t nbytes)
{
    return sizeof(bit_vector) + nbytes;
}

} // namespace

bit_vector *bit_vector_init(uint32_t limit)
{
    auto *v = static_cast<bit_vector *>(malloc(size_for(0), M_TEMP, M_WAITOK | M_ZERO));
    v->nbytes = 0;
    v->limit = limit;
    return v;
}

void bit_vector_copy(bit_vector **dst, const bit_vector *src)
{
    auto *v = static_cast<bit_vector *>(malloc(size_for(src->nbytes), M_TEMP, M_WAITOK));
    __builtin_memcpy(v, src, size_for(src->nbytes));
    *dst = v;
}

void bit_vector_reset_all(bit_vector **vp)
{
    uint32_t limit = (*vp)->limit;
    bit_vector_free(*vp);
    *vp = bit_vector_init(limit);
}

void bit_vector_free(bit_vector *v)
{
    free(v, M_TEMP);
}

int bit_vector_isset(const bit_vector *v, uint32_t n)
{
    if ((n >> 3) >= v->nbytes)
        return 0;
    return (v->bits[n >> 3] >> (n & 7)) & 1;
}

int bit_vector_isclear(const bit_vector *v)
{
    for (uint32_t i = 0; i < v->nbytes; i++) {
        if (v->bits[i] != 0)
            return 0;
    }
    return 1;
}

uint32_t bit_vector_ffr(const bit_vector *v)
{
    for (uint32_t w = 0; w + 4 <= v->nbytes; w += 4) {
        // Four bytes as one little-endian word: byte 4w holds bits 32w to 32w + 7.
        uint32_t word = uint32_t{v->bits[w]} | uint32_t{v->bits[w + 1]} << 8 |
                        uint32_t{v->bits[w + 2]} << 16 | uint32_t{v->bits[w + 3]} << 24;
        if (word != 0xffffffff)
            return w * 8 + static_cast<uint32_t>(__builtin_ctz(~word));
    }
    return v->nbytes * 8;
}

int bit_vector_set(bit_vector **vp, uint32_t n)
{
    bit_vector *v = *vp;
    if (v->limit != 0 && n >= v->limit)
        return 1;
    uint32_t k = n >> 3;
    if (k >= v->nbytes) {
        uint32_t grown = (k + 4) & ~3u;
        v = static_cast<bit_vector *>(realloc(v, size_for(grown), M_TEMP, M_WAITOK));
        __builtin_memset(v->bits + v->nbytes, 0, grown - v->nbytes);
        v->nbytes = grown;
        *vp = v;
    }
    v->bits[k] = static_cast<uint8_t>(v->bits[k] | (1u << (n & 7)));
    return 0;
}

int bit_vector_reset(bit_vector **vp, uint32_t n)
{
    bit_vector *v = *vp;
    if (v->limit != 0 && n >= v->limit)
        return 1;
    if ((n >> 3) < v->nbytes)
        v->bits[n >> 3] = static_cast<uint8_t>(v->bits[n >> 3] & ~(1u << (n & 7)));
    return 0;
}

} // namespace torva
