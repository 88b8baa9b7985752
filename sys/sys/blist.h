// The block bitmap of a swap area: which of a fixed number of blocks are free, kept as a radix
// tree whose leaves are 32-bit bitmaps and whose inner nodes summarise 16 children by their free
// count and a hint of the longest free run below. No lock: the swap pager serialises its calls.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_SWAP);

// The answer for no block.
inline constexpr int64_t BLIST_NONE = 0x80000000LL;
inline constexpr int64_t BLIST_BMAP_RADIX = 32; // blocks per leaf
inline constexpr int64_t BLIST_META_RADIX = 16; // children per inner node

// A node: a leaf's bitmap (bit set: block free) or an inner node's free count, and the hint
// (-1 marks a terminator: this node and every later sibling lie beyond the blocks managed).
struct blmeta {
    uint64_t u;
    int64_t bighint;
};

struct blist {
    int64_t blocks; // blocks managed
    int64_t radix;  // blocks the root covers: 32 * 16^k
    int64_t skip;   // nodes below the root in a full tree of that radix
    int64_t free;   // free blocks
    blmeta *root;   // the node array, depth first
    int64_t nodes;  // nodes allocated
};

blist *blist_create(int64_t blocks);
void blist_destroy(blist *bl);
int64_t blist_alloc(blist *bl, int64_t count);
void blist_free(blist *bl, int64_t block, int64_t count);
int64_t blist_fill(blist *bl, int64_t block, int64_t count);
void blist_resize(blist **blp, int64_t count, int freenew);

} // namespace torva
