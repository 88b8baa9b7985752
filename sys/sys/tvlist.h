// tvlists: mutex-guarded doubly linked lists of caller records, linked through a link embedded
// at a fixed offset in each record. New records go to the front; a walk calls a processing
// function (optionally only for the records a filter accepts) with the list's mutex held and
// reports how many calls failed.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/tvfe_statistic.h"

namespace torva {

MALLOC_DECLARE(M_TVLIST);

// The link inside each record; both null while the record is on no list (zero it before the
// first add).
struct tvlist_link {
    tvlist_link *next;
    tvlist_link **prevp; // the previous link's next, or the head's tvlist_head
};

struct tvlist {
    tvlist_link *tvlist_head;
    uint32_t offset; // of the link inside every record
    uint32_t count;
    mtx mtx_lock;
};

// A processing function returns non-zero for success; a filter returns 1 to accept.
using tvlist_process_t = int (*)(void *rec, void *arg);
using tvlist_filter_t = int (*)(void *rec, void *arg);

// Failed processing calls of filtered walks: debug.tvlist.process_failed.
extern tvfe_statistic tvlist_stats;

void tvlist_init(tvlist **list, const char *name, uint32_t offset);
// The list must be empty; *list becomes null.
void tvlist_destroy(tvlist **list);
// 1 when added; 0 when rec is null or already linked.
int tvlist_add(tvlist *list, void *rec);
// 1 when removed; 0 when rec is null or not linked on this list (nothing changes then).
int tvlist_remove(tvlist *list, void *rec);
// Walks the list; returns the number of processing calls that returned 0.
int tvlist_iterator(tvlist *list, tvlist_process_t process, void *arg);
int tvlist_iterator_filter(tvlist *list, tvlist_filter_t filter, tvlist_process_t process,
                           void *filter_arg, void *process_arg);
// The walking primitives: take the mutex, step (null: the first record), release it.
void tvlist_iterator_init(tvlist *list);
void *tvlist_iterator_getnext(tvlist *list, void *rec);
void tvlist_iterator_destroy(tvlist *list);

// Start-up: the statistic.
void tvlist_stats_init();

} // namespace torva
