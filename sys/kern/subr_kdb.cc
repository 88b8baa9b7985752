// The debugger switchboard: the back ends registered in kdb_dbbe_set, the selection of one, the
// entry on request or on a trap with the other CPUs stopped, the recovery point for faults taken
// while a back end runs, and the thread the back end examines. No back end of the kernel itself
// is registered yet (there is no command loop), so kdb_init selects none unless a module or a
// test registers one. Stack capture records the caller only.
#include "hw/image.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/sys/errno.h"
#include "sys/sys/kdb.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"

#ifdef TORVA_KASAN
extern "C" void __asan_handle_no_return(void);
#endif

SET_DECLARE(kdb_dbbe_set, struct torva::kdb_dbbe);

namespace torva {

constinit int kdb_active = 0;
constinit const char *kdb_why = nullptr;
constinit struct kdb_dbbe *kdb_dbbe = nullptr;
constinit int kdb_stop_cpus = 1;
constinit trapframe *kdb_frame = nullptr;
constinit thread *kdb_thread = nullptr;
constinit pcb *kdb_thrctx = nullptr;
constinit pcb kdb_pcb{};

namespace {

constinit kdb_jmp_buf *kdb_jmpbufp = nullptr;

} // namespace

void kdb_init()
{
    kdb_active = 0;
    kdb_dbbe = nullptr;
    int best = -1;
    struct kdb_dbbe **be;
    SET_FOREACH(be, kdb_dbbe_set)
    {
        int pri = (*be)->dbbe_init != nullptr ? (*be)->dbbe_init() : -1;
        (*be)->dbbe_active = pri < 0 ? -1 : 0;
        if (pri > best) {
            best = pri;
            kdb_dbbe = *be;
        }
    }
    if (kdb_dbbe != nullptr) {
        printf("KDB: debugger backends:");
        SET_FOREACH(be, kdb_dbbe_set)
        {
            if ((*be)->dbbe_active == 0) {
                printf(" %s", (*be)->dbbe_name);
            }
        }
        printf("\n");
        printf("KDB: current backend: %s\n", kdb_dbbe->dbbe_name);
    }
}

int kdb_dbbe_select(const char *name)
{
    struct kdb_dbbe **be;
    SET_FOREACH(be, kdb_dbbe_set)
    {
        if ((*be)->dbbe_active == 0 && __builtin_strcmp((*be)->dbbe_name, name) == 0) {
            kdb_dbbe = *be;
            return 0;
        }
    }
    return EINVAL;
}

void kdb_backtrace()
{
    if (kdb_dbbe != nullptr && kdb_dbbe->dbbe_trace != nullptr) {
        printf("KDB: stack backtrace:\n");
        kdb_dbbe->dbbe_trace();
    }
}

void kdb_enter(const char *why)
{
    kdb_why = why;
    if (kdb_dbbe == nullptr || kdb_active != 0) {
        return;
    }
    if (why != nullptr) {
        printf("KDB: enter: %s\n", why);
    }
    breakpoint();
}

int kdb_trap(int type, int code, trapframe *frame)
{
    kdb_why = "trap";
    if (kdb_dbbe == nullptr || kdb_dbbe->dbbe_trap == nullptr || kdb_active != 0) {
        return 0;
    }
    critical_enter();
    kdb_active++;
    uint32_t other = PCPU_GET(other_cpus);
    bool stopped = false;
    if (kdb_stop_cpus != 0 && other != 0) {
        stopped = (kdb_stop_cpus == 1 ? stop_cpus(other) : stop_cpus_timed(other, 1)) != 0;
    }
    kdb_frame = frame;
    // The control block of the entry: the registers of the frame.
    kdb_pcb = pcb{};
    if (frame != nullptr) {
        kdb_pcb.pcb_regs = *frame;
    }
    kdb_thr_select(curthread);
    int handled = kdb_dbbe->dbbe_trap(type, code);
    if (stopped) {
        restart_cpus(stopped_cpus);
    }
    kdb_frame = nullptr;
    kdb_active--;
    critical_exit();
    return handled;
}

kdb_jmp_buf *kdb_jmpbuf(kdb_jmp_buf *jb)
{
    kdb_jmp_buf *prev = kdb_jmpbufp;
    kdb_jmpbufp = jb;
    return prev;
}

void kdb_longjmp(kdb_jmp_buf *jb)
{
#ifdef TORVA_KASAN
    // The frames left behind keep their poisoned red zones otherwise.
    __asan_handle_no_return();
#endif
    __builtin_longjmp(jb->regs, 1);
}

void kdb_reenter()
{
    if (kdb_active == 0 || kdb_jmpbufp == nullptr) {
        return;
    }
    kdb_longjmp(kdb_jmpbufp);
}

pcb *kdb_thr_ctx(thread *td)
{
    if (td == curthread && kdb_active != 0) {
        return &kdb_pcb;
    }
    uint8_t cpu = td->td_oncpu;
    if (cpu != NOCPU && thread_running(td) && (stopped_cpus & (1u << cpu)) != 0) {
        return &stoppcbs[cpu];
    }
    return td->td_pcb;
}

int kdb_thr_select(thread *td)
{
    if (td == nullptr) {
        return EINVAL;
    }
    kdb_thread = td;
    kdb_thrctx = kdb_thr_ctx(td);
    return 0;
}

[[gnu::noinline]] void get_stack_trace(int depth, uint32_t *trace)
{
    for (int i = 0; i < depth; i++) {
        trace[i] = 0;
    }
    if (depth >= 1) {
        trace[0] = hw::image_kva(__builtin_return_address(0));
    }
}

void stack_trace_printable(char *out, size_t size, int depth, const uint32_t *trace)
{
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    if (depth < 1 || trace[0] == 0 || size < sizeof("{ }")) {
        return;
    }
    size_t n = 0;
    out[n++] = '{';
    out[n++] = ' ';
    for (int i = 0; i < depth && trace[i] != 0; i++) {
        char item[24];
        int len = snprintf(item, sizeof(item), "%p ",
                           reinterpret_cast<void *>(static_cast<uintptr_t>(trace[i])));
        // Room for this address and the closing brace and NUL.
        if (len < 0 || n + static_cast<size_t>(len) + 2 > size) {
            break;
        }
        for (int k = 0; k < len; k++) {
            out[n++] = item[k];
        }
    }
    out[n++] = '}';
    out[n] = '\0';
}

} // namespace torva
