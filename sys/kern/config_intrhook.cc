// Interrupt-driven configuration hooks. The list has no lock: it changes during start-up, in the
// drivers' attach paths and in the hooks themselves.
#include "sys/sys/config_intrhook.h"

#include <atomic>

#include "hw/cpu.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace torva {

// The start-up's flag; the clock start clears it.
constinit int cold = 1;

namespace {

// Registration order.
constinit intr_config_hook *hook_head = nullptr;
constinit intr_config_hook *hook_tail = nullptr;

bool hook_registered(const intr_config_hook *hook)
{
    for (intr_config_hook *h = hook_head; h != nullptr; h = h->ich_next) {
        if (h == hook) {
            return true;
        }
    }
    return false;
}

bool hooks_pending()
{
    return std::atomic_ref<intr_config_hook *>(hook_head).load(std::memory_order_acquire) !=
           nullptr;
}

// Waits until the list is empty. Every removal wakes the waiter, which looks again; until
// sleep queues exist the waiter polls the list here, serving interrupts between polls, in place
// of sleeping on the list's address ("conifhk", priority 96).
void wait_for_hooks()
{
    while (hooks_pending()) {
        hw::spin_wait();
    }
}

} // namespace

void run_interrupt_driven_config_hooks()
{
    intr_config_hook *next;
    for (intr_config_hook *h = hook_head; h != nullptr; h = next) {
        next = h->ich_next; // the hook may remove itself
        h->ich_func(h->ich_arg);
    }
    wait_for_hooks();
}

SYSINIT(intr_config_hooks, SI_SUB_INT_CONFIG_HOOKS, SI_ORDER_FIRST,
        run_interrupt_driven_config_hooks, nullptr);

int config_intrhook_establish(intr_config_hook *hook)
{
    if (hook_registered(hook)) {
        printf("config_intrhook_establish: establishing an already established hook.\n");
        return 1;
    }
    hook->ich_next = nullptr;
    hook->ich_prev = hook_tail;
    if (hook_tail != nullptr) {
        hook_tail->ich_next = hook;
    } else {
        std::atomic_ref<intr_config_hook *>(hook_head).store(hook, std::memory_order_release);
    }
    hook_tail = hook;
    if (cold == 0) {
        run_interrupt_driven_config_hooks();
    }
    return 0;
}

void config_intrhook_disestablish(intr_config_hook *hook)
{
    if (!hook_registered(hook)) {
        panic("config_intrhook_disestablish: disestablishing an unestablished hook");
    }
    if (hook->ich_prev != nullptr) {
        hook->ich_prev->ich_next = hook->ich_next;
    } else {
        std::atomic_ref<intr_config_hook *>(hook_head).store(hook->ich_next,
                                                             std::memory_order_release);
    }
    if (hook->ich_next != nullptr) {
        hook->ich_next->ich_prev = hook->ich_prev;
    } else {
        hook_tail = hook->ich_prev;
    }
    hook->ich_next = hook->ich_prev = nullptr;
    // Wakes the waiting start-up: it polls the list until sleep queues exist.
}

} // namespace torva
