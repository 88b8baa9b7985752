// The 32-bit index table: an itable16 of itable16 tables, the upper one indexed by bits 16 to
// 31 of the index, the lower ones by bits 0 to 15. Lower tables exist only for spans in use.
//
// No lock: the owner serialises every operation on a table and its lower tables.
#pragma once

#include <cstdint>

#include "sys/net/itable16.h"

namespace torva {

MALLOC_DECLARE(M_ITABLE32);

struct itable32 : itable_wide_rec<uint32_t, uint16_t, itable16, uint64_t> {};

itable32 *itable32_create(itable_params *p);
itable32 *itable32_create_with_invalid_mask(const itable_params *p);
int itable32_init(itable32 *t, const itable_params *p);
int itable32_init_with_invalid_mask(itable32 *t, const itable_params *p);
int itable32_destroy(itable32 *t);

void itable32_set_maxindex(itable32 *t, uint32_t n);
void itable32_set_max_public_index(itable32 *t, uint32_t n);
void itable32_set_packed(itable32 *t, uint16_t flag);
int itable32_set_chassis_local(itable32 *t, uint32_t count);
int itable32_add_range(itable32 *t, uint32_t base, const itable_counts *p);
int itable32_add_lower_range(itable32 *t, uint32_t base, const itable_counts *p);
itable16 *itable32_alloc_lower(itable32 *t, uint16_t upper);

int itable32_insert(itable32 *t, void *entry, const uint32_t *index);
void *itable32_replace(itable32 *t, const uint32_t *index, void *entry);
int itable32_invalidate(itable32 *t, const uint32_t *index);
void itable32_remove(itable32 *t, const uint32_t *index);
void *itable32_lookup_including_invalid(const itable32 *t, const uint32_t *index);

int itable32_alloc(itable32 *t, void *entry, uint32_t *index, uint32_t kind);
int itable32_alloc_with_dep(itable32 *t, itable32 *dep, void *entry, uint32_t *index,
                            uint32_t kind);
int itable32_reference_dep(itable32 *t, const uint32_t *index);
int itable32_dereference_dep(itable32 *t, const uint32_t *index);
void *itable32_getnext(const itable32 *t, const uint32_t *prev, uint32_t *out, uint32_t selector);

uint16_t it32_private_max_low_table(const itable32 *t);
uint16_t it32_chassis_local_max_low_table(const itable32 *t);
uint16_t it32_chassis_local_min_low_table(const itable32 *t);

// The valid entry at the index, or null: the upper slot and the lower slot read directly.
inline void *itable32_lookup(const itable32 *t, const uint32_t *index)
{
    if (t == nullptr || t->upper == nullptr)
        return nullptr;
    uint32_t i = *index;
    uintptr_t l = itable16_slot(t->upper, i >> 16);
    if (l == 0 || itable_is_invalid(l, t->invalid_mask))
        return nullptr;
    const auto *lower = reinterpret_cast<const itable16 *>(l);
    uintptr_t e = itable16_slot(lower, i & 0xffff);
    if (e == 0 || itable_is_invalid(e, t->invalid_mask))
        return nullptr;
    return reinterpret_cast<void *>(e);
}

} // namespace torva
