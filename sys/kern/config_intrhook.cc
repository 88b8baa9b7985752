// Interrupt-driven configuration hooks. The list changes during start-up, in the drivers' attach
// paths and in the hooks themselves. Removals and the waiter's look at the list hold Giant (the
// start-up thread holds it anyway): the waiter keeps it until its sleep is queued, so a removal
// on another CPU cannot slip between the look and the sleep.
#include "sys/sys/config_intrhook.h"

#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"

namespace torva {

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

// Sleeps until the list is empty; every removal wakes the sleeper, which looks again.
void wait_for_hooks()
{
    mtx_lock(&Giant);
    while (hook_head != nullptr) {
        tsleep(&hook_head, 96, "conifhk", 0);
    }
    mtx_unlock(&Giant);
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
        hook_head = hook;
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
    mtx_lock(&Giant);
    if (hook->ich_prev != nullptr) {
        hook->ich_prev->ich_next = hook->ich_next;
    } else {
        hook_head = hook->ich_next;
    }
    if (hook->ich_next != nullptr) {
        hook->ich_next->ich_prev = hook->ich_prev;
    } else {
        hook_tail = hook->ich_prev;
    }
    hook->ich_next = hook->ich_prev = nullptr;
    wakeup(&hook_head);
    mtx_unlock(&Giant);
}

} // namespace torva
