// Event handlers: named lists of (function, argument, priority) that announcing code runs in
// priority order (lower numbers first, equal priorities in registration order).
//
//   eventhandler_tag tag = eventhandler_register(nullptr, "shutdown_final", on_final, sc, 10);
//   eventhandler_invoke<void(void *, int)>("shutdown_final", howto);
//
// Lists are created on first registration and never removed. A list's mutex is never held while
// a handler runs, so handlers may sleep, register, deregister or announce other events; an entry
// deregistered during an invocation is only marked (priority -1) and released when the last
// invocation of its list ends.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"

namespace torva {

MALLOC_DECLARE(M_EVENTHANDLER);

inline constexpr int EHE_DEAD_PRIORITY = -1;
inline constexpr int EHL_INITTED = 0x1;

using eventhandler_fn = void (*)();

struct eventhandler_entry {
    eventhandler_entry *ee_next;
    eventhandler_entry *ee_prev;
    int ee_priority; // -1: deregistered, still linked while an invocation runs
    void *ee_arg;
    eventhandler_fn ee_func; // called as the list's handler type: argument first
};
using eventhandler_tag = eventhandler_entry *;

struct eventhandler_list {
    char *el_name;
    int el_flags; // EHL_INITTED
    unsigned el_runcount;
    mtx el_lock;
    eventhandler_list *el_link; // the list of lists
    eventhandler_entry *el_first;
    eventhandler_entry *el_last;
};

extern eventhandler_list *eventhandler_lists;
extern mtx eventhandler_mutex;
extern int eventhandler_lists_initted;

// Start-up: the list of lists and its mutex.
void eventhandler_init();

// Registers func(arg, ...) on list (or the list called name, created when missing).
eventhandler_tag eventhandler_register(eventhandler_list *list, const char *name,
                                       eventhandler_fn func, void *arg, int priority);
template <class... A>
eventhandler_tag eventhandler_register(eventhandler_list *list, const char *name,
                                       void (*func)(void *, A...), void *arg, int priority)
{
    return eventhandler_register(list, name, reinterpret_cast<eventhandler_fn>(func), arg,
                                 priority);
}

// Called with the list's mutex held: removes tag, or every entry when tag is null (only marks
// them while an invocation runs). Releases the mutex.
void eventhandler_deregister(eventhandler_list *list, eventhandler_tag tag);

// The list called name with its mutex held, or null (also before eventhandler_init).
eventhandler_list *eventhandler_find_list(const char *name);

// With the list's mutex held: releases every marked entry.
void eventhandler_prune_list(eventhandler_list *list);

// Deregisters tag from the list called name, when the list exists.
inline void eventhandler_deregister_byname(const char *name, eventhandler_tag tag)
{
    eventhandler_list *list = eventhandler_find_list(name);
    if (list != nullptr) {
        eventhandler_deregister(list, tag);
    }
}

// Announces the event called name: every live handler of its list, in order, called as
// Fn (a function type whose first parameter is the handler's argument) with args after it.
template <class Fn, class... A> void eventhandler_invoke(const char *name, A &&...args)
{
    eventhandler_list *list = eventhandler_find_list(name);
    if (list == nullptr) {
        return;
    }
    list->el_runcount++;
    for (eventhandler_entry *ep = list->el_first; ep != nullptr; ep = ep->ee_next) {
        if (ep->ee_priority == EHE_DEAD_PRIORITY) {
            continue;
        }
        auto *fn = reinterpret_cast<Fn *>(ep->ee_func);
        void *arg = ep->ee_arg;
        mtx_unlock(&list->el_lock);
        fn(arg, static_cast<A &&>(args)...);
        mtx_lock(&list->el_lock);
    }
    if (--list->el_runcount == 0) {
        eventhandler_prune_list(list);
    }
    mtx_unlock(&list->el_lock);
}

} // namespace torva
