// The 16-bit index table: indexes 0 to 65535 mapped to pointer-sized entries, with free-index
// allocation from kind ranges, invalid markers, dependency counts and walks in index order.
//
// No lock: the owner serialises every operation. No operation sleeps; pages come from
// M_ITABLE16 with M_NOWAIT, and a failed allocation is ENOMEM.
#pragma once

#include <cstdint>

#include "sys/net/itable_common.h"
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_ITABLE16);

inline constexpr uint32_t ITABLE16_SLOTS = 64;   // slots per leaf, leaves per page
inline constexpr uint32_t ITABLE16_DIRSIZE = 16; // pages per table

using itable16_leaf = uintptr_t[ITABLE16_SLOTS];
using itable16_page = itable16_leaf *[ITABLE16_SLOTS];

struct itable16 {
    uint32_t invalid_mask;
    uint32_t maxentry; // one past the highest non-empty slot; 0 when empty
    uint32_t maxindex; // indexes at or above it are illegal
    itable_range_t<uint32_t> range[2];
    uint32_t kind_top[4];  // per kind: one past its highest index in use
    uint32_t next_free[4]; // per kind: no free index of the kind lies below
    uint32_t packed;
    uint32_t head_growth;
    itable16_page *dir[ITABLE16_DIRSIZE];
};

itable16 *itable16_create(itable_params *p);
itable16 *itable16_create_with_invalid_mask(const itable_params *p);
void itable16_init(itable16 *t, itable_params *p);
void itable16_init_with_invalid_mask(itable16 *t, const itable_params *p);
int itable16_destroy(itable16 *t);

uint32_t itable16_get_maxindex(const itable16 *t);
void itable16_set_maxindex(itable16 *t, uint32_t n);
void itable16_set_max_public_index(itable16 *t, uint32_t n);
void itable16_set_packed(itable16 *t, uint32_t flag);
int itable16_set_chassis_local(itable16 *t, uint32_t count);
int itable16_add_range(itable16 *t, uint32_t base, const itable_counts *p);
void itable16_find_max_resprivchas(const itable16 *t, uint32_t *out);

int itable16_insert(itable16 *t, void *entry, const uint16_t *index);
void *itable16_replace(itable16 *t, const uint16_t *index, void *entry);
int itable16_invalidate(itable16 *t, const uint16_t *index);
void itable16_remove(itable16 *t, const uint16_t *index);
void *itable16_lookup_including_invalid(const itable16 *t, const uint16_t *index);

int itable16_alloc(itable16 *t, void *entry, uint16_t *index, uint32_t kind);
int itable16_alloc_with_dep(itable16 *t, itable16 *dep, void *entry, uint16_t *index,
                            uint32_t kind);
int itable16_alloc_head(itable16 *t, itable16 *dep, void *entry, uint16_t *index, int k);
int itable16_alloc_tail(itable16 *t, itable16 *dep, void *entry, uint16_t *index, int k);
int itable16_reference_dep(itable16 *t, const uint16_t *index);
int itable16_dereference_dep(itable16 *t, const uint16_t *index);

void *itable16_getnext(const itable16 *t, const uint16_t *prev, uint16_t *out, uint32_t selector);
void itable16_update_max_entry(itable16 *t, int k, uint32_t old_top);

// The raw slot of an index, 0 when its page or leaf is missing.
inline uintptr_t itable16_slot(const itable16 *t, uint32_t i)
{
    itable16_page *pg = t->dir[(i >> 12) & 15];
    if (pg == nullptr)
        return 0;
    itable16_leaf *lf = (*pg)[(i >> 6) & 63];
    if (lf == nullptr)
        return 0;
    return (*lf)[i & 63];
}

// The entry at the index, or null when the slot is empty, missing or invalid.
inline void *itable16_lookup(const itable16 *t, const uint16_t *index)
{
    uintptr_t e = itable16_slot(t, *index);
    if (e == 0 || itable_is_invalid(e, t->invalid_mask))
        return nullptr;
    return reinterpret_cast<void *>(e);
}

} // namespace torva
