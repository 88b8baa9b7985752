// Threads and processes: the fields the machine layer, critical sections and the interrupt path
// use. The process and thread subsystem extends these records with the rest of their fields.
#pragma once

#include <cstdint>

namespace torva {

struct pcb;
struct proc;

// The machine part of a thread.
struct mdthread {
    int md_spinlock_count; // spin-lock sections entered and not yet left
    int md_saved_intr;     // the interrupt-enable bit saved when the count went from 0 to 1
};

struct thread {
    proc *td_proc;             // the process the thread belongs to
    int td_critnest;           // critical-section nesting
    uint8_t td_owepreempt;     // a preemption was owed while in a critical section
    int td_intr_nesting_level; // interrupts being handled on this thread
    pcb *td_pcb;               // the thread's control block at the top of its kernel stack
    mdthread td_md;
};

inline constexpr int MAXCOMLEN = 19;

struct proc {
    int32_t p_pid;
    char p_comm[MAXCOMLEN + 1];
};

// Critical sections: no switch away from this CPU while one is held. They nest, and they do not
// disable interrupts.
void critical_enter();
void critical_exit();

} // namespace torva
