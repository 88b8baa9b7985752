// The 16-bit index table.
#include "sys/net/itable16.h"

#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_ITABLE16, "itable16", "16-bit index tables");

namespace {

constexpr uint32_t NINDEX = 65536;

bool invalid(const itable16 *t, uintptr_t e)
{
    return itable_is_invalid(e, t->invalid_mask);
}

// The slot of an index, or null when its page or leaf is missing.
uintptr_t *slot_of(const itable16 *t, uint32_t i)
{
    itable16_page *pg = t->dir[(i >> 12) & 15];
    if (pg == nullptr)
        return nullptr;
    itable16_leaf *lf = (*pg)[(i >> 6) & 63];
    if (lf == nullptr)
        return nullptr;
    return &(*lf)[i & 63];
}

// The slot of an index, adding its page and leaf when missing; null when memory is short.
uintptr_t *grow_slot(itable16 *t, uint32_t i)
{
    itable16_page *&pg = t->dir[(i >> 12) & 15];
    if (pg == nullptr) {
        pg = static_cast<itable16_page *>(
            malloc(sizeof(itable16_page), M_ITABLE16, M_NOWAIT | M_ZERO));
        if (pg == nullptr)
            return nullptr;
    }
    itable16_leaf *&lf = (*pg)[(i >> 6) & 63];
    if (lf == nullptr) {
        lf = static_cast<itable16_leaf *>(
            malloc(sizeof(itable16_leaf), M_ITABLE16, M_NOWAIT | M_ZERO));
        if (lf == nullptr)
            return nullptr;
    }
    return &(*lf)[i & 63];
}

// The kind number of an index, or -1 when no block contains it.
int kind_of(const itable16 *t, uint32_t i)
{
    for (const auto &b : t->range) {
        if (b.end == 0 || i < b.base)
            continue;
        for (int k = 0; k < 4; k++) {
            if (i < b.kind_end(k))
                return k;
        }
    }
    return -1;
}

// The highest non-empty slot at or below i that is at or above lo, or -1.
int64_t scan_down(const itable16 *t, int64_t i, int64_t lo)
{
    while (i >= lo) {
        uint32_t u = static_cast<uint32_t>(i);
        itable16_page *pg = t->dir[u >> 12];
        if (pg == nullptr) {
            i = static_cast<int64_t>(u & ~4095u) - 1;
            continue;
        }
        itable16_leaf *lf = (*pg)[(u >> 6) & 63];
        if (lf == nullptr) {
            i = static_cast<int64_t>(u & ~63u) - 1;
            continue;
        }
        for (int64_t s = u & 63; s >= 0 && i >= lo; s--, i--) {
            if ((*lf)[s] != 0)
                return i;
        }
    }
    return -1;
}

void store(itable16 *t, uintptr_t *slot, void *entry, uint32_t i, uint16_t *out, int k)
{
    *slot = reinterpret_cast<uintptr_t>(entry);
    *out = static_cast<uint16_t>(i);
    if (t->maxentry < i + 1)
        t->maxentry = i + 1;
    if (t->kind_top[k] < i + 1)
        t->kind_top[k] = i + 1;
}

// A dependency slot that holds a count keeps its index from being handed out.
bool dep_counted(const itable16 *dep, uint32_t i)
{
    if (dep == nullptr)
        return false;
    uintptr_t d = itable16_slot(dep, i);
    return d != 0 && !invalid(dep, d);
}

} // namespace

itable16 *itable16_create(itable_params *p)
{
    p->invalid_mask = ITABLE_DEFAULT_MASK;
    return itable16_create_with_invalid_mask(p);
}

itable16 *itable16_create_with_invalid_mask(const itable_params *p)
{
    if ((p->invalid_mask & 0xffffff00) != 0xffffff00 ||
        !itable_counts_fit(0, p->nreserved, p->nprivate, p->nchassis_local, NINDEX))
        return nullptr;
    auto *t = static_cast<itable16 *>(malloc(sizeof(itable16), M_ITABLE16, M_NOWAIT | M_ZERO));
    if (t == nullptr)
        return nullptr;
    itable16_init_with_invalid_mask(t, p);
    return t;
}

void itable16_init(itable16 *t, itable_params *p)
{
    p->invalid_mask = ITABLE_DEFAULT_MASK;
    itable16_init_with_invalid_mask(t, p);
}

void itable16_init_with_invalid_mask(itable16 *t, const itable_params *p)
{
    // Ranges past the index space leave the table uninitialised (index limit 0).
    if (t == nullptr || !itable_counts_fit(0, p->nreserved, p->nprivate, p->nchassis_local, NINDEX))
        return;
    t->invalid_mask = p->invalid_mask;
    t->maxindex = NINDEX;
    t->range[0] = {0, p->nreserved, p->nprivate, p->nchassis_local, NINDEX};
    for (int k = 0; k < 4; k++) {
        t->next_free[k] = t->range[0].kind_start(k);
    }
    t->packed = 0;
    t->head_growth = p->head_growth;
}

int itable16_destroy(itable16 *t)
{
    int n = 0;
    for (auto *pg : t->dir) {
        if (pg == nullptr)
            continue;
        for (auto *lf : *pg) {
            if (lf == nullptr)
                continue;
            for (uintptr_t e : *lf) {
                n += e != 0;
            }
            free(lf, M_ITABLE16);
        }
        free(pg, M_ITABLE16);
    }
    free(t, M_ITABLE16);
    return n;
}

uint32_t itable16_get_maxindex(const itable16 *t)
{
    return t->maxindex;
}

void itable16_set_maxindex(itable16 *t, uint32_t n)
{
    if (t == nullptr || n == 0 || n > NINDEX)
        return;
    auto &last = t->range[1].end != 0 ? t->range[1] : t->range[0];
    uint32_t np = last.nonpublic_end();
    t->maxindex = n > np ? n : np;
    last.end = t->maxindex;
}

void itable16_set_max_public_index(itable16 *t, uint32_t n)
{
    if (t == nullptr || n == 0 || n > NINDEX)
        return;
    (t->range[1].end != 0 ? t->range[1] : t->range[0]).end = n;
}

void itable16_set_packed(itable16 *t, uint32_t flag)
{
    if (t != nullptr)
        t->packed = flag;
}

int itable16_set_chassis_local(itable16 *t, uint32_t count)
{
    count &= 0xffff;
    auto &b = t->range[0];
    if (b.nchassis_local != 0) {
        log(LOG_ERR, "%s: Cannot resize chassis local for table %p new %d\n",
            "itable16_set_chassis_local", static_cast<void *>(t), static_cast<int>(count));
        return EEXIST;
    }
    uint32_t rp = b.nreserved + b.nprivate;
    if (rp < t->maxentry || t->maxindex < rp + count) {
        log(LOG_ERR,
            "%s:Cant increase chassis local range for table %p nres=%d npriv=%d local=%d "
            "total=%d maxentry=%d\n",
            "itable16_set_chassis_local", static_cast<void *>(t), static_cast<int>(b.nreserved),
            static_cast<int>(b.nprivate), static_cast<int>(count), static_cast<int>(t->maxindex),
            static_cast<int>(t->maxentry));
        return ENOSPC;
    }
    b.nchassis_local = count;
    t->next_free[2] = rp;
    if (t->next_free[3] < rp + count)
        t->next_free[3] = rp + count;
    return 0;
}

int itable16_add_range(itable16 *t, uint32_t base, const itable_counts *p)
{
    KASSERT(p);
    if (p->nreserved == 0 && p->nprivate == 0 && p->nchassis_local == 0)
        return 1;
    if (!itable_counts_fit(base, p->nreserved, p->nprivate, p->nchassis_local, NINDEX))
        return EINVAL;
    if (t->maxentry != 0 && base < t->maxentry)
        return EINVAL;
    auto &b0 = t->range[0];
    auto &b1 = t->range[1];
    if (base == 0 || base == b0.base) {
        if (b0.nreserved != 0 || b0.nprivate != 0 || b0.nchassis_local != 0)
            return EINVAL;
        b0.base = base;
        b0.nreserved = p->nreserved;
        b0.nprivate = p->nprivate;
        b0.nchassis_local = p->nchassis_local;
        return 0;
    }
    if (b1.end != 0 && base == b1.base) {
        if (b1.nreserved != 0 || b1.nprivate != 0 || b1.nchassis_local != 0)
            return EINVAL;
        b1.nreserved = p->nreserved;
        b1.nprivate = p->nprivate;
        b1.nchassis_local = p->nchassis_local;
        return 0;
    }
    if (b1.end != 0)
        return 1;
    if (base <= b0.base || base >= b0.end)
        return EINVAL;
    b1 = {base, p->nreserved, p->nprivate, p->nchassis_local, b0.end};
    b0.end = base;
    return 0;
}

void itable16_find_max_resprivchas(const itable16 *t, uint32_t *out)
{
    uint32_t e1 = t->range[1].nonpublic_end();
    *out = e1 != 0 ? e1 : t->range[0].nonpublic_end();
}

int itable16_insert(itable16 *t, void *entry, const uint16_t *index)
{
    uint32_t i = *index;
    KASSERT(!itable_is_bare_marker(reinterpret_cast<uintptr_t>(entry), t->invalid_mask));
    if (i >= t->maxindex) {
        log(LOG_ERR, "itable16: inserting illegal index (%d)\n", static_cast<int>(i));
        return EINVAL;
    }
    uintptr_t *slot = grow_slot(t, i);
    if (slot == nullptr)
        return ENOMEM;
    if (*slot != 0 && invalid(t, *slot))
        return ENOMEM;
    auto e = reinterpret_cast<uintptr_t>(entry);
    if (*slot == 0 && invalid(t, e))
        return 0;
    *slot = e;
    if (t->maxentry < i + 1)
        t->maxentry = i + 1;
    int k = kind_of(t, i);
    if (k >= 0 && t->kind_top[k] < i + 1)
        t->kind_top[k] = i + 1;
    return 0;
}

void *itable16_replace(itable16 *t, const uint16_t *index, void *entry)
{
    uint32_t i = *index;
    KASSERT(!itable_is_bare_marker(reinterpret_cast<uintptr_t>(entry), t->invalid_mask));
    if (i >= t->maxentry)
        return nullptr;
    uintptr_t *slot = slot_of(t, i);
    if (slot == nullptr)
        return nullptr;
    uintptr_t old = *slot;
    *slot = reinterpret_cast<uintptr_t>(entry);
    return reinterpret_cast<void *>(old);
}

void *itable16_lookup_including_invalid(const itable16 *t, const uint16_t *index)
{
    return reinterpret_cast<void *>(itable16_slot(t, *index));
}

int itable16_invalidate(itable16 *t, const uint16_t *index)
{
    return itable16_insert(t, ITABLE_INVALID, index);
}

void itable16_remove(itable16 *t, const uint16_t *index)
{
    uint32_t i = *index;
    uintptr_t *slot = slot_of(t, i);
    if (slot == nullptr || *slot == 0)
        return;
    *slot = 0;
    int k = kind_of(t, i);
    if (k >= 0 && t->next_free[k] > i)
        t->next_free[k] = i;
    if (i + 1 == t->maxentry) {
        // Nothing above the old mark is in use: the scan starts just below the index.
        int64_t top = scan_down(t, static_cast<int64_t>(i) - 1, 0);
        if (top < 0) {
            t->maxentry = 0;
            for (auto &kt : t->kind_top) {
                kt = 0;
            }
            return;
        }
        t->maxentry = static_cast<uint32_t>(top) + 1;
    }
    for (int kk = 3; kk >= 0; kk--) {
        if (t->kind_top[kk] == i + 1) {
            itable16_update_max_entry(t, kk, t->kind_top[kk]);
            break;
        }
    }
}

void itable16_update_max_entry(itable16 *t, int k, uint32_t old_top)
{
    for (int bi = 1; bi >= 0; bi--) {
        const auto &b = t->range[bi];
        if (b.end == 0)
            continue;
        t->kind_top[k] = 0;
        uint32_t start = b.kind_start(k);
        uint32_t end = b.kind_end(k);
        if (end <= start)
            continue;
        int64_t from = old_top;
        if (from > static_cast<int64_t>(end) - 1)
            from = static_cast<int64_t>(end) - 1;
        if (t->maxentry >= start && from > t->maxentry)
            from = t->maxentry;
        int64_t found = scan_down(t, from, start);
        if (found >= 0) {
            t->kind_top[k] = static_cast<uint32_t>(found) + 1;
            return;
        }
        if (start == 0)
            return;
    }
}

int itable16_alloc(itable16 *t, void *entry, uint16_t *index, uint32_t kind)
{
    return itable16_alloc_with_dep(t, nullptr, entry, index, kind & 0xff);
}

int itable16_alloc_with_dep(itable16 *t, itable16 *dep, void *entry, uint16_t *index, uint32_t kind)
{
    int k = itable_kind_number(kind & 0xff);
    if (k < 0)
        return ENOMEM;
    if (t->packed == 0) {
        int err = itable16_alloc_tail(t, dep, entry, index, k);
        if (err != ENOMEM)
            return err;
        return itable16_alloc_head(t, dep, entry, index, k);
    }
    int err = itable16_alloc_head(t, dep, entry, index, k);
    if (err != ENOMEM)
        return err;
    return itable16_alloc_tail(t, dep, entry, index, k);
}

int itable16_alloc_tail(itable16 *t, itable16 *dep, void *entry, uint16_t *index, int k)
{
    uint32_t start = 0, end = 0;
    for (int bi = 0;; bi++) {
        const auto &b = t->range[bi];
        start = t->kind_top[k] != 0 ? t->kind_top[k] : b.kind_start(k);
        end = b.kind_end(k);
        if (start < end)
            break;
        if (bi == 1 || t->range[1].base == 0)
            return ENOMEM;
        if (start == end)
            t->kind_top[k] = t->range[1].kind_start(k);
    }
    uint32_t i = start;
    if (dep != nullptr) {
        while (i < end && dep_counted(dep, i)) {
            i++;
        }
        if (i >= end)
            return ENOMEM;
    }
    uintptr_t *slot = grow_slot(t, i);
    if (slot == nullptr)
        return ENOMEM;
    store(t, slot, entry, i, index, k);
    t->kind_top[k] = i + 1;
    return 0;
}

int itable16_alloc_head(itable16 *t, itable16 *dep, void *entry, uint16_t *index, int k)
{
    uint32_t start = 0, end = 0;
    for (int bi = 0;; bi++) {
        const auto &b = t->range[bi];
        // A range added after the hints were set starts above them: never scan below it.
        start = t->next_free[k];
        if (start < b.kind_start(k))
            start = b.kind_start(k);
        end = b.kind_end(k);
        if (start < end)
            break;
        if (bi == 1 || t->range[1].base == 0)
            return ENOMEM;
        if (start == end)
            t->next_free[k] = t->range[1].kind_start(k);
    }
    bool skipped = false;
    for (uint32_t i = start; i < end; i++) {
        uintptr_t *slot = slot_of(t, i);
        if (slot == nullptr) {
            if (t->head_growth == 0)
                return ENOMEM;
            slot = grow_slot(t, i);
            if (slot == nullptr)
                return ENOMEM;
        }
        if (*slot != 0)
            continue;
        if (dep_counted(dep, i)) {
            if (!skipped)
                t->next_free[k] = i;
            skipped = true;
            continue;
        }
        if (!skipped)
            t->next_free[k] = i + 1;
        store(t, slot, entry, i, index, k);
        return 0;
    }
    return ENOMEM;
}

int itable16_reference_dep(itable16 *t, const uint16_t *index)
{
    uintptr_t c = itable16_slot(t, *index);
    if (invalid(t, c))
        c = 0;
    return itable16_insert(t, reinterpret_cast<void *>(c + 1), index);
}

int itable16_dereference_dep(itable16 *t, const uint16_t *index)
{
    uintptr_t c = itable16_slot(t, *index);
    if (c == 0 || invalid(t, c))
        return 0;
    if (c == 1) {
        itable16_remove(t, index);
    } else {
        itable16_replace(t, index, reinterpret_cast<void *>(c - 1));
    }
    return 0;
}

void *itable16_getnext(const itable16 *t, const uint16_t *prev, uint16_t *out, uint32_t selector)
{
    uint32_t sel = selector & 0xff;
    uint32_t limit;
    if (sel == ITABLE_WALK_ALL) {
        limit = t->maxentry;
    } else if (sel == ITABLE_WALK_RESPRIV || sel == ITABLE_WALK_RESCHAS) {
        itable16_find_max_resprivchas(t, &limit);
    } else {
        return nullptr;
    }
    if (limit == 0)
        return nullptr;
    uint32_t from = 0;
    if (prev != nullptr) {
        if (*prev >= limit - 1)
            return nullptr;
        from = *prev + 1u;
    }
    // The segments to scan, in index order.
    struct seg {
        uint32_t lo, hi;
    } segs[4];
    int nseg = 0;
    if (sel == ITABLE_WALK_ALL) {
        segs[nseg++] = {0, limit};
    } else {
        for (const auto &b : t->range) {
            if (b.end == 0)
                continue;
            if (sel == ITABLE_WALK_RESPRIV) {
                segs[nseg++] = {b.base, b.kind_start(2)};
            } else {
                segs[nseg++] = {b.base, b.kind_start(1)};
                segs[nseg++] = {b.kind_start(2), b.kind_start(3)};
            }
        }
    }
    for (int s = 0; s < nseg; s++) {
        uint32_t i = segs[s].lo > from ? segs[s].lo : from;
        uint32_t hi = segs[s].hi;
        while (i < hi) {
            itable16_page *pg = t->dir[i >> 12];
            if (pg == nullptr) {
                i = (i | 4095) + 1;
                continue;
            }
            itable16_leaf *lf = (*pg)[(i >> 6) & 63];
            if (lf == nullptr) {
                i = (i | 63) + 1;
                continue;
            }
            uintptr_t e = (*lf)[i & 63];
            if (e != 0 && !invalid(t, e)) {
                if (out != nullptr)
                    *out = static_cast<uint16_t>(i);
                return reinterpret_cast<void *>(e);
            }
            i++;
        }
    }
    return nullptr;
}

} // namespace torva
