// The break system call on a process's address space: growth and shrinking of the data segment
// in the map, the data-size, address-space and map limits, and the two rate-limited warnings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/time.h"
#include "sys/sys/timetc.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_unix.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PG = PAGE_SIZE;
constexpr uint32_t MB = 1024 * 1024;
constexpr uint32_t DATA = 0x10000000; // the data segment's start
constexpr rlim_t INF = static_cast<rlim_t>(RLIM_INFINITY);

char msgbuf_space[16384];

// The running process as a user process with an empty data segment at DATA, its limits its own,
// and the kernel's log kept in the message buffer.
struct break_process {
    proc *p;
    vmspace *vm;
    plimit limits{};

    break_process()
    {
        p = curthread->td_proc;
        if (p->p_mtx.lock_object.lo_name == nullptr) {
            mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
        }
        vm = vmtest::give_user_space(p, {});
        vm->vm_daddr = DATA;
        vm->vm_dsize = 0;
        for (rlimit &rl : limits.pl_rlimit) {
            rl.rlim_cur = rl.rlim_max = INF;
        }
        p->p_limit = &limits;
        p->p_pid = 42;
        std::snprintf(p->p_comm, sizeof(p->p_comm), "grower");
        msgbufinit(msgbuf_space, sizeof(msgbuf_space));
        log_open = 1;
    }
    ~break_process()
    {
        p->p_limit = nullptr;
        p->p_vmspace = nullptr;
        log_open = 0;
    }
    int brk(uint64_t end)
    {
        obreak_args a{reinterpret_cast<void *>(static_cast<uintptr_t>(end))};
        return obreak(curthread, &a);
    }
    std::string take_log()
    {
        static char buf[16384];
        int n = msgbuf_getbytes(msgbufp, buf, sizeof(buf));
        return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
    }
    // The data entry's extent in the map (0 when there is none at DATA).
    uint32_t mapped() const
    {
        vm_map_entry *e = nullptr;
        vm_map *map = &vm->vm_map;
        vm_map_lock_read(map);
        uint32_t end = vm_map_lookup_entry(map, DATA, &e) != 0 ? e->end - DATA : 0;
        vm_map_unlock_read(map);
        return end;
    }
};

// Steps the wall clock by the given seconds.
void step_clock(int seconds)
{
    torva::timeval now{};
    microtime(&now);
    torva::timespec ts{now.tv_sec + seconds, now.tv_usec * 1000};
    tc_setclock(&ts);
}

TEST(Break, GrowthShrinkingLimitsAndWarnings)
{
    vmtest::run_booted(1, [] {
        break_process bp;
        const std::string near = "<5>Process (42,grower) has exceeded 85% of RLIMIT_DATA: ";
        const std::string over = "<5>Process (42,grower) attempted to exceed RLIMIT_DATA: ";
        struct step {
            const char *what;
            rlim_t data_limit;
            rlim_t vmem_limit;
            int clock_step; // seconds the wall clock moves first
            uint64_t end;   // the requested end, from DATA
            int error;
            uint32_t size;   // the data segment's size afterwards
            std::string log; // what the call logged
        };
        const uint32_t GB = 1024 * MB;
        const step steps[] = {
            {"below the data start", GB, INF, 0, -uint64_t{PG}, EINVAL, 0, ""},
            {"at the end: nothing changes", GB, INF, 0, 0, 0, 0, ""},
            {"a part page rounds up", GB, INF, 0, 100, 0, PG, ""},
            {"880 MB of 1 GB: below seven eighths", GB, INF, 0, 880 * MB, 0, 880 * MB, ""},
            {"900 MB of 1 GB: above seven eighths", GB, INF, 0, 900 * MB, 0, 900 * MB,
             near + "used 921600 KB Max 1048576 KB\n"},
            {"910 MB: warned within 300 s already", GB, INF, 0, 910 * MB, 0, 910 * MB, ""},
            {"920 MB after 301 s: warned again", GB, INF, 301, 920 * MB, 0, 920 * MB,
             near + "used 942080 KB Max 1048576 KB\n"},
            {"past the limit", GB, INF, 0, GB + PG, ENOMEM, 920 * MB,
             over + "attempted 1048580 KB Max 1048576 KB\n"},
            {"past the limit again within 300 s", GB, INF, 0, GB + 2 * PG, ENOMEM, 920 * MB, ""},
            {"the limit lowered below the size: shrinking is allowed", 512 * MB, INF, 0, 800 * MB,
             0, 800 * MB, ""},
            {"the limit lowered below the size: growing is not", 512 * MB, INF, 0, 801 * MB, ENOMEM,
             800 * MB, ""},
            {"over the address-space limit", INF, 802 * MB, 0, 803 * MB, ENOMEM, 800 * MB, ""},
            {"up to the address-space limit", INF, 802 * MB, 0, 802 * MB, 0, 802 * MB, ""},
            {"beyond the map", INF, INF, 0, 0x80000000u - DATA + PG, ENOMEM, 802 * MB, ""},
            {"back to the start", INF, INF, 0, 0, 0, 0, ""},
        };
        for (const step &s : steps) {
            bp.limits.pl_rlimit[RLIMIT_DATA].rlim_cur = s.data_limit;
            bp.limits.pl_rlimit[RLIMIT_VMEM].rlim_cur = s.vmem_limit;
            if (s.clock_step != 0) {
                step_clock(s.clock_step);
            }
            EXPECT_EQ(bp.brk(DATA + s.end), s.error) << s.what;
            EXPECT_EQ(static_cast<uint32_t>(bp.vm->vm_dsize) * PG, s.size) << s.what;
            EXPECT_EQ(bp.mapped(), s.size) << s.what;
            EXPECT_EQ(bp.vm->vm_map.size, s.size) << s.what;
            EXPECT_EQ(bp.take_log(), s.log) << s.what;
        }
    });
}

TEST(Break, GrowthOfAMapThatWiresFutureMappingsIsWired)
{
    vmtest::run_booted(1, [] {
        break_process bp;
        bp.vm->vm_map.map_flags |= MAPF_WIREFUTURE;
        ASSERT_EQ(bp.brk(DATA + 3 * PG), 0);
        EXPECT_EQ(bp.vm->vm_pmap.pm_stats.wired_count, 3);
        ASSERT_EQ(bp.brk(DATA), 0);
        EXPECT_EQ(bp.vm->vm_pmap.pm_stats.wired_count, 0);
    });
}

TEST(Break, OldPagingAdviceIsRefused)
{
    vmtest::run_booted(1, [] {
        for (int32_t advice : {0, 1, 2, -1}) {
            ovadvise_args a{advice};
            EXPECT_EQ(ovadvise(curthread, &a), EINVAL) << advice;
        }
    });
}

} // namespace
