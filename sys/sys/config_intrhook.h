// Interrupt-driven configuration hooks: a driver whose devices can only be found with interrupts
// working registers a hook while it attaches; start-up calls every hook in the hooks' phase and
// waits until each has removed itself before it goes on.
#pragma once

namespace torva {

struct intr_config_hook {
    intr_config_hook *ich_next; // list link
    intr_config_hook *ich_prev;
    void (*ich_func)(void *arg);
    void *ich_arg;
};

// Nonzero until the clocks run; hooks registered after that are called at once.
extern int cold;

// Registers hook at the tail: 0, or 1 (with a console message) when it is already registered.
// After start-up, calls every registered hook and waits until all have removed themselves.
int config_intrhook_establish(intr_config_hook *hook);
// Removes hook and wakes the waiting start-up; panics when hook is not registered.
void config_intrhook_disestablish(intr_config_hook *hook);
// The start-up routine of the hooks' phase.
void run_interrupt_driven_config_hooks();

} // namespace torva
