// Operations on the running processor.
#include "sys/mips/mips/cpufunc.h"

#include "hw/cp0.h"
#include "sys/sys/time.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/tick.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

namespace torva {

constinit uint32_t perfcnt_select[MAXCPU];
constinit uint32_t perfcnt_count[MAXCPU][2];

namespace {

constexpr uint32_t SOFT_INT_0 = 0x100;
constexpr uint32_t SOFT_INT_1 = 0x200;

// The performance-counter messages come from user requests: at most one a second.
constinit timeval perfcnt_last_message{0, 0};
constexpr timeval perfcnt_message_interval{1, 0};

bool perfcnt_message_allowed()
{
    return ratecheck(&perfcnt_last_message, &perfcnt_message_interval) != 0;
}

uint32_t set_cause_bits(uint32_t set, uint32_t clear)
{
    uint32_t cause = (hw::mfc0(hw::CP0_CAUSE) | set) & ~clear;
    hw::mtc0(hw::CP0_CAUSE, cause);
    return hw::mfc0(hw::CP0_CAUSE);
}

} // namespace

void spinlock_enter()
{
    thread *td = curthread;
    if (td->td_md.md_spinlock_count == 0) {
        td->td_md.md_saved_intr = static_cast<int>(disableintr());
    }
    td->td_md.md_spinlock_count++;
    critical_enter();
}

void spinlock_exit()
{
    thread *td = curthread;
    critical_exit();
    td->td_md.md_spinlock_count--;
    if (td->td_md.md_spinlock_count == 0) {
        restoreintr(static_cast<uint32_t>(td->td_md.md_saved_intr));
    }
}

uint32_t disableintr()
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    if ((sr & hw::SR_IE) != 0) {
        hw::mtc0(hw::CP0_STATUS, sr & ~hw::SR_IE);
    }
    return sr & hw::SR_IE;
}

uint32_t enableintr()
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, sr | hw::SR_IE);
    return sr & hw::SR_IE;
}

void restoreintr(uint32_t bit)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    if ((sr & hw::SR_IE) != (bit & hw::SR_IE)) {
        hw::mtc0(hw::CP0_STATUS, sr ^ hw::SR_IE);
    }
}

uint32_t set_intr_mask(uint32_t mask)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    sr = (sr & ~hw::SR_INT_MASK) | (~mask & hw::SR_INT_MASK);
    hw::mtc0(hw::CP0_STATUS, sr);
    return sr;
}

uint32_t get_intr_mask()
{
    return hw::mfc0(hw::CP0_STATUS) & hw::SR_INT_MASK;
}

uint32_t getsr()
{
    return hw::mfc0(hw::CP0_STATUS);
}

uint32_t setsr(uint32_t value)
{
    hw::mtc0(hw::CP0_STATUS, value);
    return value;
}

uint32_t setsoftintr0()
{
    return set_cause_bits(SOFT_INT_0, 0);
}

uint32_t clearsoftintr0()
{
    return set_cause_bits(0, SOFT_INT_0);
}

uint32_t setsoftintr1()
{
    return set_cause_bits(SOFT_INT_1, 0);
}

uint32_t clearsoftintr1()
{
    return set_cause_bits(0, SOFT_INT_1);
}

uint32_t mips_cp0_config1_read()
{
    return hw::mfc0(hw::CP0_CONFIG, 1);
}

uint32_t mips_cp0_config2_read()
{
    return hw::mfc0(hw::CP0_CONFIG, 2);
}

uint32_t mips_cp0_config4_read()
{
    return hw::mfc0(hw::CP0_CONFIG, 4);
}

uint32_t get_cyclecount()
{
    return hw::mfc0(hw::CP0_COUNT);
}

int cpu_est_clockrate(int, uint64_t *rate)
{
    *rate = cpu_clock;
    return 0;
}

void mips_init_tlb(unsigned wired, unsigned count)
{
    R4K_SetWIRED(wired);
    R4K_TLBFlush(count);
}

void cpu_idle()
{
    if ((hw::mfc0(hw::CP0_STATUS) & hw::SR_IE) == 0) {
        panic("ints disabled in idleproc!");
    }
    hw::cpu_wait();
}

void cpu_halt()
{
    dogreset(0);
    platform_cpu_reset();
}

void cpu_reset()
{
    dogreset(-1);
    tvq_re_info *re = tvq_get_re_info();
    if (re != nullptr && re->reboot_reason != nullptr) {
        re->reboot_reason(tvq_reboot_reason);
    }
    if (smp_active != 0) {
        uint32_t sr = disableintr();
        uint32_t map = PCPU_GET(cpumask);
        restoreintr(sr);
        map = all_cpus & ~map & ~stopped_cpus;
        if (map != 0) {
            printf("cpu_reset: Stopping other CPUs\n");
            stop_cpus_timed(map, 1);
        }
        DELAY(1000000);
    }
    platform_cpu_reset();
}

int fill_dbregs(thread *td, dbreg *regs)
{
    if (td != nullptr) {
        pcb *p = td->td_pcb;
        regs->dr[2] = static_cast<uint32_t>(p->pcb_watchlo >> 32);
        regs->dr[3] = static_cast<uint32_t>(p->pcb_watchlo);
        regs->dr[4] = p->pcb_watchhi;
    } else {
        regs->dr[2] = 0;
        regs->dr[3] = hw::mfc0(hw::CP0_WATCHLO, 1);
        regs->dr[4] = hw::mfc0(hw::CP0_WATCHHI, 1);
    }
    return 0;
}

int set_dbregs(thread *td, dbreg *regs)
{
    if (td != nullptr) {
        pcb *p = td->td_pcb;
        p->pcb_watchlo = (static_cast<uint64_t>(regs->dr[2]) << 32) | regs->dr[3];
        p->pcb_watchhi = regs->dr[4];
        p->pcb_watch_flag |= PCB_WATCH_ARMED;
    } else {
        hw::mtc0(hw::CP0_WATCHLO, 1, regs->dr[3]);
        hw::mtc0(hw::CP0_WATCHHI, 1, regs->dr[4]);
    }
    return 0;
}

int reset_dbregs()
{
    hw::mtc0(hw::CP0_WATCHLO, 1, 0);
    hw::mtc0(hw::CP0_WATCHHI, 1, 0);
    return 0;
}

int rm7k_watchintr(trapframe *)
{
    return 0;
}

int sysarch(thread *, sysarch_args *)
{
    return ENOSYS;
}

int rm7k_perfcntr(trapframe *frame)
{
    auto op = static_cast<int32_t>(frame->a0);
    auto arg = static_cast<uint64_t>(frame->a1);
    int cpu = PCPU_GET(cpuid);
    switch (op) {
    case 1:
        if ((arg >> 32) != 0 || (arg & 0xff) >= 0x1e || (arg & ~uint64_t{0x7ff}) != 0) {
            return EINVAL;
        }
        if (perfcnt_message_allowed()) {
            printf("perfcnt select %x, thread %p\n", static_cast<uint32_t>(arg),
                   static_cast<void *>(curthread));
        }
        perfcnt_count[cpu][0] = 0;
        perfcnt_count[cpu][1] = 0;
        perfcnt_select[cpu] = static_cast<uint32_t>(arg);
        return 0;
    case 2: {
        uint32_t lo = perfcnt_count[cpu][0];
        uint32_t hi = perfcnt_count[cpu][1];
        be64 value{};
        value.set((static_cast<uint64_t>(hi) << 32) | lo);
        void *uaddr = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint32_t>(arg)));
        int error = copyout(&value, uaddr, sizeof(value));
        if (perfcnt_message_allowed()) {
            printf("perfcnt read %d:%d -> %p\n", hi, lo, uaddr);
        }
        return error;
    }
    default:
        if (perfcnt_message_allowed()) {
            printf("perfcnt error %d\n", op);
        }
        return -1;
    }
}

} // namespace torva
