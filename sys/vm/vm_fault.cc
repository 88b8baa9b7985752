// The page-fault handler.
//
// A fault is a retry loop: the address is looked up in its map, the page is searched for down the
// entry object's shadow chain, paged in through the object's pager (with read-ahead and
// read-behind) or zero-filled in the top object, copied up on a write to a page of a backing
// object, entered into the physical map, and neighbouring resident pages are pre-mapped. Every
// path that has to give up a lock it cannot hold while it waits (busy pages, memory, a changed
// map) releases everything and starts again at the look-up.
//
// Lock order: the map (held from the look-up), then objects from the top of the chain down
// (hand over hand), then the page-queue mutex. Every object the walk uses holds a paging count
// while it is used, so collapse and termination wait for the fault.
#include "sys/vm/vm_fault.h"

#include "sys/mips/mips/pmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vmspace.h"

namespace torva {

namespace {

constexpr int VM_FAULT_READ_BEHIND = 7;      // pages read before the faulting one at most
constexpr int VM_FAULT_READ_AHEAD = 8;       // pages read after it at most
constexpr int VM_FAULT_READ_MAX = 16;        // pages handed to the pager at most
constexpr uint64_t VM_FAULT_SEQ_WINDOW = 16; // a fault this close after the last read is sequential
constexpr uint64_t VM_FAULT_CACHE_BEHIND = 32; // pages behind a sequential reader given back

// The order in which neighbours are pre-mapped, and the window around the address.
constexpr int32_t prefault_pageorder[] = {
    -1 * static_cast<int32_t>(PAGE_SIZE), 1 * static_cast<int32_t>(PAGE_SIZE),
    -2 * static_cast<int32_t>(PAGE_SIZE), 2 * static_cast<int32_t>(PAGE_SIZE),
    -3 * static_cast<int32_t>(PAGE_SIZE), 3 * static_cast<int32_t>(PAGE_SIZE),
    -4 * static_cast<int32_t>(PAGE_SIZE), 4 * static_cast<int32_t>(PAGE_SIZE),
};
constexpr uint32_t PREFAULT_WINDOW = 4 * PAGE_SIZE;

constexpr int VMF_WIRING = VMF_CHANGE_WIRING | VMF_USER_WIRE;

// What one fault holds while it runs.
struct faultstate {
    vm_page *m = nullptr;          // the page found or allocated in the object examined
    vm_object *object = nullptr;   // the object examined and the page index in it
    uint64_t pindex = 0;
    vm_page *first_m = nullptr;    // the page allocated in the top object: the private copy
    vm_object *first_object = nullptr; // what the map entry gives for the address
    uint64_t first_pindex = 0;
    vm_map *map = nullptr;         // the map (a submap when the entry was one) and the entry
    vm_map_entry *entry = nullptr;
    bool lookup_still_valid = false; // the map is still locked from the look-up
    bool giant = false;            // Giant is held for the top object
};

uint32_t page_count_free()
{
    return cnt.v_cache_count + cnt.v_free_count;
}

bool in_cache_queue(const vm_page *m)
{
    return m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE;
}

void unlock_map(faultstate *fs)
{
    if (fs->lookup_still_valid) {
        vm_map_lookup_done(fs->map, fs->entry);
        fs->lookup_still_valid = false;
    }
}

void release_giant(faultstate *fs)
{
    if (fs->giant) {
        mtx_unlock(&Giant);
        fs->giant = false;
    }
}

// Frees a page of a locked object.
void free_page(vm_page *m)
{
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
}

// Gives back the page the fault was about to map: unbusied, on the inactive queue.
void release_page(faultstate *fs)
{
    vm_page_wakeup(fs->m);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_deactivate(fs->m);
    mtx_unlock(&vm_page_queue_mtx);
    fs->m = nullptr;
}

// Releases everything the fault holds: the examined object's paging count and lock, the private
// page of the top object when the walk is below it, the top object's reference, the map, Giant.
void unlock_and_deallocate(faultstate *fs)
{
    vm_object_pip_wakeup(fs->object);
    VM_OBJECT_UNLOCK(fs->object);
    if (fs->object != fs->first_object) {
        VM_OBJECT_LOCK(fs->first_object);
        if (fs->first_m != nullptr) {
            free_page(fs->first_m);
            fs->first_m = nullptr;
        }
        vm_object_pip_wakeup(fs->first_object);
        VM_OBJECT_UNLOCK(fs->first_object);
    }
    vm_object_deallocate(fs->first_object);
    unlock_map(fs);
    release_giant(fs);
}

// The current process, or null for a kernel thread without one.
proc *current_process()
{
    thread *td = curthread;
    return td != nullptr ? td->td_proc : nullptr;
}

// Behind a sequential reader: the pages of the top object before the faulting one that are not
// in use go back to the cache (clean) or the inactive queue (dirty), as far as they are resident
// and valid.
void cache_behind(faultstate *fs)
{
    bool locked_here = false;
    if (fs->object != fs->first_object) {
        if (VM_OBJECT_TRYLOCK(fs->first_object) == 0) {
            return;
        }
        locked_here = true;
    }
    vm_object *first = fs->first_object;
    if (first->type != OBJT_DEVICE && fs->first_pindex > 0) {
        uint64_t low = fs->first_pindex > VM_FAULT_CACHE_BEHIND
                           ? fs->first_pindex - VM_FAULT_CACHE_BEHIND
                           : 0;
        mtx_lock(&vm_page_queue_mtx);
        for (uint64_t pi = fs->first_pindex; pi-- > low;) {
            vm_page *mt = vm_page_lookup(first, pi);
            if (mt == nullptr || mt->valid_bits != VM_PAGE_BITS_ALL) {
                break;
            }
            if (mt->busy != 0 ||
                (mt->flags & (PG_BUSY | PG_NOPHYS | PG_UNQUEUED)) != 0 ||
                mt->hold_count != 0 || mt->wire_count != 0) {
                continue;
            }
            pmap_remove_all(mt);
            if (mt->dirty_bits != 0) {
                vm_page_deactivate(mt);
            } else {
                vm_page_cache(mt);
            }
        }
        mtx_unlock(&vm_page_queue_mtx);
    }
    if (locked_here) {
        VM_OBJECT_UNLOCK(first);
    }
}

// Gathers the cluster around fs->m for the pager: up to behind pages before it and ahead pages
// after it that are not resident, as far as the pager has them and memory allows. Fills marray
// and returns the count; *reqpage is the position of fs->m.
int gather_cluster(faultstate *fs, int behind, int ahead, vm_page **marray, int *reqpage)
{
    vm_object *object = fs->object;
    vm_page *m = fs->m;
    marray[0] = m;
    *reqpage = 0;
    if (object->type == OBJT_DEVICE) {
        return 1;
    }
    int before = 0;
    int after = 0;
    if (!vm_pager_has_page(object, m->pindex, &before, &after) ||
        (before == 0 && after == 0)) {
        return 1;
    }
    int cbehind = before < behind ? before : behind;
    int cahead = after < ahead ? after : ahead;
    if (page_count_free() - cnt.v_free_reserved < static_cast<uint32_t>(cbehind + cahead)) {
        pagedaemon_wakeup();
        return 1;
    }

    // Behind: from the lowest index above which nothing is resident up to the page.
    uint64_t first = m->pindex > static_cast<uint64_t>(cbehind) ? m->pindex - cbehind : 0;
    for (uint64_t pi = m->pindex; pi-- > first;) {
        if (vm_page_lookup(object, pi) != nullptr) {
            first = pi + 1;
            break;
        }
    }
    int count = 0;
    for (uint64_t pi = first; pi < m->pindex; pi++) {
        vm_page *p = vm_page_alloc(object, pi, VM_ALLOC_NORMAL);
        if (p == nullptr) {
            mtx_lock(&vm_page_queue_mtx);
            for (int i = 0; i < count; i++) {
                vm_page_free(marray[i]);
            }
            mtx_unlock(&vm_page_queue_mtx);
            marray[0] = m;
            return 1;
        }
        marray[count++] = p;
    }
    *reqpage = count;
    marray[count++] = m;

    // Ahead: up to the first resident page, a failed allocation or the object's end.
    uint64_t last = m->pindex + static_cast<uint64_t>(cahead);
    if (last >= object->size) {
        last = object->size > 0 ? object->size - 1 : 0;
    }
    for (uint64_t pi = m->pindex + 1; pi <= last; pi++) {
        if (vm_page_lookup(object, pi) != nullptr) {
            break;
        }
        vm_page *p = vm_page_alloc(object, pi, VM_ALLOC_NORMAL);
        if (p == nullptr) {
            break;
        }
        marray[count++] = p;
    }
    return count;
}

// Maps up to eight resident, valid neighbours of addr within the entry, without sleeping or
// paging anything in.
void prefault(pmap *pm, uint32_t addr, vm_map_entry *entry)
{
    uint32_t starta = addr - PREFAULT_WINDOW;
    if (starta > addr) {
        starta = 0;
    }
    if (starta < entry->start) {
        starta = entry->start;
    }
    vm_page *mpte = nullptr;
    for (int32_t offset : prefault_pageorder) {
        uint32_t a = addr + static_cast<uint32_t>(offset);
        if ((offset < 0 && a > addr) || (offset > 0 && a < addr)) {
            a = 0; // wrapped around the address space
        }
        if (a < starta || a >= entry->end) {
            continue;
        }
        if (pmap_is_prefaultable(pm, a) == 0) {
            continue;
        }
        uint64_t pindex = (a - entry->start + entry->offset) >> PAGE_SHIFT;
        vm_object *lobject = entry->object;
        if (lobject == nullptr) {
            return;
        }
        VM_OBJECT_LOCK(lobject);
        vm_page *m;
        while ((m = vm_page_lookup(lobject, pindex)) == nullptr &&
               lobject->type == OBJT_DEFAULT && lobject->backing_object != nullptr) {
            if ((lobject->backing_object_offset & PAGE_MASK) != 0) {
                break;
            }
            vm_object *backing = lobject->backing_object;
            pindex += lobject->backing_object_offset >> PAGE_SHIFT;
            VM_OBJECT_LOCK(backing);
            VM_OBJECT_UNLOCK(lobject);
            lobject = backing;
        }
        if (m == nullptr) {
            // Nothing is resident here and the chain cannot be followed: farther neighbours
            // are no likelier to be.
            VM_OBJECT_UNLOCK(lobject);
            return;
        }
        if (m->valid_bits == VM_PAGE_BITS_ALL && m->busy == 0 &&
            (m->flags & (PG_BUSY | PG_NOPHYS)) == 0) {
            mtx_lock(&vm_page_queue_mtx);
            if (in_cache_queue(m)) {
                vm_page_deactivate(m);
            }
            mpte = pmap_enter_quick(pm, a, m, mpte);
            mtx_unlock(&vm_page_queue_mtx);
        }
        VM_OBJECT_UNLOCK(lobject);
    }
}

} // namespace

int vm_fault(vm_map *map, uint32_t vaddr, int fault_type, int fault_flags)
{
    faultstate fs;
    bool growstack = true;
    bool hardfault = false;
    uint8_t prot = 0;
    bool wired = false;
    cnt.v_vm_faults++;

RetryFault:
    fs = faultstate{};
    fs.map = map;
    int result = vm_map_lookup(&fs.map, vaddr, fault_type, &fs.entry, &fs.first_object,
                               &fs.first_pindex, &prot, &wired);
    if (result != VMR_OK) {
        if (result == VMR_PROT_FAILURE && (fault_flags & VMF_WIRING) == VMF_USER_WIRE) {
            // A user wiring of a mapping it may not write: wire a private copy, and make sure
            // the entry can never be made writable afterwards.
            fs.map = map;
            result = vm_map_lookup(&fs.map, vaddr, VMP_READ | VMP_WRITE | VMP_OVERRIDE_WRITE,
                                   &fs.entry, &fs.first_object, &fs.first_pindex, &prot, &wired);
            if (result != VMR_OK) {
                return result;
            }
            if ((fs.entry->protection & VMP_WRITE) == 0) {
                fs.entry->max_protection &= static_cast<uint8_t>(~VMP_WRITE);
            }
        } else {
            proc *p = current_process();
            if (growstack && result == VMR_BAD_ADDRESS && map != kernel_map && p != nullptr) {
                if (vm_map_growstack(p, vaddr) != VMR_OK) {
                    return VMR_FAILURE;
                }
                growstack = false;
                goto RetryFault;
            }
            return result;
        }
    }
    fs.lookup_still_valid = true;
    uint32_t map_generation = fs.map->version;

    if ((fs.entry->entry_flags & ENT_NOFAULT) != 0) {
        panic("vm_fault: fault on nofault entry, addr: %lx", vaddr);
    }
    if ((fs.entry->entry_flags & ENT_FAULT_IGNORED) != 0) {
        unlock_map(&fs);
        return VMR_OK;
    }
    if ((fs.entry->entry_flags & ENT_BTLB) != 0) {
        proc *p = current_process();
        if (p != nullptr && is_btlb_process(p) != 0) {
            btlb_install_wired_mem(vmspace_pmap(p->p_vmspace), vaddr);
        }
        unlock_map(&fs);
        return VMR_OK;
    }
    if (fs.first_object == nullptr) {
        // A range of a system map with nothing behind it: there is nothing to fault in.
        unlock_map(&fs);
        return VMR_FAILURE;
    }

    if ((fs.first_object->flags & OF_NEEDGIANT) != 0) {
        mtx_lock(&Giant);
        fs.giant = true;
    }
    VM_OBJECT_LOCK(fs.first_object);
    vm_object_reference_locked(fs.first_object);
    if (fs.giant && debug_mpsafevm != 0) {
        release_giant(&fs);
    }
    vm_object_pip_add(fs.first_object, 1);
    if (wired) {
        fault_type = prot;
    }
    fs.first_m = nullptr;
    fs.object = fs.first_object;
    fs.pindex = fs.first_pindex;

    if ((fs.first_object->flags & OF_DEAD) != 0) {
        unlock_and_deallocate(&fs);
        return VMR_PROT_FAILURE;
    }

    // The walk down the shadow chain.
    for (;;) {
        bool trypager = fs.object->type != OBJT_DEFAULT &&
                        ((fault_flags & VMF_WIRING) == 0 || wired);
        fs.m = vm_page_lookup(fs.object, fs.pindex);
        if (fs.m != nullptr) {
            mtx_lock(&vm_page_queue_mtx);
            if (fs.m->cow_count != 0 && (fault_type & VMP_WRITE) != 0 &&
                fs.object == fs.first_object) {
                vm_page_cowfault(fs.m);
                mtx_unlock(&vm_page_queue_mtx);
                unlock_and_deallocate(&fs);
                goto RetryFault;
            }
            if ((fs.m->flags & PG_BUSY) != 0 || fs.m->busy != 0) {
                // Someone else is working on the page: let go of everything, wait for it and
                // start over.
                mtx_unlock(&vm_page_queue_mtx);
                VM_OBJECT_UNLOCK(fs.object);
                if (fs.object != fs.first_object) {
                    VM_OBJECT_LOCK(fs.first_object);
                    free_page(fs.first_m);
                    fs.first_m = nullptr;
                    vm_object_pip_wakeup(fs.first_object);
                    VM_OBJECT_UNLOCK(fs.first_object);
                }
                unlock_map(&fs);
                VM_OBJECT_LOCK(fs.object);
                if (fs.m == vm_page_lookup(fs.object, fs.pindex)) {
                    mtx_lock(&vm_page_queue_mtx);
                    if (vm_page_sleep_if_busy(fs.m, 1, "vmpfw") == 0) {
                        mtx_unlock(&vm_page_queue_mtx);
                    }
                }
                vm_object_pip_wakeup(fs.object);
                VM_OBJECT_UNLOCK(fs.object);
                cnt.v_intrans++;
                release_giant(&fs);
                vm_object_deallocate(fs.first_object);
                goto RetryFault;
            }
            bool cached = in_cache_queue(fs.m);
            vm_pageq_remove(fs.m);
            if (cached && page_count_free() < cnt.v_free_severe) {
                vm_page_activate(fs.m);
                mtx_unlock(&vm_page_queue_mtx);
                unlock_and_deallocate(&fs);
                vm_waitpfault();
                goto RetryFault;
            }
            mtx_unlock(&vm_page_queue_mtx);
            vm_page_busy(fs.m);
            if (fs.m->valid_bits == VM_PAGE_BITS_ALL || fs.object == kernel_object ||
                fs.object == kmem_object) {
                break;
            }
            // A partially valid page: read the rest like a new page.
        } else if (trypager || fs.object == fs.first_object) {
            if (fs.pindex >= fs.object->size) {
                unlock_and_deallocate(&fs);
                return VMR_PROT_FAILURE;
            }
            if (page_count_free() >= cnt.v_free_severe || (fs.object->flags & OF_CONTIG) != 0) {
                bool zero = fs.object->type != OBJT_VNODE && fs.object->backing_object == nullptr;
                fs.m = vm_page_alloc(fs.object, fs.pindex,
                                     zero ? VM_ALLOC_ZERO : VM_ALLOC_NORMAL);
            }
            if (fs.m == nullptr) {
                bool contig = (fs.object->flags & OF_CONTIG) != 0;
                unlock_and_deallocate(&fs);
                if (contig) {
                    return VMR_FAILURE;
                }
                vm_waitpfault();
                goto RetryFault;
            }
        }

        if (trypager && fs.m != nullptr) {
            // Read the page in, with the neighbours the entry's access pattern suggests.
            int behind = 0;
            int ahead = 0;
            uint32_t behaviour = fs.entry->entry_flags & ENT_BEHAV_MASK;
            if (behaviour != ENT_RANDOM) {
                uint32_t before = (vaddr - fs.entry->start) >> PAGE_SHIFT;
                uint32_t after = ((fs.entry->end - vaddr) >> PAGE_SHIFT) - 1;
                behind = before < VM_FAULT_READ_BEHIND ? static_cast<int>(before)
                                                       : VM_FAULT_READ_BEHIND;
                ahead = after < VM_FAULT_READ_AHEAD ? static_cast<int>(after)
                                                    : VM_FAULT_READ_AHEAD;
                uint64_t last = fs.entry->last_read_index;
                if (behaviour == ENT_SEQUENTIAL ||
                    (fs.pindex >= last && fs.pindex < last + VM_FAULT_SEQ_WINDOW)) {
                    cache_behind(&fs);
                    ahead += behind;
                    behind = 0;
                }
            }
            vm_page *marray[VM_FAULT_READ_MAX];
            int reqpage = 0;
            int faultcount = gather_cluster(&fs, behind, ahead, marray, &reqpage);
            fs.entry->last_read_index = fs.pindex + static_cast<uint64_t>(faultcount) -
                                        static_cast<uint64_t>(behind);
            unlock_map(&fs);

            int rv = vm_pager_get_pages(fs.object, marray, faultcount, reqpage);
            if (rv == VM_PAGER_OK) {
                fs.m = vm_page_lookup(fs.object, fs.pindex);
                if (fs.m == nullptr) {
                    unlock_and_deallocate(&fs);
                    goto RetryFault;
                }
                if (fs.m->valid_bits != VM_PAGE_BITS_ALL) {
                    vm_page_zero_invalid(fs.m, 1);
                }
                hardfault = true;
                break;
            }
            if (rv == VM_PAGER_ERROR) {
                proc *p = current_process();
                printf("vm_fault: pager read error, pid %d (%s)\n", p != nullptr ? p->p_pid : 0,
                       p != nullptr ? p->p_comm : "");
            }
            if (rv == VM_PAGER_ERROR && fs.map != kernel_map) {
                free_page(fs.m);
                fs.m = nullptr;
                unlock_and_deallocate(&fs);
                return VMR_FAILURE;
            }
            if (rv == VM_PAGER_BAD) {
                free_page(fs.m);
                fs.m = nullptr;
                unlock_and_deallocate(&fs);
                return VMR_PROT_FAILURE;
            }
            // The pager does not have the page (or, in the kernel map, could not read it): the
            // objects below or a zero page satisfy the fault.
            if (fs.object != fs.first_object) {
                free_page(fs.m);
                fs.m = nullptr;
            }
        } else if (fs.m != nullptr && fs.object != fs.first_object) {
            // A partially valid page of a backing object without a pager to complete it.
            vm_page_wakeup(fs.m);
            fs.m = nullptr;
        }

        if (fs.object == fs.first_object) {
            fs.first_m = fs.m;
        }

        // On to the backing object, or zero-fill in the top one.
        vm_object *next = fs.object->backing_object;
        if (next == nullptr) {
            if (fs.object != fs.first_object) {
                vm_object_pip_wakeup(fs.object);
                VM_OBJECT_UNLOCK(fs.object);
                fs.object = fs.first_object;
                fs.pindex = fs.first_pindex;
                VM_OBJECT_LOCK(fs.object);
            }
            fs.m = fs.first_m;
            fs.first_m = nullptr;
            if ((fs.m->flags & PG_ZEROED) == 0) {
                pmap_zero_page(fs.m);
            } else {
                cnt.v_ozfod++;
            }
            cnt.v_zfod++;
            fs.m->valid_bits = VM_PAGE_BITS_ALL;
            break;
        }
        fs.pindex += fs.object->backing_object_offset >> PAGE_SHIFT;
        VM_OBJECT_LOCK(next);
        vm_object_pip_add(next, 1);
        if (fs.object != fs.first_object) {
            vm_object_pip_wakeup(fs.object);
        }
        VM_OBJECT_UNLOCK(fs.object);
        fs.object = next;
        if ((fs.object->flags & OF_DEAD) != 0) {
            unlock_and_deallocate(&fs);
            return VMR_PROT_FAILURE;
        }
    }

    // The page was found below the top object: a write copies it up (or moves it, when nothing
    // else can see the backing object), a read maps the backing page read-only.
    if (fs.object != fs.first_object) {
        if ((fault_type & VMP_WRITE) != 0) {
            bool first_locked = false;
            if (fs.object->shadow_count == 1 && fs.object->ref_count == 1 &&
                fs.object->handle == nullptr &&
                (fs.object->type == OBJT_DEFAULT || fs.object->type == OBJT_SWAP) &&
                VM_OBJECT_TRYLOCK(fs.first_object) != 0) {
                first_locked = true;
            }
            if (first_locked && fs.object == fs.first_object->backing_object) {
                pmap_remove_all(fs.first_m);
                free_page(fs.first_m);
                mtx_lock(&vm_page_queue_mtx);
                vm_page_rename(fs.m, fs.first_object, fs.first_pindex);
                mtx_unlock(&vm_page_queue_mtx);
                vm_page_busy(fs.m);
                fs.first_m = fs.m;
                fs.m = nullptr;
                cnt.v_cow_optim++;
            } else {
                pmap_copy_page(fs.m, fs.first_m);
                fs.first_m->valid_bits = VM_PAGE_BITS_ALL;
                release_page(&fs);
            }
            vm_object_pip_wakeup(fs.object);
            VM_OBJECT_UNLOCK(fs.object);
            fs.object = fs.first_object;
            fs.pindex = fs.first_pindex;
            fs.m = fs.first_m;
            fs.first_m = nullptr;
            if (!first_locked) {
                VM_OBJECT_LOCK(fs.object);
            }
            cnt.v_cow_faults++;
        } else {
            prot &= static_cast<uint8_t>(~VMP_WRITE);
        }
    }

    // The map may have changed while it was unlocked for the pager.
    if (!fs.lookup_still_valid) {
        if (vm_map_trylock_read(fs.map) == 0) {
            release_page(&fs);
            unlock_and_deallocate(&fs);
            goto RetryFault;
        }
        fs.lookup_still_valid = true;
        if (fs.map->version != map_generation) {
            vm_object *retry_object = nullptr;
            uint64_t retry_pindex = 0;
            uint8_t retry_prot = 0;
            result = vm_map_lookup_locked(&fs.map, vaddr, fault_type, &fs.entry,
                                          &retry_object, &retry_pindex, &retry_prot, &wired);
            if (result != VMR_OK) {
                // The lock-free look-up failed: the entry is gone, or needs work only the
                // sleeping look-up can do.
                release_page(&fs);
                unlock_and_deallocate(&fs);
                if (result == VMR_FAILURE) {
                    goto RetryFault;
                }
                return result;
            }
            if (retry_object != fs.first_object || retry_pindex != fs.first_pindex) {
                release_page(&fs);
                unlock_and_deallocate(&fs);
                goto RetryFault;
            }
            prot &= retry_prot;
        }
    }

    if ((prot & VMP_WRITE) != 0) {
        mtx_lock(&vm_page_queue_mtx);
        vm_page_flag_set(fs.m, PG_WRITEMAPPED);
        vm_object_set_writeable_dirty(fs.m->object);
        if ((fs.entry->entry_flags & ENT_NOSYNC) != 0) {
            if (fs.m->dirty_bits == 0) {
                vm_page_flag_set(fs.m, PG_NOFLUSH);
            }
        } else {
            vm_page_flag_clear(fs.m, PG_NOFLUSH);
        }
        if ((fault_flags & VMF_DIRTY) != 0) {
            vm_page_dirty(fs.m);
            vm_pager_page_unswapped(fs.m);
        }
        mtx_unlock(&vm_page_queue_mtx);
    }

    if (fs.m->valid_bits != VM_PAGE_BITS_ALL) {
        vm_page_zero_invalid(fs.m, 1);
        printf("Warning: page %p partially invalid on fault\n", static_cast<void *>(fs.m));
    }
    VM_OBJECT_UNLOCK(fs.object);

    pmap *pm = vm_map_pmap(fs.map);
    pmap_enter(pm, vaddr, fs.m, prot, wired ? 1 : 0);
    proc *p = current_process();
    if ((fault_flags & VMF_WIRING) == 0 && !wired && p != nullptr && p->p_vmspace != nullptr &&
        vmspace_pmap(p->p_vmspace) == pm) {
        prefault(pm, vaddr, fs.entry);
    }

    VM_OBJECT_LOCK(fs.object);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_flag_set(fs.m, PG_REFD);
    if ((fault_flags & VMF_WIRING) != 0) {
        if (wired) {
            vm_page_wire(fs.m);
        } else {
            vm_page_unwire(fs.m, 1);
        }
    } else {
        vm_page_activate(fs.m);
    }
    mtx_unlock(&vm_page_queue_mtx);
    vm_page_wakeup(fs.m);
    unlock_and_deallocate(&fs);

    if (p != nullptr) {
        PROC_LOCK(p);
        if ((p->p_sflag & PS_INMEM) != 0) {
            if (hardfault) {
                p->p_stats.p_ru.ru_majflt++;
            } else {
                p->p_stats.p_ru.ru_minflt++;
            }
        }
        PROC_UNLOCK(p);
    }
    return VMR_OK;
}

int vm_fault_wire(vm_map *map, uint32_t start, uint32_t end, int user_wire, int fictitious)
{
    for (uint32_t va = start; va < end; va += PAGE_SIZE) {
        int rv = vm_fault(map, va, user_wire != 0 ? VMP_READ : VMP_READ | VMP_WRITE,
                          user_wire != 0 ? VMF_USER_WIRE : VMF_CHANGE_WIRING);
        if (rv != VMR_OK) {
            if (va != start) {
                vm_fault_unwire(map, start, va, fictitious);
            }
            return rv;
        }
    }
    return VMR_OK;
}

void vm_fault_unwire(vm_map *map, uint32_t start, uint32_t end, int fictitious)
{
    pmap *pm = vm_map_pmap(map);
    for (uint32_t va = start; va < end; va += PAGE_SIZE) {
        uint64_t pa = pmap_extract(pm, va);
        if (pa == 0) {
            continue;
        }
        pmap_change_wiring(pm, va, 0);
        if (fictitious == 0) {
            mtx_lock(&vm_page_queue_mtx);
            vm_page_unwire(PHYS_TO_VM_PAGE(pa), 1);
            mtx_unlock(&vm_page_queue_mtx);
        }
    }
}

int vm_fault_quick(void *addr, int prot)
{
    if ((prot & VMP_WRITE) != 0) {
        int byte = fubyte(addr);
        return byte < 0 ? byte : subyte(addr, byte);
    }
    return fubyte(addr);
}

void vm_fault_copy_entry(vm_map *dst_map, vm_map *, vm_map_entry *dst_entry,
                         vm_map_entry *src_entry)
{
    vm_object *src_object = src_entry->object;
    uint64_t npages = (dst_entry->end - dst_entry->start) >> PAGE_SHIFT;
    vm_object *dst_object = vm_object_allocate(OBJT_DEFAULT, npages);
    dst_entry->object = dst_object;
    dst_entry->offset = 0;
    // The copies are mapped with what the entry allows now, not its maximum: a wired entry made
    // read-only stays read-only in the child.
    uint8_t prot = dst_entry->protection;

    VM_OBJECT_LOCK(dst_object);
    for (uint32_t vaddr = dst_entry->start; vaddr < dst_entry->end; vaddr += PAGE_SIZE) {
        uint64_t dst_pindex = (vaddr - dst_entry->start) >> PAGE_SHIFT;
        vm_page *dst_m;
        while ((dst_m = vm_page_alloc(dst_object, dst_pindex, VM_ALLOC_NORMAL)) == nullptr) {
            VM_OBJECT_UNLOCK(dst_object);
            vm_wait();
            VM_OBJECT_LOCK(dst_object);
        }

        // The source page: a writable wired entry holds it itself; a read-only one may leave it
        // in a backing object.
        vm_object *object = src_object;
        uint64_t pindex = (src_entry->offset >> PAGE_SHIFT) + dst_pindex;
        vm_page *src_m = nullptr;
        VM_OBJECT_LOCK(object);
        for (;;) {
            src_m = vm_page_lookup(object, pindex);
            if (src_m != nullptr) {
                break;
            }
            vm_object *backing = object->backing_object;
            if ((src_entry->protection & VMP_WRITE) != 0 || backing == nullptr) {
                panic("vm_fault_copy_wired: page missing");
            }
            pindex += object->backing_object_offset >> PAGE_SHIFT;
            VM_OBJECT_LOCK(backing);
            VM_OBJECT_UNLOCK(object);
            object = backing;
        }
        pmap_copy_page(src_m, dst_m);
        VM_OBJECT_UNLOCK(object);
        dst_m->valid_bits = VM_PAGE_BITS_ALL;

        VM_OBJECT_UNLOCK(dst_object);
        pmap_enter(vm_map_pmap(dst_map), vaddr, dst_m, prot, 0);
        VM_OBJECT_LOCK(dst_object);
        mtx_lock(&vm_page_queue_mtx);
        if ((prot & VMP_WRITE) != 0) {
            vm_page_flag_set(dst_m, PG_WRITEMAPPED);
        }
        vm_page_activate(dst_m);
        mtx_unlock(&vm_page_queue_mtx);
        vm_page_wakeup(dst_m);
    }
    VM_OBJECT_UNLOCK(dst_object);
}

} // namespace torva
