// The machine: a board with 1 to 12 CPUs, its clock, memory and units, booted inside the host
// process. The kernel program boots one machine; each test that needs a machine boots its own.
#pragma once

#include <cstdint>

#include "hw/clock.h"

namespace hw {

struct machine_config {
    unsigned ncpus = 4;
    time_mode mode = time_mode::virtual_time;
    uint64_t dram_bytes = 512ull << 20; // 512 MB to 2 GB
    uint64_t clock_hz = 500'000'000;    // the processor clock (Count rate)
    uint32_t prid = 0x000d9001;         // Cavium, CN63XX-class core, revision 1
    unsigned tlb_entries = 128;         // reported by Config1 and Config4
};

using cpu_entry_fn = void (*)(void *arg);

// Boots the machine, runs entry(arg) as a fiber on CPU 0 with the other CPUs idle (waiting to be
// started), and returns once entry returns and the machine is torn down: CPU threads ended,
// fibers, memory and units released, so that the next call boots a fresh machine.
void machine_run(const machine_config &config, cpu_entry_fn entry, void *arg);

// Stops the running machine from any thread, as the end of its body does: every CPU leaves what
// it runs at its next safe point, and machine_run returns. Does nothing when no machine runs.
void machine_stop();

// Starts entry(arg) as a new fiber on an idle CPU: the boot loader's release of a core. Returns
// false when the CPU does not exist or is running something. When the fiber returns the CPU
// becomes idle again.
bool cpu_start(unsigned cpu, cpu_entry_fn entry, void *arg);

// True while the CPU runs a fiber started with cpu_start (or the body on CPU 0).
bool cpu_busy(unsigned cpu);

const machine_config &machine_configuration();
unsigned machine_ncpus();
// The mask of present cores.
uint32_t machine_cpu_mask();

// Kernel state that cannot be reset between machines (it holds fibers, kernel memory or pages
// that a machine's shutdown releases) claims the process's kernel boot when it is set up: the
// first machine that claims owns the kernel's state for the life of the process, and a later
// machine that claims is refused at once with a message naming what, instead of touching what
// the earlier machine freed. Machines that run no kernel state may follow each other freely.
void machine_claim_kernel_state(const char *what);

// The board reset: ends the program.
[[noreturn]] void machine_reset();

} // namespace hw
