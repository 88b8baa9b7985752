// The paging queues: free and cache queues by colour, the inactive, active and hold queues, and
// the platform's two pools (physically contiguous pages, page-table pages reachable through wired
// TLB entries); and the start-up placement of each physical page into one of them.
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_page.h"

// The blacklist comes from the kernel environment.
#include "sys/libkern/strtonum.h"
#include "sys/sys/kenv.h"

namespace torva {

constinit vpgqueues vm_page_queues[PQ_COUNT] = {};

constinit int need_phys_contig_mem_pool = 0;
constinit int need_wired_tlb_page_pool = 0;
constinit int vm_phys_contig_count = 0;
constinit int vm_phys_wired_tlb_page_count = 0;
constinit int vm_phys_wired_tlb_page_count_low = 0;

void vm_pageq_init()
{
    for (int i = 0; i < PQ_COUNT; i++) {
        vpgqueues &q = vm_page_queues[i];
        q.pl.tqh_first = nullptr;
        q.pl.tqh_last = &q.pl.tqh_first;
        q.lcnt = 0;
        q.cnt = nullptr;
    }
    for (int i = 0; i < PQ_NUMCOLORS; i++) {
        vm_page_queues[PQ_FREE + i].cnt = &cnt.v_free_count;
        vm_page_queues[PQ_CACHE + i].cnt = &cnt.v_cache_count;
    }
    vm_page_queues[PQ_INACTIVE].cnt = &cnt.v_inactive_count;
    vm_page_queues[PQ_ACTIVE].cnt = &cnt.v_active_count;
    vm_page_queues[PQ_HOLD].cnt = &cnt.v_active_count;
    vm_page_queues[PQ_PHYS_CONTIG].cnt = reinterpret_cast<uint32_t *>(&vm_phys_contig_count);
    vm_page_queues[PQ_PHYS_WIRED_TLB].cnt =
        reinterpret_cast<uint32_t *>(&vm_phys_wired_tlb_page_count);
}

namespace {

void tailq_insert_tail(pglist *pl, vm_page *m)
{
    m->q_link.tqe_next = nullptr;
    m->q_link.tqe_prev = pl->tqh_last;
    *pl->tqh_last = m;
    pl->tqh_last = &m->q_link.tqe_next;
}

void tailq_insert_head(pglist *pl, vm_page *m)
{
    m->q_link.tqe_next = pl->tqh_first;
    if (pl->tqh_first != nullptr) {
        pl->tqh_first->q_link.tqe_prev = &m->q_link.tqe_next;
    } else {
        pl->tqh_last = &m->q_link.tqe_next;
    }
    pl->tqh_first = m;
    m->q_link.tqe_prev = &pl->tqh_first;
}

void tailq_remove(pglist *pl, vm_page *m)
{
    if (m->q_link.tqe_next != nullptr) {
        m->q_link.tqe_next->q_link.tqe_prev = m->q_link.tqe_prev;
    } else {
        pl->tqh_last = m->q_link.tqe_prev;
    }
    *m->q_link.tqe_prev = m->q_link.tqe_next;
    m->q_link.tqe_next = nullptr;
    m->q_link.tqe_prev = nullptr;
}

vm_page *tailq_last(pglist *pl)
{
    if (pl->tqh_first == nullptr) {
        return nullptr;
    }
    // tqh_last points at the last page's next link, which is the first member of its q_link.
    return reinterpret_cast<vm_page *>(reinterpret_cast<char *>(pl->tqh_last) -
                                       offsetof(vm_page, q_link.tqe_next));
}

} // namespace

// Helpers the page layer uses to place a page at either end of a queue.
void vm_pageq_insert_head(int queue, vm_page *m)
{
    vpgqueues &q = vm_page_queues[queue];
    m->queue = static_cast<uint16_t>(queue);
    tailq_insert_head(&q.pl, m);
    (*q.cnt)++;
    q.lcnt++;
}

void vm_pageq_enqueue(int queue, vm_page *m)
{
    vpgqueues &q = vm_page_queues[queue];
    m->queue = static_cast<uint16_t>(queue);
    tailq_insert_tail(&q.pl, m);
    (*q.cnt)++;
    q.lcnt++;
}

void vm_pageq_requeue(vm_page *m)
{
    if (m->queue == PQ_NONE) {
        return;
    }
    vpgqueues &q = vm_page_queues[m->queue];
    tailq_remove(&q.pl, m);
    tailq_insert_tail(&q.pl, m);
}

void vm_pageq_remove_nowakeup(vm_page *m)
{
    int queue = m->queue;
    if (queue == PQ_NONE) {
        return;
    }
    vpgqueues &q = vm_page_queues[queue];
    m->queue = PQ_NONE;
    tailq_remove(&q.pl, m);
    (*q.cnt)--;
    q.lcnt--;
}

void vm_pageq_remove(vm_page *m)
{
    int queue = m->queue;
    if (queue == PQ_NONE) {
        return;
    }
    vm_pageq_remove_nowakeup(m);
    if (queue - m->color == PQ_CACHE &&
        cnt.v_free_count + cnt.v_cache_count < cnt.v_cache_min + cnt.v_free_reserved) {
        pagedaemon_wakeup();
    }
}

vm_page *vm_pageq_find(int basequeue, int index, bool prefer_zero)
{
    pglist *pl = &vm_page_queues[basequeue + index].pl;
    vm_page *m = prefer_zero ? tailq_last(pl) : pl->tqh_first;
    if (m != nullptr) {
        return m;
    }
    for (int i = PQ_NUMCOLORS / 2; i > 0; i--) {
        m = vm_page_queues[basequeue + ((index + i) & PQ_COLORMASK)].pl.tqh_first;
        if (m != nullptr) {
            return m;
        }
        m = vm_page_queues[basequeue + ((index - i) & PQ_COLORMASK)].pl.tqh_first;
        if (m != nullptr) {
            return m;
        }
    }
    return nullptr;
}

// The last page of a queue (zeroed pages of the page-table pool are kept there).
vm_page *vm_pageq_last(int queue)
{
    return tailq_last(&vm_page_queues[queue].pl);
}

namespace {

vm_page *new_page(uint64_t pa, uint16_t color)
{
    cnt.v_page_count++;
    vm_page *m = PHYS_TO_VM_PAGE(pa);
    m->pa = pa;
    m->flags = 0;
    m->color = color;
    m->machdep = md_page{};
    return m;
}

} // namespace

// "vm.blacklist" lists page addresses separated by single spaces or commas; any other character
// after a number ends the list without that number.
int vm_page_in_blacklist(uint64_t pa)
{
    char *list = getenv("vm.blacklist");
    if (list == nullptr) {
        return 0;
    }
    constexpr uint64_t FOUR_GIB = 1ull << 32;
    uint64_t target = pa % FOUR_GIB;
    for (char *pos = list; *pos != '\0';) {
        char *cp = nullptr;
        int64_t bad = strtoq(pos, &cp, 0);
        if (*cp != '\0') {
            if (*cp != ' ' && *cp != ',') {
                break;
            }
            cp++;
        }
        if (bad >= 0 && static_cast<uint64_t>(bad) < FOUR_GIB &&
            (static_cast<uint64_t>(bad) & ~static_cast<uint64_t>(PAGE_MASK)) == target) {
            freeenv(list);
            return 1;
        }
        pos = cp;
    }
    freeenv(list);
    return 0;
}

vm_page *vm_pageq_add_new_page(uint64_t pa)
{
    if (vm_page_in_blacklist(pa)) {
        printf("Skipping page with pa %#jx\n", static_cast<uintmax_t>(pa));
        return nullptr;
    }
    vm_page *m = new_page(pa, static_cast<uint16_t>((pa / PAGE_SIZE) & PQ_COLORMASK));
    vm_pageq_enqueue(PQ_FREE + m->color, m);
    return m;
}

vm_page *vm_add_page_table_page(uint64_t pa)
{
    if (vm_page_in_blacklist(pa)) {
        printf("Skipping page with pa %#jx\n", static_cast<uintmax_t>(pa));
        return nullptr;
    }
    vm_page *m = new_page(pa, 0);
    vm_pageq_enqueue(PQ_PHYS_WIRED_TLB, m);
    vm_phys_wired_tlb_page_count_low = vm_phys_wired_tlb_page_count;
    return m;
}

vm_page *vm_add_phys_contig_page(uint64_t pa)
{
    vm_page *m = new_page(pa, 0);
    vm_pageq_enqueue(PQ_PHYS_CONTIG, m);
    return m;
}

// ---- The pools through the sysctl tree ----

SYSCTL_INT(_vm, OID_AUTO, vm_phys_contig_count, CTLFLAG_RD, &vm_phys_contig_count, 0, nullptr);
SYSCTL_INT(_vm, OID_AUTO, vm_phys_wired_tlb_page_count_low, CTLFLAG_RD,
           &vm_phys_wired_tlb_page_count_low, 0, nullptr);

} // namespace torva
