// Hardware interrupt dispatch.
#include "sys/mips/mips/intr_machdep.h"

#include "hw/cp0.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/mips/mips/tick.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

constexpr uint32_t MIPS_COMPANY_CAVIUM = 0x0d;
constexpr uint32_t IPI_LINE_BIT = 0x800;
constexpr uint32_t TIMER_LINE_BIT = 0x8000;
constexpr uint32_t SOFT_INT_0 = 0x100;
constexpr int INTRCNT_IPI = 3;

} // namespace

// Lines 0 to 2 count in "uart", "IPI" and "stray"; the others have no counter.
constinit intrhand intr_handlers[NINTR_ENTRIES] = {
    {nullptr, nullptr, nullptr, 0, &intrcnt[2], 0, nullptr},
    {nullptr, nullptr, nullptr, 0, &intrcnt[3], 1, nullptr},
    {nullptr, nullptr, nullptr, 0, &intrcnt[4], 2, nullptr},
};

void mips_interrupt(trapframe *frame)
{
    thread *td = curthread;
    auto sr = static_cast<uint32_t>(frame->sr);
    if ((sr & hw::SR_IE) == 0) {
        printf("mips_interrupt: coming with SR_INT_ENAB off\n");
        return;
    }
    PCPU_LAZY_INC(cnt.v_intr);
    td->td_intr_nesting_level++;
    uint32_t pending = static_cast<uint32_t>(frame->cause) & sr & hw::SR_INT_MASK;
    if (((hw::mfc0(hw::CP0_PRID) >> 16) & 0xff) == MIPS_COMPANY_CAVIUM) {
        if ((pending & IPI_LINE_BIT) != 0) {
            pending &= ~smp_handle_ipi(frame);
            __atomic_fetch_add(&intrcnt[INTRCNT_IPI], 1u, __ATOMIC_SEQ_CST);
        }
        // Only inter-processor interrupts may nest into the dispatch of the other lines.
        uint32_t only_ipi =
            (hw::mfc0(hw::CP0_STATUS) & ~(hw::SR_INT_MASK | hw::SR_IE)) | IPI_LINE_BIT | hw::SR_IE;
        if (td->td_intr_nesting_level >= 2) {
            td->td_intr_nesting_level--;
            hw::mtc0(hw::CP0_STATUS, only_ipi);
            return;
        }
        hw::mtc0(hw::CP0_STATUS, only_ipi);
        if ((static_cast<uint32_t>(frame->cause) & TIMER_LINE_BIT) != 0) {
            pending &= ~clockintr(pending, frame);
        }
    }
    uint32_t handled = mips_handle_interrupts(pending, frame);
    if ((pending & SOFT_INT_0) != 0 && (handled & SOFT_INT_0) == 0) {
        clearsoftintr0();
        PCPU_LAZY_INC(cnt.v_soft);
    }
    td->td_intr_nesting_level--;
}

uint32_t mips_handle_interrupts(uint32_t pending, trapframe *frame)
{
    uint32_t handled = 0;
    for (int line = 0; line < NHARD_INTR && (pending & hw::CR_INT_MASK & ~hw::CR_SOFT_MASK) != 0;
         line++) {
        uint32_t bit = 0x400u << line;
        if ((pending & bit) == 0) {
            continue;
        }
        intrhand *entry = &intr_handlers[line];
        entry->frame = frame;
        mips_handle_this_interrupt(line, entry);
        if (entry->cntp != nullptr) {
            (*entry->cntp)++;
        }
        pending &= ~bit;
        handled |= bit;
    }
    return handled;
}

void mips_handle_this_interrupt(int line, intrhand *entry)
{
    intr_event *ie = entry->event;
    if (ie == nullptr || ie->ie_handlers == nullptr) {
        printf("%s:core %d stray interrupt %d 0x%llX\n", "mips_handle_this_interrupt",
               PCPU_GET(cpuid), line, static_cast<unsigned long long>(hw::mfc0(hw::CP0_STATUS)));
        return;
    }
    bool threaded = false;
    for (intr_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
        if ((ih->ih_flags & IH_FAST) != 0) {
            ih->ih_handler(ih->ih_argument);
        } else {
            threaded = true;
        }
    }
    if (threaded) {
        intr_event_schedule_thread(ie);
    }
}

int inthand_add(const char *name, int irq, driver_intr_t handler, void *arg, int flags,
                void **cookiep)
{
    if (irq < 0 || irq >= NINTR_ENTRIES) {
        return EINVAL;
    }
    intrhand *entry = &intr_handlers[irq];
    intr_event *ie = __atomic_load_n(&entry->event, __ATOMIC_ACQUIRE);
    if (ie == nullptr) {
        intr_event *created = nullptr;
        int error =
            intr_event_create(&created, reinterpret_cast<void *>(static_cast<intptr_t>(irq)), 0,
                              irq, intr_enable_source, 0, "irq%d:", irq);
        if (error != 0) {
            return error;
        }
        intr_event *expected = nullptr;
        if (__atomic_compare_exchange_n(&entry->event, &expected, created, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            ie = created;
        } else {
            intr_event_destroy(created);
            ie = expected;
        }
    }
    int error =
        intr_event_add_handler(ie, name, handler, arg, intr_priority(flags), flags, cookiep);
    if (error != 0) {
        return error;
    }
    if ((flags & INTR_FAST) != 0) {
        intr_setup(irq, handler, arg, flags);
    } else {
        intr_setup(irq, sched_ithd, entry, flags);
    }
    return 0;
}

int inthand_remove(int, void *cookie)
{
    return intr_event_remove_handler(cookie);
}

void sched_ithd(void *entry)
{
    intr_event_schedule_thread(static_cast<intrhand *>(entry)->event);
}

void intr_setup(int irq, driver_intr_t handler, void *arg, int flags)
{
    intrhand *entry = &intr_handlers[irq];
    entry->handler = handler;
    entry->arg = arg;
    entry->irq = irq;
    entry->flags = flags;
    if (irq >= 0 && irq <= 2) {
        entry->cntp = &intrcnt[irq + 2];
    }
}

trapframe *mips_get_trapframe(void *arg)
{
    for (intrhand &entry : intr_handlers) {
        if (entry.arg == arg) {
            return entry.frame;
        }
    }
    return nullptr;
}

void intr_enable_source(void *) {}

uint32_t enable_intr()
{
    return enableintr();
}

uint32_t disable_intr()
{
    return disableintr();
}

} // namespace torva
