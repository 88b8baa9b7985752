// Profiling: the kernel's profiling state and the charging of user profiling ticks.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

inline constexpr int GMON_PROF_ON = 0;
inline constexpr int GMON_PROF_OFF = 3;

// The kernel profiling state: buckets of 16 bytes of text from lowpc on.
struct gmonparam {
    int state;        // GMON_PROF_ON while kernel profiling runs
    uintptr_t lowpc;  // the lowest profiled address
    uintptr_t textsize;
    uint16_t *kcount; // one 16-bit count per bucket
};
extern gmonparam _gmonparam;

// CPU-hog profiling: buckets hit for the first time are queued for the monitor.
extern int cpu_hog_profiling_enable;
extern uint32_t *snap_prof_kcount_queue;
extern int snap_prof_kcount_queue_size;

// Charges ticks profiling ticks at the user program counter pc to td's process.
void addupc_intr(thread *td, uintptr_t pc, int ticks);

} // namespace torva
