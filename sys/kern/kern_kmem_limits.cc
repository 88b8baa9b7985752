// Kernel-memory limits: the per-type ceiling watched by "vmkmemdaemon", the kernel memory map's
// free space, and the veto checks.
//
// Every malloc type shares one ceiling, vm_mem_mt_max. Once a second the daemon walks the types,
// keeps each one's high-water mark, logs (at most once a minute for all types together) a type
// past 80 % of the ceiling, and drains the zone caches when the map's free space falls to
// vm_kmem_des_free. Nothing is refused here: subsystems that must not grow under pressure ask
// the veto checks and refuse with the error they return.
#include "sys/sys/kmem_limits.h"

#include <atomic>

#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit uint32_t vm_kmem_mt_used_max_percent = 0;
constinit uint32_t tvq_kmem_reclaim_count = 0;
constinit int32_t t_tvq_kmem_reclaim_called = 0;

namespace {

// The daemon's wait channel: nothing wakes it early.
constinit int vm_kmemd_needed = 0;

// The per-type check's report state: findings since boot and when the last one was logged.
constinit uint32_t kmem_severe_count = 0;
constinit timeval kmem_severe_last = {};

constexpr timeval REPORT_INTERVAL = {60, 0};

// True when at least REPORT_INTERVAL has passed from last to now.
bool interval_passed(const timeval &now, const timeval &last)
{
    timeval delta = now;
    timevalsub(&delta, &last);
    return !timevallt(&delta, &REPORT_INTERVAL);
}

} // namespace

void vm_kmem_map_account(int64_t delta)
{
    // Modulo 2^32, so a give-back undoes its hand-out exactly.
    std::atomic_ref<uint32_t>(vm_kmem_map_free)
        .fetch_add(static_cast<uint32_t>(static_cast<uint64_t>(delta)), std::memory_order_relaxed);
}

uint64_t malloc_type_mem_used(malloc_type *type)
{
    malloc_type_stats *stats = type->ks_handle;
    if (stats == nullptr) {
        return 0;
    }
    uint64_t alloced = 0;
    uint64_t freed = 0;
    for (int i = 0; i <= mp_maxid && i < MALLOC_STATS_CPUS; i++) {
        alloced += stats[i].mts_memalloced;
        freed += stats[i].mts_memfreed;
    }
    return freed < alloced ? alloced - freed : 0;
}

uint64_t get_type_mem_used(malloc_type *type)
{
    return malloc_type_mem_used(type);
}

uint64_t malloc_type_mem_severe(malloc_type *type)
{
    uint64_t used = malloc_type_mem_used(type);
    return used > vm_mem_mt_max ? used : 0;
}

void malloc_check_kmem_types()
{
    const uint64_t threshold = static_cast<uint64_t>(vm_mem_mt_max / 100) * 80;
    uint64_t largest = 0;
    mtx_lock(&malloc_mtx);
    for (malloc_type *type = kmemstatistics; type != nullptr; type = type->ks_next) {
        uint64_t used = malloc_type_mem_used(type);
        if (used > type->ks_memuse_highwater) {
            type->ks_memuse_highwater = static_cast<uint32_t>(used);
        }
        if (used > threshold) {
            kmem_severe_count++;
            timeval now;
            getmicrouptime(&now);
            if (kmem_severe_count == 1 || interval_passed(now, kmem_severe_last)) {
                log(LOG_NOTICE, "kmem type %s using %jdK, %s limit %luK\n", type->ks_shortdesc,
                    static_cast<intmax_t>(used / 1024),
                    used >= vm_mem_mt_max ? "exceeding" : "approaching", vm_mem_mt_max / 1024);
                kmem_severe_last = now;
            }
        }
        if (used > largest) {
            largest = used;
        }
    }
    mtx_unlock(&malloc_mtx);
    // The ceiling is never set below 1 KiB through its sysctl; a tiny map at start-up could
    // still give less, and then no percentage is taken.
    const uint64_t limit_kb = vm_mem_mt_max / 1024;
    if (limit_kb != 0) {
        vm_kmem_mt_used_max_percent = static_cast<uint32_t>((largest / 1024) * 100 / limit_kb);
    }
}

void vm_kmemd()
{
    for (;;) {
        malloc_check_kmem_types();
        if (std::atomic_ref<uint32_t>(vm_kmem_map_free).load(std::memory_order_relaxed) <=
            vm_kmem_des_free) {
            t_tvq_kmem_reclaim_called = time_uptime;
            tvq_kmem_reclaim_count++;
            mtx_lock(&Giant);
            uma_reclaim();
            mtx_unlock(&Giant);
        }
        tsleep(&vm_kmemd_needed, PVM, "psleep", hz);
    }
}

int kmem_map_severe(int also_enomem)
{
    constexpr uint32_t MIB = 1u << 20;
    const uint32_t free_bytes = std::atomic_ref<uint32_t>(vm_kmem_map_free).load();
    const uint32_t nobufs_limit = vm_kmem_size / 32 < 10 * MIB ? vm_kmem_size / 32 : 10 * MIB;
    if (free_bytes < nobufs_limit) {
        return ENOBUFS;
    }
    const uint32_t nomem_limit = vm_kmem_size / 16 < 20 * MIB ? vm_kmem_size / 16 : 20 * MIB;
    if (also_enomem != 0 && free_bytes < nomem_limit) {
        return ENOMEM;
    }
    return 0;
}

int vm_map_veto()
{
    if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe) {
        return ENOBUFS;
    }
    return kmem_map_severe(1);
}

namespace {

const kproc_desc vmkmemd_kp = {"vmkmemdaemon", vm_kmemd, nullptr};

// The ceiling accepts no value the checks cannot divide by in KiB.
int sysctl_vm_mem_mt_max(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value = vm_mem_mt_max;
    int error = sysctl_handle_int(oidp, &value, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (value < VM_MEM_MT_MAX_MIN) {
        return EINVAL;
    }
    vm_mem_mt_max = value;
    return 0;
}

} // namespace

KPROC_START(vmkmemd, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, vmkmemd_kp);

SYSCTL_PROC(_vm, OID_AUTO, vm_mem_mt_max, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
            sysctl_vm_mem_mt_max, "IU", "Max size possible for each malloc type ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_map_free, CTLFLAG_RD, &vm_kmem_map_free, 0,
            "Size of free kernel memory ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_mt_used_max_percent, CTLFLAG_RD, &vm_kmem_mt_used_max_percent, 0,
            "max percent usage of kmem by a memory type");

} // namespace torva
