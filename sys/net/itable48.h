// The 48- and 64-bit index tables: an upper table of itable32 lower tables for the low 32 bits
// of the index. itable48 keeps its lower tables in an itable16 on bits 32 to 47, itable64 in an
// itable32 on bits 32 to 63.
//
// No lock: the owner serialises every operation on a table and its lower tables.
#pragma once

#include <cstdint>

#include "sys/net/itable32.h"

namespace torva {

MALLOC_DECLARE(M_ITABLE48);
MALLOC_DECLARE(M_ITABLE64);

// Creation parameters of the 48- and 64-bit tables.
struct itable48_params {
    uint64_t nreserved;
    uint64_t nprivate;
    uint64_t nchassis_local;
    uint32_t invalid_mask;
};
using itable64_params = itable48_params;
using itable_counts64 = itable_counts_t<uint64_t>;

struct itable48 : itable_wide_rec<uint64_t, uint16_t, itable16, uint64_t> {};
struct itable64 : itable_wide_rec<uint64_t, uint32_t, itable32, unsigned __int128> {};

itable48 *itable48_create(itable48_params *p);
itable48 *itable48_create_with_invalid_mask(const itable48_params *p);
int itable48_init_with_invalid_mask(itable48 *t, const itable48_params *p);
int itable48_destroy(itable48 *t);
void itable48_set_maxindex(itable48 *t, uint64_t n);
void itable48_set_max_public_index(itable48 *t, uint64_t n);
void itable48_set_packed(itable48 *t, uint16_t flag);
int itable48_add_range(itable48 *t, uint64_t base, const itable_counts64 *p);
int itable48_add_lower_range(itable48 *t, uint64_t base, const itable_counts64 *p);
itable32 *itable48_alloc_lower(itable48 *t, uint16_t upper);
int itable48_insert(itable48 *t, void *entry, const uint64_t *index);
void *itable48_replace(itable48 *t, const uint64_t *index, void *entry);
int itable48_invalidate(itable48 *t, const uint64_t *index);
void itable48_remove(itable48 *t, const uint64_t *index);
void *itable48_lookup(const itable48 *t, const uint64_t *index);
int itable48_alloc(itable48 *t, void *entry, uint64_t *index, uint32_t kind);
int itable48_alloc_with_dep(itable48 *t, itable48 *dep, void *entry, uint64_t *index,
                            uint32_t kind);
int itable48_reference_dep(itable48 *t, const uint64_t *index);
int itable48_dereference_dep(itable48 *t, const uint64_t *index);
void *itable48_getnext(const itable48 *t, const uint64_t *prev, uint64_t *out, uint32_t selector);

itable64 *itable64_create(itable64_params *p);
itable64 *itable64_create_with_invalid_mask(const itable64_params *p);
int itable64_init_with_invalid_mask(itable64 *t, const itable64_params *p);
int itable64_destroy(itable64 *t);
void itable64_set_maxindex(itable64 *t, uint64_t n);
void itable64_set_max_public_index(itable64 *t, uint64_t n);
void itable64_set_packed(itable64 *t, uint16_t flag);
int itable64_add_range(itable64 *t, uint64_t base, const itable_counts64 *p);
int itable64_add_lower_range(itable64 *t, uint64_t base, const itable_counts64 *p);
itable32 *itable64_alloc_lower(itable64 *t, uint32_t upper);
int itable64_insert(itable64 *t, void *entry, const uint64_t *index);
void *itable64_replace(itable64 *t, const uint64_t *index, void *entry);
int itable64_invalidate(itable64 *t, const uint64_t *index);
void itable64_remove(itable64 *t, const uint64_t *index);
void *itable64_lookup(const itable64 *t, const uint64_t *index);
int itable64_alloc(itable64 *t, void *entry, uint64_t *index, uint32_t kind);
int itable64_alloc_with_dep(itable64 *t, itable64 *dep, void *entry, uint64_t *index,
                            uint32_t kind);
int itable64_reference_dep(itable64 *t, const uint64_t *index);
int itable64_dereference_dep(itable64 *t, const uint64_t *index);
void *itable64_getnext(const itable64 *t, const uint64_t *prev, uint64_t *out, uint32_t selector);

} // namespace torva
