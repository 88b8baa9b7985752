// The 32-bit index table.
#include "sys/net/itable32.h"

#include "sys/net/itable_wide.h"

namespace torva {

MALLOC_DEFINE(M_ITABLE32, "itable32", "32-bit index tables");

namespace {

struct it32_traits {
    using Table = itable32;
    using Lower = itable16;
    using Upper = itable16;
    using LI = uint16_t;
    using UI = uint16_t;
    using Params = itable_params;
    static constexpr int LB = 16;
    static constexpr uint32_t DEFAULT_LIMIT = 0xffffffff;
    static constexpr bool PUBLIC_FROM_MARK = true;
    static constexpr bool KEEP_ADVANCING = true;
    static constexpr bool WALK_LOOKS_UP_0 = false;
    static constexpr bool REFUSE_RANGE_BELOW_MARK = true;
    static malloc_type *mtype() { return M_ITABLE32; }
};
using ops = itable_detail::wide<it32_traits>;

} // namespace

itable32 *itable32_create(itable_params *p)
{
    KASSERT(p);
    p->invalid_mask = ITABLE_DEFAULT_MASK;
    return ops::create(p);
}

itable32 *itable32_create_with_invalid_mask(const itable_params *p)
{
    return ops::create(p);
}

int itable32_init(itable32 *t, const itable_params *p)
{
    // Without parameters index 0 is reserved.
    const itable_params dflt{1, 0, 0, 0, ITABLE_DEFAULT_MASK};
    return ops::init(t, p != nullptr ? p : &dflt);
}

int itable32_init_with_invalid_mask(itable32 *t, const itable_params *p)
{
    return ops::init(t, p);
}

int itable32_destroy(itable32 *t)
{
    return ops::destroy_table(t);
}

void itable32_set_maxindex(itable32 *t, uint32_t n)
{
    ops::set_maxindex(t, n);
}

void itable32_set_max_public_index(itable32 *t, uint32_t n)
{
    ops::set_max_public_index(t, n);
}

void itable32_set_packed(itable32 *t, uint16_t flag)
{
    ops::set_packed_flag(t, flag);
}

int itable32_add_range(itable32 *t, uint32_t base, const itable_counts *p)
{
    return ops::add_block_range(t, base, p);
}

int itable32_add_lower_range(itable32 *t, uint32_t base, const itable_counts *p)
{
    return ops::add_lower_range(t, base, p);
}

itable16 *itable32_alloc_lower(itable32 *t, uint16_t upper)
{
    return ops::alloc_lower(t, upper);
}

int itable32_insert(itable32 *t, void *entry, const uint32_t *index)
{
    return ops::insert_entry(t, entry, *index);
}

void *itable32_replace(itable32 *t, const uint32_t *index, void *entry)
{
    return ops::replace_entry(t, *index, entry);
}

int itable32_invalidate(itable32 *t, const uint32_t *index)
{
    return ops::invalidate_entry(t, *index);
}

void itable32_remove(itable32 *t, const uint32_t *index)
{
    ops::remove_entry(t, *index);
}

void *itable32_lookup_including_invalid(const itable32 *t, const uint32_t *index)
{
    if (t == nullptr || t->upper == nullptr)
        return nullptr;
    itable16 *l = ops::lower(t, static_cast<uint16_t>(*index >> 16));
    if (l == nullptr)
        return nullptr;
    auto li = static_cast<uint16_t>(*index);
    return itable16_lookup_including_invalid(l, &li);
}

int itable32_alloc(itable32 *t, void *entry, uint32_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, nullptr, entry, index, kind);
}

int itable32_alloc_with_dep(itable32 *t, itable32 *dep, void *entry, uint32_t *index, uint32_t kind)
{
    return ops::alloc_entry(t, dep, entry, index, kind);
}

int itable32_reference_dep(itable32 *t, const uint32_t *index)
{
    return ops::reference(t, *index);
}

int itable32_dereference_dep(itable32 *t, const uint32_t *index)
{
    return ops::dereference(t, *index);
}

void *itable32_getnext(const itable32 *t, const uint32_t *prev, uint32_t *out, uint32_t selector)
{
    return ops::next_entry(t, prev, out, selector);
}

uint16_t it32_private_max_low_table(const itable32 *t)
{
    return ops::max_low_table(t, 1);
}

uint16_t it32_chassis_local_max_low_table(const itable32 *t)
{
    return ops::max_low_table(t, 2);
}

uint16_t it32_chassis_local_min_low_table(const itable32 *t)
{
    return ops::chassis_min_low_table(t);
}

int itable32_set_chassis_local(itable32 *t, uint32_t count)
{
    static const char fn[] = "itable32_set_chassis_local";
    auto &b = t->range[0];
    if (b.nchassis_local != 0) {
        log(LOG_ERR,
            "%s:Cant increase chassis local range for table %p needed chassis local %d already "
            "configured %d\n",
            fn, static_cast<void *>(t), static_cast<int>(count),
            static_cast<int>(b.nchassis_local));
        return EEXIST;
    }
    uint64_t rp = uint64_t{b.nreserved} + b.nprivate;
    if (rp < t->maxentry || t->maxindex < rp + count) {
        log(LOG_ERR,
            "%s:Cant increase chassis local range for table %p nres=%d npriv=%d local=%d "
            "total=%d maxentry=%d\n",
            fn, static_cast<void *>(t), static_cast<int>(b.nreserved), static_cast<int>(b.nprivate),
            static_cast<int>(count), static_cast<int>(t->maxindex), static_cast<int>(t->maxentry));
        return ENOSPC;
    }
    if (rp + count > 65536) {
        log(LOG_ERR,
            "%s: Cant resize chassis local range. Total till  chassis local = %d, end = %d "
            "table=%p\n",
            fn, static_cast<int>(count), static_cast<int>(rp + count), static_cast<void *>(t));
        return ENOSPC;
    }
    itable16 *l = ops::lower(t, static_cast<uint16_t>(rp >> 16));
    if (l != nullptr) {
        uint32_t room = 65536 - (l->range[0].nreserved + l->range[0].nprivate);
        int err;
        if (room < count) {
            err = itable16_set_chassis_local(l, room);
            log(LOG_ERR,
                "%s: chassis local range remaining.  chassis local = %d, remaining = %d, "
                "table=%p\n",
                fn, static_cast<int>(count), static_cast<int>(count - room),
                static_cast<void *>(t));
        } else {
            err = itable16_set_chassis_local(l, count);
        }
        if (err != 0)
            return err;
    }
    b.nchassis_local = count;
    return 0;
}

} // namespace torva
