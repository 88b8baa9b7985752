// Start-up records and loader tunables.
//
// Every subsystem declares its start-up steps as records of the sysinit linker set; mi_startup
// orders them by phase and order and runs each exactly once on CPU 0. Phases and orders are plain
// numbers: the named ones below are those the kernel uses.
#pragma once

#include <cstdint>
#include <type_traits>

#include "sys/sys/linker_set.h"

namespace torva {

// Phases of start-up, in running order.
enum sysinit_sub_id : uint32_t {
    SI_SUB_DUMMY = 0x0000000,             // a record that is never run
    SI_SUB_DONE = 0x0000001,              // a record that has run
    SI_SUB_TUNABLES = 0x0700000,          // loader tunables, before anything else
    SI_SUB_COPYRIGHT = 0x0800001,         // the start-up banners
    SI_SUB_MTX_POOL_STATIC = 0x0900000,   // the static mutex pool
    SI_SUB_VM = 0x1000000,                // virtual memory
    SI_SUB_KMEM = 0x1800000,              // kernel memory and the malloc types
    SI_SUB_KVM_RSRC = 0x1a00000,          // kernel address-space resources
    SI_SUB_MTX_POOL_DYNAMIC = 0x1ac0000,  // the dynamic mutex pool
    SI_SUB_LOCK = 0x1b00000,              // statically declared locks
    SI_SUB_EVENTHANDLER = 0x1c00000,      // event handlers, user mutexes
    SI_SUB_KLD = 0x2000000,               // the kernel linker and preloaded modules
    SI_SUB_CPU = 0x2100000,               // CPU start-up and the board model
    SI_SUB_INTRINSIC = 0x2200000,         // proc0, task-queue list
    SI_SUB_VM_CONF = 0x2300000,           // resource limits of proc0, zone start-up
    SI_SUB_RUN_QUEUE = 0x2400000,         // the scheduler
    SI_SUB_CREATE_INIT = 0x2500000,       // the init process
    SI_SUB_SCHED_IDLE = 0x2600000,        // idle threads
    SI_SUB_MBUF = 0x2700000,              // mbufs
    SI_SUB_SOFTINTR = 0x2800001,          // software interrupts
    SI_SUB_TVFE = 0x2880000,              // tvfe statistics, jobs and timers
    SI_SUB_DRIVERS = 0x3100000,           // drivers and device modules
    SI_SUB_CONFIGURE = 0x3800000,         // device configuration
    SI_SUB_PHYS_MEM_ALLOC = 0x3900000,    // physical-memory allocator
    SI_SUB_VFS = 0x4000000,               // the virtual file system
    SI_SUB_CLOCKS = 0x4800000,            // clocks, timecounters, NTP
    SI_SUB_CLIST = 0x5800000,             // terminal character lists
    SI_SUB_SYSV_SHM = 0x6400000,          // System V shared memory
    SI_SUB_SYSV_SEM = 0x6800000,          // System V semaphores
    SI_SUB_SYSV_MSG = 0x6c00000,          // System V messages
    SI_SUB_P1003_1B = 0x6e00000,          // POSIX 1003.1b
    SI_SUB_PSEUDO = 0x7000000,            // pseudo-devices, kernel events
    SI_SUB_EXEC = 0x7400000,              // image activators
    SI_SUB_PROTO_DOMAIN = 0x8800000,      // protocol domains
    SI_SUB_PROTO_IFATTACHDOMAIN = 0x8800001, // after the domains: their timers start
    SI_SUB_KICK_SCHEDULER = 0xa000000,    // synch_setup
    SI_SUB_INT_CONFIG_HOOKS = 0xa800000,  // interrupt-driven configuration
    SI_SUB_INTRINSIC_POST = 0xd000000,    // late process fix-up
    SI_SUB_KTHREAD_INIT = 0xe000000,      // init becomes runnable
    SI_SUB_KTHREAD_PAGE = 0xe400000,      // the page daemon
    SI_SUB_KTHREAD_VM = 0xe800000,        // page zeroing
    SI_SUB_KTHREAD_BUF = 0xea00000,       // the buffer daemon
    SI_SUB_KTHREAD_UPDATE = 0xec00000,    // syncer, vnode reclamation
    SI_SUB_KTHREAD_IDLE = 0xed00000,      // the remaining kernel processes, tvlist statistics
    SI_SUB_SMP = 0xf000000,               // release of the secondary CPUs
    SI_SUB_RUN_SCHEDULER = 0xfffffff,     // the swapper loop: never returns
};

// Orders within a phase.
enum sysinit_elem_order : uint32_t {
    SI_ORDER_FIRST = 0x0000000,
    SI_ORDER_SECOND = 0x0000001,
    SI_ORDER_THIRD = 0x0000002,
    SI_ORDER_MIDDLE = 0x1000000,
    SI_ORDER_ANY = 0xfffffff,
};

using sysinit_cfunc_t = void (*)(const void *);

// One start-up step. The records are writable: mi_startup marks a record done by storing
// SI_SUB_DONE in its subsystem once its routine has returned.
struct sysinit {
    uint32_t subsystem;    // phase
    uint32_t order;        // position within the phase
    sysinit_cfunc_t func;  // the routine
    const void *udata;     // its argument
};

namespace sysinit_detail {

template <typename F> struct arg_of;
template <typename R> struct arg_of<R (*)()> {
    using type = void;
};
template <typename R, typename A> struct arg_of<R (*)(A)> {
    using type = A;
};

// Calls the routine through its own type, so a record may name a routine of any pointer argument.
template <auto F> void thunk(const void *udata)
{
    using A = typename arg_of<decltype(F)>::type;
    if constexpr (std::is_void_v<A>) {
        (void)udata;
        F();
    } else {
        static_assert(std::is_pointer_v<A>, "a start-up routine takes one pointer argument");
        using P = std::remove_cv_t<std::remove_pointer_t<A>>;
        F(static_cast<A>(const_cast<P *>(static_cast<const P *>(udata))));
    }
}

} // namespace sysinit_detail

// Declares a start-up record named uniquifier: func(ident) runs in phase subsystem at order.
#define SYSINIT(uniquifier, subsystem, order, func, ident)                                         \
    static constinit ::torva::sysinit uniquifier##_sys_init = {                                           \
        static_cast<uint32_t>(subsystem), static_cast<uint32_t>(order),                            \
        &::torva::sysinit_detail::thunk<func>, static_cast<const void *>(ident)};                  \
    DATA_SET(sysinit_set, uniquifier##_sys_init)

// The counterpart run when a module file is unloaded (highest phase first).
#define SYSUNINIT(uniquifier, subsystem, order, func, ident)                                       \
    static constinit ::torva::sysinit uniquifier##_sys_uninit = {                                         \
        static_cast<uint32_t>(subsystem), static_cast<uint32_t>(order),                            \
        &::torva::sysinit_detail::thunk<func>, static_cast<const void *>(ident)};                  \
    DATA_SET(sysuninit_set, uniquifier##_sys_uninit)

// Loader tunables: in the tunables phase, copy one kernel-environment variable into a kernel
// variable. The conversion routines belong to the kernel environment.
struct tunable_int {
    const char *path;
    int32_t *var;
};
struct tunable_long {
    const char *path;
    int32_t *var; // long is 32 bits wide on the target
};
struct tunable_ulong {
    const char *path;
    uint32_t *var;
};
struct tunable_str {
    const char *path;
    char *var;
    int32_t size;
};

void tunable_int_init(const tunable_int *);
void tunable_long_init(const tunable_long *);
void tunable_ulong_init(const tunable_ulong *);
void tunable_str_init(const tunable_str *);

#define TUNABLE_INT(path, var)                                                                     \
    TORVA_TUNABLE(int, TORVA_SET_CONCAT(__tunable_int_, __LINE__), path, var)
#define TUNABLE_LONG(path, var)                                                                    \
    TORVA_TUNABLE(long, TORVA_SET_CONCAT(__tunable_long_, __LINE__), path, var)
#define TUNABLE_ULONG(path, var)                                                                   \
    TORVA_TUNABLE(ulong, TORVA_SET_CONCAT(__tunable_ulong_, __LINE__), path, var)
#define TUNABLE_STR(path, var, size)                                                               \
    TORVA_TUNABLE_STR(TORVA_SET_CONCAT(__tunable_str_, __LINE__), path, var, size)

#define TORVA_TUNABLE_STR(name, path, var, size)                                                   \
    static constinit ::torva::tunable_str name = {path, var, size};                               \
    SYSINIT(name, ::torva::SI_SUB_TUNABLES, ::torva::SI_ORDER_MIDDLE, ::torva::tunable_str_init,  \
            &name)

#define TORVA_TUNABLE(kind, name, path, var)                                                       \
    static constinit ::torva::tunable_##kind name = {path, var};                                          \
    SYSINIT(name, ::torva::SI_SUB_TUNABLES, ::torva::SI_ORDER_MIDDLE,                              \
            ::torva::tunable_##kind##_init, &name)

} // namespace torva
