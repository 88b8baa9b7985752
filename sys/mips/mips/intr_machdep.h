// Hardware interrupt dispatch: the six processor lines IP2 to IP7 are lines 0 to 5 (Cause and
// Status bit 0x400 << line). On the Octeon, line 1 carries the inter-processor interrupts and line
// 5 is the CP0 timer; both are served before the others.
#pragma once

#include <cstdint>

#include "sys/sys/interrupt.h"

namespace torva {

struct trapframe;

inline constexpr int NHARD_INTR = 6;
inline constexpr int NINTR_ENTRIES = 16;

// One line of the dispatch table.
struct intrhand {
    driver_intr_t handler; // the fast handler, or sched_ithd for a threaded line
    void *arg;             // the fast handler's argument, or the entry itself
    intr_event *event;     // the line's event, created on first use
    int flags;             // creation flags of the last attach
    uint32_t *cntp;        // the line's counter, or null
    int irq;
    trapframe *frame; // the frame of the interrupt being dispatched
};

extern intrhand intr_handlers[NINTR_ENTRIES];

// Called by the interrupt entry with interrupts disabled.
void mips_interrupt(trapframe *frame);
// Dispatches lines 0 to 5; returns the Cause bits it handled.
uint32_t mips_handle_interrupts(uint32_t pending, trapframe *frame);
void mips_handle_this_interrupt(int line, intrhand *entry);

int inthand_add(const char *name, int irq, driver_intr_t handler, void *arg, int flags,
                void **cookiep);
int inthand_remove(int irq, void *cookie);
void sched_ithd(void *entry);
void intr_setup(int irq, driver_intr_t handler, void *arg, int flags);
trapframe *mips_get_trapframe(void *arg);
void intr_enable_source(void *source);
uint32_t enable_intr();
uint32_t disable_intr();

} // namespace torva
