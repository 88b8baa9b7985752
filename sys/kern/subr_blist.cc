// The radix-tree block bitmap. Nodes lie depth first in one array: child k of an inner node whose
// subtree has skip s lies s/16 * k + 1 entries after it. An inner node whose free count equals its
// radix is all-free and its children are stale until something is allocated or filled below it.
#include "sys/sys/blist.h"

#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_SWAP, "SWAP", "swap area bitmaps");

namespace {

constexpr uint32_t ALL = 0xffffffff;

uint32_t run_mask(int64_t first, int64_t count)
{
    uint32_t m = count >= 32 ? ALL : ((uint32_t{1} << count) - 1);
    return m << first;
}

// Sets up the nodes of a subtree covering count of its radix blocks (all allocated), the first
// child beyond them a terminator; returns the number of nodes used, terminator included.
int64_t radix_init(blmeta *scan, int64_t radix, int64_t skip, int64_t count)
{
    if (scan != nullptr)
        *scan = {0, 0};
    if (radix == BLIST_BMAP_RADIX)
        return 1;
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    int64_t used = 1;
    for (int64_t i = 1; i <= skip; i += next_skip) {
        if (count <= 0) {
            if (scan != nullptr)
                scan[i] = {0, -1};
            used = i + 1;
            break;
        }
        int64_t sub = count < cr ? count : cr;
        used = i + radix_init(scan != nullptr ? scan + i : nullptr, cr, next_skip - 1, sub);
        count -= cr;
    }
    return used;
}

// The children of an all-free inner node, made all-free too.
void rebuild_children(blmeta *scan, int64_t radix, int64_t skip)
{
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    for (int64_t i = 1; i <= skip; i += next_skip) {
        if (scan[i].bighint == -1)
            break;
        if (cr == BLIST_BMAP_RADIX) {
            scan[i] = {ALL, BLIST_BMAP_RADIX};
        } else {
            scan[i] = {static_cast<uint64_t>(cr), cr};
        }
    }
}

int64_t blst_leaf_alloc(blmeta *scan, int64_t blk, int64_t count)
{
    auto orig = static_cast<uint32_t>(scan->u);
    if (orig == 0) {
        scan->bighint = 0;
        return BLIST_NONE;
    }
    if (count == 1) {
        // The lowest set bit, by halving.
        int r = 0;
        uint32_t v = orig;
        for (int n = 16; n > 0; n >>= 1) {
            uint32_t low = (uint32_t{1} << n) - 1;
            if ((v & low) == 0) {
                v >>= n;
                r += n;
            }
        }
        scan->u = orig & ~(uint32_t{1} << r);
        return blk + r;
    }
    if (count <= BLIST_BMAP_RADIX) {
        uint32_t mask = run_mask(0, count);
        for (int64_t j = 0; j <= BLIST_BMAP_RADIX - count; j++, mask <<= 1) {
            if ((orig & mask) == mask) {
                scan->u = orig & ~mask;
                return blk + j;
            }
        }
    }
    scan->bighint = count - 1;
    return BLIST_NONE;
}

int64_t blst_meta_alloc(blmeta *scan, int64_t blk, int64_t count, int64_t radix, int64_t skip)
{
    if (scan->u == 0) {
        scan->bighint = 0;
        return BLIST_NONE;
    }
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    if (scan->u == static_cast<uint64_t>(radix))
        rebuild_children(scan, radix, skip);
    for (int64_t i = 1; i <= skip; i += next_skip, blk += cr) {
        if (scan[i].bighint == -1)
            break;
        if (count <= scan[i].bighint) {
            int64_t r = cr == BLIST_BMAP_RADIX
                            ? blst_leaf_alloc(&scan[i], blk, count)
                            : blst_meta_alloc(&scan[i], blk, count, cr, next_skip - 1);
            if (r != BLIST_NONE) {
                scan->u -= static_cast<uint64_t>(count);
                if (scan->bighint > static_cast<int64_t>(scan->u)) {
                    scan->bighint = static_cast<int64_t>(scan->u);
                }
                return r;
            }
        } else if (count > cr) {
            panic("blist_meta_alloc: allocation too large");
        }
    }
    if (scan->bighint >= count)
        scan->bighint = count - 1;
    return BLIST_NONE;
}

void blst_leaf_free(blmeta *scan, int64_t blk, int64_t count)
{
    uint32_t mask = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
    if (static_cast<uint32_t>(scan->u) & mask)
        panic("blst_radix_free: freeing free block");
    scan->u |= mask;
    scan->bighint = BLIST_BMAP_RADIX;
}

void blst_meta_free(blmeta *scan, int64_t start, int64_t count, int64_t radix, int64_t skip,
                    int64_t base)
{
    if (scan->u + static_cast<uint64_t>(count) > static_cast<uint64_t>(radix)) {
        panic("blst_meta_free: freeing already free blocks (%lld) %lld/%lld",
              static_cast<long long>(count), static_cast<long long>(scan->u),
              static_cast<long long>(radix));
    }
    scan->u += static_cast<uint64_t>(count);
    if (scan->u == static_cast<uint64_t>(radix)) {
        scan->bighint = radix;
        return;
    }
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    int64_t end = start + count;
    int64_t k = (start - base) / cr;
    for (int64_t i = k * next_skip + 1; i <= skip && start < end; i += next_skip, k++) {
        int64_t cbase = base + k * cr;
        int64_t cend = cbase + cr;
        int64_t piece = (end < cend ? end : cend) - start;
        if (scan[i].bighint == -1)
            panic("blst_meta_free: freeing unexpected range");
        if (cr == BLIST_BMAP_RADIX) {
            blst_leaf_free(&scan[i], start, piece);
        } else {
            blst_meta_free(&scan[i], start, piece, cr, next_skip - 1, cbase);
        }
        // The hint must stay an upper bound: take the child's own.
        if (scan->bighint < scan[i].bighint)
            scan->bighint = scan[i].bighint;
        start += piece;
    }
}

int64_t blst_leaf_fill(blmeta *scan, int64_t blk, int64_t count)
{
    uint32_t mask = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
    auto u = static_cast<uint32_t>(scan->u);
    int64_t n = __builtin_popcount(u & mask);
    scan->u = u & ~mask;
    return n;
}

int64_t blst_meta_fill(blmeta *scan, int64_t start, int64_t count, int64_t radix, int64_t skip,
                       int64_t base)
{
    if (scan->u == static_cast<uint64_t>(radix))
        rebuild_children(scan, radix, skip);
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    int64_t end = start + count;
    int64_t total = 0;
    int64_t k = (start - base) / cr;
    for (int64_t i = k * next_skip + 1; i <= skip && start < end; i += next_skip, k++) {
        if (scan[i].bighint == -1)
            break;
        int64_t cbase = base + k * cr;
        int64_t cend = cbase + cr;
        int64_t piece = (end < cend ? end : cend) - start;
        total += cr == BLIST_BMAP_RADIX
                     ? blst_leaf_fill(&scan[i], start, piece)
                     : blst_meta_fill(&scan[i], start, piece, cr, next_skip - 1, cbase);
        start += piece;
    }
    scan->u -= static_cast<uint64_t>(total);
    return total;
}

// Frees in dst every block of [base, base + radix) that is free in the subtree at scan and lies
// below count.
void blst_copy(const blmeta *scan, int64_t base, int64_t radix, int64_t skip, blist *dst,
               int64_t count)
{
    if (base >= count)
        return;
    if (radix == BLIST_BMAP_RADIX) {
        auto v = static_cast<uint32_t>(scan->u);
        for (int64_t i = 0; i < BLIST_BMAP_RADIX && base + i < count; i++) {
            if (v & (uint32_t{1} << i))
                blist_free(dst, base + i, 1);
        }
        return;
    }
    if (scan->u == 0)
        return;
    if (scan->u == static_cast<uint64_t>(radix)) {
        int64_t n = base + radix <= count ? radix : count - base;
        blist_free(dst, base, n);
        return;
    }
    int64_t next_skip = skip / BLIST_META_RADIX;
    int64_t cr = radix / BLIST_META_RADIX;
    for (int64_t i = 1; i <= skip; i += next_skip, base += cr) {
        if (scan[i].bighint == -1)
            break;
        blst_copy(&scan[i], base, cr, next_skip - 1, dst, count);
    }
}

} // namespace

blist *blist_create(int64_t blocks)
{
    int64_t radix = BLIST_BMAP_RADIX;
    int64_t skip = 0;
    while (radix < blocks) {
        radix *= BLIST_META_RADIX;
        skip = (skip + 1) * BLIST_META_RADIX;
    }
    auto *bl = static_cast<blist *>(malloc(sizeof(blist), M_SWAP, M_WAITOK | M_ZERO));
    bl->blocks = blocks;
    bl->radix = radix;
    bl->skip = skip;
    bl->nodes = radix_init(nullptr, radix, skip, blocks);
    bl->root = static_cast<blmeta *>(
        malloc(sizeof(blmeta) * static_cast<unsigned long>(bl->nodes + 1), M_SWAP, M_WAITOK));
    radix_init(bl->root, radix, skip, blocks);
    return bl;
}

void blist_destroy(blist *bl)
{
    free(bl->root, M_SWAP);
    free(bl, M_SWAP);
}

int64_t blist_alloc(blist *bl, int64_t count)
{
    if (bl == nullptr)
        return BLIST_NONE;
    int64_t r = bl->radix == BLIST_BMAP_RADIX
                    ? blst_leaf_alloc(bl->root, 0, count)
                    : blst_meta_alloc(bl->root, 0, count, bl->radix, bl->skip);
    if (r != BLIST_NONE)
        bl->free -= count;
    return r;
}

void blist_free(blist *bl, int64_t block, int64_t count)
{
    if (bl == nullptr)
        return;
    if (bl->radix == BLIST_BMAP_RADIX) {
        blst_leaf_free(bl->root, block, count);
    } else {
        blst_meta_free(bl->root, block, count, bl->radix, bl->skip, 0);
    }
    bl->free += count;
}

int64_t blist_fill(blist *bl, int64_t block, int64_t count)
{
    if (bl == nullptr)
        return 0;
    int64_t n = bl->radix == BLIST_BMAP_RADIX
                    ? blst_leaf_fill(bl->root, block, count)
                    : blst_meta_fill(bl->root, block, count, bl->radix, bl->skip, 0);
    bl->free -= n;
    return n;
}

void blist_resize(blist **blp, int64_t count, int freenew)
{
    blist *old = *blp;
    blist *bl = blist_create(count);
    *blp = bl;
    int64_t common = count < old->blocks ? count : old->blocks;
    blst_copy(old->root, 0, old->radix, old->skip, bl, common);
    if (freenew && count > old->blocks)
        blist_free(bl, old->blocks, count - old->blocks);
    blist_destroy(old);
}

} // namespace torva
