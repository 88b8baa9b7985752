// panic: until the crash-handling subsystem is built, a panic prints its message on the console,
// writes a dump when a dump device is installed, and stops the machine, which reports the text to
// the host and ends the program. No debugger is entered, nothing is sent to the other routing
// engine.
//
// The dump device descriptor, the kernel dump header and doadump are the crash-handling
// subsystem's own.
#include <atomic>

#include "hw/console.h"
#include "sys/kern/kern_mib.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/synch.h"
#include "sys/sys/kerneldump.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace torva {

constinit const char *panicstr = nullptr;
constinit int dumping = 0;
constinit int panic_skip_re_msg = 0;

constinit dumperinfo dumper = {};
constinit int dodump = 1;
constinit int32_t dumptid = 0;

namespace {

constinit char panic_text[256];
constinit std::atomic<int> panicking{0};
// The register context saved for the dump.
constinit pcb dumppcb = {};

// Copies the text into a field of n bytes, truncated and NUL-terminated.
void copy_text(char *field, size_t n, const char *text)
{
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < n; i++) {
        field[i] = text[i];
    }
    field[i] = '\0';
}

} // namespace

int set_dumper(const dumperinfo *di)
{
    if (di == nullptr) {
        dumper = dumperinfo{};
        return 0;
    }
    if (dumper.dumper != nullptr) {
        return EBUSY;
    }
    dumper = *di;
    return 0;
}

dumperinfo *get_dumper()
{
    return &dumper;
}

int pre_dump_checks()
{
    return dumper.dumper != nullptr ? 1 : 0;
}

void mkdumpheader(kerneldumpheader *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz,
                  const char *magic, int live)
{
    __builtin_memset(kdh, 0, sizeof(*kdh));
    copy_text(kdh->magic, sizeof(kdh->magic), magic);
    copy_text(kdh->architecture, sizeof(kdh->architecture), "mips");
    kdh->version = KERNELDUMPVERSION;
    kdh->architectureversion = archver;
    kdh->dumplength = dumplen;
    kdh->dumptime = static_cast<uint64_t>(static_cast<int64_t>(time_second));
    kdh->blocksize = blksz;
    copy_text(kdh->hostname, sizeof(kdh->hostname), hostname);
    copy_text(kdh->versionstring, sizeof(kdh->versionstring), version);
    const char *why = panicstr;
    if (why == nullptr) {
        why = live != 0 ? "Torva Live Dump" : "Torva Normal Shutdown";
    }
    copy_text(kdh->panicstring, sizeof(kdh->panicstring), why);
    // The parity word makes the exclusive-or of all 128 words zero.
    const auto *bytes = reinterpret_cast<const uint8_t *>(kdh);
    uint32_t parity = 0;
    for (size_t i = 0; i < 508; i += 4) {
        parity ^= static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                  static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    }
    kdh->parity = parity;
}

void doadump(dumperinfo *di, int live)
{
    if (di->dumper == nullptr) {
        printf("Cannot dump. No dump device defined.\n");
        return;
    }
    savectx(&dumppcb);
    if (dodump == 0) {
        return;
    }
    if (live == 0) {
        dumping++;
    }
    thread *td = curthread;
    dumptid = td != nullptr ? td->td_tid : 0;
    dumpsys(di, live);
}

void vpanic(const char *fmt, va_list ap)
{
    // The first panic wins; a panic on another CPU, or one raised while printing the first or
    // writing its dump, stops the machine at once.
    if (panicking.exchange(1, std::memory_order_acq_rel) != 0) {
        hw::machine_panic(panicstr != nullptr ? panicstr : "panic while panicking");
    }
    vsnprintf(panic_text, sizeof(panic_text), fmt, ap);
    panicstr = panic_text;
    printf("panic: %s\n", panic_text);
    if (dumper.dumper != nullptr && dumping == 0) {
        doadump(&dumper, 0);
    }
    hw::machine_panic(panic_text);
}

// How long shutdown waits for each disk-writing daemon to park, in seconds.
constinit int kproc_shutdown_wait = 60;

void kproc_shutdown(void *arg, int)
{
    // A panicking system does not wait for its daemons.
    if (panicstr != nullptr) {
        return;
    }
    auto *p = static_cast<proc *>(arg);
    printf("Waiting (max %d seconds) for system process `%s' to stop...", kproc_shutdown_wait,
           p->p_comm);
    int error = kthread_suspend(p, kproc_shutdown_wait * hz);
    if (error == EWOULDBLOCK) {
        printf("timed out\n");
    } else {
        printf("done\n");
    }
}

// The live-dump process, "kern_dump_proc". Until live dumps exist, its body only waits for the
// life of the system.
constinit proc *kern_live_dump_proc = nullptr;

[[noreturn]] void kern_live_dump()
{
    for (;;) {
        tsleep(&kern_live_dump_proc, 104, "kern_dump_proc", 0);
    }
}

const kproc_desc kern_live_dump_kp = {"kern_dump_proc", kern_live_dump, &kern_live_dump_proc};
KPROC_START(kern_live_dump, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, kern_live_dump_kp);

} // namespace torva
