// Column tables. A column is one zero-filled allocation: the rows' entries (rounded up to a
// multiple of 4 bytes), then the in-use bitmap of (rows >> 5) + 1 words.
#include "sys/net/gtable.h"

#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_GTABLE, "gtable", "column tables");

namespace {

uint32_t capacity(const gtable *h)
{
    return uint32_t{h->ncols} * h->nrows;
}
uint32_t entries_bytes(const gtable *h)
{
    return (uint32_t{h->nrows} * h->entry_size + 3) & ~3u;
}
uint32_t bitmap_words(const gtable *h)
{
    return (h->nrows >> 5) + 1u;
}
uint32_t *bitmap(const gtable *h, void *col)
{
    return reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(col) + entries_bytes(h));
}
uint8_t *entry(const gtable *h, void *col, uint32_t row)
{
    return static_cast<uint8_t *>(col) + row * h->entry_size;
}
bool in_use(const gtable *h, void *col, uint32_t row)
{
    return (bitmap(h, col)[row >> 5] >> (row & 31)) & 1;
}
bool in_range(const gtable *h, int32_t index)
{
    return index >= 0 && static_cast<uint32_t>(index) < capacity(h);
}

int store(gtable *head, int32_t index, const void *data, bool must_be_free)
{
    if (head == nullptr || !in_range(head, index))
        return EINVAL;
    auto i = static_cast<uint32_t>(index);
    void *col = head->cols[i / head->nrows];
    uint32_t row = i % head->nrows;
    if (must_be_free && col != nullptr && in_use(head, col, row))
        return EINVAL;
    if (gtable_get_col(head, index) == nullptr)
        return ENOMEM;
    col = head->cols[i / head->nrows];
    __builtin_memcpy(entry(head, col, row), data, head->entry_size);
    bitmap(head, col)[row >> 5] |= 1u << (row & 31);
    return 0;
}

} // namespace

int gtable_init(gtable *head, uint16_t ncols, uint16_t nrows, uint32_t entry_size)
{
    if (head->cols != nullptr || head->ncols != 0 || head->nrows != 0 || head->entry_size != 0) {
        log(LOG_ERR, "head value was not NULL, hence calling gtable_destroy\n");
        gtable_destroy(head);
        return ENOMEM;
    }
    head->ncols = ncols;
    head->nrows = nrows;
    head->entry_size = entry_size;
    head->cols = static_cast<void **>(
        malloc(sizeof(void *) * (ncols != 0 ? ncols : 1u), M_GTABLE, M_NOWAIT | M_ZERO));
    return head->cols == nullptr ? ENOMEM : 0;
}

int gtable_destroy(gtable *head)
{
    if (head == nullptr)
        return EINVAL;
    if (head->cols != nullptr) {
        for (uint32_t c = 0; c < head->ncols; c++) {
            for (uint32_t r = 0; r < head->nrows && head->cols[c] != nullptr; r++) {
                if (!in_use(head, head->cols[c], r))
                    continue;
                auto index = static_cast<int32_t>(c * head->nrows + r);
                gtable_remove(head, index);
                log(LOG_ERR, "gtable destroy was invoked even before clearing up column %d \n",
                    index);
            }
        }
        free(head->cols, M_GTABLE);
    }
    *head = {};
    return 0;
}

int gtable_get(gtable *head, int32_t index, void *out)
{
    if (head == nullptr || !in_range(head, index))
        return EINVAL;
    auto i = static_cast<uint32_t>(index);
    void *col = head->cols[i / head->nrows];
    uint32_t row = i % head->nrows;
    if (col == nullptr || !in_use(head, col, row))
        return ENOENT;
    __builtin_memcpy(out, entry(head, col, row), head->entry_size);
    return 0;
}

int gtable_get_next(gtable *head, int32_t *index, void *out)
{
    if (out == nullptr)
        return ENOENT;
    if (head == nullptr)
        return EINVAL;
    int64_t start = *index < 0 ? 0 : int64_t{*index} + 1;
    if (start > INT32_MAX)
        return EINVAL;
    *index = static_cast<int32_t>(start);
    if (start > int64_t{capacity(head)} - 1)
        return EINVAL;
    auto s = static_cast<uint32_t>(start);
    for (uint32_t c = s / head->nrows; c < head->ncols; c++) {
        void *col = head->cols[c];
        if (col == nullptr)
            continue;
        uint32_t r = c == s / head->nrows ? s % head->nrows : 0;
        for (; r < head->nrows; r++) {
            if (in_use(head, col, r)) {
                *index = static_cast<int32_t>(c * head->nrows + r);
                __builtin_memcpy(out, entry(head, col, r), head->entry_size);
                return 0;
            }
        }
    }
    return ENOENT;
}

int gtable_insert_at(gtable *head, int32_t index, const void *data)
{
    return store(head, index, data, true);
}

int gtable_assign(gtable *head, int32_t index, const void *data)
{
    return store(head, index, data, false);
}

int gtable_insert(gtable *head, int32_t *index, const void *data)
{
    if (head == nullptr)
        return EINVAL;
    for (uint32_t c = 0; c < head->ncols; c++) {
        void *col = head->cols[c];
        uint32_t r = 0;
        if (col != nullptr) {
            while (r < head->nrows && in_use(head, col, r)) {
                r++;
            }
            if (r == head->nrows)
                continue;
        }
        auto i = static_cast<int32_t>(c * head->nrows + r);
        if (gtable_insert_at(head, i, data) != 0)
            return ENOENT;
        *index = i;
        return 0;
    }
    return ENOENT;
}

int gtable_remove(gtable *head, int32_t index)
{
    if (head == nullptr || !in_range(head, index))
        return EINVAL;
    auto i = static_cast<uint32_t>(index);
    void *&col = head->cols[i / head->nrows];
    uint32_t row = i % head->nrows;
    if (col == nullptr || !in_use(head, col, row))
        return EINVAL;
    __builtin_memset(entry(head, col, row), 0, head->entry_size);
    uint32_t *bm = bitmap(head, col);
    bm[row >> 5] &= ~(1u << (row & 31));
    for (uint32_t w = 0; w < bitmap_words(head); w++) {
        if (bm[w] != 0)
            return 0;
    }
    free(col, M_GTABLE);
    col = nullptr;
    return 0;
}

void *gtable_get_col(gtable *head, int32_t index)
{
    auto i = static_cast<uint32_t>(index);
    void *&col = head->cols[i / head->nrows];
    if (col == nullptr) {
        col = malloc(entries_bytes(head) + 4 * bitmap_words(head), M_GTABLE, M_NOWAIT | M_ZERO);
        if (col == nullptr) {
            log(LOG_ERR, "No Memory to allocated column\n");
            return nullptr;
        }
    }
    return entry(head, col, i % head->nrows);
}

int gtable_remove_by_compare(gtable *head)
{
    return head == nullptr ? EINVAL : ENOENT;
}

} // namespace torva
