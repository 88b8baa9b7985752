// The entries of malloc, the zone allocator, the page pools, the multiprocessor start, the
// scheduler and the message buffer: each reads back its variable, writable ones change it and
// read-only ones refuse; the malloc and zone streams keep their byte layout.
#include <gtest/gtest.h>

#include "sys/kern/kern_mib.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/sched.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_dbg.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace torva {
MALLOC_DEFINE(M_SCTEST, "sctst", "sysctl test memory");
} // namespace torva

namespace sctest {
namespace {

TEST(SysctlNodes, EveryIntEntryReadsBackItsVariable)
{
    run_mapped([] {
        struct node_case {
            const char *name;
            void *var; // a 32-bit variable
            bool writable;
        };
        const node_case cases[] = {
            {"kern.malloc_count", &kmemcount, false},
            {"vm.kmem_size", &vm_kmem_size, false},
            {"vm.kmem_size_max", &vm_kmem_size_max, false},
            {"vm.kmem_size_scale", &vm_kmem_size_scale, false},
            {"vm.vm_phys_contig_count", &vm_phys_contig_count, false},
            {"vm.vm_phys_wired_tlb_page_count_low", &vm_phys_wired_tlb_page_count_low, false},
            {"kern.smp.maxcpus", &mp_maxcpus, false},
            {"kern.smp.active", &smp_active, true},
            {"kern.smp.disabled", &smp_disabled, false},
            {"kern.smp.cpus", &smp_cpus, false},
            {"kern.smp.forward_signal_enabled", &forward_signal_enabled, true},
            {"kern.smp.forward_roundrobin_enabled", &forward_roundrobin_enabled, true},
            {"hw.ncpu", &mp_ncpus, false},
            {"machdep.hlt_cpus", &hlt_cpus_mask, false},
            {"kern.sched.slice_max", &slice_max, true},
            {"kern.sched.slice_min", &slice_min, true},
            {"kern.sched.ithread_preemption_cnt", &ithread_preemption_cnt, false},
            {"kern.sched.ithread_preemption_skip", &ithread_preemption_skip, false},
            {"kern.sched.runq_user", &runq_user, true},
            {"kern.ccpu", &ccpu, false},
            {"kern.sched_panic_on_delay", &panic_on_delay, true},
            {"kern.log_wakeups_per_second", &log_wakeups_per_second, true},
            {"kern.configured_log_level", &configured_log_level, true},
            {"kern.log_console_output", &log_console_output, true},
            {"kern.always_console_output", &always_console_output, true},
            {"security.bsd.unprivileged_read_msgbuf", &unprivileged_read_msgbuf, true},
            {"debug.nosleepwithlocks", &nosleepwithlocks, true},
            {"kern.use_boot_mask", &use_boot_mask, true},
            {"kern.secureconsole", &secureconsole, true},
            {"hw.re.vosk.pkg_action", &vosk_pkg_action, true},
            {"kern.maxproc", &maxproc, false},
            {"kern.maxprocperuid", &maxprocperuid, true},
            {"kern.maxusers", &maxusers, false},
            {"kern.maxdsiz", &maxdsiz, false},
            {"hw.512binstalledmem", &hw_512binstalledmem, false},
            {"hw.intr_storm_threshold", &intr_storm_threshold, true},
            {"kern.ipc.nsfbufs", &nsfbufs, false},
            {"kern.ipc.nsfbufsused", &nsfbufsused, false},
            {"kern.ipc.nsfbufspeak", &nsfbufspeak, false},
        };
        int32_t distinct = 7001;
        for (const node_case &c : cases) {
            auto *var = static_cast<int32_t *>(c.var);
            int32_t saved = *var;
            *var = distinct;
            int error = -1;
            EXPECT_EQ(kint(c.name, &error), distinct) << c.name;
            EXPECT_EQ(error, 0) << c.name;
            EXPECT_EQ(kset_int(c.name, distinct + 1), c.writable ? 0 : K_EPERM) << c.name;
            EXPECT_EQ(*var, c.writable ? distinct + 1 : distinct) << c.name;
            *var = saved;
            distinct += 10;
        }

        // The same through the system call: big-endian in user memory.
        smp_cpus = 0x01020304;
        user_call u;
        u.old_va = VA_RW + 0x100;
        u.oldlenp_va = VA_RW + 0x80;
        put_be32(user(u.oldlenp_va), 4);
        ASSERT_EQ(usysctl(oid_of("kern.smp.cpus"), u), 0);
        EXPECT_EQ(std::memcmp(user(u.old_va), "\x01\x02\x03\x04", 4), 0);
        smp_cpus = 1;
    });
}

// The interrupt statistics: the packed names and the five counters, copied whole.
TEST(SysctlNodes, InterruptNamesAndCounts)
{
    run_mapped([] {
        std::string names;
        ASSERT_EQ(kget(oid_of("hw.intrnames"), &names), 0);
        EXPECT_EQ(names, std::string("clock\0rtc\0uart\0IPI\0stray\0", 26));
        for (int i = 0; i < INTRCNT_COUNT; i++) {
            intrcnt[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
        }
        std::string counts;
        ASSERT_EQ(kget(oid_of("hw.intrcnt"), &counts), 0);
        ASSERT_EQ(counts.size(), 20u);
        EXPECT_EQ(std::memcmp(counts.data(), intrcnt, 20), 0);
        // Through the system call the counters are big-endian words.
        user_call u;
        u.old_va = VA_RW + 0x100;
        u.oldlenp_va = VA_RW + 0x80;
        put_be32(user(u.oldlenp_va), 20);
        ASSERT_EQ(usysctl(oid_of("hw.intrcnt"), u), 0);
        EXPECT_EQ(be32_at(user(u.oldlenp_va)), 20u);
        for (int i = 0; i < INTRCNT_COUNT; i++) {
            EXPECT_EQ(be32_at(user(u.old_va + 4 * static_cast<uint32_t>(i))), intrcnt[i]) << i;
        }
        for (uint32_t &c : intrcnt) {
            c = 0;
        }
        EXPECT_EQ(intr_storm_threshold, 500);
    });
}

TEST(SysctlNodes, ConstantsComputedValuesAndRefusedSlices)
{
    run_mapped([] {
        struct const_case {
            const char *name;
            int32_t value;
        };
        const const_case cases[] = {
            {"kern.fscale", 2048},
            {"kern.sched.preemption", 0},
            {"kern.sched.current_cpu", 0},
            {"hw.pagesize", 4096},
            {"hw.byteorder", 4321},
            {"kern.osreldate", 601000},
            {"kern.argmax", 262144},
            {"kern.posix1version", 200112},
            {"debug.sizeof.proc", 632},
            {"debug.sizeof.kinfo_proc", 1096},
            {"hw.physmem", static_cast<int32_t>(Maxmem * 4096u)},
            {"hw.availpages", static_cast<int32_t>(physmem)},
            {"vm.zone_count", uma_zone_count()},
        };
        for (const const_case &c : cases) {
            int error = -1;
            EXPECT_EQ(kint(c.name, &error), c.value) << c.name;
            EXPECT_EQ(error, 0) << c.name;
        }
        std::string out;
        ASSERT_EQ(kget(oid_of("kern.sched.name"), &out), 0);
        EXPECT_EQ(out, std::string("ule_tvpset", 11));

        int saved = slice_max;
        EXPECT_EQ(kset_int("kern.sched.slice_max", -1), K_EINVAL);
        EXPECT_EQ(slice_max, saved);
        EXPECT_EQ(kset_int("kern.sched.slice_min", -5), K_EINVAL);
        EXPECT_EQ(kset_int("kern.sched.slice_max", 0), 0);
        EXPECT_EQ(slice_max, 0);
        slice_max = saved;
    });
}

TEST(SysctlNodes, MallocTextAndStreamLayout)
{
    run_mapped([] {
        malloc_init(M_SCTEST);
        void *a = malloc(100, M_SCTEST, M_WAITOK);
        void *b = malloc(100, M_SCTEST, M_WAITOK);
        free(a, M_SCTEST);

        std::string text;
        ASSERT_EQ(kget(oid_of("kern.malloc"), &text, 65536), 0);
        EXPECT_EQ(text.rfind("\n        Type  InUse MemUse HighUse Requests  Size(s)\n", 0), 0u);
        EXPECT_NE(text.find("        sctst     1     1K       -        2  120\n"),
                  std::string::npos);
        EXPECT_EQ(text.back(), '\0');

        std::string s;
        ASSERT_EQ(kget(oid_of("kern.malloc_stats"), &s, 1 << 20), 0);
        auto *p = reinterpret_cast<const uint8_t *>(s.data());
        ASSERT_GE(s.size(), 16u);
        EXPECT_EQ(be32_at(p), 1u);
        EXPECT_EQ(be32_at(p + 4), 12u);
        EXPECT_EQ(be32_at(p + 8), static_cast<uint32_t>(kmemcount));
        EXPECT_EQ(be32_at(p + 12), 0u);
        ASSERT_EQ(s.size(), 16u + static_cast<size_t>(kmemcount) * 800);
        // Types in list order: ours was linked last, so it comes first.
        const uint8_t *rec = p + 16;
        std::string expect_name("sctst");
        expect_name.resize(32, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec), 32), expect_name);
        const uint8_t *cpu0 = rec + 32;
        EXPECT_EQ(be64_at(cpu0), 240u);         // bytes allocated
        EXPECT_EQ(be64_at(cpu0 + 8), 120u);     // bytes freed
        EXPECT_EQ(be64_at(cpu0 + 16), 2u);      // allocations
        EXPECT_EQ(be64_at(cpu0 + 24), 1u);      // frees
        EXPECT_EQ(be64_at(cpu0 + 32), 1u << 6); // the 120-byte zone
        for (int i = 40; i < 64 * 12; i++) {
            EXPECT_EQ(cpu0[i], 0) << i; // reserved words and the other CPUs' records
        }
        // A long name is cut to 31 characters and a NUL.
        int n = 0;
        for (malloc_type *t = kmemstatistics; t != nullptr; t = t->ks_next, n++) {
            const uint8_t *r = p + 16 + static_cast<size_t>(n) * 800;
            EXPECT_EQ(std::strncmp(reinterpret_cast<const char *>(r), t->ks_shortdesc, 31), 0);
            EXPECT_EQ(r[31], 0);
        }
        free(b, M_SCTEST);
    });
}

TEST(SysctlNodes, ZoneTextAndStreamMatchTheirBodies)
{
    run_mapped([] {
        std::string text;
        ASSERT_EQ(kget(oid_of("vm.zone"), &text, 1 << 20), 0);
        EXPECT_EQ(text.rfind("\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n", 0),
                  0u);
        EXPECT_NE(text.find("UMA Zones:"), std::string::npos);
        EXPECT_EQ(text.back(), '\0');

        std::string s;
        ASSERT_EQ(kget(oid_of("vm.zone_stats"), &s, 1 << 20), 0);
        auto *p = reinterpret_cast<const uint8_t *>(s.data());
        ASSERT_GE(s.size(), 16u);
        uint32_t count = be32_at(p + 8);
        EXPECT_EQ(count, static_cast<uint32_t>(uma_zone_count()));
        EXPECT_EQ(s.size(), 16u + static_cast<size_t>(count) * (120 + 64 * uma_ncpus()));
    });
}

} // namespace
} // namespace sctest
