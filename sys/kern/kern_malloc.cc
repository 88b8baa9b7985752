// Kernel malloc, for now without its zones: until the zone allocator and the page allocator
// exist, allocations come from one static arena, first fit, guarded by a spin flag. Statistics,
// size zones, limits and red zones come with the allocator itself.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");

namespace {

constexpr size_t ARENA_SIZE = 16u << 20;
constexpr size_t ALIGN = 16;
constexpr uint32_t BLOCK_MAGIC = 0x4d414c4c;

struct alignas(ALIGN) block {
    size_t size; // bytes after the header
    block *next; // in the free list
    uint32_t magic;
    uint32_t free;
};
static_assert(sizeof(block) % ALIGN == 0);

alignas(ALIGN) constinit uint8_t arena[ARENA_SIZE];
constinit size_t arena_used = 0;
constinit block *free_list = nullptr;
constinit std::atomic_flag arena_lock = ATOMIC_FLAG_INIT;

struct arena_guard {
    arena_guard()
    {
        while (arena_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~arena_guard() { arena_lock.clear(std::memory_order_release); }
};

block *header_of(void *addr) { return reinterpret_cast<block *>(addr) - 1; }

block *take(size_t size)
{
    arena_guard g;
    for (block **pp = &free_list; *pp != nullptr; pp = &(*pp)->next) {
        block *b = *pp;
        if (b->size < size) {
            continue;
        }
        if (b->size >= size + sizeof(block) + ALIGN) {
            // Split: the tail stays free.
            auto *rest = reinterpret_cast<block *>(reinterpret_cast<uint8_t *>(b + 1) + size);
            *rest = block{b->size - size - sizeof(block), b->next, BLOCK_MAGIC, 1};
            b->size = size;
            *pp = rest;
        } else {
            *pp = b->next;
        }
        b->free = 0;
        return b;
    }
    if (ARENA_SIZE - arena_used < size + sizeof(block)) {
        return nullptr;
    }
    auto *b = reinterpret_cast<block *>(arena + arena_used);
    arena_used += size + sizeof(block);
    *b = block{size, nullptr, BLOCK_MAGIC, 0};
    return b;
}

} // namespace

void *malloc(unsigned long size, malloc_type *type, int flags)
{
    size_t want = (size + ALIGN - 1) & ~(ALIGN - 1);
    if (want == 0) {
        want = ALIGN;
    }
    block *b = want < ARENA_SIZE ? take(want) : nullptr;
    if (b == nullptr) {
        if (flags & M_WAITOK) {
            panic("malloc(%s): out of memory for %lu bytes", type->ks_shortdesc,
                  static_cast<uint32_t>(size));
        }
        return nullptr;
    }
    void *p = b + 1;
    if (flags & M_ZERO) {
        __builtin_memset(p, 0, b->size);
    }
    return p;
}

void free(void *addr, malloc_type *type)
{
    if (addr == nullptr) {
        return;
    }
    block *b = header_of(addr);
    KASSERT(b->magic == BLOCK_MAGIC && b->free == 0);
    arena_guard g;
    b->free = 1;
    b->next = free_list;
    free_list = b;
}

void *realloc(void *addr, unsigned long size, malloc_type *type, int flags)
{
    if (addr == nullptr) {
        return malloc(size, type, flags);
    }
    block *b = header_of(addr);
    if (b->size >= size) {
        return addr;
    }
    void *n = malloc(size, type, flags);
    if (n == nullptr) {
        return nullptr;
    }
    __builtin_memcpy(n, addr, b->size);
    free(addr, type);
    return n;
}

void *reallocf(void *addr, unsigned long size, malloc_type *type, int flags)
{
    void *n = realloc(addr, size, type, flags);
    if (n == nullptr) {
        free(addr, type);
    }
    return n;
}

void malloc_init(malloc_type *) {}
void malloc_uninit(malloc_type *) {}

} // namespace torva
