// Helpers of the memory tests: a booted machine whose CPUs have their per-CPU records and
// threads, with the page array, the zone allocator and malloc set up from a physical memory list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>

#include "hw/cpu.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/kernel_machine.h"

namespace vmtest {

using ktest::console_capture;
using ktest::cpu_record;
using ktest::cpu_records;

// Makes the running CPU's record current, with that CPU's own thread running.
inline void attach_cpu()
{
    ktest::make_current(cpu_records[hw::cpu_index()]);
}

// A physical memory range [start, end) of the list given to the VM.
using range = std::pair<uint64_t, uint64_t>;

// The list most tests use: the first 2 MB reserved (exception vectors, kernel image), a hole,
// and the rest of 128 MB in two segments.
inline const std::initializer_list<range> default_memory = {
    {0x00200000, 0x01000000},
    {0x01400000, 0x06000000},
    {0x06100000, 0x08000000},
};

// What pmap_bootstrap takes from the start of the first memory segment before the page array is
// built: the kernel segment table (two pages) and 120 kernel page-table pages.
inline constexpr uint64_t kernel_table_bytes = (2 + 120) * 4096;

inline void set_phys_avail(std::initializer_list<range> mem)
{
    int i = 0;
    for (const range &r : mem) {
        torva::phys_avail[i++] = r.first;
        torva::phys_avail[i++] = r.second;
    }
    torva::phys_avail[i] = 0;
    torva::phys_avail[i + 1] = 0;
}

// The start-up of the memory subsystems, as the boot runs it: the kernel page tables, the page
// array and the zone allocator's first stage, then kernel memory and malloc's size zones.
inline void boot_memory(std::initializer_list<range> mem = default_memory, bool kmem = true)
{
    set_phys_avail(mem);
    torva::sdram_addr_end = hw::dram_size();
    torva::pmap_bootstrap();
    torva::vm_mem_init();
    if (kmem) {
        torva::kmeminit();
    }
}

// Runs body on CPU 0 of a machine of ncpus CPUs with every CPU's record registered.
inline void run(unsigned ncpus, const std::function<void()> &body)
{
    hwtest::run_on_machine(ncpus, [&] {
        for (unsigned i = 0; i < ncpus; i++) {
            torva::pcpu_init(&cpu_records[i].pc, static_cast<int>(i), sizeof(torva::pcpu));
        }
        attach_cpu();
        body();
    });
}

// The second VM start-up step (process 0's set-up runs it at boot): from here on the kernel
// map-entry zone takes its pages from its own object, not from kernel memory, so a kernel map
// never needs an entry to get one.
inline void vm_second_step()
{
    if (torva::kmapentobj.ref_count == 0) {
        torva::vm_init2();
    }
}

// Runs body with memory booted, through the second VM step, on a machine of ncpus CPUs.
inline void run_booted(unsigned ncpus, const std::function<void()> &body)
{
    run(ncpus, [&] {
        boot_memory();
        vm_second_step();
        body();
    });
}

// A range of user memory a test maps by hand (in the TLB), with the protection the process's
// map gives it.
struct user_range {
    uint32_t start;
    uint32_t end;
    uint8_t prot;
};

// Gives p an address space whose map holds the ranges as anonymous memory: what the kernel's
// access checks and wiring of user buffers (useracc, vslock) look at. Wiring is allowed up to a
// third of the free pages unless a test set its own limit.
inline torva::vmspace *give_user_space(torva::proc *p, std::initializer_list<user_range> ranges)
{
    torva::vmspace *vm = torva::vmspace_alloc(0, 0x80000000u);
    torva::vm_map *map = &vm->vm_map;
    vm_map_lock(map);
    for (const user_range &r : ranges) {
        torva::vm_map_insert(map, nullptr, 0, r.start, r.end, r.prot, torva::VMP_ALL, 0);
    }
    vm_map_unlock(map);
    p->p_vmspace = vm;
    if (torva::vm_page_max_wired == 0) {
        torva::vm_page_max_wired = static_cast<int>(torva::cnt.v_free_count / 3);
    }
    return vm;
}

// Starts fn on another CPU, with that CPU's own thread.
inline bool start_on(unsigned cpu, std::function<void()> *fn)
{
    return hw::cpu_start(
        cpu,
        [](void *arg) {
            attach_cpu();
            (*static_cast<std::function<void()> *>(arg))();
        },
        fn);
}

inline void wait_for(const std::atomic<int> &v, int value)
{
    while (v.load() != value) {
        hw::spin_wait();
    }
}

} // namespace vmtest
