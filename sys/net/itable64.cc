// The 64-bit index table.
#include "sys/net/itable48.h"

#include "sys/net/itable_wide.h"

namespace torva {

MALLOC_DEFINE(M_ITABLE64, "itable64", "64-bit index tables");

namespace {

struct it64_traits {
    using Table = itable64;
    using Lower = itable32;
    using Upper = itable32;
    using LI = uint32_t;
    using UI = uint32_t;
    using Params = itable64_params;
    static constexpr int LB = 32;
    static constexpr uint64_t DEFAULT_LIMIT = ~uint64_t{0};
    static constexpr bool PUBLIC_FROM_MARK = true;
    static constexpr bool KEEP_ADVANCING = false;
    static constexpr bool WALK_LOOKS_UP_0 = true;
    static constexpr bool REFUSE_RANGE_BELOW_MARK = false;
    static malloc_type *mtype() { return M_ITABLE64; }
};
using ops = itable_detail::wide<it64_traits>;

} // namespace

itable64 *itable64_create(itable64_params *p)
{
    KASSERT(p);
    p->invalid_mask = ITABLE_DEFAULT_MASK;
    return ops::create(p);
}

itable64 *itable64_create_with_invalid_mask(const itable64_params *p)
{
    return ops::create(p);
}

int itable64_init_with_invalid_mask(itable64 *t, const itable64_params *p)
{
    return ops::init(t, p);
}

int itable64_destroy(itable64 *t)
{
    return ops::destroy_table(t);
}

void itable64_set_maxindex(itable64 *t, uint64_t n)
{
    ops::set_maxindex(t, n);
}

void itable64_set_max_public_index(itable64 *t, uint64_t n)
{
    ops::set_max_public_index(t, n);
}

void itable64_set_packed(itable64 *t, uint16_t flag)
{
    ops::set_packed_flag(t, flag);
}

int itable64_add_range(itable64 *t, uint64_t base, const itable_counts64 *p)
{
    return ops::add_block_range(t, base, p);
}

int itable64_add_lower_range(itable64 *t, uint64_t base, const itable_counts64 *p)
{
    return ops::add_lower_range(t, base, p);
}

itable32 *itable64_alloc_lower(itable64 *t, uint32_t upper)
{
    return ops::alloc_lower(t, upper);
}

int itable64_insert(itable64 *t, void *entry, const uint64_t *index)
{
    return ops::insert_entry(t, entry, *index);
}

void *itable64_replace(itable64 *t, const uint64_t *index, void *entry)
{
    return ops::replace_entry(t, *index, entry);
}

int itable64_invalidate(itable64 *t, const uint64_t *index)
{
    return ops::invalidate_entry(t, *index);
}

void itable64_remove(itable64 *t, const uint64_t *index)
{
    ops::remove_entry(t, *index);
}

void *itable64_lookup(const itable64 *t, const uint64_t *index)
{
    return ops::lookup_entry(t, *index);
}

int itable64_alloc(itable64 *t, void *entry, uint64_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, nullptr, entry, index, kind);
}

int itable64_alloc_with_dep(itable64 *t, itable64 *dep, void *entry, uint64_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, dep, entry, index, kind);
}

int itable64_reference_dep(itable64 *t, const uint64_t *index)
{
    return ops::reference(t, *index);
}

int itable64_dereference_dep(itable64 *t, const uint64_t *index)
{
    return ops::dereference(t, *index);
}

void *itable64_getnext(const itable64 *t, const uint64_t *prev, uint64_t *out, uint32_t selector)
{
    return ops::next_entry(t, prev, out, selector);
}

} // namespace torva
