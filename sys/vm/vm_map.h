// Address maps: one virtual address range (a process's user space, the kernel's space or a submap
// of it) as a sorted set of non-overlapping entries, each mapping a page-aligned range onto a
// range of a memory object (or onto a submap) with protections, an inheritance mode for fork,
// wiring counts and behaviour hints.
//
// The entries are kept twice: on a ring in address order closed by the map's header entry, and in
// a splay tree keyed by their start with the last hit at the root. Every entry records the free
// space after it (`free_after`) and the largest such gap in its subtree (`max_free`), so a search
// for free space descends the tree without walking the ring.
//
//   vm_map_lock(map);
//   if (vm_map_findspace(map, hint, len, &addr) == 0)
//       rv = vm_map_insert(map, nullptr, 0, addr, addr + len, VMP_ALL, VMP_ALL, 0);
//   vm_map_unlock(map);
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/sys/sx.h"
#include "sys/vm/vm_object.h"

namespace torva {

struct pmap;
struct proc;
struct vm_object;
struct vm_map;
struct uma_zone;

// Protections (a fault type may also carry VMP_OVERRIDE_WRITE: check the maximum protection
// instead of the current one).
inline constexpr uint8_t VMP_NONE = 0x0;
inline constexpr uint8_t VMP_READ = 0x1;
inline constexpr uint8_t VMP_WRITE = 0x2;
inline constexpr uint8_t VMP_EXECUTE = 0x4;
inline constexpr uint8_t VMP_ALL = 0x7;
inline constexpr uint8_t VMP_OVERRIDE_WRITE = 0x8;

// Results of the map operations.
inline constexpr int VMR_OK = 0;
inline constexpr int VMR_BAD_ADDRESS = 1;
inline constexpr int VMR_PROT_FAILURE = 2;
inline constexpr int VMR_NO_SPACE = 3;
inline constexpr int VMR_BAD_ARGUMENT = 4;
inline constexpr int VMR_FAILURE = 5;

// Inheritance at fork. New entries get INH_COPY; vm_map_inherit accepts the first three only.
inline constexpr uint8_t INH_SHARE = 0;
inline constexpr uint8_t INH_COPY = 1;
inline constexpr uint8_t INH_NONE = 2;
inline constexpr uint8_t INH_DONATE_COPY = 3;

// Entry flags (entry_flags).
inline constexpr uint32_t ENT_NOSYNC = 0x1;
inline constexpr uint32_t ENT_SUBMAP = 0x2;
inline constexpr uint32_t ENT_COW = 0x4;
inline constexpr uint32_t ENT_NEEDS_COPY = 0x8;
inline constexpr uint32_t ENT_NOFAULT = 0x10;
inline constexpr uint32_t ENT_USER_WIRED = 0x20;
inline constexpr uint32_t ENT_SEQUENTIAL = 0x40;
inline constexpr uint32_t ENT_RANDOM = 0x80;
inline constexpr uint32_t ENT_BEHAV_MASK = 0xc0; // 0: normal access
inline constexpr uint32_t ENT_IN_TRANSITION = 0x100;
inline constexpr uint32_t ENT_NEEDS_WAKEUP = 0x200;
inline constexpr uint32_t ENT_NOCORE = 0x400;
inline constexpr uint32_t ENT_GROWS_DOWN = 0x1000;
inline constexpr uint32_t ENT_GROWS_UP = 0x2000;
inline constexpr uint32_t ENT_CORE = 0x4000;
inline constexpr uint32_t ENT_CONTIG = 0x8000;
inline constexpr uint32_t ENT_FAULT_IGNORED = 0x10000;
inline constexpr uint32_t ENT_RESERVED = 0x20000;
inline constexpr uint32_t ENT_BTLB = 0x40000;

// Insertion flags (the cow argument of vm_map_insert, vm_map_find and vm_map_stack).
inline constexpr int INS_COPY_ON_WRITE = 0x2;
inline constexpr int INS_NOFAULT = 0x4;
inline constexpr int INS_PREFAULT = 0x8;
inline constexpr int INS_PREFAULT_PARTIAL = 0x10;
inline constexpr int INS_NOSYNC = 0x20;
inline constexpr int INS_NOCORE = 0x100;
inline constexpr int INS_PREFAULT_MADVISE = 0x200; // vm_map_pmap_enter only
inline constexpr int INS_CORE = 0x400;
inline constexpr int INS_CONTIG = 0x800;
inline constexpr int INS_GROWS_DOWN = 0x1000; // vm_map_stack only
inline constexpr int INS_GROWS_UP = 0x2000;   // vm_map_stack only
inline constexpr int INS_FAULT_IGNORED = 0x4000;
inline constexpr int INS_RESERVE = 0x8000;

// Map flags (map_flags).
inline constexpr uint8_t MAPF_WIREFUTURE = 0x1;

// Flags of vm_map_wire and vm_map_unwire.
inline constexpr int VM_MAP_WIRE_SYSTEM = 0x0;
inline constexpr int VM_MAP_WIRE_USER = 0x1;
inline constexpr int VM_MAP_WIRE_HOLESOK = 0x2;

// Behaviours of vm_map_madvise (those of the madvise system call; the page-level ones, 3 to 5,
// are the objects').
inline constexpr int MADV_NORMAL = 0;
inline constexpr int MADV_RANDOM = 1;
inline constexpr int MADV_SEQUENTIAL = 2;
inline constexpr int MADV_NOSYNC = 6;
inline constexpr int MADV_AUTOSYNC = 7;
inline constexpr int MADV_NOCORE = 8;
inline constexpr int MADV_CORE = 9;

struct vm_map_entry {
    vm_map_entry *prev; // ring of the map's entries in address order, closed by the header
    vm_map_entry *next;
    vm_map_entry *left; // splay-tree children, keyed by start
    vm_map_entry *right;
    uint32_t start;      // first byte mapped (page-aligned)
    uint32_t end;        // first byte after the range (page-aligned)
    uint32_t grow_room;  // a stack entry: bytes it may still grow
    uint32_t free_after; // free bytes up to the next entry (or the map's upper bound)
    uint32_t max_free;   // largest free_after in the subtree
    union {
        vm_object *object; // the object (null: anonymous memory not yet touched)
        vm_map *sub_map;   // ENT_SUBMAP
    };
    uint64_t offset; // byte offset in the object of start
    uint32_t entry_flags;
    uint8_t protection;
    uint8_t max_protection;
    uint8_t inheritance;
    int32_t wired_count;      // -1: the wiring failed during vm_map_wire
    uint64_t last_read_index; // the fault handler's sequential-access hint
};

struct vm_map {
    vm_map_entry header; // ring head; start and end are the map's bounds
    sx user_lock;        // "user map", always taken exclusively
    mtx system_lock;     // "system map"
    int nentries;
    uint32_t size;          // bytes of all entries
    uint32_t reserved_size; // bytes of ENT_RESERVED entries
    uint32_t version;       // bumped by every exclusive lock, successful try-lock and upgrade
    uint8_t needs_wakeup;   // a thread waits for space (kmem_alloc_wait)
    uint8_t system_map;     // kernel map, submaps, module map
    uint8_t map_flags;      // MAPF_*
    vm_map_entry *root;     // splay-tree root; its address is also the map's wait channel
    struct pmap *pmap;
};

inline uint32_t vm_map_min(const vm_map *map)
{
    return map->header.start;
}
inline uint32_t vm_map_max(const vm_map *map)
{
    return map->header.end;
}
inline struct pmap *vm_map_pmap(vm_map *map)
{
    return map->pmap;
}

// Serialises sleeps on maps ("vm map sleep mutex").
extern mtx map_sleep_mtx;

// When 0, physical-map removals on user maps run under Giant.
extern int debug_mpsafevm;

// Zones "MAP", "KMAP ENTRY" (entries of system maps) and "MAP ENTRY" (entries of user maps).
extern uma_zone *mapzone;
extern uma_zone *kmapentzone;
extern uma_zone *mapentzone;

// Makes the three zones and the sleep mutex (at VM start-up).
void vm_map_startup();

// Locking. There is no shared mode: the "read" calls take the same exclusive lock, and an
// upgrade always succeeds. Waiters compare version to learn whether the map changed.
void _vm_map_lock(vm_map *map, const char *file, int line);
void _vm_map_unlock(vm_map *map, const char *file, int line);
void _vm_map_lock_read(vm_map *map, const char *file, int line);
void _vm_map_unlock_read(vm_map *map, const char *file, int line);
int _vm_map_trylock(vm_map *map, const char *file, int line);
int _vm_map_trylock_read(vm_map *map, const char *file, int line);
int _vm_map_lock_upgrade(vm_map *map, const char *file, int line);
void _vm_map_lock_downgrade(vm_map *map, const char *file, int line);
#define vm_map_lock(map) ::torva::_vm_map_lock((map), __FILE__, __LINE__)
#define vm_map_unlock(map) ::torva::_vm_map_unlock((map), __FILE__, __LINE__)
#define vm_map_lock_read(map) ::torva::_vm_map_lock_read((map), __FILE__, __LINE__)
#define vm_map_unlock_read(map) ::torva::_vm_map_unlock_read((map), __FILE__, __LINE__)
#define vm_map_trylock(map) ::torva::_vm_map_trylock((map), __FILE__, __LINE__)
#define vm_map_trylock_read(map) ::torva::_vm_map_trylock_read((map), __FILE__, __LINE__)
#define vm_map_lock_upgrade(map) ::torva::_vm_map_lock_upgrade((map), __FILE__, __LINE__)
#define vm_map_lock_downgrade(map) ::torva::_vm_map_lock_downgrade((map), __FILE__, __LINE__)
// Unlocks the map and sleeps until vm_map_wakeup; returns the sleep's result.
int vm_map_unlock_and_wait(vm_map *map, bool user_wait);
void vm_map_wakeup(vm_map *map);

// Creation.
void _vm_map_init(vm_map *map, uint32_t min, uint32_t max);
// For maps embedded in other records: _vm_map_init and both locks.
void vm_map_init(vm_map *map, uint32_t min, uint32_t max);
// A map from the "MAP" zone (may sleep).
vm_map *vm_map_create(struct pmap *pmap, uint32_t min, uint32_t max);
vm_map_entry *vm_map_entry_create(vm_map *map);
void vm_map_entry_dispose(vm_map *map, vm_map_entry *entry);

// Tree and ring primitives (map locked).
vm_map_entry *vm_map_entry_splay(uint32_t addr, vm_map_entry *root);
void vm_map_entry_link(vm_map *map, vm_map_entry *after, vm_map_entry *entry);
void vm_map_entry_unlink(vm_map *map, vm_map_entry *entry);
void vm_map_entry_resize_free(vm_map *map, vm_map_entry *entry);
// 1 when addr lies in *entry; else 0 with the entry before addr (the header when none).
int vm_map_lookup_entry(vm_map *map, uint32_t addr, vm_map_entry **entry);

// Range operations. Those marked "locked" expect the caller to hold the map lock.
// Locked: 0 and the lowest free address at or above start with room for length, or 1.
int vm_map_findspace(vm_map *map, uint32_t start, uint32_t length, uint32_t *addr);
// Locked.
int vm_map_insert(vm_map *map, vm_object *object, uint64_t offset, uint32_t start, uint32_t end,
                  uint8_t prot, uint8_t max, int cow);
int vm_map_find(vm_map *map, vm_object *object, uint64_t offset, uint32_t *addr, uint32_t length,
                bool find_space, uint8_t prot, uint8_t max, int cow);
// Locked.
int vm_map_delete(vm_map *map, uint32_t start, uint32_t end);
int vm_map_remove(vm_map *map, uint32_t start, uint32_t end);
int vm_map_submap(vm_map *map, uint32_t start, uint32_t end, vm_map *submap);
// Locked: 1 when [start, end) is mapped without holes with at least prot.
int vm_map_check_protection(vm_map *map, uint32_t start, uint32_t end, uint8_t prot);

// Clipping and merging (map locked).
void vm_map_simplify_entry(vm_map *map, vm_map_entry *entry);
void _vm_map_clip_start(vm_map *map, vm_map_entry *entry, uint32_t addr);
void _vm_map_clip_end(vm_map *map, vm_map_entry *entry, uint32_t addr);
inline void vm_map_clip_start(vm_map *map, vm_map_entry *entry, uint32_t addr)
{
    if (addr > entry->start) {
        _vm_map_clip_start(map, entry, addr);
    }
}
inline void vm_map_clip_end(vm_map *map, vm_map_entry *entry, uint32_t addr)
{
    if (addr < entry->end) {
        _vm_map_clip_end(map, entry, addr);
    }
}

// Fault-time look-up: on VMR_OK the map (possibly a submap, through *map) stays locked until
// vm_map_lookup_done.
int vm_map_lookup(vm_map **map, uint32_t addr, int fault_type, vm_map_entry **entry,
                  vm_object **object, uint64_t *pindex, uint8_t *prot, bool *wired);
// The same with the map already locked; never sleeps or changes the map.
int vm_map_lookup_locked(vm_map **map, uint32_t addr, int fault_type, vm_map_entry **entry,
                         vm_object **object, uint64_t *pindex, uint8_t *prot, bool *wired);
void vm_map_lookup_done(vm_map *map, vm_map_entry *entry);

// Attributes of ranges.
int vm_map_protect(vm_map *map, uint32_t start, uint32_t end, uint8_t new_prot, bool set_max);
int vm_map_inherit(vm_map *map, uint32_t start, uint32_t end, int inheritance);
int vm_map_madvise(vm_map *map, uint32_t start, uint32_t end, int behaviour);

// Wiring (flags: VM_MAP_WIRE_*).
int vm_map_wire(vm_map *map, uint32_t start, uint32_t end, int flags);
int vm_map_unwire(vm_map *map, uint32_t start, uint32_t end, int flags);

// Maps the object's resident pages from pindex on at addr into the physical map.
void vm_map_pmap_enter(vm_map *map, uint32_t addr, uint8_t prot, vm_object *object,
                       uint64_t pindex, uint32_t size, int flags);

// Stacks.
int vm_map_stack(vm_map *map, uint32_t addr, uint32_t max_size, uint8_t prot, uint8_t max,
                 int cow);
int vm_map_growstack(proc *p, uint32_t addr);

// Synchronisation of a range with its backing store.
int vm_map_sync(vm_map *map, uint32_t start, uint32_t end, bool syncio, bool invalidate);

// Big-TLB processes: kind 0 (none), 1 or 2; whether [start, end] lies in the process's area;
// its data-size limit.
int is_btlb_process(proc *p);
int is_btlb_vaddr_range(proc *p, uint32_t start, uint32_t end);
uint32_t btlb_getmaxdsiz(proc *p);

} // namespace torva
