// tvlists.
#include "sys/sys/tvlist.h"

#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_TVLIST, "tvlist", "tvlist");

constinit tvfe_statistic tvlist_stats = {};

namespace {

constexpr const char *TVLIST_PATH = "sys/kern/tvlist";

#define TVLIST_ASSERT(exp, text)                                                                   \
    do {                                                                                           \
        if (!(exp))                                                                                \
            panic("Assertion %s (file %s, line %d) failed!", text, TVLIST_PATH, __LINE__);        \
    } while (0)

tvlist_link *link_of(const tvlist *list, void *rec)
{
    return reinterpret_cast<tvlist_link *>(static_cast<uint8_t *>(rec) + list->offset);
}

void *rec_of(const tvlist *list, tvlist_link *link)
{
    return reinterpret_cast<uint8_t *>(link) - list->offset;
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, tvlist, CTLFLAG_RW, nullptr, "debug tvlist");
TVFE_STATISTIC_SYSCTL(_debug_tvlist, debug_tvlist, process_failed, tvlist_stats,
                      "tvlist processing function failed");

void tvlist_stats_init()
{
    tvlist_stats = tvfe_statistic{};
    tvfe_statistic_init(&tvlist_stats, &sysctl__debug_tvlist_process_failed_cnt, 0, 0, 0);
}
SYSINIT(tvlist_stats_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_MIDDLE, tvlist_stats_init, nullptr);

void tvlist_init(tvlist **list, const char *name, uint32_t offset)
{
    auto *l = static_cast<tvlist *>(malloc(sizeof(tvlist), M_TVLIST, M_WAITOK | M_ZERO));
    mtx_init(&l->mtx_lock, name, nullptr, MTX_DEF);
    l->offset = offset;
    *list = l;
}

void tvlist_destroy(tvlist **list)
{
    mtx_lock(&(*list)->mtx_lock);
    TVLIST_ASSERT((*list)->tvlist_head == nullptr, "LIST_EMPTY(&(*tvList)->tvlist_head)");
    mtx_destroy(&(*list)->mtx_lock);
    free(*list, M_TVLIST);
    *list = nullptr;
}

int tvlist_add(tvlist *list, void *rec)
{
    if (rec == nullptr) {
        return 0;
    }
    tvlist_link *link = link_of(list, rec);
    if (link->next != nullptr || link->prevp != nullptr) {
        return 0;
    }
    mtx_lock(&list->mtx_lock);
    link->next = list->tvlist_head;
    if (link->next != nullptr) {
        link->next->prevp = &link->next;
    }
    link->prevp = &list->tvlist_head;
    list->tvlist_head = link;
    list->count++;
    mtx_unlock(&list->mtx_lock);
    return 1;
}

int tvlist_remove(tvlist *list, void *rec)
{
    if (rec == nullptr) {
        return 0;
    }
    tvlist_link *link = link_of(list, rec);
    mtx_lock(&list->mtx_lock);
    // Only a record linked on this list: another list is never touched.
    tvlist_link *l = list->tvlist_head;
    while (l != nullptr && l != link) {
        l = l->next;
    }
    if (l == nullptr) {
        mtx_unlock(&list->mtx_lock);
        return 0;
    }
    if (link->next != nullptr) {
        link->next->prevp = link->prevp;
    }
    *link->prevp = link->next;
    list->count--;
    mtx_unlock(&list->mtx_lock);
    link->next = nullptr;
    link->prevp = nullptr;
    return 1;
}

void tvlist_iterator_init(tvlist *list)
{
    mtx_lock(&list->mtx_lock);
}

void *tvlist_iterator_getnext(tvlist *list, void *rec)
{
    tvlist_link *link = rec == nullptr ? list->tvlist_head : link_of(list, rec)->next;
    return link != nullptr ? rec_of(list, link) : nullptr;
}

void tvlist_iterator_destroy(tvlist *list)
{
    mtx_unlock(&list->mtx_lock);
}

int tvlist_iterator(tvlist *list, tvlist_process_t process, void *arg)
{
    TVLIST_ASSERT(process != nullptr, "process");
    int failed = 0;
    tvlist_iterator_init(list);
    for (void *rec = tvlist_iterator_getnext(list, nullptr); rec != nullptr;
         rec = tvlist_iterator_getnext(list, rec)) {
        if (process(rec, arg) == 0) {
            failed++;
        }
    }
    tvlist_iterator_destroy(list);
    return failed;
}

int tvlist_iterator_filter(tvlist *list, tvlist_filter_t filter, tvlist_process_t process,
                           void *filter_arg, void *process_arg)
{
    TVLIST_ASSERT(process != nullptr && filter != nullptr, "process && filter");
    int failed = 0;
    tvlist_iterator_init(list);
    for (void *rec = tvlist_iterator_getnext(list, nullptr); rec != nullptr;
         rec = tvlist_iterator_getnext(list, rec)) {
        if (filter(rec, filter_arg) != 1) {
            continue;
        }
        if (process(rec, process_arg) == 0) {
            failed++;
            tvfe_statistic_incr(&tvlist_stats, nullptr, nullptr);
        }
    }
    tvlist_iterator_destroy(list);
    return failed;
}

} // namespace torva
