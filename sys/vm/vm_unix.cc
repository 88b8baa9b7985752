// The break system call. Growing past the data-size limit fails (shrinking is always allowed,
// even above the limit), and two warnings name processes that run into the limit or come within
// an eighth of it, each at most once every 300 seconds.
#include "sys/vm/vm_unix.h"

#include <cstdint>

#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

namespace {

// When each warning was last logged (unset: never).
constinit timeval exceeded_logged{};
constinit timeval near_limit_logged{};
constexpr int32_t WARN_INTERVAL_SECONDS = 300;

// Whether the warning whose last time *last holds may be logged now; if so, now is recorded.
bool warning_due(timeval *last)
{
    timeval now{};
    microtime(&now);
    if (timevalisset(last)) {
        timeval delta = now;
        timevalsub(&delta, last);
        timeval interval{WARN_INTERVAL_SECONDS, 0};
        if (timevallt(&delta, &interval)) {
            return false;
        }
    }
    *last = now;
    return true;
}

} // namespace

int obreak(thread *td, const obreak_args *uap)
{
    proc *p = td->td_proc;
    vmspace *vm = p->p_vmspace;
    PROC_LOCK(p);
    rlim_t datalim = lim_cur(p, RLIMIT_DATA);
    rlim_t vmemlim = lim_cur(p, RLIMIT_VMEM);
    PROC_UNLOCK(p);

    // In 64 bits, so that an end near the top of the address space cannot wrap.
    auto newend = static_cast<int64_t>(
        round_page(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->nsize))));
    vm_map *map = &vm->vm_map;
    vm_map_lock(map);
    auto base = static_cast<int64_t>(round_page(vm->vm_daddr));
    int64_t old = base + static_cast<int64_t>(vm->vm_dsize) * PAGE_SIZE;
    int error = 0;
    if (newend > base) {
        if (newend - base > datalim && newend > old) {
            if (warning_due(&exceeded_logged)) {
                log(LOG_NOTICE,
                    "Process (%d,%s) attempted to exceed RLIMIT_DATA: attempted %ju KB Max %jd "
                    "KB\n",
                    p->p_pid, p->p_comm, static_cast<uintmax_t>((newend - base) / 1024),
                    static_cast<intmax_t>(datalim / 1024));
            }
            error = ENOMEM;
            goto done;
        }
        if (newend > static_cast<int64_t>(vm_map_max(map))) {
            error = ENOMEM;
            goto done;
        }
    } else if (newend < base) {
        error = EINVAL;
        goto done;
    }
    if (newend > old) {
        // Seven eighths of the limit: the message's 85 % is the figure users know it by.
        if (newend - base > datalim - datalim / 8 && warning_due(&near_limit_logged)) {
            log(LOG_NOTICE,
                "Process (%d,%s) has exceeded 85%% of RLIMIT_DATA: used %ju KB Max %jd KB\n",
                p->p_pid, p->p_comm, static_cast<uintmax_t>((newend - base) / 1024),
                static_cast<intmax_t>(datalim / 1024));
        }
        if (static_cast<int64_t>(map->size) + (newend - old) > vmemlim) {
            error = ENOMEM;
            goto done;
        }
        if (vm_map_insert(map, nullptr, 0, static_cast<uint32_t>(old),
                          static_cast<uint32_t>(newend), VMP_ALL, VMP_ALL, 0) != VMR_OK) {
            error = ENOMEM;
            goto done;
        }
        vm->vm_dsize += static_cast<int32_t>((newend - old) / PAGE_SIZE);
        if ((map->map_flags & MAPF_WIREFUTURE) != 0) {
            if (bootverbose != 0) {
                printf("obreak: MAP_WIREFUTURE set\n");
            }
            vm_map_unlock(map);
            (void)vm_map_wire(map, static_cast<uint32_t>(old), static_cast<uint32_t>(newend),
                              VM_MAP_WIRE_USER);
            return 0;
        }
    } else if (newend < old) {
        if (vm_map_delete(map, static_cast<uint32_t>(newend), static_cast<uint32_t>(old)) !=
            VMR_OK) {
            error = ENOMEM;
            goto done;
        }
        vm->vm_dsize -= static_cast<int32_t>((old - newend) / PAGE_SIZE);
    }
done:
    vm_map_unlock(map);
    return error;
}

int ovadvise(thread *, const ovadvise_args *)
{
    return EINVAL;
}

} // namespace torva
