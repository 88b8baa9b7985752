// The wide index tables, written once for every width: an upper table whose entries are lower
// tables, each lower table holding the indexes of one span. Internal to the index-table module.
#pragma once

#include <cstdint>

#include "sys/net/itable32.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva::itable_detail {

// The operations of the two table types that serve as upper and lower tables, under one name.
inline itable16 *create_table(itable16 *, const itable_params &p)
{
    return itable16_create_with_invalid_mask(&p);
}
inline itable32 *create_table(itable32 *, const itable_params &p)
{
    return itable32_create_with_invalid_mask(&p);
}
inline int destroy(itable16 *t)
{
    return itable16_destroy(t);
}
inline int destroy(itable32 *t)
{
    return itable32_destroy(t);
}
inline int add_range(itable16 *t, uint64_t base, const itable_counts &c)
{
    return itable16_add_range(t, static_cast<uint32_t>(base), &c);
}
inline int add_range(itable32 *t, uint64_t base, const itable_counts &c)
{
    return itable32_add_range(t, static_cast<uint32_t>(base), &c);
}
inline void set_packed(itable16 *t, uint16_t f)
{
    itable16_set_packed(t, f);
}
inline void set_packed(itable32 *t, uint16_t f)
{
    itable32_set_packed(t, f);
}
// The limit of the top lower table, from the wide limit; and the full limit of a lower table.
inline void set_top_limit(itable16 *t, uint64_t limit)
{
    itable16_set_maxindex(t, static_cast<uint32_t>((limit & 0xffff) + 1));
}
inline void set_top_limit(itable32 *t, uint64_t limit)
{
    itable32_set_maxindex(t, static_cast<uint32_t>(limit));
}
inline void reset_limit(itable16 *t)
{
    itable16_set_maxindex(t, 65536);
}
inline void reset_limit(itable32 *t)
{
    itable32_set_maxindex(t, 0xffffffff);
}
inline uint64_t marker_of(const itable16 *t)
{
    return t->maxentry;
}
inline uint64_t marker_of(const itable32 *t)
{
    return t->maxentry;
}
inline const itable_range_t<uint32_t> &block0(const itable16 *t)
{
    return t->range[0];
}
inline const itable_range_t<uint32_t> &block0(const itable32 *t)
{
    return t->range[0];
}

inline void *lookup(const itable16 *t, uint16_t i)
{
    return itable16_lookup(t, &i);
}
inline void *lookup(const itable32 *t, uint32_t i)
{
    return itable32_lookup(t, &i);
}
inline int insert(itable16 *t, void *e, uint16_t i)
{
    return itable16_insert(t, e, &i);
}
inline int insert(itable32 *t, void *e, uint32_t i)
{
    return itable32_insert(t, e, &i);
}
inline void remove(itable16 *t, uint16_t i)
{
    itable16_remove(t, &i);
}
inline void remove(itable32 *t, uint32_t i)
{
    itable32_remove(t, &i);
}
inline void *replace(itable16 *t, uint16_t i, void *e)
{
    return itable16_replace(t, &i, e);
}
inline void *replace(itable32 *t, uint32_t i, void *e)
{
    return itable32_replace(t, &i, e);
}
inline int invalidate(itable16 *t, uint16_t i)
{
    return itable16_invalidate(t, &i);
}
inline int invalidate(itable32 *t, uint32_t i)
{
    return itable32_invalidate(t, &i);
}
inline int alloc(itable16 *t, itable16 *dep, void *e, uint16_t *i, uint32_t kind)
{
    return dep == nullptr ? itable16_alloc(t, e, i, kind)
                          : itable16_alloc_with_dep(t, dep, e, i, kind);
}
inline int alloc(itable32 *t, itable32 *dep, void *e, uint32_t *i, uint32_t kind)
{
    return dep == nullptr ? itable32_alloc(t, e, i, kind)
                          : itable32_alloc_with_dep(t, dep, e, i, kind);
}
inline int reference_dep(itable16 *t, uint16_t i)
{
    return itable16_reference_dep(t, &i);
}
inline int reference_dep(itable32 *t, uint32_t i)
{
    return itable32_reference_dep(t, &i);
}
inline int dereference_dep(itable16 *t, uint16_t i)
{
    return itable16_dereference_dep(t, &i);
}
inline int dereference_dep(itable32 *t, uint32_t i)
{
    return itable32_dereference_dep(t, &i);
}
inline void *getnext(const itable16 *t, const uint16_t *prev, uint16_t *out, uint32_t sel)
{
    return itable16_getnext(t, prev, out, sel);
}
inline void *getnext(const itable32 *t, const uint32_t *prev, uint32_t *out, uint32_t sel)
{
    return itable32_getnext(t, prev, out, sel);
}

// Traits: Table, Lower, Upper, LI (lower index), UI (upper index), Params, LB (lower bits),
// DEFAULT_LIMIT, PUBLIC_FROM_MARK (unpacked public allocation starts at the mark's upper
// index, else at 0), KEEP_ADVANCING (after creating a lower table), WALK_LOOKS_UP_0,
// REFUSE_RANGE_BELOW_MARK, and mtype().
template <class Tr> struct wide {
    using T = typename Tr::Table;
    using L = typename Tr::Lower;
    using U = typename Tr::Upper;
    using LI = typename Tr::LI;
    using UI = typename Tr::UI;
    using P = typename Tr::Params;
    using I = decltype(T::maxindex);
    using M = decltype(T::maxentry); // wide enough for one past every index
    using C = itable_counts_t<I>;
    static constexpr int LB = Tr::LB;
    static constexpr M SPAN = M{1} << LB;
    static constexpr UI UMAX = static_cast<UI>(~UI{0});

    static UI up(M i) { return static_cast<UI>(i >> LB); }
    static LI lo(I i) { return static_cast<LI>(i); }
    static M span_start(UI h) { return M{h} << LB; }
    static L *lower(const T *t, UI h)
    {
        return static_cast<L *>(itable_detail::lookup(t->upper, h));
    }
    static const itable_range_t<I> &last_block(const T *t)
    {
        return t->range[1].end != 0 ? t->range[1] : t->range[0];
    }
    static void raise_mark(T *t, I i)
    {
        if (t->maxentry < M{i} + 1)
            t->maxentry = M{i} + 1;
    }

    static uint32_t head_growth(const P *p)
    {
        if constexpr (requires { p->head_growth; }) {
            return p->head_growth;
        } else {
            return 0;
        }
    }

    static int init(T *t, const P *p)
    {
        if (t == nullptr)
            return 0;
        if (!itable_counts_fit(0, p->nreserved, p->nprivate, p->nchassis_local, Tr::DEFAULT_LIMIT))
            return EINVAL;
        t->invalid_mask = p->invalid_mask;
        t->maxentry = 0;
        t->maxindex = Tr::DEFAULT_LIMIT;
        t->range[0] = {0, static_cast<I>(p->nreserved), static_cast<I>(p->nprivate),
                       static_cast<I>(p->nchassis_local), Tr::DEFAULT_LIMIT};
        t->range[1] = {};
        t->packed = 0;
        t->lowest_free = 0;
        t->head_growth = head_growth(p);
        itable_params up_params{0, 0, 0, t->head_growth, t->invalid_mask};
        t->upper = create_table(static_cast<U *>(nullptr), up_params);
        return t->upper == nullptr ? EINVAL : 0;
    }

    static T *create(const P *p)
    {
        KASSERT(p);
        if ((p->invalid_mask & 0xffffff00) != 0xffffff00)
            return nullptr;
        auto *t = static_cast<T *>(malloc(sizeof(T), Tr::mtype(), M_NOWAIT | M_ZERO));
        if (t == nullptr)
            return nullptr;
        if (init(t, p) != 0) {
            free(t, Tr::mtype());
            return nullptr;
        }
        return t;
    }

    static int destroy_table(T *t)
    {
        int n = 0;
        UI h = 0;
        UI *prev = nullptr;
        while (auto *l = static_cast<L *>(getnext(t->upper, prev, &h, ITABLE_WALK_ALL))) {
            n += destroy(l);
            prev = &h;
        }
        destroy(t->upper);
        free(t, Tr::mtype());
        return n;
    }

    // The upper index of the last lower table holding indexes of a kind's range.
    static UI max_low_table(const T *t, int k)
    {
        if (t->range[0].end == 0)
            return UMAX;
        return up(static_cast<I>(last_block(t).kind_end(k) - 1));
    }
    static UI chassis_min_low_table(const T *t) { return up(t->range[0].kind_start(2)); }

    // The parts of a block's three non-public ranges that fall into the span of h.
    static itable_counts clip(const itable_range_t<I> &b, UI h)
    {
        M s = span_start(h), e = s + SPAN;
        auto part = [&](int k) {
            M a = b.kind_start(k), z = b.kind_end(k);
            if (a < s)
                a = s;
            if (z > e)
                z = e;
            return static_cast<uint32_t>(z > a ? z - a : 0);
        };
        return {part(0), part(1), part(2)};
    }
    static bool base_in_span(const itable_range_t<I> &b, UI h)
    {
        M s = span_start(h);
        return b.base >= s && b.base < s + SPAN;
    }

    static L *alloc_lower(T *t, UI h)
    {
        if (h > up(t->maxindex))
            return nullptr;
        if (L *l = lower(t, h))
            return l;
        itable_params plain{0, 0, 0, t->head_growth, t->invalid_mask};
        L *l = nullptr;
        if (h <= max_low_table(t, 2)) {
            for (int bi = 0; bi < 2; bi++) {
                const auto &b = t->range[bi];
                if (b.end == 0)
                    continue;
                itable_counts c = clip(b, h);
                if (c.nreserved == 0 && c.nprivate == 0 && c.nchassis_local == 0)
                    continue;
                bool inside = base_in_span(b, h);
                M off = inside ? b.base - span_start(h) : 0;
                if (l == nullptr) {
                    if (!inside) {
                        itable_params cp{c.nreserved, c.nprivate, c.nchassis_local, t->head_growth,
                                         t->invalid_mask};
                        l = create_table(static_cast<L *>(nullptr), cp);
                        if (l == nullptr)
                            return nullptr;
                        continue;
                    }
                    itable_params zp{0, 0, 0, 0, t->invalid_mask};
                    l = create_table(static_cast<L *>(nullptr), zp);
                    if (l == nullptr)
                        return nullptr;
                }
                add_range(l, static_cast<uint64_t>(off), c);
            }
        }
        if (l == nullptr) {
            l = create_table(static_cast<L *>(nullptr), plain);
            if (l == nullptr)
                return nullptr;
        }
        if (insert(t->upper, l, h) != 0) {
            destroy(l);
            return nullptr;
        }
        set_packed(l, t->packed);
        if (h == up(t->maxindex))
            set_top_limit(l, t->maxindex);
        return l;
    }

    static int insert_entry(T *t, void *e, I i)
    {
        if (i > t->maxindex)
            return EINVAL;
        L *l = alloc_lower(t, up(i));
        if (l == nullptr)
            return ENOMEM;
        int err = insert(l, e, lo(i));
        if (err != 0)
            return err;
        raise_mark(t, i);
        return 0;
    }

    static void *replace_entry(T *t, I i, void *e)
    {
        L *l = alloc_lower(t, up(i));
        return l == nullptr ? nullptr : replace(l, lo(i), e);
    }

    static int invalidate_entry(T *t, I i)
    {
        L *l = lower(t, up(i));
        return l == nullptr ? 0 : invalidate(l, lo(i));
    }

    static void *lookup_entry(const T *t, I i)
    {
        if (t == nullptr || t->upper == nullptr)
            return nullptr;
        L *l = lower(t, up(i));
        return l == nullptr ? nullptr : lookup(l, lo(i));
    }

    static void remove_entry(T *t, I i)
    {
        UI h = up(i);
        L *l = lower(t, h);
        if (l == nullptr)
            return;
        remove(l, lo(i));
        if (t->lowest_free > h)
            t->lowest_free = h;
        if (M{i} + 1 != t->maxentry)
            return;
        // Release the emptied top lower tables; the mark comes from the first one left.
        for (;;) {
            M top = marker_of(t->upper);
            if (top == 0)
                break;
            if (M{h} > top - 1)
                h = static_cast<UI>(top - 1);
            L *cur = lower(t, h);
            if (cur != nullptr) {
                if (marker_of(cur) != 0) {
                    t->maxentry = span_start(h) + marker_of(cur);
                    break;
                }
                destroy(cur);
                remove(t->upper, h);
                t->maxentry = 0;
            }
            if (h == 0)
                break;
            h--;
        }
    }

    static int alloc_entry(T *t, T *dep, void *e, I *out, uint32_t kind)
    {
        int k;
        switch (kind) {
        case ITABLE_KIND_PRIVATE:
            k = 1;
            break;
        case ITABLE_KIND_CHASSIS_LOCAL:
            k = 2;
            break;
        case ITABLE_KIND_PUBLIC:
            k = 3;
            break;
        default:
            return EINVAL;
        }
        UI start;
        if (k == 1) {
            start = dep != nullptr ? 0 : up(t->range[0].kind_start(1));
        } else if (k == 2) {
            start = chassis_min_low_table(t);
        } else if (t->packed != 0) {
            start = static_cast<UI>(t->lowest_free);
        } else {
            start = Tr::PUBLIC_FROM_MARK ? up(t->maxentry) : 0;
        }
        bool bounded = dep == nullptr && k != 3;
        UI bound = bounded ? max_low_table(t, k) : UMAX;
        LI li = 0;
        int err = ENOMEM;
        auto attempt = [&](L *l, UI h) {
            L *dl = nullptr;
            if (dep != nullptr) {
                dl = alloc_lower(dep, h);
                if (dl == nullptr)
                    return -1;
            }
            return alloc(l, dl, e, &li, kind);
        };
        UI h = start;
        for (;;) {
            L *l = lower(t, h);
            if (l == nullptr)
                break;
            err = attempt(l, h);
            if (err < 0)
                return ENOMEM;
            if (err != ENOMEM)
                goto done;
            h = static_cast<UI>(h + 1);
            if (h == start)
                return ENOMEM;
        }
        for (;;) {
            if (bounded && h > bound)
                return ENOMEM;
            L *l = alloc_lower(t, h);
            if (l == nullptr)
                return ENOMEM;
            err = attempt(l, h);
            if (err < 0)
                return ENOMEM;
            if (err != ENOMEM)
                goto done;
            if (!Tr::KEEP_ADVANCING)
                return ENOMEM;
            h = static_cast<UI>(h + 1);
            if (h == start)
                return ENOMEM;
        }
    done:
        if (err != 0)
            return err;
        I idx = static_cast<I>(span_start(h) | li);
        *out = idx;
        if (t->packed != 0 && k == 3)
            t->lowest_free = h;
        raise_mark(t, idx);
        return 0;
    }

    static int reference(T *t, I i)
    {
        if (t == nullptr || t->upper == nullptr)
            return ENOENT;
        L *l = lower(t, up(i));
        return l == nullptr ? 0 : reference_dep(l, lo(i));
    }

    static int dereference(T *t, I i)
    {
        if (t == nullptr || t->upper == nullptr)
            return ENOENT;
        L *l = lower(t, up(i));
        return l == nullptr ? 0 : dereference_dep(l, lo(i));
    }

    static void *next_entry(const T *t, const I *prev, I *out, uint32_t sel)
    {
        if (sel != ITABLE_WALK_ALL && sel != ITABLE_WALK_RESPRIV && sel != ITABLE_WALK_RESCHAS) {
            return nullptr;
        }
        UI h;
        LI li = 0;
        void *e = nullptr;
        if (prev == nullptr) {
            h = 0;
            if ((e = lookup_entry(t, 0)) != nullptr) {
                if (out != nullptr)
                    *out = 0;
                return e;
            }
            LI zero = 0;
            if (L *l = lower(t, 0))
                e = getnext(l, &zero, &li, sel);
        } else {
            h = up(*prev);
            LI pl = lo(*prev);
            if (L *l = lower(t, h))
                e = getnext(l, &pl, &li, sel);
        }
        while (e == nullptr) {
            UI nh;
            auto *l = static_cast<L *>(getnext(t->upper, &h, &nh, ITABLE_WALK_ALL));
            if (l == nullptr)
                return nullptr;
            if (sel != ITABLE_WALK_ALL &&
                nh > max_low_table(t, sel == ITABLE_WALK_RESPRIV ? 1 : 2)) {
                return nullptr;
            }
            h = nh;
            if (Tr::WALK_LOOKS_UP_0 && (e = lookup(l, 0)) != nullptr) {
                li = 0;
                break;
            }
            if (Tr::WALK_LOOKS_UP_0) {
                LI zero = 0;
                e = getnext(l, &zero, &li, sel);
            } else {
                e = getnext(l, static_cast<const LI *>(nullptr), &li, sel);
            }
        }
        if (out != nullptr)
            *out = static_cast<I>(span_start(h) | li);
        return e;
    }

    // Projects a block's ranges onto the lower tables that exist.
    static int add_lower_range(T *t, I base, const C *p)
    {
        KASSERT(p);
        if (p->nreserved == 0 && p->nprivate == 0 && p->nchassis_local == 0)
            return 1;
        itable_range_t<I> b{base, p->nreserved, p->nprivate, p->nchassis_local, 0};
        M stop = M{base} + p->nreserved + p->nprivate + p->nchassis_local;
        for (M h = up(base); span_start(static_cast<UI>(h)) < stop && h <= UMAX; h++) {
            L *l = lower(t, static_cast<UI>(h));
            if (l == nullptr)
                continue;
            bool inside = base_in_span(b, static_cast<UI>(h));
            M off = inside ? base - span_start(static_cast<UI>(h)) : 0;
            add_range(l, static_cast<uint64_t>(off), clip(b, static_cast<UI>(h)));
        }
        return 0;
    }

    static int add_block_range(T *t, I base, const C *p)
    {
        KASSERT(p);
        if (p->nreserved == 0 && p->nprivate == 0 && p->nchassis_local == 0)
            return 1;
        // The non-public ranges end inside the block end of a fresh table.
        if (!itable_counts_fit(base, p->nreserved, p->nprivate, p->nchassis_local,
                               Tr::DEFAULT_LIMIT))
            return EINVAL;
        if (Tr::REFUSE_RANGE_BELOW_MARK && t->maxentry != 0 && base < t->maxentry) {
            return EINVAL;
        }
        auto &b0 = t->range[0];
        auto &b1 = t->range[1];
        auto take = [&](itable_range_t<I> &b) {
            b.nreserved = p->nreserved;
            b.nprivate = p->nprivate;
            b.nchassis_local = p->nchassis_local;
            add_lower_range(t, base, p);
            return 0;
        };
        if (base == 0 || base == b0.base) {
            if (b0.nreserved != 0 || b0.nprivate != 0)
                return EINVAL;
            b0.base = base;
            return take(b0);
        }
        if (b1.end != 0 && base == b1.base) {
            if (b1.nreserved != 0 || b1.nprivate != 0)
                return EINVAL;
            return take(b1);
        }
        if (b1.end != 0)
            return 1;
        if (base <= b0.base || base >= b0.end)
            return EINVAL;
        b1 = {base, 0, 0, 0, b0.end};
        b0.end = base;
        return take(b1);
    }

    static void set_maxindex(T *t, I n)
    {
        if (t == nullptr || n == 0)
            return;
        if (t->maxindex != Tr::DEFAULT_LIMIT) {
            if (L *l = lower(t, up(t->maxindex)))
                reset_limit(l);
        }
        t->maxindex = n;
        if (L *l = lower(t, up(n)))
            set_top_limit(l, n);
        (t->range[1].end != 0 ? t->range[1] : t->range[0]).end = n;
    }

    static void set_max_public_index(T *t, I n)
    {
        if (t == nullptr)
            return;
        (t->range[1].end != 0 ? t->range[1] : t->range[0]).end = n;
    }

    static void set_packed_flag(T *t, uint16_t flag)
    {
        if (t == nullptr || t->packed == flag)
            return;
        t->packed = flag;
        UI h = 0;
        UI *prev = nullptr;
        while (auto *l = static_cast<L *>(getnext(t->upper, prev, &h, ITABLE_WALK_ALL))) {
            set_packed(l, flag);
            prev = &h;
        }
    }
};

} // namespace torva::itable_detail
