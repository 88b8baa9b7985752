// Unit-number allocators. After every operation collapse_unr restores the invariants: no chunk
// of length 0; no two adjacent runs of one kind; the first chunk never an allocated run and the
// last never a free run (those are folded into `first` and `last`); no bitmap entirely free or
// entirely allocated; and stretches of short chunks are compacted into bitmaps.
#include "sys/sys/unr.h"

#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_UNIT, "Unitno", "Unit number allocation");

constinit mtx unitmtx{};

namespace {

MTX_SYSINIT(unitmtx, &unitmtx, "unit# allocation", MTX_DEF);

bool is_bitmap(const unrhdr *uh, const unr *up)
{
    return up->ptr != nullptr && up->ptr != uh;
}

bool is_run_of(const unrhdr *uh, const unr *up, bool allocated)
{
    return up->ptr == (allocated ? static_cast<const void *>(uh) : nullptr);
}

bool bit_test(const unrb *ub, uint32_t i)
{
    return (ub->map[i / 8] & (1u << (i % 8))) != 0;
}

void bit_set(unrb *ub, uint32_t i)
{
    ub->map[i / 8] = static_cast<uint8_t>(ub->map[i / 8] | (1u << (i % 8)));
}

void bit_clear(unrb *ub, uint32_t i)
{
    ub->map[i / 8] = static_cast<uint8_t>(ub->map[i / 8] & ~(1u << (i % 8)));
}

// ---- the chunk list ----

void link_after(unrhdr *uh, unr *after, unr *up)
{
    up->prev = after;
    up->next = after != nullptr ? after->next : uh->head;
    if (up->next != nullptr) {
        up->next->prev = up;
    } else {
        uh->tail = up;
    }
    if (after != nullptr) {
        after->next = up;
    } else {
        uh->head = up;
    }
}

void link_before(unrhdr *uh, unr *before, unr *up)
{
    link_after(uh, before->prev, up);
}

void unlink(unrhdr *uh, unr *up)
{
    if (up->prev != nullptr) {
        up->prev->next = up->next;
    } else {
        uh->head = up->next;
    }
    if (up->next != nullptr) {
        up->next->prev = up->prev;
    } else {
        uh->tail = up->prev;
    }
    up->next = up->prev = nullptr;
}

void delete_unr(unrhdr *uh, void *p)
{
    uh->alloc--;
    free(p, M_UNIT);
}

// Removes and frees a chunk with its bitmap.
void remove_unr(unrhdr *uh, unr *up)
{
    unlink(uh, up);
    if (is_bitmap(uh, up)) {
        delete_unr(uh, up->ptr);
    }
    delete_unr(uh, up);
}

// One of the two records free_unr allocated beforehand.
unr *new_unr(unrhdr *uh, void **p1, void **p2)
{
    void *p = *p1;
    if (p != nullptr) {
        *p1 = nullptr;
    } else {
        p = *p2;
        *p2 = nullptr;
    }
    uh->alloc++;
    auto *up = static_cast<unr *>(p);
    *up = unr{};
    return up;
}

// Whether a number of a chunk is allocated.
bool number_busy(const unrhdr *uh, const unr *up, uint32_t i)
{
    if (is_bitmap(uh, up)) {
        return bit_test(static_cast<const unrb *>(up->ptr), i);
    }
    return up->ptr == uh;
}

// ---- compaction ----

// Merges the best-scoring stretch of short chunks into one bitmap; false when no stretch scores
// 3 or more.
bool optimize_unr(unrhdr *uh)
{
    unr *best = nullptr;
    uint32_t best_score = 0;
    uint32_t best_count = 0;
    for (unr *a = uh->head; a != nullptr; a = a->next) {
        if (a->len >= NBITS) {
            continue;
        }
        uint32_t l = 0, score = 0, count = 0;
        for (unr *b = a; b != nullptr; b = b->next) {
            if (l + b->len > NBITS) {
                break;
            }
            l += b->len;
            score += is_bitmap(uh, b) ? 2 : 1;
            count++;
        }
        if (score > best_score) {
            best = a;
            best_score = score;
            best_count = count;
        }
    }
    if (best_score < 3) {
        return false;
    }

    unr *holder;
    unrb *ub;
    uint32_t l;
    unr *next;
    uint32_t left; // chunks after the holder still to merge
    if (is_bitmap(uh, best)) {
        holder = best;
        ub = static_cast<unrb *>(best->ptr);
        l = best->len;
        next = best->next;
        left = best_count - 1;
    } else {
        // The first chunk's own memory becomes the bitmap; the next chunk takes over.
        bool allocated = best->ptr == uh;
        uint32_t len = best->len;
        holder = best->next;
        unlink(uh, best);
        ub = reinterpret_cast<unrb *>(best);
        *ub = unrb{};
        for (uint32_t i = 0; i < len; i++) {
            if (allocated) {
                bit_set(ub, i);
            }
        }
        ub->busy = static_cast<uint8_t>(allocated ? len : 0);
        l = len;
        // The holder's own numbers follow.
        for (uint32_t i = 0; i < holder->len; i++) {
            if (number_busy(uh, holder, i)) {
                bit_set(ub, l + i);
                ub->busy++;
            }
        }
        if (is_bitmap(uh, holder)) {
            delete_unr(uh, holder->ptr);
        }
        l += holder->len;
        holder->ptr = ub;
        holder->len = l;
        next = holder->next;
        left = best_count - 2;
    }
    while (left-- > 0) {
        unr *up = next;
        next = up->next;
        for (uint32_t i = 0; i < up->len; i++) {
            if (number_busy(uh, up, i)) {
                bit_set(ub, l + i);
                ub->busy++;
            }
        }
        l += up->len;
        remove_unr(uh, up);
    }
    holder->ptr = ub;
    holder->len = l;
    return true;
}

void collapse_unr(unrhdr *uh, unr *up)
{
    // A bitmap that is all one kind becomes a run.
    if (is_bitmap(uh, up)) {
        auto *ub = static_cast<unrb *>(up->ptr);
        if (ub->busy == up->len) {
            delete_unr(uh, ub);
            up->ptr = uh;
        } else if (ub->busy == 0) {
            delete_unr(uh, ub);
            up->ptr = nullptr;
        }
    }
    // An empty chunk goes; the work continues beside it.
    if (up->len == 0) {
        unr *upp = up->prev != nullptr ? up->prev : up->next;
        remove_unr(uh, up);
        up = upp;
    }
    // Runs of one kind merge with their neighbours.
    if (up != nullptr && !is_bitmap(uh, up)) {
        unr *upp = up->prev;
        if (upp != nullptr && upp->ptr == up->ptr) {
            up->len += upp->len;
            remove_unr(uh, upp);
        }
        upp = up->next;
        if (upp != nullptr && upp->ptr == up->ptr) {
            up->len += upp->len;
            remove_unr(uh, upp);
        }
    }
    // A leading allocated run and a trailing free run are only counts.
    while (uh->head != nullptr && is_run_of(uh, uh->head, true)) {
        uh->first += uh->head->len;
        remove_unr(uh, uh->head);
    }
    while (uh->tail != nullptr && is_run_of(uh, uh->tail, false)) {
        uh->last += uh->tail->len;
        remove_unr(uh, uh->tail);
    }
    while (optimize_unr(uh)) {
    }
}

void free_unrl(unrhdr *uh, uint32_t item, void **p1, void **p2)
{
    if (item < uh->low || item > uh->high) {
        return;
    }
    item -= uh->low;
    // The highest of a plain ascending allocation goes back to the free tail.
    if (item + 1 == uh->first && uh->head == nullptr) {
        uh->first--;
        uh->last++;
        uh->busy--;
        return;
    }
    // A number among the leading allocated ones: they become a run of their own.
    if (item < uh->first) {
        unr *up = new_unr(uh, p1, p2);
        up->ptr = uh;
        up->len = uh->first - item;
        link_after(uh, nullptr, up);
        uh->first -= up->len;
    }
    item -= uh->first;
    unr *up = uh->head;
    for (; up != nullptr; up = up->next) {
        if (item < up->len) {
            break;
        }
        item -= up->len;
    }
    if (up == nullptr || is_run_of(uh, up, false)) {
        return; // not allocated: nothing to give back
    }
    if (is_bitmap(uh, up)) {
        auto *ub = static_cast<unrb *>(up->ptr);
        if (!bit_test(ub, item)) {
            return;
        }
        bit_clear(ub, item);
        ub->busy--;
        uh->busy--;
        collapse_unr(uh, up);
        return;
    }
    // An allocated run.
    if (up->len == 1) {
        up->ptr = nullptr;
    } else if (item == 0 && up->prev != nullptr && is_run_of(uh, up->prev, false)) {
        up->prev->len++;
        up->len--;
    } else if (item == up->len - 1 && up->next != nullptr && is_run_of(uh, up->next, false)) {
        up->next->len++;
        up->len--;
    } else {
        if (item > 0) {
            unr *before = new_unr(uh, p1, p2);
            before->ptr = uh;
            before->len = item;
            link_before(uh, up, before);
            up->len -= item;
        }
        if (up->len > 1) {
            unr *after = new_unr(uh, p1, p2);
            after->ptr = uh;
            after->len = up->len - 1;
            link_after(uh, up, after);
            up->len = 1;
        }
        up->ptr = nullptr;
    }
    uh->busy--;
    collapse_unr(uh, up);
}

} // namespace

unrhdr *new_unrhdr(uint32_t low, uint32_t high, mtx *mutex)
{
    auto *uh = static_cast<unrhdr *>(malloc(sizeof(unrhdr), M_UNIT, M_WAITOK | M_ZERO));
    uh->mtxp = mutex != nullptr ? mutex : &unitmtx;
    uh->low = low;
    uh->high = high;
    uh->first = 0;
    uh->last = high - low + 1;
    return uh;
}

void delete_unrhdr(unrhdr *uh)
{
    free(uh, M_UNIT);
}

int alloc_unrl(unrhdr *uh)
{
    mtx_assert(uh->mtxp, MA_OWNED);
    uint32_t x = uh->low + uh->first;
    unr *up = uh->head;
    if (up == nullptr) {
        if (uh->last == 0) {
            return -1;
        }
        uh->first++;
        uh->last--;
        uh->busy++;
        return static_cast<int>(x);
    }
    if (up->ptr == nullptr) {
        // A free run first: its first number.
        uh->first++;
        up->len--;
        uh->busy++;
        collapse_unr(uh, up);
        return static_cast<int>(x);
    }
    // A bitmap first: its lowest clear bit.
    auto *ub = static_cast<unrb *>(up->ptr);
    uint32_t y = 0;
    while (ub->map[y / 8] == 0xFF) {
        y += 8;
    }
    while (bit_test(ub, y)) {
        y++;
    }
    bit_set(ub, y);
    ub->busy++;
    uh->busy++;
    collapse_unr(uh, up);
    return static_cast<int>(x + y);
}

int alloc_unr(unrhdr *uh)
{
    mtx_lock(uh->mtxp);
    int i = alloc_unrl(uh);
    mtx_unlock(uh->mtxp);
    return i;
}

void free_unr(unrhdr *uh, uint32_t item)
{
    void *p1 = malloc(sizeof(unr), M_UNIT, M_WAITOK | M_ZERO);
    void *p2 = malloc(sizeof(unr), M_UNIT, M_WAITOK | M_ZERO);
    mtx_lock(uh->mtxp);
    free_unrl(uh, item, &p1, &p2);
    mtx_unlock(uh->mtxp);
    if (p1 != nullptr) {
        free(p1, M_UNIT);
    }
    if (p2 != nullptr) {
        free(p2, M_UNIT);
    }
}

} // namespace torva
