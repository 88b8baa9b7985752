// The mbuf throttle: waiting mbuf and cluster allocations by user processes are slowed down when
// the number in use nears its limit, and the report of allocations the mbuf zones refused.
//
// Four utilisation levels per kind (mbufs, clusters), from thresholds at 90, 94 and 97 % of the
// limit (set by the mbuf start-up). A request at level 1 sleeps once for 10 ticks, at level 2 for
// 150, 100 and 50 ticks, at level 3 in 150-tick steps for as long as the level stays there. Kernel
// processes and requests that may not sleep pass at once. Level changes are logged: a rise at once
// by the allocating thread, later changes by the monitor's callout every 5 seconds while the level
// is above 0.
#include <atomic>

#include "sys/kern/subr_param.h"
#include "sys/sys/callout.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace torva {

constinit mb_load_levels mbuf_load_levels = {};
constinit mb_load_levels mcl_load_levels = {};
constinit int32_t mbuf_throttle_enable = 0;

namespace {

// The failure report's state: reports asked for since boot and when the last one was printed.
constinit int32_t zalloc_fail_count = 0;
constinit timeval zalloc_fail_last = {};

struct level_desc {
    int pri;
    const char *text;
};

level_desc describe(int32_t level)
{
    switch (level) {
    case 0:
        return {LOG_INFO, "(Normal) No Throttling"};
    case 1:
        return {LOG_WARNING, "(Low) Throttling low priority requests (10 ms)"};
    case 2:
        return {LOG_CRIT, "(Medium) Throttle low priority requests (150 ms)"};
    case 3:
        return {LOG_ALERT, "(High) Block low priority requests"};
    default:
        return {LOG_ERR, "Unknown"};
    }
}

std::atomic_ref<int32_t> level_of(mb_load_levels *levels)
{
    return std::atomic_ref<int32_t>(levels->level);
}

void monitor_callout(void *arg)
{
    mb_throttle_monitor(static_cast<mb_load_levels *>(arg));
}

// The throttle of one kind: its record, its in-use count and its request counter.
int throttle(int how, int16_t type, mb_load_levels *levels, uint32_t *in_use, uint32_t *requests)
{
    proc *p = curthread->td_proc;
    if ((p != nullptr && (p->p_flag & (P_SYSTEM | P_KTHREAD)) != 0) || (how & M_NOWAIT) != 0) {
        return 0;
    }
    std::atomic_ref<uint32_t>(*requests).fetch_add(1, std::memory_order_relaxed);
    for (int attempt = 0;; attempt++) {
        int32_t level = mb_load_level(
            levels, std::atomic_ref<uint32_t>(*in_use).load(std::memory_order_relaxed));
        if (mb_throttle(how, type, attempt, level) == 0) {
            return 0;
        }
    }
}

} // namespace

void mb_load_levels_init(mb_load_levels *levels, const char *name, int32_t limit)
{
    // In 64 bits: limit * 97 leaves 32 bits from about 22 million on.
    auto share = [limit](int64_t percent) {
        return static_cast<uint32_t>((int64_t{limit} * percent) / 100);
    };
    levels->name = name;
    levels->low = share(90);
    levels->medium = share(94);
    levels->high = share(97);
    levels->level = 0;
    levels->last_level = 0;
    callout_init(&levels->monitor, 0);
}

int32_t mb_load_level(mb_load_levels *levels, uint32_t in_use)
{
    int32_t level = 0;
    if (in_use >= levels->high) {
        level = 3;
    } else if (in_use >= levels->medium) {
        level = 2;
    } else if (in_use >= levels->low) {
        level = 1;
    }
    level_of(levels).store(level, std::memory_order_relaxed);
    if (!callout_pending(&levels->monitor)) {
        mb_throttle_monitor(levels);
    }
    return level;
}

int mb_throttle(int how, int16_t type, int attempt, int32_t level)
{
    int delay = 0;
    switch (level) {
    case 1:
        delay = attempt == 0 ? 10 : 0;
        break;
    case 2:
        delay = 50 * (3 - attempt);
        break;
    case 3:
        delay = 150;
        break;
    default:
        break;
    }
    if (delay <= 0) {
        return 0;
    }
    pause("mbuf throttle", delay);
    return 1;
}

void mb_throttle_monitor(mb_load_levels *levels)
{
    int32_t level = level_of(levels).load(std::memory_order_relaxed);
    if (level != levels->last_level) {
        level_desc d = describe(level);
        log(d.pri, "%s: High Utililization Level: %s\n", levels->name, d.text);
        levels->last_level = level;
    }
    if (level != 0) {
        callout_reset(&levels->monitor, 5 * hz, monitor_callout, levels);
    }
}

int mbuf_throttle(int how, int16_t type)
{
    return throttle(how, type, &mbuf_load_levels, &mbstat.m_mbufs, &mbstat.m_mbuf_throttled);
}

int mcl_throttle(int how, int16_t type)
{
    return throttle(how, type, &mcl_load_levels, &mbstat.m_mclusts, &mbstat.m_mcl_throttled);
}

void mb_uma_zalloc_fail(uma_zone *zone)
{
    zalloc_fail_count++;
    timeval now;
    getmicrouptime(&now);
    if (zalloc_fail_count != 1) {
        timeval delta = now;
        timevalsub(&delta, &zalloc_fail_last);
        constexpr timeval interval = {60, 0};
        if (timevallt(&delta, &interval)) {
            return;
        }
    }
    const char *desc = "mbuf unknown";
    if (zone != nullptr) {
        if (zone == zone_mbuf) {
            desc = "mbuf";
        } else if (zone == zone_pack) {
            desc = "mbuf packet";
        } else if (zone == zone_clust) {
            desc = "mbuf cluster";
        } else if (zone == zone_jumbop) {
            desc = "mbuf jumbo 4K cluster";
        } else if (zone == zone_jumbo9) {
            desc = "mbuf jumbo 9K cluster";
        } else if (zone == zone_jumbo16) {
            desc = "mbuf jumbo 16K cluster";
        }
    }
    log(LOG_ERR, "%s zone alloc fail: (count %d)\n", desc, zalloc_fail_count);
    zalloc_fail_last = now;
}

TUNABLE_INT("kern.ipc.mbuf_throttle_enable", &mbuf_throttle_enable);
SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_throttle_enable, CTLFLAG_RW, &mbuf_throttle_enable, 0,
           "Throttle mbuf/cluster allocation at high load");

} // namespace torva
