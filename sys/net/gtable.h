// Column tables: a fixed-capacity array of equal-sized entries, split into columns that exist only
// while they hold an entry. Index i lives in column i / rows at row i % rows. No lock: the owner
// serialises every operation.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_GTABLE);

struct gtable {
    uint16_t ncols;
    uint16_t nrows;
    uint32_t entry_size;
    void **cols; // one pointer per column, null while the column is not allocated
};

int gtable_init(gtable *head, uint16_t ncols, uint16_t nrows, uint32_t entry_size);
int gtable_destroy(gtable *head);
int gtable_get(gtable *head, int32_t index, void *out);
int gtable_get_next(gtable *head, int32_t *index, void *out);
int gtable_insert_at(gtable *head, int32_t index, const void *data);
int gtable_assign(gtable *head, int32_t index, const void *data);
int gtable_insert(gtable *head, int32_t *index, const void *data);
int gtable_remove(gtable *head, int32_t index);
void *gtable_get_col(gtable *head, int32_t index);
int gtable_remove_by_compare(gtable *head);

} // namespace torva
