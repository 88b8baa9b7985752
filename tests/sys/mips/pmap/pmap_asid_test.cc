// Address-space ids and generations on one CPU, and TLB shootdowns on four: an invalidation
// reaches exactly the CPUs on which the map ever ran, a CPU where it ran but does not run now
// only forgets its id, and afterwards no CPU's TLB holds a stale entry.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <functional>

#include "hw/ciu.h"
#include "hw/csr.h"
#include "sys/kern/kern_idle.h"
#include "sys/mips/mips/support.h"
#include "sys/sys/mutex.h"
#include "sys/sys/smp.h"
#include "tests/sys/kern/smp/smp_test_util.h"
#include "tests/sys/mips/pmap/pmap_test_util.h"

namespace {

using namespace torva;
using namespace pmaptest;
using namespace smptest;
using vmtest::run_booted;

uint32_t asid_word(pmap *pm)
{
    return pm->pm_asid[PCPU_GET(cpuid)];
}

TEST(Asid, TheLastIdFlushesAndStartsANewGeneration)
{
    run_booted(1, [] {
        static space spaces[256];
        space &first = spaces[0];
        first.make_current();
        EXPECT_EQ(asid_word(first.pm()), (1u << 24) | 1u);
        // A user entry of the first map (entering it while the map runs loads it), and a kernel
        // one, in the TLB.
        pmap_enter(first.pm(), 0x00400000, new_page(), VM_PROT_READ, 0);
        ASSERT_NE(tlb_lo(0x00400000, 1) & PTE_V, 0u);
        uint32_t kva = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
        pmap_kenter(kva, 0x00300000);
        for (int i = 1; i < 255; i++) {
            spaces[i].activate();
            EXPECT_EQ(asid_word(spaces[i].pm()), (static_cast<uint32_t>(i + 1) << 24) | 1u);
        }
        EXPECT_NE(tlb_lo(0x00400000, 1) & PTE_V, 0u) << "no flush while ids last";
        EXPECT_EQ(PCPU_GET(next_asid), 256u);
        // The 256th space: the non-global entries go, the global ones stay.
        spaces[255].activate();
        EXPECT_EQ(asid_word(spaces[255].pm()), (1u << 24) | 2u);
        EXPECT_EQ(R4K_TLBGetPID(), 1u);
        EXPECT_LT(R4K_TLBProbe(0x00400000 | 1u), 0);
        EXPECT_NE(tlb_lo(kva, 1) & PTE_V, 0u);
        // The first space's id is of the old generation: it gets a fresh one.
        first.activate();
        EXPECT_EQ(asid_word(first.pm()), (2u << 24) | 2u);
        // Activating it again keeps it.
        spaces[255].activate();
        first.activate();
        EXPECT_EQ(asid_word(first.pm()), (2u << 24) | 2u);
        EXPECT_EQ(first.pm()->pm_active, 1u);
        EXPECT_EQ(spaces[255].pm()->pm_active, 0u);
        EXPECT_EQ(spaces[255].pm()->pm_everactive, 1u);
        pmap_kremove(kva);
    });
}

TEST(Asid, TheGenerationWrapsPastZero)
{
    run_booted(1, [] {
        static space a;
        static space b;
        a.make_current();
        PCPU_SET(asid_generation, 0x00ffffffu);
        PCPU_SET(next_asid, 256u);
        b.activate();
        EXPECT_EQ(PCPU_GET(asid_generation), 1u) << "0 stays the invalid generation";
        EXPECT_EQ(asid_word(b.pm()), (1u << 24) | 1u);
    });
}

// ---- four CPUs --------------------------------------------------------------------------------

constexpr unsigned NCPUS = 4;

// Four CPUs with memory booted, the secondary ones idle and answering rendezvous.
void run_smp(const std::function<void()> &body)
{
    vmtest::run(NCPUS, [&] {
        hw::set_exception_entry(ipi_entry);
        mutex_init();
        vmtest::boot_memory();
        idle_setup();
        mtx_init(&smp_ipi_mtx, "smp rendezvous", nullptr, MTX_SPIN);
        smp_barrier_init(&smp_rv_barrier);
        idle_cpus_mask = 0;
        all_cpus = (1u << NCPUS) - 1;
        set_other_cpus();
        mp_ncpus = NCPUS;
        for (unsigned i = 1; i < NCPUS; i++) {
            ASSERT_TRUE(hw::cpu_start(i, secondary_entry, &ktest::cpu_records[i].pc));
        }
        while (std::atomic_ref<uint32_t>(idle_cpus_mask).load() != all_cpus - 1) {
            hw::spin_wait();
        }
        smp_started = 1;
        open_mailbox();
        smp_pmap_init();
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
        body();
        smp_started = 0;
    });
}

// Runs fn on the CPUs of mask (the caller's CPU too when it is in the mask).
void on_cpus(uint32_t mask, void (*fn)(void *), void *arg)
{
    struct call {
        uint32_t mask;
        void (*fn)(void *);
        void *arg;
    } c{mask, fn, arg};
    smp_rendezvous_selected(
        mask, nullptr,
        [](void *a) {
            auto *c = static_cast<call *>(a);
            if ((c->mask & PCPU_GET(cpumask)) != 0) {
                c->fn(c->arg);
            }
        },
        nullptr, &c);
}

// Makes a space current on the running CPU and loads the entry of va from its page tables, as
// a user access there would.
struct run_arg {
    vmspace *vm;
    uint32_t va;
};

void run_space(void *a)
{
    auto *r = static_cast<run_arg *>(a);
    static thread threads[NCPUS];
    static proc procs[NCPUS];
    unsigned cpu = static_cast<unsigned>(PCPU_GET(cpuid));
    procs[cpu].p_vmspace = r->vm;
    threads[cpu].td_proc = &procs[cpu];
    pmap_activate(&threads[cpu]);
    if (r->va != 0 && R4K_TLBProbe((r->va & 0xffffe000u) | R4K_TLBGetPID()) < 0) {
        MipsDoTLBMiss(r->va);
    }
}

// What each CPU's TLB holds for va under the ASID a map has there now.
struct probe_arg {
    pmap *pm;
    uint32_t va;
    uint32_t lo[NCPUS];
};

void probe_here(void *a)
{
    auto *p = static_cast<probe_arg *>(a);
    unsigned cpu = static_cast<unsigned>(PCPU_GET(cpuid));
    uint32_t lo = 0;
    // Any slot that maps va for the map's id on this CPU, under any generation.
    for (unsigned i = 0; i < num_tlbentries; i++) {
        tlb_record e{};
        R4K_TLBRead(i, &e);
        bool reachable = p->pm == kernel_pmap
                             ? true
                             : (e.entryhi & 0xff) == pmap_asid_of(p->pm->pm_asid[cpu]) &&
                                   pmap_gen_of(p->pm->pm_asid[cpu]) == PCPU_GET(asid_generation);
        if ((e.entryhi & 0xffffe000u) == (p->va & 0xffffe000u) && reachable) {
            lo = (p->va & 0x1000) != 0 ? e.entrylo1 : e.entrylo0;
        }
    }
    p->lo[cpu] = lo;
}

TEST(Shootdown, ReachesOnlyTheCpusWhereTheMapRan)
{
    run_smp([] {
        static space s;
        static space other;
        pmap_pinit(s.pm());
        pmap_pinit(other.pm());
        constexpr uint32_t va = 0x00400000;
        vm_page *m = new_page();
        pmap_enter(s.pm(), va, m, VM_PROT_READ | VM_PROT_WRITE, 0);
        vm_page_dirty(m);
        pmap_enter(s.pm(), va, m, VM_PROT_READ | VM_PROT_WRITE, 0);
        // The map runs on CPUs 1 and 2 and loads the entry there; CPU 2 then runs another map.
        run_arg ra{&s.vm, va};
        on_cpus(0x6, run_space, &ra);
        run_arg rb{&other.vm, 0};
        on_cpus(0x4, run_space, &rb);
        EXPECT_EQ(s.pm()->pm_everactive, 0x6u);
        EXPECT_EQ(s.pm()->pm_active, 0x2u);
        probe_arg before{s.pm(), va, {}};
        on_cpus(0xf, probe_here, &before);
        EXPECT_NE(before.lo[1] & PTE_D, 0u);

        for (std::atomic<int> &n : selected_runs) {
            n = 0;
        }
        // Write-protect: an update shootdown.
        pmap_protect(s.pm(), va, va + PAGE_SIZE, VM_PROT_READ);
        EXPECT_EQ(selected_runs[1].load(), 1);
        EXPECT_EQ(selected_runs[2].load(), 1);
        EXPECT_EQ(selected_runs[3].load(), 0) << "CPU 3 never ran the map";
        EXPECT_EQ(s.pm()->pm_asid[2] & 0x00ffffffu, 0u)
            << "where the map ran but is not running, only its generation is forgotten";
        EXPECT_NE(s.pm()->pm_asid[1] & 0x00ffffffu, 0u);
        probe_arg after{s.pm(), va, {}};
        on_cpus(0xf, probe_here, &after);
        for (unsigned cpu = 0; cpu < NCPUS; cpu++) {
            EXPECT_EQ(after.lo[cpu] & PTE_D, 0u) << "CPU " << cpu << " kept a writable entry";
        }
        EXPECT_EQ(after.lo[1], pte_frame(m->pa) | PTE_V | PTE_CACHED) << "updated in place";

        // CPU 2 runs the map again: a fresh id, no stale entry reachable.
        on_cpus(0x4, run_space, &ra);
        probe_arg again{s.pm(), va, {}};
        on_cpus(0xf, probe_here, &again);
        EXPECT_EQ(again.lo[2] & PTE_D, 0u);
        EXPECT_EQ(s.pm()->pm_everactive, 0x6u);

        // Removal: every CPU forgets the page.
        for (std::atomic<int> &n : selected_runs) {
            n = 0;
        }
        pmap_remove(s.pm(), va, va + PAGE_SIZE);
        EXPECT_EQ(selected_runs[3].load(), 0);
        probe_arg gone{s.pm(), va, {}};
        on_cpus(0xf, probe_here, &gone);
        for (unsigned cpu = 0; cpu < NCPUS; cpu++) {
            EXPECT_EQ(gone.lo[cpu] & PTE_V, 0u) << "CPU " << cpu;
        }
        // Kernel mappings reach every CPU.
        uint32_t kva = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
        pmap_kenter(kva, 0x00300000);
        probe_arg k{kernel_pmap, kva, {}};
        pmap_kremove(kva);
        on_cpus(0xf, probe_here, &k);
        for (unsigned cpu = 0; cpu < NCPUS; cpu++) {
            EXPECT_EQ(k.lo[cpu] & PTE_V, 0u) << "CPU " << cpu;
        }
    });
}

} // namespace
