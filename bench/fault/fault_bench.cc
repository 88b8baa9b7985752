// Page faults per second.
//
// Kernel level: vm_fault on a real user map in a booted machine model, for PAGES fresh pages of
// an anonymous entry (zero fill) and for PAGES writes to a private mapping of an object whose
// pages are resident (copy-on-write: a shadow page each). A process boots the model once, so
// each kernel round runs in a child process (bench/common/child_rounds.h) that reports each
// round's wall time; a round includes making the map and the entry and removing them again.
// Beside them, in the same kind of child machine, the page work alone: the same number of pages
// zeroed, and copied from the copy-on-write source, through their host aliases.
//
// User level: the cross-built usr/tests/pagefault touching fresh pages of its zero-filled data,
// run by the booted kernel (tests/sys/user_harness.h, the interpreter) and, in its Linux-stub
// variant, under qemu-mips. Each iteration runs the program twice, with USER_PAGES pages and with
// none, and counts only the difference, so that start-up, exec and exit drop out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "bench/common/child_rounds.h"
#include "hw/machine.h"
#include "hw/memory.h"
#include "subprocess.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

constexpr uint32_t PAGES = 20000;
constexpr unsigned USER_PAGES = 4096;
constexpr uint32_t USER_BASE = 0x10000000;
constexpr uint32_t USER_END = 0x80000000;

struct cpu_record {
    pcpu pc;
    thread td;
    proc p;
};
cpu_record record;

// Boots a one-CPU machine with most of its 512 MB given to the VM and runs body on it.
void run_machine(const std::function<void()> &body)
{
    hw::machine_config config;
    config.ncpus = 1;
    hw::machine_run(
        config,
        [](void *arg) {
            // The record holds locks, which are not copied: made afresh in place.
            record.~cpu_record();
            new (&record) cpu_record{};
            pcpu_init(&record.pc, 0, sizeof(pcpu));
            record.pc.pc_curthread = &record.td;
            record.td.td_proc = &record.p;
            // The fault handler counts each fault under the process lock: a process has one.
            mtx_init(&record.p.p_mtx, "process lock", nullptr, MTX_DEF);
            *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&record.pc);
            mutex_init();
            phys_avail[0] = 0x00200000;
            phys_avail[1] = 0x1f000000;
            phys_avail[2] = 0;
            phys_avail[3] = 0;
            sdram_addr_end = hw::dram_size();
            pmap_bootstrap();
            vm_mem_init();
            kmeminit();
            (*static_cast<const std::function<void()> *>(arg))();
        },
        const_cast<std::function<void()> *>(&body));
}

void run_in_child(benchmark::State &state, const std::function<void()> &setup,
                  const std::function<void()> &round)
{
    benchchild::run_rounds(state, run_machine, setup, round);
}

// A fresh space of the running process with one entry of PAGES pages over object (null:
// anonymous), faulted in page by page with fault_type; then removed again.
void fault_entry(vm_object *object, int cow, int fault_type)
{
    vmspace *vm = vmspace_alloc(0, USER_END);
    record.p.p_vmspace = vm;
    vm_map *map = &vm->vm_map;
    vm_map_lock(map);
    int rv = vm_map_insert(map, object, 0, USER_BASE, USER_BASE + PAGES * PAGE_SIZE, VMP_ALL,
                           VMP_ALL, cow);
    vm_map_unlock(map);
    if (rv != VMR_OK) {
        panic("fault bench: insert failed");
    }
    for (uint32_t i = 0; i < PAGES; i++) {
        if (vm_fault(map, USER_BASE + i * PAGE_SIZE, fault_type, 0) != VMR_OK) {
            panic("fault bench: fault failed");
        }
    }
    record.p.p_vmspace = nullptr;
    vmspace_free(vm);
}

void BM_KernelZeroFillFaults(benchmark::State &state)
{
    run_in_child(state, [] {}, [] { fault_entry(nullptr, 0, VMP_WRITE); });
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_KernelZeroFillFaults)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

vm_object *cow_source;

// An object of PAGES resident pages, each filled with its own byte.
void make_cow_source()
{
    cow_source = vm_object_allocate(OBJT_DEFAULT, PAGES);
    VM_OBJECT_LOCK(cow_source);
    for (uint32_t i = 0; i < PAGES; i++) {
        vm_page *m = vm_page_alloc(cow_source, i, VM_ALLOC_NORMAL);
        std::memset(phys_ptr(VM_PAGE_TO_PHYS(m)), static_cast<int>(i & 0xff), PAGE_SIZE);
        m->valid_bits = VM_PAGE_BITS_ALL;
        vm_page_wakeup(m);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_activate(m);
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(cow_source);
}

void BM_KernelCopyOnWriteFaults(benchmark::State &state)
{
    run_in_child(
        state, make_cow_source,
        [] {
            // The entry takes a reference of its own; the source keeps the benchmark's, so
            // every write copies.
            vm_object_reference(cow_source);
            fault_entry(cow_source, INS_COPY_ON_WRITE, VMP_WRITE);
        });
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_KernelCopyOnWriteFaults)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The same page work without the fault path, in the same kind of child machine: PAGES pages of
// the page allocator zeroed through their host alias (what a zero-fill fault does to its page),
// and the copy-on-write source's pages copied into them (what a copy-on-write fault does).
vm_page *plain_pages[PAGES];

void take_plain_pages()
{
    for (uint32_t i = 0; i < PAGES; i++) {
        plain_pages[i] = vm_page_alloc(nullptr, i, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
        if (plain_pages[i] == nullptr) {
            panic("fault bench: no page for the plain copy");
        }
    }
}

void BM_PlainZeroFill(benchmark::State &state)
{
    run_in_child(state, take_plain_pages, [] {
        for (uint32_t i = 0; i < PAGES; i++) {
            std::memset(phys_ptr(VM_PAGE_TO_PHYS(plain_pages[i])), 0, PAGE_SIZE);
        }
    });
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_PlainZeroFill)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PlainPageCopy(benchmark::State &state)
{
    run_in_child(
        state,
        [] {
            take_plain_pages();
            make_cow_source();
        },
        [] {
            VM_OBJECT_LOCK(cow_source);
            for (uint32_t i = 0; i < PAGES; i++) {
                vm_page *from = vm_page_lookup(cow_source, i);
                std::memcpy(phys_ptr(VM_PAGE_TO_PHYS(plain_pages[i])),
                            phys_ptr(VM_PAGE_TO_PHYS(from)), PAGE_SIZE);
            }
            VM_OBJECT_UNLOCK(cow_source);
        });
    state.SetItemsProcessed(state.iterations() * PAGES);
}
BENCHMARK(BM_PlainPageCopy)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Registered last: the user harness boots its kernel in this process, after which no child may
// boot another.
void BM_InterpreterZeroFillFaults(benchmark::State &state)
{
    usertest::set_cpus(1);
    const std::string program = usertest::usr_program("pagefault");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usertest::outcome touched = usertest::run({program, {"zero", std::to_string(USER_PAGES)}});
        double with_pages = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usertest::outcome none = usertest::run({program, {"zero", "0"}});
        double without = seconds_since(t0);
        if (!touched.exited || touched.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("the page toucher did not run to its end in the kernel");
            break;
        }
        state.SetIterationTime(with_pages > without ? with_pages - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * USER_PAGES);
}

void BM_QemuMipsZeroFillFaults(benchmark::State &state)
{
    if (std::string(TORVA_QEMU_MIPS).empty()) {
        state.SkipWithError("qemu-mips was not found");
        return;
    }
    const std::string program = TORVA_USR_LINUX_DIR "/pagefault";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usrtest::run_result touched =
            usrtest::run({TORVA_QEMU_MIPS, program, "zero", std::to_string(USER_PAGES)});
        double with_pages = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usrtest::run_result none = usrtest::run({TORVA_QEMU_MIPS, program, "zero", "0"});
        double without = seconds_since(t0);
        if (!touched.exited || touched.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("qemu-mips did not run the page toucher");
            break;
        }
        state.SetIterationTime(with_pages > without ? with_pages - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * USER_PAGES);
}

BENCHMARK(BM_QemuMipsZeroFillFaults)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpreterZeroFillFaults)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
