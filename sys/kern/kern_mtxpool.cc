// Pools of shared mutexes: a fixed array of mutexes from which code picks one by the address it
// guards (always the same mutex for one address) or round robin.
//
// The static pool exists from the first start-up phase, before malloc works, and provides the
// lockmgr interlocks; the sleep pool is allocated once the malloc types exist.
#include <atomic>
#include <bit>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_MTXPOOL, "mtx_pool", "mutex pool");

namespace {

constexpr int MTX_POOL_DEFAULT_SIZE = 128;

// The static pool: its header followed by its mutexes, laid out as a created pool is.
struct mtx_pool_static {
    mtx_pool header;
    mtx mutexes[MTX_POOL_DEFAULT_SIZE];
};
static_assert(offsetof(mtx_pool_static, mutexes) == sizeof(mtx_pool));

constinit mtx_pool_static lockbuilder_pool{};

// The multiplier of the Fibonacci hash: 2^32 divided by the golden ratio.
constexpr uint32_t MTX_POOL_HASH = 0x9e3779b9;

void mtx_pool_initialize(mtx_pool *pool, const char *name, int size, int opts)
{
    pool->mtx_pool_size = size;
    pool->mtx_pool_mask = size - 1;
    pool->mtx_pool_shift = 32 - std::countr_zero(static_cast<uint32_t>(size));
    pool->mtx_pool_next = 0;
    mtx *mutexes = mtx_pool_mutexes(pool);
    for (int i = 0; i < size; i++) {
        mtx_init(&mutexes[i], name, nullptr, opts);
    }
}

} // namespace

constinit mtx_pool *mtxpool_lockbuilder = nullptr;
constinit mtx_pool *mtxpool_sleep = nullptr;

mtx_pool *mtx_pool_create(const char *name, int size, int opts)
{
    if (size <= 0 || !std::has_single_bit(static_cast<uint32_t>(size))) {
        printf("WARNING: %s pool size is not a power of 2.\n", name);
        size = MTX_POOL_DEFAULT_SIZE;
    }
    size_t bytes = sizeof(mtx_pool) + static_cast<size_t>(size) * sizeof(mtx);
    auto *pool = static_cast<mtx_pool *>(malloc(bytes, M_MTXPOOL, M_WAITOK | M_ZERO));
    mtx_pool_initialize(pool, name, size, opts);
    return pool;
}

void mtx_pool_destroy(mtx_pool **poolp)
{
    mtx_pool *pool = *poolp;
    mtx *mutexes = mtx_pool_mutexes(pool);
    for (int i = pool->mtx_pool_size - 1; i >= 0; i--) {
        mtx_destroy(&mutexes[i]);
    }
    free(pool, M_MTXPOOL);
    *poolp = nullptr;
}

mtx *mtx_pool_find(mtx_pool *pool, const void *ptr)
{
    // The product modulo 2^32 depends only on the address's low 32 bits; its top log2(size) bits
    // pick the mutex. The shift is done in 64 bits so that a pool of one mutex (shift 32) is
    // well defined.
    uint32_t product = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr)) * MTX_POOL_HASH;
    uint32_t index = static_cast<uint32_t>(static_cast<uint64_t>(product) >> pool->mtx_pool_shift) &
                     static_cast<uint32_t>(pool->mtx_pool_mask);
    return &mtx_pool_mutexes(pool)[index];
}

mtx *mtx_pool_alloc(mtx_pool *pool)
{
    // No lock: two callers may read the same index and share a mutex, which is harmless.
    std::atomic_ref<int32_t> next(pool->mtx_pool_next);
    int32_t i = next.load(std::memory_order_relaxed);
    next.store((i + 1) & pool->mtx_pool_mask, std::memory_order_relaxed);
    return &mtx_pool_mutexes(pool)[i];
}

void mtx_pool_setup_static()
{
    mtx_pool_initialize(&lockbuilder_pool.header, "lockbuilder mtxpool", MTX_POOL_DEFAULT_SIZE,
                        MTX_NOWITNESS | MTX_QUIET);
    mtxpool_lockbuilder = &lockbuilder_pool.header;
}

void mtx_pool_setup_dynamic()
{
    mtxpool_sleep = mtx_pool_create("sleep mtxpool", MTX_POOL_DEFAULT_SIZE, 0);
}

SYSINIT(mtxpooli1, SI_SUB_MTX_POOL_STATIC, SI_ORDER_FIRST, mtx_pool_setup_static, nullptr);
SYSINIT(mtxpooli2, SI_SUB_MTX_POOL_DYNAMIC, SI_ORDER_FIRST, mtx_pool_setup_dynamic, nullptr);

} // namespace torva
