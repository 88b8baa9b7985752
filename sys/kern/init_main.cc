// The start-up sequence and the kernel's own start-up records: the banners.
#include "sys/kern/init_main.h"

#include "sys/kern/version.h"
#include "sys/kern/vfs_mountroot.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/imgact.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysent.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/sys/unistd.h"
#include "sys/libkern/randval.h"
#include "sys/sys/callout.h"
#include "sys/sys/pcpu.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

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

// The boot flag 0x800 asks for a verbose boot.
void set_boot_verbose(void *)
{
    if ((boothowto & RB_VERBOSE) != 0) {
        bootverbose++;
    }
}

SYSINIT(boot_verbose, SI_SUB_TUNABLES, SI_ORDER_ANY, set_boot_verbose, nullptr);

SYSINIT(announce, SI_SUB_COPYRIGHT, SI_ORDER_FIRST, print_caddr_t, copyright);
SYSINIT(trademark, SI_SUB_COPYRIGHT, SI_ORDER_SECOND, print_caddr_t, trademark);
SYSINIT(version, SI_SUB_COPYRIGHT, SI_ORDER_THIRD, print_caddr_t, version);

// ---- the init process ----------------------------------------------------------------------------

constinit char init_path[INIT_PATH_SIZE] =
    "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/sysinstall";

namespace {

// The boot flags init is told of, as the letters of its option argument.
constexpr uint32_t INIT_FLAG_S = 0x2;
constexpr uint32_t INIT_FLAG_X = 0x400000;
constexpr uint32_t INIT_FLAG_U = 0x1000000;

void *user_ptr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

} // namespace

void start_init(void *, trapframe *)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock(&Giant);
    vfs_mountroot();

    // One page below the user stack's top holds the arguments.
    uint32_t top = p->p_sysent->sv_usrstack;
    uint32_t addr = top - PAGE_SIZE;
    if (vm_map_find(&p->p_vmspace->vm_map, nullptr, 0, &addr, PAGE_SIZE, false, VM_PROT_ALL,
                    VM_PROT_ALL, 0) != 0) {
        panic("init: couldn't allocate argument space");
    }
    p->p_vmspace->vm_maxsaddr = addr;
    p->p_vmspace->vm_ssize = 1;

    if (char *var = getenv("init_path"); var != nullptr) {
        size_t n = 0;
        for (; n + 1 < sizeof(init_path) && var[n] != '\0'; n++) {
            init_path[n] = var[n];
        }
        init_path[n] = '\0';
        freeenv(var);
    }
    if (bootverbose) {
        printf("Trying... %s\n", init_path);
    }

    for (const char *path = init_path;;) {
        while (*path == ':') {
            path++;
        }
        if (*path == '\0') {
            printf("init: not found in path %s\n", init_path);
            panic("no init");
        }
        const char *next = path;
        while (*next != '\0' && *next != ':') {
            next++;
        }
        int len = static_cast<int>(next - path);
        if (bootverbose) {
            printf("start_init: trying %.*s\n", len, path);
        }

        // The option argument, built downward from the top: "-" and the letters of the set
        // flags (u, x, s), or "--" when none is set; below it the program's path.
        uint32_t ucp = top;
        subyte(user_ptr(--ucp), 0);
        int options = 0;
        if ((boothowto & INIT_FLAG_S) != 0) {
            subyte(user_ptr(--ucp), 's');
            options = 1;
        }
        if ((boothowto & INIT_FLAG_X) != 0) {
            subyte(user_ptr(--ucp), 'x');
            options = 1;
        }
        if ((boothowto & INIT_FLAG_U) != 0) {
            subyte(user_ptr(--ucp), 'u');
            options = 1;
        }
        if (options == 0) {
            subyte(user_ptr(--ucp), '-');
        }
        subyte(user_ptr(--ucp), '-');
        uint32_t arg1 = ucp;
        subyte(user_ptr(--ucp), 0);
        for (int i = len - 1; i >= 0; i--) {
            subyte(user_ptr(--ucp), path[i]);
        }
        uint32_t arg0 = ucp;
        uint32_t uap = ucp & ~3u;
        suword(user_ptr(uap -= 4), 0);
        suword(user_ptr(uap -= 4), static_cast<int32_t>(arg1));
        suword(user_ptr(uap -= 4), static_cast<int32_t>(arg0));

        execve_args args;
        args.fname = arg0;
        args.argv = uap;
        args.envv = 0;
        int error = execve(td, &args);
        if (error == 0) {
            mtx_unlock(&Giant);
            return;
        }
        if (error != ENOENT) {
            printf("exec %.*s: error %d\n", len, path, error);
        }
        path = next;
    }
}

void create_init(void *)
{
    int error = fork1(&thread0, RFFDG | RFPROC | RFSTOPPED, 0, &initproc);
    if (error != 0) {
        panic("cannot fork init: %d\n", error);
    }
    // A private credential.
    ucred *newcred = crget();
    PROC_LOCK(initproc);
    initproc->p_flag |= P_SYSTEM;
    ucred *oldcred = initproc->p_ucred;
    crcopy(newcred, oldcred);
    mac_create_proc1(newcred);
    initproc->p_ucred = newcred;
    PROC_UNLOCK(initproc);
    crfree(oldcred);
    cred_update_thread(initproc->p_threads);
    mtx_lock_spin(&sched_lock);
    initproc->p_sflag |= PS_INMEM;
    mtx_unlock_spin(&sched_lock);
    cpu_set_fork_handler(initproc->p_threads, start_init, nullptr);
}

SYSINIT(init, SI_SUB_CREATE_INIT, SI_ORDER_FIRST, create_init, nullptr);

void proc0_post(void *)
{
    sx_slock(&allproc_lock);
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        microuptime(&p->p_start);
        p->p_runtime.sec = 0;
        p->p_runtime.frac = 0;
    }
    sx_sunlock(&allproc_lock);
    binuptime(PCPU_PTR(switchtime));
    PCPU_SET(switchticks, ticks);
    timespec ts;
    nanotime(&ts);
    srandom(static_cast<uint32_t>(ts.tv_sec ^ ts.tv_nsec));
}

SYSINIT(p0post, SI_SUB_INTRINSIC_POST, SI_ORDER_FIRST, proc0_post, nullptr);

void kick_init(void *)
{
    thread *td = initproc->p_threads;
    mtx_lock_spin(&sched_lock);
    td->td_state = TDS_CAN_RUN;
    setrunqueue(td, 0);
    mtx_unlock_spin(&sched_lock);
}

SYSINIT(kickinit, SI_SUB_KTHREAD_INIT, SI_ORDER_FIRST, kick_init, nullptr);

} // namespace torva
