// The start-up sequence and the kernel's own start-up records: the banners.
#include "sys/kern/init_main.h"

#include "sys/kern/version.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

SET_DECLARE(sysinit_set, torva::sysinit);

namespace torva {

constinit int bootverbose = 0;
// The init process, once it exists.
constinit proc *initproc = nullptr;

namespace {

// The running list of record pointers [sysinit_start, sysinit_end): null until mi_startup first
// runs, then the linker set itself, or a list that sysinit_add allocated. A pending replacement
// list lies in [newsysinit, newsysinit_end).
constinit sysinit **sysinit_start = nullptr;
constinit sysinit **sysinit_end = nullptr;
constinit sysinit **newsysinit = nullptr;
constinit sysinit **newsysinit_end = nullptr;

bool runs_after(const sysinit *a, const sysinit *b)
{
    return a->subsystem > b->subsystem || (a->subsystem == b->subsystem && a->order > b->order);
}

// The exchange sort of the start-up sequence. Records of equal phase and order are never
// exchanged with each other, but they may pass each other through exchanges with others: their
// final order is what this procedure leaves, which is fixed for a given list.
void sort_sysinits(sysinit **first, sysinit **last)
{
    for (sysinit **i = first; i < last; i++) {
        for (sysinit **j = i + 1; j < last; j++) {
            if (runs_after(*i, *j)) {
                sysinit *t = *i;
                *i = *j;
                *j = t;
            }
        }
    }
}

bool is_linker_set(sysinit **list)
{
    return list == SET_BEGIN(sysinit_set);
}

} // namespace

void mi_startup()
{
    if (sysinit_start == nullptr) {
        sysinit_start = SET_BEGIN(sysinit_set);
        sysinit_end = SET_LIMIT(sysinit_set);
    }
restart:
    sort_sysinits(sysinit_start, sysinit_end);
    for (sysinit **sipp = sysinit_start; sipp < sysinit_end; sipp++) {
        sysinit *sip = *sipp;
        if (sip->subsystem == SI_SUB_DUMMY || sip->subsystem == SI_SUB_DONE) {
            continue;
        }
        sip->func(sip->udata);
        sip->subsystem = SI_SUB_DONE;
        if (newsysinit != nullptr) {
            if (!is_linker_set(sysinit_start)) {
                free(sysinit_start, M_TEMP);
            }
            sysinit_start = newsysinit;
            sysinit_end = newsysinit_end;
            newsysinit = nullptr;
            newsysinit_end = nullptr;
            goto restart;
        }
    }
    panic("Shouldn't get here!");
}

void sysinit_add(sysinit **first, sysinit **last)
{
    sysinit **base = newsysinit != nullptr ? newsysinit : sysinit_start;
    sysinit **limit = newsysinit != nullptr ? newsysinit_end : sysinit_end;
    size_t count = static_cast<size_t>(limit - base) + static_cast<size_t>(last - first);
    auto **list = static_cast<sysinit **>(malloc(count * sizeof(sysinit *), M_TEMP, M_NOWAIT));
    if (list == nullptr) {
        panic("cannot malloc for sysinit");
    }
    sysinit **out = list;
    for (sysinit **p = base; p < limit; p++) {
        *out++ = *p;
    }
    for (sysinit **p = first; p < last; p++) {
        *out++ = *p;
    }
    if (newsysinit != nullptr) {
        free(newsysinit, M_TEMP);
    }
    newsysinit = list;
    newsysinit_end = list + count;
}

void print_caddr_t(const void *data)
{
    printf("%s", static_cast<const char *>(data));
}

SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(trademark, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, trademark);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_THIRD, print_caddr_t, version);

} // namespace torva
