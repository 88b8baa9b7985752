// Interrupt events and interrupt threads.
//
// An event keeps its handlers in priority order under its lock. The first handler that is not
// fast gives the event a kernel thread, which waits idle (inhibited, waiting for interrupt work)
// until the event is scheduled and then runs passes over the handlers until no work is left. The
// thread walks the list without the event lock: a handler removed while the thread may be running
// is only marked dead, and the thread unlinks it and wakes the remover.
#include <cstdarg>

#include "sys/ddb/ddb.h"
#include "sys/dev/random/randomdev.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_ITHREAD, "ithread", "Interrupt Threads");

constinit uint32_t intrcnt[INTRCNT_COUNT] = {};
// "clock", "rtc", "uart", "IPI", "stray" and the closing empty name: 26 bytes.
constinit const char intrnames[] = "clock\0rtc\0uart\0IPI\0stray\0";
static_assert(sizeof(intrnames) == 26);
static_assert(sizeof(intrcnt) == 20);

SYSCTL_OPAQUE(_hw, OID_AUTO, intrnames, CTLFLAG_RD, const_cast<char *>(intrnames), 26, "",
              "Interrupt Names");
namespace {

// The counters leave the kernel as 32-bit words in the reader's byte order.
int sysctl_hw_intrcnt(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    for (uint32_t &count : intrcnt) {
        if (int error = sysctl_out_word(req, __atomic_load_n(&count, __ATOMIC_RELAXED));
            error != 0) {
            return error;
        }
    }
    return 0;
}

} // namespace

SYSCTL_PROC(_hw, OID_AUTO, intrcnt, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_hw_intrcnt,
            "IU", "Interrupt Counts");

constinit int intr_storm_threshold = 500;
TUNABLE_INT("hw.intr_storm_threshold", &intr_storm_threshold);
SYSCTL_INT(_hw, OID_AUTO, intr_storm_threshold, CTLFLAG_RW, &intr_storm_threshold, 0,
           "Number of consecutive interrupts before storm protection is enabled");

constinit intr_event *clk_ithd = nullptr;
constinit void *softclock_ih = nullptr;
constinit void *vm_ih = nullptr;

namespace {

// Thread priority of an event without handlers.
constexpr int PRI_MAX_ITHD = 63;
// Process-creation flags of interrupt threads: created stopped.
constexpr int ITHREAD_RFFLAGS = 0x60000;

constinit intr_event *event_list = nullptr;

// event_list is guarded by its mutex of the sleep pool; before the pool exists only the boot CPU
// runs and nothing else can reach the list.
mtx *event_list_lock()
{
    return mtxpool_sleep != nullptr ? mtx_pool_find(mtxpool_sleep, &event_list) : nullptr;
}

intr_handler *load_next(intr_handler *const *pp)
{
    return __atomic_load_n(pp, __ATOMIC_ACQUIRE);
}

void store_next(intr_handler **pp, intr_handler *ih)
{
    __atomic_store_n(pp, ih, __ATOMIC_RELEASE);
}

void unlink_handler(intr_event *ie, intr_handler *ih)
{
    for (intr_handler **pp = &ie->ie_handlers; *pp != nullptr; pp = &(*pp)->ih_next) {
        if (*pp == ih) {
            store_next(pp, ih->ih_next);
            return;
        }
    }
}

size_t name_length(const char *s)
{
    return __builtin_strlen(s);
}

void append(char *dst, const char *s)
{
    size_t at = name_length(dst);
    size_t n = name_length(s);
    __builtin_memcpy(dst + at, s, n + 1);
}

// The full name: the name, then as many handler names as fit, then a mark for the ones that did
// not. Called with the event locked.
void update_name(intr_event *ie)
{
    char *full = ie->ie_fullname;
    __builtin_memcpy(full, ie->ie_name, sizeof(ie->ie_name));
    ie->ie_flags &= ~IE_ENTROPY;
    bool appended = false;
    int missed = 0;
    for (intr_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
        if ((ih->ih_flags & IH_ENTROPY) != 0) {
            ie->ie_flags |= IE_ENTROPY;
        }
        if (name_length(full) + 1 + name_length(ih->ih_name) < INTR_EVENT_NAME_MAX) {
            append(full, " ");
            append(full, ih->ih_name);
            appended = true;
        } else {
            missed++;
        }
    }
    constexpr size_t last = INTR_EVENT_NAME_MAX - 2;
    while (missed-- > 0) {
        size_t len = name_length(full);
        if (len == last + 1) {
            if (full[last] == '+') {
                full[last] = '*';
                break;
            }
            full[last] = '+';
        } else if (!appended && len + 2 <= last + 1) {
            append(full, " +");
            appended = true;
        } else {
            // A name one short of full has room for the mark only.
            append(full, "+");
            appended = true;
        }
    }
    if (ie->ie_thread != nullptr && ie->ie_thread->it_thread != nullptr) {
        thread *td = ie->ie_thread->it_thread;
        __builtin_memcpy(td->td_proc->p_comm, full, sizeof(td->td_proc->p_comm));
        mtx_lock_spin(&sched_lock);
        sched_prio(td, ie->ie_handlers != nullptr ? ie->ie_handlers->ih_pri : PRI_MAX_ITHD);
        mtx_unlock_spin(&sched_lock);
    }
}

void ithread_loop(void *arg);

// Gives ie its thread; called with the event locked, returns with it locked.
void ithread_create(intr_event *ie)
{
    while ((ie->ie_flags & IE_ADDING_THREAD) != 0) {
        msleep(ie, &ie->ie_lock, 0, "ithread", 0);
    }
    if (ie->ie_thread != nullptr) {
        return;
    }
    ie->ie_flags |= IE_ADDING_THREAD;
    mtx_unlock(&ie->ie_lock);
    auto *ithd =
        static_cast<intr_thread *>(malloc(sizeof(intr_thread), M_ITHREAD, M_WAITOK | M_ZERO));
    ithd->it_event = ie;
    proc *p = nullptr;
    int error = kthread_create(ithread_loop, ithd, &p, ITHREAD_RFFLAGS, 0, "intr: newborn");
    if (error != 0) {
        panic("kthread_create() failed with %d", error);
    }
    thread *td = p->p_threads;
    mtx_lock_spin(&sched_lock);
    sched_class(td->td_ksegrp, PRI_ITHD);
    td->td_pflags |= TDP_ITHREAD;
    td->td_state = TDS_INHIBITED;
    td->td_inhibitors |= TDI_IWAIT;
    mtx_unlock_spin(&sched_lock);
    mtx_lock(&ie->ie_lock);
    ie->ie_flags &= ~IE_ADDING_THREAD;
    ithd->it_thread = td;
    ie->ie_thread = ithd;
    update_name(ie);
    wakeup(ie);
}

// One pass of the thread over the handlers.
void execute_handlers(intr_event *ie)
{
    bool soft = (ie->ie_flags & IE_SOFT) != 0;
    intr_handler *next = nullptr;
    for (intr_handler *ih = load_next(&ie->ie_handlers); ih != nullptr; ih = next) {
        next = load_next(&ih->ih_next);
        if ((__atomic_load_n(&ih->ih_flags, __ATOMIC_ACQUIRE) & IH_DEAD) != 0) {
            mtx_lock(&ie->ie_lock);
            unlink_handler(ie, ih);
            ih->ih_flags &= ~IH_DEAD;
            wakeup(ih);
            mtx_unlock(&ie->ie_lock);
            continue;
        }
        if (soft) {
            if (__atomic_load_n(&ih->ih_need, __ATOMIC_ACQUIRE) == 0) {
                continue;
            }
            __atomic_store_n(&ih->ih_need, 0, __ATOMIC_SEQ_CST);
        }
        if ((ih->ih_flags & IH_FAST) != 0) {
            continue;
        }
        bool giant = (ih->ih_flags & IH_MPSAFE) == 0;
        if (giant) {
            mtx_lock(&Giant);
        }
        ih->ih_handler(ih->ih_argument);
        if (giant) {
            mtx_unlock(&Giant);
        }
    }
}

void ithread_loop(void *arg)
{
    auto *ithd = static_cast<intr_thread *>(arg);
    intr_event *ie = ithd->it_event;
    thread *td = curthread;
    ie->ie_count = 0;
    for (;;) {
        if ((__atomic_load_n(&ithd->it_flags, __ATOMIC_ACQUIRE) & IT_DEAD) != 0) {
            free(ithd, M_ITHREAD);
            kthread_exit(0);
        }
        while ((__atomic_load_n(&ithd->it_flags, __ATOMIC_ACQUIRE) & IT_DEAD) == 0 &&
               __atomic_load_n(&ithd->it_need, __ATOMIC_ACQUIRE) != 0) {
            __atomic_store_n(&ithd->it_need, 0, __ATOMIC_SEQ_CST);
            execute_handlers(ie);
            int threshold = __atomic_load_n(&intr_storm_threshold, __ATOMIC_RELAXED);
            if (threshold != 0 && ie->ie_count >= threshold) {
                if (ie->ie_warned == 0) {
                    printf("Interrupt storm detected on \"%s\"; throttling interrupt source\n",
                           ie->ie_name);
                    ie->ie_warned = 1;
                }
                tsleep(&ie->ie_count, 0, "istorm", 1);
            } else {
                ie->ie_count++;
            }
            if (ie->ie_enable != nullptr) {
                ie->ie_enable(ie->ie_source);
            }
        }
        mtx_lock_spin(&sched_lock);
        if (__atomic_load_n(&ithd->it_need, __ATOMIC_ACQUIRE) == 0 &&
            (ithd->it_flags & IT_DEAD) == 0) {
            td->td_state = TDS_INHIBITED;
            td->td_inhibitors |= TDI_IWAIT;
            ie->ie_count = 0;
            mi_switch(SW_VOL, nullptr);
        }
        mtx_unlock_spin(&sched_lock);
    }
}

// Makes td runnable when it waits idle for interrupt work; called with sched_lock held.
void ithread_wake(thread *td)
{
    if ((td->td_inhibitors & TDI_IWAIT) != 0) {
        td->td_inhibitors &= ~TDI_IWAIT;
        if (td->td_inhibitors == 0) {
            td->td_state = TDS_CAN_RUN;
            setrunqueue(td, SRQ_INTR);
        }
    }
}

} // namespace

intr_event *intr_event_list()
{
    return event_list;
}

int intr_event_create(intr_event **event, void *source, int flags, int irq, void (*enable)(void *),
                      int spare, const char *fmt, ...)
{
    if ((flags & ~IE_SOFT) != 0) {
        return EINVAL;
    }
    auto *ie = static_cast<intr_event *>(malloc(sizeof(intr_event), M_ITHREAD, M_WAITOK | M_ZERO));
    ie->ie_source = source;
    ie->ie_flags = flags;
    ie->ie_irq = irq;
    ie->ie_enable = enable;
    ie->ie_spare = spare;
    ie->ie_cpu = -1;
    mtx_init(&ie->ie_lock, "intr event", nullptr, MTX_DEF);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ie->ie_name, sizeof(ie->ie_name), fmt, ap);
    va_end(ap);
    __builtin_memcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_name));
    mtx *m = event_list_lock();
    if (m != nullptr) {
        mtx_lock(m);
    }
    intr_event **pp = &event_list;
    while (*pp != nullptr) {
        pp = &(*pp)->ie_next;
    }
    *pp = ie;
    if (m != nullptr) {
        mtx_unlock(m);
    }
    if (event != nullptr) {
        *event = ie;
    }
    return 0;
}

int intr_event_destroy(intr_event *ie)
{
    mtx_lock(&ie->ie_lock);
    if (ie->ie_handlers != nullptr) {
        mtx_unlock(&ie->ie_lock);
        return EBUSY;
    }
    mtx *m = event_list_lock();
    if (m != nullptr) {
        mtx_lock(m);
    }
    for (intr_event **pp = &event_list; *pp != nullptr; pp = &(*pp)->ie_next) {
        if (*pp == ie) {
            *pp = ie->ie_next;
            break;
        }
    }
    if (m != nullptr) {
        mtx_unlock(m);
    }
    if (intr_thread *ithd = ie->ie_thread; ithd != nullptr) {
        mtx_lock_spin(&sched_lock);
        __atomic_fetch_or(&ithd->it_flags, IT_DEAD, __ATOMIC_SEQ_CST);
        ithread_wake(ithd->it_thread);
        mtx_unlock_spin(&sched_lock);
    }
    mtx_unlock(&ie->ie_lock);
    mtx_destroy(&ie->ie_lock);
    free(ie, M_ITHREAD);
    return 0;
}

int ithread_destroy(intr_event *ie)
{
    return intr_event_destroy(ie);
}

int intr_event_add_handler(intr_event *ie, const char *name, driver_intr_t handler, void *arg,
                           uint8_t pri, int flags, void **cookiep)
{
    if (ie == nullptr || name == nullptr || handler == nullptr) {
        return EINVAL;
    }
    auto *ih =
        static_cast<intr_handler *>(malloc(sizeof(intr_handler), M_ITHREAD, M_WAITOK | M_ZERO));
    ih->ih_handler = handler;
    ih->ih_argument = arg;
    ih->ih_name = name;
    ih->ih_event = ie;
    ih->ih_pri = pri;
    if ((flags & INTR_FAST) != 0) {
        ih->ih_flags = IH_FAST;
    } else if ((flags & INTR_EXCL) != 0) {
        ih->ih_flags = IH_EXCLUSIVE;
    }
    if ((flags & INTR_MPSAFE) != 0) {
        ih->ih_flags |= IH_MPSAFE;
    }
    if ((flags & INTR_ENTROPY) != 0) {
        ih->ih_flags |= IH_ENTROPY;
    }
    mtx_lock(&ie->ie_lock);
    if (ie->ie_handlers != nullptr &&
        ((ih->ih_flags & IH_EXCLUSIVE) != 0 || (ie->ie_handlers->ih_flags & IH_EXCLUSIVE) != 0)) {
        mtx_unlock(&ie->ie_lock);
        free(ih, M_ITHREAD);
        return EINVAL;
    }
    intr_handler **pp = &ie->ie_handlers;
    while (*pp != nullptr && (*pp)->ih_pri <= pri) {
        pp = &(*pp)->ih_next;
    }
    ih->ih_next = *pp;
    store_next(pp, ih);
    update_name(ie);
    if (ie->ie_thread == nullptr && (ih->ih_flags & IH_FAST) == 0) {
        ithread_create(ie);
    }
    mtx_unlock(&ie->ie_lock);
    if (cookiep != nullptr) {
        *cookiep = ih;
    }
    return 0;
}

int intr_event_remove_handler(void *cookie)
{
    if (cookie == nullptr) {
        return EINVAL;
    }
    auto *ih = static_cast<intr_handler *>(cookie);
    intr_event *ie = ih->ih_event;
    mtx_lock(&ie->ie_lock);
    if (ie->ie_thread == nullptr) {
        unlink_handler(ie, ih);
    } else {
        thread *td = ie->ie_thread->it_thread;
        mtx_lock_spin(&sched_lock);
        if ((td->td_inhibitors & TDI_IWAIT) != 0 || cold != 0) {
            unlink_handler(ie, ih);
            mtx_unlock_spin(&sched_lock);
        } else {
            __atomic_fetch_or(&ih->ih_flags, IH_DEAD, __ATOMIC_SEQ_CST);
            __atomic_store_n(&ie->ie_thread->it_need, 1, __ATOMIC_SEQ_CST);
            mtx_unlock_spin(&sched_lock);
            while ((__atomic_load_n(&ih->ih_flags, __ATOMIC_ACQUIRE) & IH_DEAD) != 0) {
                msleep(ih, &ie->ie_lock, 0, "iev_rmh", 0);
            }
        }
    }
    update_name(ie);
    mtx_unlock(&ie->ie_lock);
    free(ih, M_ITHREAD);
    return 0;
}

int ithread_remove_handler(void *cookie)
{
    return intr_event_remove_handler(cookie);
}

int swi_remove(void *cookie)
{
    return intr_event_remove_handler(cookie);
}

int intr_event_schedule_thread(intr_event *ie)
{
    if (ie == nullptr || load_next(&ie->ie_handlers) == nullptr) {
        return EINVAL;
    }
    intr_thread *ithd = __atomic_load_n(&ie->ie_thread, __ATOMIC_ACQUIRE);
    if (ithd == nullptr) {
        return EINVAL;
    }
    if (harvest.interrupt != 0 && (ie->ie_flags & IE_ENTROPY) != 0) {
        // 8 bytes of the interrupted thread and the event, as the target's pointers are.
        uint32_t entropy[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(curthread)),
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ie))};
        random_harvest(entropy, sizeof(entropy), 2, 0, RANDOM_INTERRUPT);
    }
    __atomic_store_n(&ithd->it_need, 1, __ATOMIC_SEQ_CST);
    mtx_lock_spin(&sched_lock);
    ithread_wake(ithd->it_thread);
    mtx_unlock_spin(&sched_lock);
    return 0;
}

int intr_event_handle(intr_event *ie, void *frame)
{
    if (ie == nullptr || load_next(&ie->ie_handlers) == nullptr) {
        return EINVAL;
    }
    thread *td = curthread;
    td->td_intr_nesting_level++;
    critical_enter();
    bool threaded = false;
    for (intr_handler *ih = load_next(&ie->ie_handlers); ih != nullptr;
         ih = load_next(&ih->ih_next)) {
        if ((ih->ih_flags & IH_FAST) == 0) {
            threaded = true;
            continue;
        }
        ih->ih_handler(ih->ih_argument != nullptr ? ih->ih_argument : frame);
    }
    if (threaded) {
        intr_event_schedule_thread(ie);
    }
    critical_exit();
    td->td_intr_nesting_level--;
    return 0;
}

thread *intr_get_ithread(intr_event *ie)
{
    if (ie == nullptr || ie->ie_handlers == nullptr || ie->ie_thread == nullptr) {
        return nullptr;
    }
    return ie->ie_thread->it_thread;
}

int swi_add(intr_event **eventp, const char *name, driver_intr_t handler, void *arg, int level,
            int flags, void **cookiep)
{
    if ((flags & (INTR_FAST | INTR_ENTROPY)) != 0) {
        return EINVAL;
    }
    intr_event *ie = eventp != nullptr ? *eventp : nullptr;
    if (ie != nullptr) {
        if ((ie->ie_flags & IE_SOFT) == 0) {
            return EINVAL;
        }
    } else {
        int error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, 0, "swi%d:", level);
        if (error != 0) {
            return error;
        }
        if (eventp != nullptr) {
            *eventp = ie;
        }
    }
    return intr_event_add_handler(ie, name, handler, arg, static_cast<uint8_t>(PI_SOFT + level * 4),
                                  flags, cookiep);
}

void swi_sched(void *cookie, int flags)
{
    auto *ih = static_cast<intr_handler *>(cookie);
    PCPU_LAZY_INC(cnt.v_soft);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&ih->ih_need, 1, __ATOMIC_SEQ_CST);
    if ((flags & SWI_DELAY) == 0) {
        intr_event_schedule_thread(ih->ih_event);
    }
}

uint8_t intr_priority(int flags)
{
    switch (flags & 0x7f) {
    case INTR_TYPE_CLK:
        return PI_REALTIME;
    case INTR_TYPE_AV:
        return PI_AV;
    case INTR_TYPE_NET:
        return PI_NET;
    case INTR_TYPE_BIO:
    case INTR_TYPE_CAM:
        return PI_DISK;
    case INTR_TYPE_TTY:
        return PI_TTYLOW;
    case INTR_TYPE_MISC:
        return PI_DULL;
    default:
        panic("intr_priority: no interrupt type in flags");
    }
}

void start_softintr(void *)
{
    if (swi_add(&clk_ithd, "clock", softclock, nullptr, SWI_CLOCK, INTR_MPSAFE, &softclock_ih) !=
            0 ||
        swi_add(nullptr, "vm", swi_vm, nullptr, SWI_VM, INTR_MPSAFE, &vm_ih) != 0) {
        panic("died while creating standard software ithreads");
    }
    // The clock swi's process is not counted in the system load.
    thread *td = clk_ithd->ie_thread->it_thread;
    mtx_lock_spin(&sched_lock);
    td->td_proc->p_flag |= P_NOLOAD;
    mtx_unlock_spin(&sched_lock);
}

SYSINIT(start_softintr, SI_SUB_SOFTINTR, SI_ORDER_FIRST, start_softintr, nullptr);

namespace {

const char *priority_label(uint8_t pri)
{
    switch (pri) {
    case PI_REALTIME:
        return "CLK ";
    case PI_AV:
        return "AV  ";
    case PI_TTYHIGH:
    case PI_TTYLOW:
        return "TTY ";
    case PI_TAPE:
        return "TAPE";
    case PI_NET:
        return "NET ";
    case PI_DISK:
    case PI_DISKLOW:
        return "DISK";
    case PI_DULL:
        return "DULL";
    default:
        return pri >= PI_SOFT ? "SWI " : nullptr;
    }
}

// Prints " {" with the set labels joined by ", " and "}".
void print_flags(const char *const *labels, const bool *set, int n)
{
    bool any = false;
    for (int i = 0; i < n; i++) {
        any = any || set[i];
    }
    if (!any) {
        return;
    }
    db_printf(" {");
    bool first = true;
    for (int i = 0; i < n; i++) {
        if (set[i]) {
            db_printf("%s%s", first ? "" : ", ", labels[i]);
            first = false;
        }
    }
    db_printf("}");
}

} // namespace

void db_show_intr(bool all, bool verbose)
{
    for (intr_event *ie = event_list; ie != nullptr; ie = ie->ie_next) {
        if (ie->ie_handlers == nullptr && !all) {
            continue;
        }
        db_printf("%s ", ie->ie_fullname);
        intr_thread *ithd = ie->ie_thread;
        if (ithd != nullptr) {
            db_printf("(pid %d)", static_cast<int>(ithd->it_thread->td_proc->p_pid));
        } else {
            db_printf("(no thread)");
        }
        static constexpr const char *event_labels[] = {"SOFT", "ENTROPY", "ADDING_THREAD", "NEED"};
        const bool event_set[] = {(ie->ie_flags & IE_SOFT) != 0, (ie->ie_flags & IE_ENTROPY) != 0,
                                  (ie->ie_flags & IE_ADDING_THREAD) != 0,
                                  ithd != nullptr && ithd->it_need != 0};
        print_flags(event_labels, event_set, 4);
        db_printf("\n");
        if (!verbose) {
            continue;
        }
        for (intr_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
            db_printf("\t%-10s ", ih->ih_name);
            if (const char *label = priority_label(ih->ih_pri); label != nullptr) {
                db_printf("%s", label);
            } else {
                db_printf("%4u", static_cast<unsigned>(ih->ih_pri));
            }
            db_printf(" ");
            db_printsym(reinterpret_cast<db_expr_t>(ih->ih_handler), DB_STGY_PROC);
            db_printf("(%p)", ih->ih_argument);
            static constexpr const char *handler_labels[] = {"FAST", "EXCL",   "ENTROPY",
                                                             "DEAD", "MPSAFE", "NEED"};
            const bool handler_set[] = {
                (ih->ih_flags & IH_FAST) != 0, (ih->ih_flags & IH_EXCLUSIVE) != 0,
                (ih->ih_flags & IH_ENTROPY) != 0, (ih->ih_flags & IH_DEAD) != 0,
                (ih->ih_flags & IH_MPSAFE) != 0, ih->ih_need != 0};
            print_flags(handler_labels, handler_set, 6);
            db_printf("\n");
        }
    }
}

void db_show_intrcnt()
{
    const char *name = intrnames;
    int quit = 0;
    db_setup_paging(db_simple_pager, &quit, db_lines_per_page);
    for (int i = 0; i < INTRCNT_COUNT && quit == 0; i++) {
        if (intrcnt[i] != 0) {
            db_printf("%s\t%lu\n", name, intrcnt[i]);
        }
        name += name_length(name) + 1;
    }
    db_setup_paging(nullptr, nullptr, -1);
}

namespace {

bool has_modifier(const char *modif, char c)
{
    for (; modif != nullptr && *modif != '\0'; modif++) {
        if (*modif == c) {
            return true;
        }
    }
    return false;
}

} // namespace

// "show intr[/a][/v]": modifier a lists events without handlers too, v adds the handlers.
DB_SHOW_COMMAND(intr, db_show_intr_cmd)
{
    db_show_intr(has_modifier(modif, 'a'), has_modifier(modif, 'v'));
}

DB_SHOW_COMMAND(intrcnt, db_show_intrcnt_cmd)
{
    db_show_intrcnt();
}

} // namespace torva
