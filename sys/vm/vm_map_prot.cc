// Attributes of map ranges: protection, inheritance and advice; wiring and unwiring through the
// fault handler; pre-mapping of resident pages; grow-down and grow-up stacks; and the
// synchronisation of a range with its backing store.
#include "sys/kern/subr_param.h"
#include "sys/sys/imgact.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

namespace {

void range_check(const vm_map *map, uint32_t *start, uint32_t *end)
{
    if (*start < vm_map_min(map)) {
        *start = vm_map_min(map);
    }
    if (*end > vm_map_max(map)) {
        *end = vm_map_max(map);
    }
    if (*start > *end) {
        *start = *end;
    }
}

// The first entry of [start, ...), its start clipped to start.
vm_map_entry *first_clipped(vm_map *map, uint32_t start)
{
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, start, &entry) != 0) {
        vm_map_clip_start(map, entry, start);
    } else {
        entry = entry->next;
    }
    return entry;
}

bool device_backed(const vm_map_entry *entry)
{
    return (entry->entry_flags & ENT_SUBMAP) == 0 && entry->object != nullptr &&
           entry->object->type == OBJT_DEVICE;
}

// The entry that holds addr, or the first entry after it.
vm_map_entry *first_from(vm_map *map, uint32_t addr)
{
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, addr, &entry) == 0) {
        entry = entry->next;
    }
    return entry;
}

} // namespace

// ---- protection, inheritance, advice ----------------------------------------------------------

int vm_map_protect(vm_map *map, uint32_t start, uint32_t end, uint8_t new_prot, bool set_max)
{
    vm_map_lock(map);
    range_check(map, &start, &end);
    vm_map_entry *entry = first_clipped(map, start);
    // Check every entry first, so that a refusal changes nothing.
    for (vm_map_entry *cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
        if ((cur->entry_flags & ENT_SUBMAP) != 0) {
            vm_map_unlock(map);
            return VMR_BAD_ARGUMENT;
        }
        if ((new_prot & cur->max_protection) != new_prot ||
            ((cur->entry_flags & ENT_BTLB) != 0 && new_prot == VMP_NONE)) {
            vm_map_unlock(map);
            return VMR_PROT_FAILURE;
        }
    }
    for (vm_map_entry *cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
        vm_map_clip_end(map, cur, end);
        uint8_t old = cur->protection;
        if (set_max) {
            cur->max_protection = new_prot;
            cur->protection = new_prot & old;
        } else {
            cur->protection = new_prot;
        }
        if (cur->protection != old && (cur->entry_flags & ENT_BTLB) == 0) {
            int prot = cur->protection;
            if ((cur->entry_flags & ENT_COW) != 0) {
                prot &= ~VMP_WRITE;
            }
            pmap_protect(map->pmap, cur->start, cur->end, prot);
        }
        vm_map_simplify_entry(map, cur);
    }
    vm_map_unlock(map);
    return VMR_OK;
}

int vm_map_inherit(vm_map *map, uint32_t start, uint32_t end, int inheritance)
{
    if (inheritance < INH_SHARE || inheritance > INH_NONE) {
        return VMR_BAD_ARGUMENT;
    }
    vm_map_lock(map);
    range_check(map, &start, &end);
    for (vm_map_entry *cur = first_clipped(map, start); cur != &map->header && cur->start < end;
         cur = cur->next) {
        vm_map_clip_end(map, cur, end);
        cur->inheritance = static_cast<uint8_t>(inheritance);
        vm_map_simplify_entry(map, cur);
    }
    vm_map_unlock(map);
    return VMR_OK;
}

int vm_map_madvise(vm_map *map, uint32_t start, uint32_t end, int behaviour)
{
    bool modify;
    switch (behaviour) {
    case BEHAV_NORMAL:
    case BEHAV_RANDOM:
    case BEHAV_SEQUENTIAL:
    case BEHAV_NOSYNC:
    case BEHAV_AUTOSYNC:
    case BEHAV_NOCORE:
    case BEHAV_CORE:
        modify = true;
        break;
    case BEHAV_WILLNEED:
    case BEHAV_DONTNEED:
    case BEHAV_FREE:
        modify = false;
        break;
    default:
        return VMR_BAD_ARGUMENT;
    }
    if (modify) {
        vm_map_lock(map);
        range_check(map, &start, &end);
        for (vm_map_entry *cur = first_clipped(map, start);
             cur != &map->header && cur->start < end; cur = cur->next) {
            if ((cur->entry_flags & ENT_SUBMAP) != 0) {
                continue;
            }
            vm_map_clip_end(map, cur, end);
            uint32_t &f = cur->entry_flags;
            switch (behaviour) {
            case BEHAV_NORMAL:
                f &= ~ENT_BEHAV_MASK;
                break;
            case BEHAV_RANDOM:
                f = (f & ~ENT_BEHAV_MASK) | ENT_RANDOM;
                break;
            case BEHAV_SEQUENTIAL:
                f = (f & ~ENT_BEHAV_MASK) | ENT_SEQUENTIAL;
                break;
            case BEHAV_NOSYNC:
                f |= ENT_NOSYNC;
                break;
            case BEHAV_AUTOSYNC:
                f &= ~ENT_NOSYNC;
                break;
            case BEHAV_NOCORE:
                f = (f | ENT_NOCORE) & ~ENT_CORE;
                break;
            case BEHAV_CORE:
                f = (f & ~ENT_NOCORE) | ENT_CORE;
                break;
            default:
                break;
            }
            vm_map_simplify_entry(map, cur);
        }
        vm_map_unlock(map);
        return VMR_OK;
    }
    vm_map_lock_read(map);
    range_check(map, &start, &end);
    for (vm_map_entry *cur = first_from(map, start); cur != &map->header && cur->start < end;
         cur = cur->next) {
        if ((cur->entry_flags & ENT_SUBMAP) != 0 || cur->object == nullptr) {
            continue;
        }
        uint32_t use_start = cur->start > start ? cur->start : start;
        uint32_t use_end = cur->end < end ? cur->end : end;
        uint64_t pindex = (cur->offset + (use_start - cur->start)) / PAGE_SIZE;
        uint64_t count = (use_end - use_start) / PAGE_SIZE;
        if (count == 0) {
            continue;
        }
        vm_object_madvise(cur->object, pindex, count, behaviour);
        if (behaviour == BEHAV_WILLNEED) {
            vm_map_pmap_enter(map, use_start, cur->protection, cur->object, pindex,
                              static_cast<uint32_t>(count * PAGE_SIZE), INS_PREFAULT_MADVISE);
        }
    }
    vm_map_unlock_read(map);
    return VMR_OK;
}

// ---- wiring -----------------------------------------------------------------------------------

namespace {

enum class wait_outcome { same, moved, stop_at_start, stop_here };

// Waits for an entry another thread has in transition. Afterwards *entry is where the pass goes
// on: the same entry when the map did not change, else the entry at max(start, entry's start)
// looked up again. Without holes allowed an address that is now unmapped ends the pass.
wait_outcome wait_for_transition(vm_map *map, vm_map_entry **entry, uint32_t start, bool holes_ok,
                                 bool user, uint32_t *stop_at)
{
    vm_map_entry *e = *entry;
    uint32_t saved_start = e->start > start ? e->start : start;
    e->entry_flags |= ENT_NEEDS_WAKEUP;
    uint32_t last_version = map->version;
    vm_map_unlock_and_wait(map, user);
    vm_map_lock(map);
    if (last_version + 1 == map->version) {
        return wait_outcome::same;
    }
    vm_map_entry *tmp;
    if (vm_map_lookup_entry(map, saved_start, &tmp) == 0) {
        if (!holes_ok) {
            *stop_at = saved_start;
            return saved_start == start ? wait_outcome::stop_at_start : wait_outcome::stop_here;
        }
        tmp = tmp->next;
    }
    *entry = tmp;
    return wait_outcome::moved;
}

// Whether the entry, last in the range so far, leaves a hole before end.
bool hole_after(vm_map *map, const vm_map_entry *entry, uint32_t end)
{
    return entry->end < end && (entry->next == &map->header || entry->next->start > entry->end);
}

// Takes every entry of [start, end) out of transition, waking its waiters, and merges it with its
// neighbours where it can. fix runs on each first (not on big-TLB entries).
template <typename Fix>
void end_transition(vm_map *map, uint32_t start, uint32_t end, Fix fix)
{
    bool need_wakeup = false;
    for (vm_map_entry *e = first_from(map, start); e != &map->header && e->start < end;
         e = e->next) {
        if ((e->entry_flags & ENT_BTLB) != 0) {
            continue;
        }
        fix(e);
        e->entry_flags &= ~ENT_IN_TRANSITION;
        if ((e->entry_flags & ENT_NEEDS_WAKEUP) != 0) {
            e->entry_flags &= ~ENT_NEEDS_WAKEUP;
            need_wakeup = true;
        }
        vm_map_simplify_entry(map, e);
    }
    vm_map_unlock(map);
    if (need_wakeup) {
        vm_map_wakeup(map);
    }
}

// Locks the map and finds the first entry of a wiring or unwiring pass over [start, end):
// false (map unlocked) when start is unmapped and holes are not allowed.
bool begin_wiring_pass(vm_map *map, uint32_t *start, uint32_t *end, bool holes_ok,
                       vm_map_entry **entry)
{
    vm_map_lock(map);
    range_check(map, start, end);
    if (vm_map_lookup_entry(map, *start, entry) == 0) {
        if (!holes_ok) {
            vm_map_unlock(map);
            return false;
        }
        *entry = (*entry)->next;
    }
    return true;
}

} // namespace

int vm_map_wire(vm_map *map, uint32_t start, uint32_t end, int flags)
{
    bool user = (flags & VM_MAP_WIRE_USER) != 0;
    bool holes_ok = (flags & VM_MAP_WIRE_HOLESOK) != 0;
    int rv = VMR_OK;
    vm_map_entry *entry;
    if (!begin_wiring_pass(map, &start, &end, holes_ok, &entry)) {
        return VMR_BAD_ADDRESS;
    }
    while (entry != &map->header && entry->start < end) {
        if ((entry->entry_flags & ENT_BTLB) == 0) {
            if ((entry->entry_flags & ENT_IN_TRANSITION) != 0) {
                uint32_t stop_at = 0;
                switch (wait_for_transition(map, &entry, start, holes_ok, user, &stop_at)) {
                case wait_outcome::stop_at_start:
                    vm_map_unlock(map);
                    return VMR_BAD_ADDRESS;
                case wait_outcome::stop_here:
                    end = stop_at;
                    rv = VMR_BAD_ADDRESS;
                    goto done;
                default:
                    continue;
                }
            }
            vm_map_clip_start(map, entry, start);
            vm_map_clip_end(map, entry, end);
            entry->entry_flags |= ENT_IN_TRANSITION;
            if (entry->wired_count == 0) {
                entry->wired_count = 1;
                uint32_t saved_start = entry->start;
                uint32_t saved_end = entry->end;
                bool fictitious = device_backed(entry);
                uint32_t last_version = map->version;
                vm_map_unlock(map);
                int frv = vm_fault_wire(map, saved_start, saved_end, user ? 1 : 0,
                                        fictitious ? 1 : 0);
                vm_map_lock(map);
                if (last_version + 1 != map->version) {
                    // The entry may have been clipped meanwhile: every piece of the range is
                    // ours (in transition).
                    vm_map_entry *tmp;
                    if (vm_map_lookup_entry(map, saved_start, &tmp) == 0) {
                        panic("vm_map_wire: lookup failed");
                    }
                    entry = tmp;
                    while (entry->end < saved_end) {
                        if (frv != VMR_OK) {
                            entry->wired_count = -1;
                        }
                        entry = entry->next;
                    }
                }
                if (frv != VMR_OK) {
                    entry->wired_count = -1;
                    end = entry->end;
                    rv = frv;
                    goto done;
                }
            } else if (!user || (entry->entry_flags & ENT_USER_WIRED) == 0) {
                entry->wired_count++;
            }
        }
        if (!holes_ok && hole_after(map, entry, end)) {
            end = entry->end;
            rv = VMR_BAD_ADDRESS;
            goto done;
        }
        entry = entry->next;
    }
done:
    end_transition(map, start, end, [&](vm_map_entry *e) {
        if (rv == VMR_OK) {
            if (user) {
                e->entry_flags |= ENT_USER_WIRED;
            }
        } else if (e->wired_count == -1) {
            // Its fault wiring failed and undid itself.
            e->wired_count = 0;
        } else if (!user || (e->entry_flags & ENT_USER_WIRED) == 0) {
            if (--e->wired_count == 0) {
                vm_fault_unwire(map, e->start, e->end, device_backed(e) ? 1 : 0);
            }
        }
    });
    return rv;
}

int vm_map_unwire(vm_map *map, uint32_t start, uint32_t end, int flags)
{
    bool user = (flags & VM_MAP_WIRE_USER) != 0;
    bool holes_ok = (flags & VM_MAP_WIRE_HOLESOK) != 0;
    int rv = VMR_OK;
    vm_map_entry *entry;
    if (!begin_wiring_pass(map, &start, &end, holes_ok, &entry)) {
        return VMR_BAD_ADDRESS;
    }
    while (entry != &map->header && entry->start < end) {
        if ((entry->entry_flags & ENT_BTLB) == 0) {
            if ((entry->entry_flags & ENT_IN_TRANSITION) != 0) {
                uint32_t stop_at = 0;
                switch (wait_for_transition(map, &entry, start, holes_ok, user, &stop_at)) {
                case wait_outcome::stop_at_start:
                    vm_map_unlock(map);
                    return VMR_BAD_ADDRESS;
                case wait_outcome::stop_here:
                    end = stop_at;
                    rv = VMR_BAD_ADDRESS;
                    goto done;
                default:
                    continue;
                }
            }
            vm_map_clip_start(map, entry, start);
            vm_map_clip_end(map, entry, end);
            entry->entry_flags |= ENT_IN_TRANSITION;
            // A system unwiring needs a system wiring to undo.
            int32_t user_part = (entry->entry_flags & ENT_USER_WIRED) != 0 ? 1 : 0;
            if (!user && entry->wired_count == user_part) {
                end = entry->end;
                rv = VMR_BAD_ARGUMENT;
                goto done;
            }
        }
        if (!holes_ok && hole_after(map, entry, end)) {
            end = entry->end;
            rv = VMR_BAD_ADDRESS;
            goto done;
        }
        entry = entry->next;
    }
done:
    end_transition(map, start, end, [&](vm_map_entry *e) {
        if (rv != VMR_OK) {
            return;
        }
        bool dropped = false;
        if (!user) {
            e->wired_count--;
            dropped = true;
        } else if ((e->entry_flags & ENT_USER_WIRED) != 0) {
            e->entry_flags &= ~ENT_USER_WIRED;
            e->wired_count--;
            dropped = true;
        }
        if (dropped && e->wired_count == 0) {
            vm_fault_unwire(map, e->start, e->end, device_backed(e) ? 1 : 0);
        }
    });
    return rv;
}

// ---- pre-mapping ------------------------------------------------------------------------------

void vm_map_pmap_enter(vm_map *map, uint32_t addr, uint8_t prot, vm_object *object,
                       uint64_t pindex, uint32_t size, int flags)
{
    if ((prot & (VMP_READ | VMP_EXECUTE)) == 0 || object == nullptr) {
        return;
    }
    VM_OBJECT_LOCK(object);
    if (object->type == OBJT_DEVICE) {
        pmap_object_init_pt(map->pmap, addr, object, pindex, size);
        VM_OBJECT_UNLOCK(object);
        return;
    }
    uint64_t psize = size / PAGE_SIZE;
    if (object->type != OBJT_VNODE ||
        ((flags & INS_PREFAULT_PARTIAL) != 0 && psize > 96 &&
         object->resident_page_count > 96) ||
        pindex >= object->size) {
        VM_OBJECT_UNLOCK(object);
        return;
    }
    if (pindex + psize > object->size) {
        psize = object->size - pindex;
    }
    bool queues_locked = false;
    vm_page *mpte = nullptr;
    for (vm_page *p = object->memq.tqh_first; p != nullptr; p = p->obj_link.tqe_next) {
        if (p->pindex < pindex) {
            continue;
        }
        if (p->pindex >= pindex + psize) {
            break;
        }
        if ((flags & INS_PREFAULT_MADVISE) != 0 && cnt.v_free_count < cnt.v_free_reserved) {
            break;
        }
        if (p->valid_bits == VM_PAGE_BITS_ALL && p->busy == 0 &&
            (p->flags & (PG_BUSY | PG_NOPHYS)) == 0) {
            if (!queues_locked) {
                mtx_lock(&vm_page_queue_mtx);
                queues_locked = true;
            }
            if (p->queue >= PQ_CACHE && p->queue < PQ_CACHE + PQ_NUMCOLORS) {
                vm_page_deactivate(p);
            }
            mpte = pmap_enter_quick(map->pmap,
                                    addr + static_cast<uint32_t>(p->pindex - pindex) * PAGE_SIZE,
                                    p, mpte);
        }
    }
    if (queues_locked) {
        mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(object);
}

// ---- stacks -----------------------------------------------------------------------------------

namespace {

proc *current_proc()
{
    thread *td = curthread;
    return td != nullptr ? td->td_proc : nullptr;
}

rlim_t read_limit(proc *p, int which)
{
    if (p == nullptr) {
        return static_cast<rlim_t>(RLIM_INFINITY);
    }
    PROC_LOCK(p);
    rlim_t v = lim_cur(p, which);
    PROC_UNLOCK(p);
    return v;
}

uint32_t round_to(uint32_t v, uint32_t unit)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(v) + unit - 1) / unit * unit);
}

} // namespace

int vm_map_stack(vm_map *map, uint32_t addr, uint32_t max_size, uint8_t prot, uint8_t max,
                 int cow)
{
    if (addr < vm_map_min(map) || addr > vm_map_max(map) ||
        static_cast<uint64_t>(addr) + max_size > UINT32_MAX) {
        return VMR_NO_SPACE;
    }
    uint32_t init = static_cast<uint32_t>(sgrowsiz) < max_size ? static_cast<uint32_t>(sgrowsiz)
                                                               : max_size;
    rlim_t vmemlim = read_limit(current_proc(), RLIMIT_VMEM);
    vm_map_lock(map);
    vm_map_entry *prev;
    if (vm_map_lookup_entry(map, addr, &prev) != 0 || vmemlim < 0 ||
        static_cast<rlim_t>(map->size) + init > vmemlim ||
        (prev->next != &map->header && prev->next->start < addr + max_size)) {
        vm_map_unlock(map);
        return VMR_NO_SPACE;
    }
    uint32_t bot;
    if ((cow & INS_GROWS_DOWN) != 0) {
        bot = addr + max_size - init;
    } else if ((cow & INS_GROWS_UP) != 0) {
        bot = addr;
    } else {
        bot = round_to(addr + max_size / 2 - init / 2, PAGE_SIZE);
    }
    uint32_t top = bot + init;
    int rv = vm_map_insert(map, nullptr, 0, bot, top, prot, max,
                           cow & ~(INS_GROWS_DOWN | INS_GROWS_UP));
    if (rv == VMR_OK) {
        vm_map_entry *entry;
        if (vm_map_lookup_entry(map, bot, &entry) == 0) {
            panic("Bad entry start/end for new stack entry");
        }
        if (entry->start < bot) {
            // Insertion merged the range into the entry before it.
            vm_map_clip_start(map, entry, bot);
        }
        if (entry->start != bot || entry->end != top) {
            panic("Bad entry start/end for new stack entry");
        }
        entry->grow_room = max_size - init;
        if ((cow & INS_GROWS_DOWN) != 0) {
            entry->entry_flags |= ENT_GROWS_DOWN;
        }
        if ((cow & INS_GROWS_UP) != 0) {
            entry->entry_flags |= ENT_GROWS_UP;
        }
    }
    vm_map_unlock(map);
    return rv;
}

int vm_map_growstack(proc *p, uint32_t addr)
{
    vmspace *vm = p->p_vmspace;
    vm_map *map = &vm->vm_map;
    rlim_t stacklim = read_limit(p, RLIMIT_STACK);
    rlim_t vmemlim = read_limit(p, RLIMIT_VMEM);
    vm_map_lock(map);
    vm_map_entry *prev;
    if (vm_map_lookup_entry(map, addr, &prev) != 0) {
        vm_map_unlock(map);
        return VMR_OK;
    }
    vm_map_entry *next = prev->next;
    bool next_down = next != &map->header && (next->entry_flags & ENT_GROWS_DOWN) != 0;
    bool prev_up = prev != &map->header && (prev->entry_flags & ENT_GROWS_UP) != 0;
    bool grow_down;
    if (prev_up && next_down) {
        grow_down = next->start - addr < addr - prev->end;
    } else if (next_down) {
        grow_down = true;
    } else if (prev_up) {
        grow_down = false;
    } else {
        vm_map_unlock(map);
        return VMR_OK;
    }
    vm_map_entry *stack = grow_down ? next : prev;
    uint32_t lim;
    uint32_t max_grow;
    uint32_t grow;
    if (grow_down) {
        lim = prev == &map->header ? next->start - next->grow_room : prev->end;
        max_grow = next->start - lim;
        grow = round_to(next->start - addr, PAGE_SIZE);
    } else {
        lim = next == &map->header ? prev->end + prev->grow_room : next->start;
        max_grow = lim - prev->end;
        grow = round_to(addr + 1 - prev->end, PAGE_SIZE);
    }
    if (grow > stack->grow_room) {
        vm_map_unlock(map);
        return VMR_NO_SPACE;
    }
    if (grow > max_grow) {
        stack->grow_room = max_grow;
        vm_map_unlock(map);
        return VMR_NO_SPACE;
    }
    bool is_procstack = addr >= vm->vm_maxsaddr;
    uint64_t ssize_bytes = static_cast<uint64_t>(vm->vm_ssize) * PAGE_SIZE;
    if (is_procstack && static_cast<rlim_t>(ssize_bytes + grow) > stacklim) {
        vm_map_unlock(map);
        return VMR_NO_SPACE;
    }
    if (sgrowsiz > 0) {
        grow = round_to(grow, static_cast<uint32_t>(sgrowsiz));
    }
    if (grow > stack->grow_room) {
        grow = stack->grow_room;
    }
    if (is_procstack && static_cast<rlim_t>(ssize_bytes + grow) > stacklim) {
        grow = static_cast<uint32_t>(stacklim - static_cast<rlim_t>(ssize_bytes));
    }
    if (vmemlim < 0 || static_cast<rlim_t>(map->size) + grow > vmemlim) {
        vm_map_unlock(map);
        return VMR_NO_SPACE;
    }

    uint32_t grown_start;
    uint32_t grown_end;
    if (grow_down) {
        uint32_t new_start = next->start - grow;
        if (grow > max_grow) {
            new_start = lim;
            next->grow_room = max_grow;
        }
        uint32_t old_start = next->start;
        uint8_t stack_prot = p->p_sysent != nullptr ? static_cast<uint8_t>(p->p_sysent->sv_stackprot)
                                                    : VMP_ALL;
        int rv = vm_map_insert(map, nullptr, 0, new_start, old_start, stack_prot, VMP_ALL, 0);
        if (rv != VMR_OK) {
            vm_map_unlock(map);
            return rv;
        }
        vm_map_entry *entry;
        vm_map_lookup_entry(map, new_start, &entry);
        if (entry->start < new_start) {
            // Merged into the entry below.
            vm_map_clip_start(map, entry, new_start);
        }
        entry->grow_room = next->grow_room - (old_start - new_start);
        next->entry_flags &= ~ENT_GROWS_DOWN;
        entry->entry_flags |= ENT_GROWS_DOWN;
        grown_start = new_start;
        grown_end = old_start;
    } else {
        uint32_t new_end = prev->end + grow;
        if (grow > max_grow) {
            new_end = lim;
            prev->grow_room = max_grow;
        }
        uint32_t added = new_end - prev->end;
        if (prev->object != nullptr &&
            vm_object_coalesce(prev->object, prev->offset, prev->end - prev->start, added) == 0) {
            vm_map_unlock(map);
            return VMR_FAILURE;
        }
        map->size += added;
        if ((prev->entry_flags & ENT_RESERVED) != 0) {
            map->reserved_size += added;
        }
        grown_start = prev->end;
        prev->end = new_end;
        prev->grow_room -= added;
        vm_map_entry_resize_free(map, prev);
        if (prev->next != &map->header && prev->next->start < new_end) {
            vm_map_clip_start(map, prev->next, new_end);
        }
        grown_end = new_end;
    }
    if (is_procstack) {
        vm->vm_ssize += static_cast<int32_t>((grown_end - grown_start) / PAGE_SIZE);
    }
    bool wire = (map->map_flags & MAPF_WIREFUTURE) != 0;
    vm_map_unlock(map);
    if (wire) {
        vm_map_wire(map, grown_start, grown_end,
                    (p->p_flag & P_SYSTEM) != 0 ? VM_MAP_WIRE_SYSTEM : VM_MAP_WIRE_USER);
    }
    return VMR_OK;
}

// ---- synchronisation --------------------------------------------------------------------------

int vm_map_sync(vm_map *map, uint32_t start, uint32_t end, bool syncio, bool invalidate)
{
    vm_map_lock_read(map);
    range_check(map, &start, &end);
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, start, &entry) == 0) {
        vm_map_unlock_read(map);
        return VMR_BAD_ADDRESS;
    }
    if (start == end) {
        start = entry->start;
        end = entry->end;
    }
    for (vm_map_entry *cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
        if (invalidate && (cur->entry_flags & ENT_USER_WIRED) != 0) {
            vm_map_unlock_read(map);
            return VMR_BAD_ARGUMENT;
        }
        if (cur->end < end && (cur->next == &map->header || cur->end != cur->next->start)) {
            vm_map_unlock_read(map);
            return VMR_BAD_ADDRESS;
        }
    }
    if (invalidate) {
        bool giant = map->system_map == 0 && debug_mpsafevm == 0;
        if (giant) {
            mtx_lock(&Giant);
        }
        pmap_remove(map->pmap, start, end);
        if (giant) {
            mtx_unlock(&Giant);
        }
    }
    for (vm_map_entry *cur = entry; cur != &map->header && cur->start < end; cur = cur->next) {
        uint64_t offset = cur->offset + (start - cur->start);
        uint32_t size = (end < cur->end ? end : cur->end) - start;
        vm_object *object = cur->object;
        if ((cur->entry_flags & ENT_SUBMAP) != 0) {
            vm_map *smap = cur->sub_map;
            vm_map_lock_read(smap);
            vm_map_entry *sub;
            if (vm_map_lookup_entry(smap, static_cast<uint32_t>(offset), &sub) != 0) {
                uint32_t left = sub->end - static_cast<uint32_t>(offset);
                if (left < size) {
                    size = left;
                }
                object = sub->object;
                offset = sub->offset + (offset - sub->start);
            } else {
                // Nothing is mapped there in the submap: nothing to write back.
                object = nullptr;
            }
            vm_map_unlock_read(smap);
        }
        if (object != nullptr) {
            vm_object_sync(object, offset, size, syncio, invalidate);
        }
        start += size;
    }
    vm_map_unlock_read(map);
    return VMR_OK;
}

} // namespace torva
