// The 48-bit index table.
#include "sys/net/itable48.h"

#include "sys/net/itable_wide.h"

namespace torva {

MALLOC_DEFINE(M_ITABLE48, "itable48", "48-bit index tables");

namespace {

struct it48_traits {
    using Table = itable48;
    using Lower = itable32;
    using Upper = itable16;
    using LI = uint32_t;
    using UI = uint16_t;
    using Params = itable48_params;
    static constexpr int LB = 32;
    static constexpr uint64_t DEFAULT_LIMIT = (uint64_t{1} << 48) - 1;
    static constexpr bool PUBLIC_FROM_MARK = false;
    static constexpr bool KEEP_ADVANCING = false;
    static constexpr bool WALK_LOOKS_UP_0 = true;
    static constexpr bool REFUSE_RANGE_BELOW_MARK = false;
    static malloc_type *mtype() { return M_ITABLE48; }
};
using ops = itable_detail::wide<it48_traits>;

} // namespace

itable48 *itable48_create(itable48_params *p)
{
    KASSERT(p);
    p->invalid_mask = ITABLE_DEFAULT_MASK;
    return ops::create(p);
}

itable48 *itable48_create_with_invalid_mask(const itable48_params *p)
{
    return ops::create(p);
}

int itable48_init_with_invalid_mask(itable48 *t, const itable48_params *p)
{
    return ops::init(t, p);
}

int itable48_destroy(itable48 *t)
{
    return ops::destroy_table(t);
}

void itable48_set_maxindex(itable48 *t, uint64_t n)
{
    ops::set_maxindex(t, n);
}

void itable48_set_max_public_index(itable48 *t, uint64_t n)
{
    ops::set_max_public_index(t, n);
}

void itable48_set_packed(itable48 *t, uint16_t flag)
{
    ops::set_packed_flag(t, flag);
}

int itable48_add_range(itable48 *t, uint64_t base, const itable_counts64 *p)
{
    return ops::add_block_range(t, base, p);
}

int itable48_add_lower_range(itable48 *t, uint64_t base, const itable_counts64 *p)
{
    return ops::add_lower_range(t, base, p);
}

itable32 *itable48_alloc_lower(itable48 *t, uint16_t upper)
{
    return ops::alloc_lower(t, upper);
}

int itable48_insert(itable48 *t, void *entry, const uint64_t *index)
{
    return ops::insert_entry(t, entry, *index);
}

void *itable48_replace(itable48 *t, const uint64_t *index, void *entry)
{
    return ops::replace_entry(t, *index, entry);
}

int itable48_invalidate(itable48 *t, const uint64_t *index)
{
    return ops::invalidate_entry(t, *index);
}

void itable48_remove(itable48 *t, const uint64_t *index)
{
    ops::remove_entry(t, *index);
}

void *itable48_lookup(const itable48 *t, const uint64_t *index)
{
    return ops::lookup_entry(t, *index);
}

int itable48_alloc(itable48 *t, void *entry, uint64_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, nullptr, entry, index, kind);
}

int itable48_alloc_with_dep(itable48 *t, itable48 *dep, void *entry, uint64_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, dep, entry, index, kind);
}

int itable48_reference_dep(itable48 *t, const uint64_t *index)
{
    return ops::reference(t, *index);
}

int itable48_dereference_dep(itable48 *t, const uint64_t *index)
{
    return ops::dereference(t, *index);
}

void *itable48_getnext(const itable48 *t, const uint64_t *prev, uint64_t *out, uint32_t selector)
{
    return ops::next_entry(t, prev, out, selector);
}

} // namespace torva
