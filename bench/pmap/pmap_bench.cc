// The physical map: entering and removing 10^5 user pages and one TLB shootdown round on four
// CPUs, beside what the host's own kernel does for the same work in this run: mmap and munmap of
// as many pages, and an mprotect in a process whose four threads run on its address space.
//
// The kernel's side runs in a booted machine model (each CPU a host thread). A process boots the
// model once, so each kernel benchmark runs its fixed number of iterations in a child process
// that reports the wall time of every iteration.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "bench/common/child_rounds.h"
#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine.h"
#include "hw/memory.h"
#include "sys/kern/kern_idle.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/smp/smp_test_util.h"

namespace {

using namespace torva;
using namespace smptest;

constexpr unsigned NCPUS = 4;
constexpr uint32_t PAGES = 100000;
constexpr uint32_t USER_BASE = 0x10000000;

struct cpu_record {
    pcpu pc;
    thread td;
    proc p;
};
cpu_record records[NCPUS];

// Boots a machine of ncpus CPUs with most of its 512 MB given to the VM and runs body on CPU 0;
// with several CPUs the others idle and answer rendezvous.
void run_machine(unsigned ncpus, const std::function<void()> &body)
{
    struct ctx {
        unsigned ncpus;
        const std::function<void()> *body;
    } c{ncpus, &body};
    hw::machine_config config;
    config.ncpus = ncpus;
    hw::machine_run(
        config,
        [](void *arg) {
            auto *c = static_cast<ctx *>(arg);
            for (unsigned i = 0; i < c->ncpus; i++) {
                // The records hold locks, which are not copied: made afresh in place.
                records[i].~cpu_record();
                new (&records[i]) cpu_record{};
                pcpu_init(&records[i].pc, static_cast<int>(i), sizeof(pcpu));
            }
            records[0].pc.pc_curthread = &records[0].td;
            records[0].td.td_proc = &records[0].p;
            *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&records[0].pc);
            hw::set_exception_entry(ipi_entry);
            mutex_init();
            phys_avail[0] = 0x00200000;
            phys_avail[1] = 0x1f000000;
            phys_avail[2] = 0;
            phys_avail[3] = 0;
            sdram_addr_end = hw::dram_size();
            pmap_bootstrap();
            vm_mem_init();
            kmeminit();
            if (c->ncpus > 1) {
                idle_setup();
                mtx_init(&smp_ipi_mtx, "smp rendezvous", nullptr, MTX_SPIN);
                smp_barrier_init(&smp_rv_barrier);
                idle_cpus_mask = 0;
                all_cpus = (1u << c->ncpus) - 1;
                set_other_cpus();
                mp_ncpus = static_cast<int>(c->ncpus);
                for (unsigned i = 1; i < c->ncpus; i++) {
                    hw::cpu_start(i, secondary_entry, &records[i].pc);
                }
                while (std::atomic_ref<uint32_t>(idle_cpus_mask).load() != all_cpus - 1) {
                    hw::spin_wait();
                }
                smp_started = 1;
                open_mailbox();
                smp_pmap_init();
                hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
            }
            (*c->body)();
            smp_started = 0;
        },
        &c);
}

// Runs iterations rounds of round() in a child that boots a machine of ncpus CPUs (set up by
// setup()), and gives each round's wall time to the benchmark.
void run_in_child(benchmark::State &state, unsigned ncpus, const std::function<void()> &setup,
                  const std::function<void()> &round)
{
    benchchild::run_rounds(
        state, [ncpus](const std::function<void()> &body) { run_machine(ncpus, body); }, setup,
        round);
}

vmspace bench_vm;
vm_page *bench_pages[PAGES];

void BM_pmap_enter_remove(benchmark::State &state)
{
    run_in_child(
        state, 1,
        [] {
            pmap_pinit(&bench_vm.vm_pmap);
            records[0].p.p_vmspace = &bench_vm;
            pmap_activate(&records[0].td);
            for (vm_page *&m : bench_pages) {
                m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
            }
        },
        [] {
            for (uint32_t i = 0; i < PAGES; i++) {
                pmap_enter(&bench_vm.vm_pmap, USER_BASE + i * PAGE_SIZE, bench_pages[i],
                           VM_PROT_READ | VM_PROT_WRITE, 0);
            }
            pmap_remove(&bench_vm.vm_pmap, USER_BASE, USER_BASE + PAGES * PAGE_SIZE);
        });
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_pmap_enter_remove)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_host_mmap_munmap(benchmark::State &state)
{
    const size_t bytes = size_t{PAGES} * 4096;
    for (auto _ : state) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        benchmark::DoNotOptimize(p);
        munmap(p, bytes);
    }
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_host_mmap_munmap)->UseRealTime()->Unit(benchmark::kMillisecond);

// One shootdown round (a page's entry updated) of a map that ran on all four CPUs.
void BM_pmap_shootdown_4cpu(benchmark::State &state)
{
    run_in_child(
        state, NCPUS,
        [] {
            pmap_pinit(&bench_vm.vm_pmap);
            vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
            pmap_enter(&bench_vm.vm_pmap, USER_BASE, m, VM_PROT_READ | VM_PROT_WRITE, 0);
            // Run the map on every CPU.
            smp_rendezvous(
                nullptr,
                [](void *arg) {
                    static thread threads[NCPUS];
                    static proc procs[NCPUS];
                    int cpu = PCPU_GET(cpuid);
                    procs[cpu].p_vmspace = static_cast<vmspace *>(arg);
                    threads[cpu].td_proc = &procs[cpu];
                    pmap_activate(&threads[cpu]);
                },
                nullptr, &bench_vm);
        },
        [] {
            pmap_update_page(&bench_vm.vm_pmap, USER_BASE, *pmap_pte(&bench_vm.vm_pmap, USER_BASE));
        });
}
BENCHMARK(BM_pmap_shootdown_4cpu)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

// mprotect of one page, back and forth, while three more threads of the process run on it.
void BM_host_mprotect_4threads(benchmark::State &state)
{
    auto *page = static_cast<volatile char *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    page[0] = 1;
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; i++) {
        others.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                char c = page[0];
                benchmark::DoNotOptimize(c);
            }
        });
    }
    for (auto _ : state) {
        mprotect(const_cast<char *>(page), 4096, PROT_READ);
        mprotect(const_cast<char *>(page), 4096, PROT_READ | PROT_WRITE);
    }
    stop = true;
    for (std::thread &t : others) {
        t.join();
    }
    munmap(const_cast<char *>(page), 4096);
    state.counters["mprotect_calls"] = 2;
}
BENCHMARK(BM_host_mprotect_4threads)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
