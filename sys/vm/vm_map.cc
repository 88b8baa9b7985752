// Address maps: the entry tree with its free-space summaries, the map lock, insertion, look-up,
// clipping, merging and removal of entries, and the big-TLB queries.
#include "sys/vm/vm_map.h"

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit mtx map_sleep_mtx = {};
constinit int debug_mpsafevm = 1;
constinit uma_zone *mapzone = nullptr;
constinit uma_zone *kmapentzone = nullptr;
constinit uma_zone *mapentzone = nullptr;

namespace {

constexpr int MAP_ALIGN = 7; // 8-byte items

uint32_t subtree_max_free(const vm_map_entry *e)
{
    return e != nullptr ? e->max_free : 0;
}

void fix_max_free(vm_map_entry *e)
{
    uint32_t m = e->free_after;
    uint32_t l = subtree_max_free(e->left);
    uint32_t r = subtree_max_free(e->right);
    if (l > m) {
        m = l;
    }
    if (r > m) {
        m = r;
    }
    e->max_free = m;
}

// Where the free space after the entry ends: the next entry's start or the map's upper bound.
uint32_t free_limit(const vm_map *map, const vm_map_entry *e)
{
    return e->next == &map->header ? map->header.end : e->next->start;
}

proc *current_proc()
{
    thread *td = curthread;
    return td != nullptr ? td->td_proc : nullptr;
}

uint32_t pages_of(uint32_t start, uint32_t end)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(end) - start + PAGE_SIZE - 1) / PAGE_SIZE);
}

int vm_map_zinit(void *mem, int, int)
{
    auto *map = static_cast<vm_map *>(mem);
    map->nentries = 0;
    map->size = 0;
    map->reserved_size = 0;
    mtx_init(&map->system_lock, "system map", nullptr, MTX_DEF | MTX_DUPOK);
    sx_init(&map->user_lock, "user map");
    return 0;
}

void vm_map_zfini(void *mem, int)
{
    auto *map = static_cast<vm_map *>(mem);
    mtx_destroy(&map->system_lock);
    sx_destroy(&map->user_lock);
}

// Clamps [start, end) into the map's bounds.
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

} // namespace

// ---- start-up, creation and locking --------------------------------------------------------

void vm_map_startup()
{
    mtx_init(&map_sleep_mtx, "vm map sleep mutex", nullptr, MTX_DEF);
    mapzone = uma_zcreate("MAP", sizeof(vm_map), nullptr, nullptr, vm_map_zinit, vm_map_zfini,
                          MAP_ALIGN, 0);
    uma_prealloc(mapzone, 10);
    kmapentzone = uma_zcreate("KMAP ENTRY", sizeof(vm_map_entry), nullptr, nullptr, nullptr,
                              nullptr, MAP_ALIGN, UMA_ZONE_OWNLOCKCLASS | UMA_ZONE_VMPAGES);
    uma_prealloc(kmapentzone, 128);
    mapentzone = uma_zcreate("MAP ENTRY", sizeof(vm_map_entry), nullptr, nullptr, nullptr,
                             nullptr, MAP_ALIGN, 0);
    uma_prealloc(mapentzone, 128);
}

void _vm_map_lock(vm_map *map, const char *file, int line)
{
    if (map->system_map != 0) {
        _mtx_lock_flags(&map->system_lock, 0, file, line);
    } else {
        _sx_xlock(&map->user_lock, 0, file, line);
    }
    map->version++;
}

void _vm_map_unlock(vm_map *map, const char *file, int line)
{
    if (map->system_map != 0) {
        _mtx_unlock_flags(&map->system_lock, 0, file, line);
    } else {
        _sx_xunlock(&map->user_lock, file, line);
    }
}

void _vm_map_lock_read(vm_map *map, const char *file, int line)
{
    if (map->system_map != 0) {
        _mtx_lock_flags(&map->system_lock, 0, file, line);
    } else {
        _sx_xlock(&map->user_lock, 0, file, line);
    }
}

void _vm_map_unlock_read(vm_map *map, const char *file, int line)
{
    _vm_map_unlock(map, file, line);
}

int _vm_map_trylock(vm_map *map, const char *file, int line)
{
    int got = _vm_map_trylock_read(map, file, line);
    if (got != 0) {
        map->version++;
    }
    return got;
}

int _vm_map_trylock_read(vm_map *map, const char *file, int line)
{
    if (map->system_map != 0) {
        return _mtx_trylock(&map->system_lock, 0, file, line);
    }
    return _sx_try_xlock(&map->user_lock, file, line);
}

int _vm_map_lock_upgrade(vm_map *map, const char *, int)
{
    map->version++;
    return 0;
}

void _vm_map_lock_downgrade(vm_map *, const char *, int) {}

int vm_map_unlock_and_wait(vm_map *map, bool)
{
    mtx_lock(&map_sleep_mtx);
    vm_map_unlock(map);
    return msleep(&map->root, &map_sleep_mtx, static_cast<int>(PDROP) | static_cast<int>(PVM), "vmmaps", 0);
}

void vm_map_wakeup(vm_map *map)
{
    // Taking the sleep mutex orders this wake-up after a sleeper that already dropped the map.
    mtx_lock(&map_sleep_mtx);
    mtx_unlock(&map_sleep_mtx);
    wakeup(&map->root);
}

void _vm_map_init(vm_map *map, uint32_t min, uint32_t max)
{
    map->header.next = &map->header;
    map->header.prev = &map->header;
    map->needs_wakeup = 0;
    map->system_map = 0;
    map->header.start = min;
    map->header.end = max;
    map->map_flags = 0;
    map->root = nullptr;
    map->version = 0;
}

void vm_map_init(vm_map *map, uint32_t min, uint32_t max)
{
    _vm_map_init(map, min, max);
    map->nentries = 0;
    map->size = 0;
    map->reserved_size = 0;
    mtx_init(&map->system_lock, "system map", nullptr, MTX_DEF | MTX_DUPOK);
    sx_init(&map->user_lock, "user map");
}

vm_map *vm_map_create(struct pmap *pmap, uint32_t min, uint32_t max)
{
    auto *map = static_cast<vm_map *>(uma_zalloc(mapzone, M_WAITOK));
    _vm_map_init(map, min, max);
    map->pmap = pmap;
    return map;
}

vm_map_entry *vm_map_entry_create(vm_map *map)
{
    void *e = map->system_map != 0 ? uma_zalloc(kmapentzone, M_NOWAIT | M_ZERO)
                                   : uma_zalloc(mapentzone, M_WAITOK | M_ZERO);
    if (e == nullptr) {
        panic("vm_map_entry_create: kernel resources exhausted");
    }
    return static_cast<vm_map_entry *>(e);
}

void vm_map_entry_dispose(vm_map *map, vm_map_entry *entry)
{
    uma_zfree(map->system_map != 0 ? kmapentzone : mapentzone, entry);
}

// ---- the entry tree ---------------------------------------------------------------------------

vm_map_entry *vm_map_entry_splay(uint32_t addr, vm_map_entry *root)
{
    if (root == nullptr) {
        return nullptr;
    }
    // Nodes passed on the way down: those below addr on the left list (linked through their
    // right pointers), those above on the right list (through their left pointers).
    vm_map_entry *llist = nullptr;
    vm_map_entry *rlist = nullptr;
    vm_map_entry *x = root;
    for (;;) {
        if (addr < x->start) {
            vm_map_entry *y = x->left;
            if (y == nullptr) {
                break;
            }
            if (addr < y->start && y->left != nullptr) {
                // Rotate right.
                x->left = y->right;
                y->right = x;
                fix_max_free(x);
                x = y;
                y = x->left;
            }
            x->left = rlist;
            rlist = x;
            x = y;
        } else if (addr >= x->end) {
            vm_map_entry *y = x->right;
            if (y == nullptr) {
                break;
            }
            if (addr >= y->end && y->right != nullptr) {
                // Rotate left.
                x->right = y->left;
                y->left = x;
                fix_max_free(x);
                x = y;
                y = x->right;
            }
            x->right = llist;
            llist = x;
            x = y;
        } else {
            break;
        }
    }
    // Reassemble: the lists hang under the final node, nearest nodes deepest.
    vm_map_entry *ltree = x->left;
    while (llist != nullptr) {
        vm_map_entry *y = llist->right;
        llist->right = ltree;
        fix_max_free(llist);
        ltree = llist;
        llist = y;
    }
    vm_map_entry *rtree = x->right;
    while (rlist != nullptr) {
        vm_map_entry *y = rlist->left;
        rlist->left = rtree;
        fix_max_free(rlist);
        rtree = rlist;
        rlist = y;
    }
    x->left = ltree;
    x->right = rtree;
    fix_max_free(x);
    return x;
}

void vm_map_entry_link(vm_map *map, vm_map_entry *after, vm_map_entry *entry)
{
    map->nentries++;
    entry->prev = after;
    entry->next = after->next;
    entry->next->prev = entry;
    after->next = entry;
    if (after != &map->header) {
        if (after != map->root) {
            map->root = vm_map_entry_splay(after->start, map->root);
        }
        entry->right = after->right;
        entry->left = after;
        after->right = nullptr;
        after->free_after = entry->start - after->end;
        fix_max_free(after);
    } else {
        entry->right = map->root;
        entry->left = nullptr;
    }
    entry->free_after = free_limit(map, entry) - entry->end;
    fix_max_free(entry);
    map->root = entry;
}

void vm_map_entry_unlink(vm_map *map, vm_map_entry *entry)
{
    if (entry != map->root) {
        map->root = vm_map_entry_splay(entry->start, map->root);
    }
    vm_map_entry *root;
    if (entry->left != nullptr) {
        // The predecessor comes to the top of the left subtree, with no right child.
        root = vm_map_entry_splay(entry->start, entry->left);
        root->right = entry->right;
        root->free_after = free_limit(map, entry) - root->end;
        fix_max_free(root);
    } else {
        root = entry->right;
    }
    map->root = root;
    vm_map_entry *prev = entry->prev;
    vm_map_entry *next = entry->next;
    next->prev = prev;
    prev->next = next;
    map->nentries--;
}

void vm_map_entry_resize_free(vm_map *map, vm_map_entry *entry)
{
    if (entry != map->root) {
        map->root = vm_map_entry_splay(entry->start, map->root);
    }
    entry->free_after = free_limit(map, entry) - entry->end;
    fix_max_free(entry);
}

int vm_map_lookup_entry(vm_map *map, uint32_t addr, vm_map_entry **entry)
{
    vm_map_entry *cur = vm_map_entry_splay(addr, map->root);
    if (cur == nullptr) {
        *entry = &map->header;
        return 0;
    }
    map->root = cur;
    if (addr < cur->start) {
        *entry = cur->prev;
        return 0;
    }
    *entry = cur;
    return addr < cur->end ? 1 : 0;
}

int vm_map_findspace(vm_map *map, uint32_t start, uint32_t length, uint32_t *addr)
{
    if (start < vm_map_min(map)) {
        start = vm_map_min(map);
    }
    uint64_t want_end = static_cast<uint64_t>(start) + length;
    if (want_end > vm_map_max(map)) {
        return 1;
    }
    uint32_t found;
    if (map->root == nullptr) {
        found = start;
    } else {
        vm_map_entry *root = vm_map_entry_splay(start, map->root);
        map->root = root;
        if (root->start >= want_end) {
            found = start;
        } else {
            uint32_t st = start > root->end ? start : root->end;
            if (static_cast<uint64_t>(root->end) + root->free_after - st >= length) {
                found = st;
            } else {
                vm_map_entry *e = root->right;
                if (e == nullptr || e->max_free < length) {
                    return 1;
                }
                for (;;) {
                    if (e->left != nullptr && e->left->max_free >= length) {
                        e = e->left;
                    } else if (e->free_after >= length) {
                        found = e->end;
                        break;
                    } else if (e->right != nullptr) {
                        e = e->right;
                    } else {
                        panic("vm_map_findspace: max_free corrupt");
                    }
                }
            }
        }
    }
    *addr = found;
    if (map == kernel_map) {
        uint64_t need = (static_cast<uint64_t>(found) + length + PAGE_MASK) & ~uint64_t{PAGE_MASK};
        if (need > kernel_vm_end) {
            pmap_growkernel(static_cast<uint32_t>(need));
        }
    }
    return 0;
}

// ---- clipping and merging ---------------------------------------------------------------------

namespace {

// Two neighbouring entries (a before b) that one entry can replace.
bool mergeable(const vm_map_entry *a, const vm_map_entry *b)
{
    return a->end == b->start && a->object == b->object &&
           (a->object == nullptr || a->offset + (a->end - a->start) == b->offset) &&
           a->entry_flags == b->entry_flags && a->protection == b->protection &&
           a->max_protection == b->max_protection && a->inheritance == b->inheritance &&
           a->wired_count == b->wired_count;
}

// Anonymous memory of a user map that is about to be split gets its object now, so both halves
// keep sharing its pages.
void give_object(vm_map *map, vm_map_entry *entry)
{
    if (entry->object == nullptr && map->system_map == 0) {
        entry->object = vm_object_allocate(OBJT_DEFAULT, (entry->end - entry->start) / PAGE_SIZE);
        entry->offset = 0;
    }
}

} // namespace

void vm_map_simplify_entry(vm_map *map, vm_map_entry *entry)
{
    if ((entry->entry_flags & (ENT_IN_TRANSITION | ENT_SUBMAP)) != 0) {
        return;
    }
    vm_map_entry *prev = entry->prev;
    if (prev != &map->header && mergeable(prev, entry)) {
        vm_map_entry_unlink(map, prev);
        entry->start = prev->start;
        entry->offset = prev->offset;
        if (entry->prev != &map->header) {
            vm_map_entry_resize_free(map, entry->prev);
        }
        if (prev->object != nullptr) {
            vm_object_deallocate(prev->object);
        }
        vm_map_entry_dispose(map, prev);
    }
    vm_map_entry *next = entry->next;
    if (next != &map->header && mergeable(entry, next)) {
        vm_map_entry_unlink(map, next);
        entry->end = next->end;
        vm_map_entry_resize_free(map, entry);
        if (next->object != nullptr) {
            vm_object_deallocate(next->object);
        }
        vm_map_entry_dispose(map, next);
    }
}

void _vm_map_clip_start(vm_map *map, vm_map_entry *entry, uint32_t addr)
{
    vm_map_simplify_entry(map, entry);
    give_object(map, entry);
    vm_map_entry *copy = vm_map_entry_create(map);
    *copy = *entry;
    copy->end = addr;
    entry->offset += addr - entry->start;
    entry->start = addr;
    vm_map_entry_link(map, entry->prev, copy);
    if ((entry->entry_flags & ENT_SUBMAP) == 0 && copy->object != nullptr) {
        vm_object_reference(copy->object);
    }
}

void _vm_map_clip_end(vm_map *map, vm_map_entry *entry, uint32_t addr)
{
    give_object(map, entry);
    vm_map_entry *copy = vm_map_entry_create(map);
    *copy = *entry;
    copy->start = addr;
    copy->offset += addr - entry->start;
    entry->end = addr;
    vm_map_entry_link(map, entry, copy);
    if ((entry->entry_flags & ENT_SUBMAP) == 0 && copy->object != nullptr) {
        vm_object_reference(copy->object);
    }
}

// ---- insertion --------------------------------------------------------------------------------

namespace {

uint32_t entry_flags_of(int cow)
{
    uint32_t f = 0;
    if ((cow & INS_COPY_ON_WRITE) != 0) {
        f |= ENT_COW | ENT_NEEDS_COPY;
    }
    if ((cow & INS_NOFAULT) != 0) {
        f |= ENT_NOFAULT;
    }
    if ((cow & INS_NOSYNC) != 0) {
        f |= ENT_NOSYNC;
    }
    if ((cow & INS_NOCORE) != 0) {
        f |= ENT_NOCORE;
    }
    if ((cow & INS_CORE) != 0) {
        f |= ENT_CORE;
    }
    if ((cow & INS_CONTIG) != 0) {
        f |= ENT_CONTIG;
    }
    if ((cow & INS_FAULT_IGNORED) != 0) {
        f |= ENT_FAULT_IGNORED;
    }
    if ((cow & INS_RESERVE) != 0) {
        f |= ENT_RESERVED;
    }
    return f;
}

// A new or extended big-TLB range of the current process: counted in its space and zeroed
// through the user address, which the wired TLB entries already map.
void btlb_account_new(vm_map *map, uint32_t start, uint32_t end)
{
    proc *p = current_proc();
    if (p != nullptr && p->p_vmspace != nullptr) {
        p->p_vmspace->btlb_pages += static_cast<int32_t>(pages_of(start, end));
    }
    vm_map_unlock(map);
    uint32_t len = static_cast<uint32_t>(((static_cast<uint64_t>(end) + PAGE_MASK) & ~uint64_t{PAGE_MASK}) - start);
    bzero_out(reinterpret_cast<void *>(static_cast<uintptr_t>(start)), len);
    vm_map_lock(map);
}

} // namespace

int vm_map_insert(vm_map *map, vm_object *object, uint64_t offset, uint32_t start, uint32_t end,
                  uint8_t prot, uint8_t max, int cow)
{
    if (start < vm_map_min(map) || end > vm_map_max(map) || start >= end) {
        return VMR_BAD_ADDRESS;
    }
    vm_map_entry *prev;
    if (vm_map_lookup_entry(map, start, &prev) != 0) {
        return VMR_NO_SPACE;
    }
    if (prev->next != &map->header && prev->next->start < end) {
        return VMR_NO_SPACE;
    }

    bool btlb = false;
    proc *p = current_proc();
    if (object == nullptr && p != nullptr && is_btlb_process(p) != 0 && btlb_get_mem_size() != 0) {
        uint64_t vaddr = btlb_get_mem_vaddr();
        uint64_t area_end = vaddr + btlb_get_mem_size();
        if (start >= vaddr && end <= area_end) {
            btlb = true;
        } else if (start >= vaddr && start < area_end && area_end < end) {
            // The part beyond the area is ordinary memory.
            int rv = vm_map_insert(map, object, offset, static_cast<uint32_t>(area_end), end, prot,
                                   max, cow);
            if (rv != VMR_OK) {
                return rv;
            }
            end = static_cast<uint32_t>(area_end);
            btlb = true;
            // The recursion may have merged with or linked past prev: find it again.
            vm_map_lookup_entry(map, start, &prev);
        }
        if (btlb) {
            cow &= ~(INS_PREFAULT | INS_PREFAULT_PARTIAL);
        }
    }

    uint32_t protoeflags = entry_flags_of(cow) | (btlb ? ENT_BTLB : 0);

    if (object != nullptr) {
        VM_OBJECT_LOCK(object);
        if (object->ref_count > 1 || object->shadow_count != 0) {
            vm_object_clear_flag(object, OF_ONEMAPPING);
        }
        VM_OBJECT_UNLOCK(object);
    } else if (prev != &map->header && prev->entry_flags == protoeflags && prev->end == start &&
               prev->wired_count == 0 &&
               (prev->object == nullptr ||
                vm_object_coalesce(prev->object, prev->offset, prev->end - prev->start,
                                   end - start) != 0)) {
        if (prev->inheritance == INH_COPY && prev->protection == prot &&
            prev->max_protection == max) {
            // Grow the previous entry.
            map->size += end - prev->end;
            if ((prev->entry_flags & ENT_RESERVED) != 0) {
                map->reserved_size += end - prev->end;
            }
            prev->end = end;
            vm_map_entry_resize_free(map, prev);
            vm_map_simplify_entry(map, prev);
            if (btlb) {
                btlb_account_new(map, start, end);
            }
            return VMR_OK;
        }
        // A new entry continuing the previous entry's object.
        object = prev->object;
        if (object != nullptr) {
            vm_object_reference(object);
            offset = prev->offset + (prev->end - prev->start);
        }
    }

    vm_map_entry *entry = vm_map_entry_create(map);
    entry->start = start;
    entry->end = end;
    entry->entry_flags = protoeflags;
    entry->object = object;
    entry->offset = offset;
    entry->grow_room = 0;
    entry->inheritance = INH_COPY;
    entry->protection = prot;
    entry->max_protection = max;
    entry->wired_count = 0;
    entry->last_read_index = 0;
    vm_map_entry_link(map, prev, entry);
    map->size += end - start;
    if ((protoeflags & ENT_RESERVED) != 0) {
        map->reserved_size += end - start;
    }

    if ((cow & (INS_PREFAULT | INS_PREFAULT_PARTIAL)) != 0) {
        vm_map_pmap_enter(map, start, prot, object, offset / PAGE_SIZE, end - start,
                          cow & INS_PREFAULT_PARTIAL);
    }
    if (btlb) {
        btlb_account_new(map, start, end);
    }
    return VMR_OK;
}

int vm_map_find(vm_map *map, vm_object *object, uint64_t offset, uint32_t *addr, uint32_t length,
                bool find_space, uint8_t prot, uint8_t max, int cow)
{
    vm_map_lock(map);
    uint32_t start = *addr;
    if (find_space) {
        if (vm_map_findspace(map, start, length, addr) != 0) {
            vm_map_unlock(map);
            return VMR_NO_SPACE;
        }
        start = *addr;
    }
    uint64_t end = static_cast<uint64_t>(start) + length;
    int rv = end > UINT32_MAX ? VMR_BAD_ADDRESS
                              : vm_map_insert(map, object, offset, start,
                                              static_cast<uint32_t>(end), prot, max, cow);
    vm_map_unlock(map);
    return rv;
}

// ---- removal ----------------------------------------------------------------------------------

int vm_map_delete(vm_map *map, uint32_t start, uint32_t end)
{
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, start, &entry) == 0) {
        entry = entry->next;
    } else {
        vm_map_clip_start(map, entry, start);
    }
    while (entry != &map->header && entry->start < end) {
        // Wait for a wiring or unwiring in progress, and on user maps for system wirings to go.
        uint32_t user_part = (entry->entry_flags & ENT_USER_WIRED) != 0 ? 1 : 0;
        if ((entry->entry_flags & ENT_IN_TRANSITION) != 0 ||
            (map->pmap != kernel_pmap && entry->wired_count != static_cast<int32_t>(user_part))) {
            entry->entry_flags |= ENT_NEEDS_WAKEUP;
            uint32_t saved_start = entry->start;
            uint32_t last_version = map->version;
            vm_map_unlock_and_wait(map, false);
            vm_map_lock(map);
            if (last_version + 1 != map->version) {
                vm_map_entry *tmp;
                if (vm_map_lookup_entry(map, saved_start, &tmp) == 0) {
                    entry = tmp->next;
                } else {
                    entry = tmp;
                    vm_map_clip_start(map, entry, saved_start);
                }
            }
            continue;
        }
        vm_map_clip_end(map, entry, end);
        vm_map_entry *next = entry->next;

        if ((entry->entry_flags & ENT_BTLB) != 0) {
            proc *p = current_proc();
            if (p != nullptr && p->p_vmspace != nullptr && p->p_vmspace != proc0.p_vmspace) {
                p->p_vmspace->btlb_pages -= static_cast<int32_t>(pages_of(entry->start, entry->end));
            }
        }
        vm_object *object = entry->object;
        bool submap = (entry->entry_flags & ENT_SUBMAP) != 0;
        if (entry->wired_count != 0) {
            vm_fault_unwire(map, entry->start, entry->end,
                            !submap && object != nullptr && object->type == OBJT_DEVICE);
            entry->wired_count = 0;
        }
        bool giant = map->system_map == 0 && debug_mpsafevm == 0;
        if (giant) {
            mtx_lock(&Giant);
        }
        pmap_remove(map->pmap, entry->start, entry->end);
        if (giant) {
            mtx_unlock(&Giant);
        }
        vm_map_entry_unlink(map, entry);
        map->size -= entry->end - entry->start;
        if ((entry->entry_flags & ENT_RESERVED) != 0) {
            map->reserved_size -= entry->end - entry->start;
        }
        if (!submap && object != nullptr) {
            VM_OBJECT_LOCK(object);
            uint64_t first = entry->offset / PAGE_SIZE;
            uint64_t count = (entry->end - entry->start) / PAGE_SIZE;
            bool private_pages =
                (object->flags & (OF_ONEMAPPING | OF_NOSPLIT)) == OF_ONEMAPPING ||
                object == kernel_object || object == kmem_object;
            if (object->ref_count != 1 && private_pages &&
                (object->type == OBJT_DEFAULT || object->type == OBJT_SWAP)) {
                // Nobody else maps these pages: free them now rather than with the object.
                // (There are no swap objects holding swap space yet.)
                vm_object_collapse(object);
                vm_object_page_remove(object, first, first + count, false);
                if (first + count >= object->size && first < object->size) {
                    object->size = first;
                }
            }
            VM_OBJECT_UNLOCK(object);
            vm_object_deallocate(object);
        }
        vm_map_entry_dispose(map, entry);
        entry = next;
    }
    return 0;
}

int vm_map_remove(vm_map *map, uint32_t start, uint32_t end)
{
    vm_map_lock(map);
    range_check(map, &start, &end);
    int rv = vm_map_delete(map, start, end);
    vm_map_unlock(map);
    return rv;
}

// ---- submaps and protection checks ------------------------------------------------------------

int vm_map_submap(vm_map *map, uint32_t start, uint32_t end, vm_map *submap)
{
    int rv = VMR_BAD_ARGUMENT;
    vm_map_lock(map);
    range_check(map, &start, &end);
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, start, &entry) != 0) {
        vm_map_clip_start(map, entry, start);
    } else {
        entry = entry->next;
    }
    if (entry != &map->header) {
        vm_map_clip_end(map, entry, end);
        if (entry->start == start && entry->end == end &&
            (entry->entry_flags & ENT_COW) == 0 && entry->object == nullptr) {
            entry->sub_map = submap;
            entry->entry_flags |= ENT_SUBMAP;
            rv = VMR_OK;
        }
    }
    vm_map_unlock(map);
    return rv;
}

int vm_map_check_protection(vm_map *map, uint32_t start, uint32_t end, uint8_t prot)
{
    vm_map_entry *entry;
    if (vm_map_lookup_entry(map, start, &entry) == 0) {
        return 0;
    }
    while (start < end) {
        if (entry == &map->header || start < entry->start) {
            return 0;
        }
        if ((entry->protection & prot) != prot) {
            return 0;
        }
        start = entry->end;
        entry = entry->next;
    }
    return 1;
}

// ---- fault-time look-up -----------------------------------------------------------------------

namespace {

enum class lookup_mode { may_change, locked };

int lookup(vm_map **var_map, uint32_t addr, int fault_typea, vm_map_entry **out_entry,
           vm_object **object, uint64_t *pindex, uint8_t *out_prot, bool *wired,
           lookup_mode mode)
{
    int fault_type = fault_typea & 0xff;
    for (;;) {
        vm_map *map = *var_map;
        if (mode == lookup_mode::may_change) {
            vm_map_lock_read(map);
        }
        vm_map_entry *entry = map->root;
        if (entry == nullptr || addr < entry->start || addr >= entry->end) {
            if (vm_map_lookup_entry(map, addr, &entry) == 0) {
                if (mode == lookup_mode::may_change) {
                    vm_map_unlock_read(map);
                }
                return VMR_BAD_ADDRESS;
            }
        }
        *out_entry = entry;
        if ((entry->entry_flags & ENT_SUBMAP) != 0) {
            if (mode == lookup_mode::locked) {
                return VMR_FAILURE;
            }
            *var_map = entry->sub_map;
            vm_map_unlock_read(map);
            continue;
        }
        auto fail = [&](int rv) {
            if (mode == lookup_mode::may_change) {
                vm_map_unlock_read(map);
            }
            return rv;
        };
        uint8_t prot = (fault_type & VMP_OVERRIDE_WRITE) != 0 ? entry->max_protection
                                                               : entry->protection;
        int access = fault_type & VMP_ALL;
        if ((access & prot) != access) {
            return fail(VMR_PROT_FAILURE);
        }
        if ((entry->entry_flags & (ENT_USER_WIRED | ENT_COW)) == (ENT_USER_WIRED | ENT_COW) &&
            (access & VMP_WRITE) != 0 && (fault_type & VMP_OVERRIDE_WRITE) == 0) {
            return fail(VMR_PROT_FAILURE);
        }
        *wired = entry->wired_count != 0;
        if (*wired) {
            access = prot = entry->protection;
        }
        if ((entry->entry_flags & ENT_NEEDS_COPY) != 0) {
            if ((access & VMP_WRITE) != 0) {
                if (mode == lookup_mode::locked) {
                    return VMR_FAILURE;
                }
                vm_map_lock_upgrade(map);
                vm_object_shadow(&entry->object, &entry->offset,
                                 (entry->end - entry->start) / PAGE_SIZE);
                entry->entry_flags &= ~ENT_NEEDS_COPY;
                vm_map_lock_downgrade(map);
            } else {
                prot &= static_cast<uint8_t>(~VMP_WRITE);
            }
        }
        if (entry->object == nullptr && map->system_map == 0) {
            if (mode == lookup_mode::locked) {
                return VMR_FAILURE;
            }
            vm_map_lock_upgrade(map);
            entry->object =
                vm_object_allocate(OBJT_DEFAULT, (entry->end - entry->start) / PAGE_SIZE);
            entry->offset = 0;
            if ((entry->entry_flags & ENT_CONTIG) != 0) {
                VM_OBJECT_LOCK(entry->object);
                vm_object_set_flag(entry->object, OF_CONTIG);
                VM_OBJECT_UNLOCK(entry->object);
            }
            vm_map_lock_downgrade(map);
        }
        *pindex = (static_cast<uint64_t>(addr - entry->start) + entry->offset) / PAGE_SIZE;
        *object = entry->object;
        *out_prot = prot;
        return VMR_OK;
    }
}

} // namespace

int vm_map_lookup(vm_map **map, uint32_t addr, int fault_type, vm_map_entry **entry,
                  vm_object **object, uint64_t *pindex, uint8_t *prot, bool *wired)
{
    return lookup(map, addr, fault_type, entry, object, pindex, prot, wired,
                  lookup_mode::may_change);
}

int vm_map_lookup_locked(vm_map **map, uint32_t addr, int fault_type, vm_map_entry **entry,
                         vm_object **object, uint64_t *pindex, uint8_t *prot, bool *wired)
{
    return lookup(map, addr, fault_type, entry, object, pindex, prot, wired,
                  lookup_mode::locked);
}

void vm_map_lookup_done(vm_map *map, vm_map_entry *)
{
    vm_map_unlock_read(map);
}

// ---- big-TLB queries --------------------------------------------------------------------------

int is_btlb_process(proc *p)
{
    if ((p->p_flag2 & P2_BTLB_EXEC) != 0) {
        return 1;
    }
    if ((p->p_flag2 & P2_BTLB_EXEC_ALL) != 0) {
        return 2;
    }
    return 0;
}

int is_btlb_vaddr_range(proc *p, uint32_t start, uint32_t end)
{
    uint32_t size = btlb_get_mem_size();
    if (is_btlb_process(p) == 0 || size == 0) {
        return 0;
    }
    uint64_t base = btlb_get_mem_vaddr();
    return start >= base && end <= base + size ? 1 : 0;
}

uint32_t btlb_getmaxdsiz(proc *p)
{
    uint32_t limit = btlb_get_mem_vaddr() + btlb_get_mem_size();
    uint32_t daddr = p->p_vmspace != nullptr ? p->p_vmspace->vm_daddr : 0;
    auto dflt = static_cast<uint32_t>(maxdsiz);
    switch (is_btlb_process(p)) {
    case 1:
        return limit - daddr > dflt ? limit - daddr : dflt;
    case 2:
        return limit + 0x3000000 - daddr;
    default:
        return dflt;
    }
}

} // namespace torva
