// Event-handler lists: creation on first registration, ordered insertion, deregistration that
// only marks entries while an invocation walks the list, and pruning when the last one ends.
#include "sys/sys/eventhandler.h"

#include <atomic>
#include <new>

#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_EVENTHANDLER, "eventhandler", "Event handler records");

constinit eventhandler_list *eventhandler_lists = nullptr;
constinit mtx eventhandler_mutex{};
constinit int eventhandler_lists_initted = 0;

namespace {

eventhandler_list *find_list_locked(const char *name)
{
    for (eventhandler_list *list = eventhandler_lists; list != nullptr; list = list->el_link) {
        if (__builtin_strcmp(name, list->el_name) == 0) {
            return list;
        }
    }
    return nullptr;
}

void unlink_entry(eventhandler_list *list, eventhandler_entry *ep)
{
    if (ep->ee_prev != nullptr) {
        ep->ee_prev->ee_next = ep->ee_next;
    } else {
        list->el_first = ep->ee_next;
    }
    if (ep->ee_next != nullptr) {
        ep->ee_next->ee_prev = ep->ee_prev;
    } else {
        list->el_last = ep->ee_prev;
    }
}

void insert_before(eventhandler_list *list, eventhandler_entry *at, eventhandler_entry *ep)
{
    ep->ee_next = at;
    if (at == nullptr) {
        ep->ee_prev = list->el_last;
        if (list->el_last != nullptr) {
            list->el_last->ee_next = ep;
        } else {
            list->el_first = ep;
        }
        list->el_last = ep;
        return;
    }
    ep->ee_prev = at->ee_prev;
    if (at->ee_prev != nullptr) {
        at->ee_prev->ee_next = ep;
    } else {
        list->el_first = ep;
    }
    at->ee_prev = ep;
}

} // namespace

void eventhandler_init()
{
    eventhandler_lists = nullptr;
    mtx_init(&eventhandler_mutex, "eventhandler", nullptr, MTX_DEF);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int>(eventhandler_lists_initted).store(1, std::memory_order_release);
}
SYSINIT(eventhandlers, SI_SUB_EVENTHANDLER, SI_ORDER_FIRST, eventhandler_init, nullptr);

eventhandler_tag eventhandler_register(eventhandler_list *list, const char *name,
                                       eventhandler_fn func, void *arg, int priority)
{
    mtx_lock(&eventhandler_mutex);
    if (list == nullptr) {
        list = find_list_locked(name);
        if (list == nullptr) {
            mtx_unlock(&eventhandler_mutex);
            size_t len = __builtin_strlen(name) + 1;
            auto *fresh = static_cast<eventhandler_list *>(
                malloc(sizeof(eventhandler_list) + len, M_EVENTHANDLER, M_WAITOK));
            mtx_lock(&eventhandler_mutex);
            list = find_list_locked(name);
            if (list != nullptr) {
                free(fresh, M_EVENTHANDLER);
            } else {
                ::new (static_cast<void *>(fresh)) eventhandler_list{};
                fresh->el_name = reinterpret_cast<char *>(fresh + 1);
                __builtin_memcpy(fresh->el_name, name, len);
                fresh->el_link = eventhandler_lists;
                eventhandler_lists = fresh;
                list = fresh;
            }
        }
    }
    if ((list->el_flags & EHL_INITTED) == 0) {
        list->el_first = nullptr;
        list->el_last = nullptr;
        mtx_init(&list->el_lock, list->el_name, "eventhandler list", MTX_DEF);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        list->el_flags |= EHL_INITTED;
    }
    mtx_unlock(&eventhandler_mutex);

    auto *ep = static_cast<eventhandler_entry *>(
        malloc(sizeof(eventhandler_entry), M_EVENTHANDLER, M_WAITOK | M_ZERO));
    ep->ee_func = func;
    ep->ee_arg = arg;
    ep->ee_priority = priority;

    mtx_lock(&list->el_lock);
    eventhandler_entry *at = list->el_first;
    while (at != nullptr && (at->ee_priority == EHE_DEAD_PRIORITY || at->ee_priority <= priority)) {
        at = at->ee_next;
    }
    insert_before(list, at, ep);
    mtx_unlock(&list->el_lock);
    return ep;
}

void eventhandler_deregister(eventhandler_list *list, eventhandler_tag tag)
{
    if (tag != nullptr) {
        if (list->el_runcount == 0) {
            unlink_entry(list, tag);
            free(tag, M_EVENTHANDLER);
        } else {
            tag->ee_priority = EHE_DEAD_PRIORITY;
        }
    } else if (list->el_runcount == 0) {
        while (list->el_first != nullptr) {
            eventhandler_entry *ep = list->el_first;
            unlink_entry(list, ep);
            free(ep, M_EVENTHANDLER);
        }
    } else {
        for (eventhandler_entry *ep = list->el_first; ep != nullptr; ep = ep->ee_next) {
            ep->ee_priority = EHE_DEAD_PRIORITY;
        }
    }
    mtx_unlock(&list->el_lock);
}

eventhandler_list *eventhandler_find_list(const char *name)
{
    if (std::atomic_ref<int>(eventhandler_lists_initted).load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    mtx_lock(&eventhandler_mutex);
    eventhandler_list *list = find_list_locked(name);
    mtx_unlock(&eventhandler_mutex);
    if (list != nullptr) {
        mtx_lock(&list->el_lock);
    }
    return list;
}

void eventhandler_prune_list(eventhandler_list *list)
{
    eventhandler_entry *ep = list->el_first;
    while (ep != nullptr) {
        eventhandler_entry *next = ep->ee_next;
        if (ep->ee_priority == EHE_DEAD_PRIORITY) {
            unlink_entry(list, ep);
            free(ep, M_EVENTHANDLER);
        }
        ep = next;
    }
}

} // namespace torva
