// Per-CPU data: one record per CPU, reached through a pointer word in the CPU's core-local
// scratch memory.
//
// A thread moves to another CPU only when it switches, and an interrupt is taken only at a safe
// point (a spin-wait poll, a write of Status or Cause, the wait instruction); neither happens
// between a load of the pointer and the access of the field that follows it. So each access is
// one load of the pointer word and the access itself, with interrupts left as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/cp0.h"
#include "hw/cpu.h"
#include "sys/sys/time.h"

namespace torva {

struct thread;
struct pcb;
struct pmap;

inline constexpr int MAXCPU = 12;

// The scratch-memory word that holds the running CPU's record pointer.
inline constexpr uint64_t PCPU_SCRATCH_VA = 0xffffffffffff8010ull;

// Per-CPU event counts, summed over the CPUs by their readers.
struct pcpu_counts {
    uint32_t v_intr;    // hardware interrupts
    uint32_t v_soft;    // software interrupts
    uint32_t v_syscall; // system calls
};

struct pcpu {
    thread *pc_curthread;   // the running thread
    thread *pc_idlethread;  // this CPU's idle thread
    thread *pc_fpcurthread; // the thread that owns the floating-point unit
    thread *pc_deadthread;  // a thread to reap after the next switch
    pcb *pc_curpcb;         // the running thread's control block
    struct bintime pc_switchtime;  // the uptime of the last switch
    int pc_switchticks;     // the tick of the last switch
    int pc_cpuid;
    uint32_t pc_cpumask; // 1 << pc_cpuid
    pcpu *pc_allcpu;     // next in the list of all CPUs
    // Machine part.
    void *pc_segbase;         // the segment table of the user map active on this CPU, or null
    pmap *pc_curpmap;         // the map active on this CPU
    uint32_t pc_next_asid;    // the next address-space id to give out (1 after start-up)
    uint32_t pc_asid_generation; // the generation of the ids given out (24 bits, never 0)
    pcpu_counts pc_cnt;       // event counts
    uint32_t pc_pending_ipis; // inter-processor interrupts posted and not yet handled
    uint32_t pc_hogmark;      // set by the CPU-hog monitor while a thread runs too long
    uint32_t pc_switchword;   // a word of the running context, kept aside across a switch
    uint32_t pc_cp_time[5];   // statistics ticks by CPU state (CP_USER .. CP_IDLE)
};

// The record of each CPU id (null for a CPU without one), and the list of all records through
// pc_allcpu, newest first.
extern pcpu *cpuid_to_pcpu[MAXCPU];
extern pcpu *cpuhead;

// Zeroes the record, gives it its id and mask and enters it in cpuid_to_pcpu and at the head of
// the list. size is the record's size.
void pcpu_init(pcpu *pc, int cpuid, size_t size);
// Removes the record from the list and from cpuid_to_pcpu.
void pcpu_destroy(pcpu *pc);
// The record of a CPU id.
pcpu *pcpu_find(unsigned cpuid);
// The debugger's display of one record; its "pcpu" command (a CPU id typed in hexadecimal digits
// read as decimal, or the current CPU) and its "allpcpu" command.
void show_pcpu(pcpu *pc);
void db_show_pcpu(uintptr_t addr, bool have_addr);
void db_show_cpu_all();

// The running CPU's record: one load of the scratch word. Valid until the caller next reaches a
// safe point or switches.
inline pcpu *pcpu_self()
{
    return reinterpret_cast<pcpu *>(hw::scratch_load<PCPU_SCRATCH_VA>());
}

// Runs f on the running CPU's record. f must not switch or reach a safe point.
template <class F> inline auto pcpu_access(F f)
{
    return f(pcpu_self());
}

#define PCPU_GET(member) (::torva::pcpu_self()->pc_##member)
#define PCPU_PTR(member) (&::torva::pcpu_self()->pc_##member)
// The value is computed before the record is reached: it may call anything.
#define PCPU_SET(member, value)                                                                    \
    (::torva::pcpu_access([v_ = (value)](::torva::pcpu *pc_) { return pc_->pc_##member = v_; }))
// Adds one to a per-CPU event count.
#define PCPU_LAZY_INC(member) (++::torva::pcpu_self()->pc_##member)

inline thread *curthread_get()
{
    return PCPU_GET(curthread);
}

#define curthread (::torva::curthread_get())

} // namespace torva
