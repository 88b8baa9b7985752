// Address spaces: creation, the copy a forked child gets, replacement at exec, release at exit
// and the reference rules; the debugger commands that print maps and spaces.
#include "sys/vm/vmspace.h"

#include <atomic>

#include "sys/ddb/ddb.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/shm.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit vmspace vmspace0{};
constinit vm_object kmapentobj{};

namespace {

constinit uma_zone *vmspace_zone = nullptr;

int32_t pages_of(uint64_t bytes)
{
    return static_cast<int32_t>((bytes + PAGE_MASK) / PAGE_SIZE);
}

uint64_t atop(uint32_t bytes)
{
    return bytes / PAGE_SIZE;
}

std::atomic_ref<int32_t> refs(vmspace *vm)
{
    return std::atomic_ref<int32_t>(vm->vm_refcnt);
}

int vmspace_zinit(void *mem, int, int)
{
    auto *vm = static_cast<vmspace *>(mem);
    vm_map *map = &vm->vm_map;
    map->nentries = 0;
    map->size = 0;
    map->reserved_size = 0;
    vm_map_init(map, 0, 0); // its locks
    pmap_pinit(vmspace_pmap(vm));
    return 0;
}

void vmspace_zfini(void *mem, int)
{
    auto *vm = static_cast<vmspace *>(mem);
    pmap_release(vmspace_pmap(vm));
    sx_destroy(&vm->vm_map.user_lock);
    mtx_destroy(&vm->vm_map.system_lock);
}

void vmspace_zone_create()
{
    vmspace_zone = uma_zcreate("VMSPACE", sizeof(vmspace), pmap_vmspace_zctor, nullptr,
                               vmspace_zinit, vmspace_zfini, 7, UMA_ZONE_KEEPPAGES);
}

// The last reference is gone: the map is emptied and the space goes back to its zone, its
// physical map with it.
void vmspace_dofree(vmspace *vm)
{
    shmexit(vm);
    vm_map *map = &vm->vm_map;
    vm_map_lock(map);
    vm_map_delete(map, vm_map_min(map), vm_map_max(map));
    vm_map_unlock(map);
    uma_zfree(vmspace_zone, vm);
}

// The copy of a private entry: copy-on-write over the parent's object, or the pages themselves
// at once for a wired entry.
void vm_map_copy_entry(vm_map *src_map, vm_map *dst_map, vm_map_entry *src_entry,
                       vm_map_entry *dst_entry)
{
    if (((src_entry->entry_flags | dst_entry->entry_flags) & ENT_SUBMAP) != 0) {
        return;
    }
    if (src_entry->wired_count != 0) {
        vm_fault_copy_entry(dst_map, src_map, dst_entry, src_entry);
        return;
    }
    if ((src_entry->entry_flags & ENT_NEEDS_COPY) == 0) {
        pmap_protect(vm_map_pmap(src_map), src_entry->start, src_entry->end,
                     src_entry->protection & ~VMP_WRITE);
    }
    vm_object *object = src_entry->object;
    if (object != nullptr) {
        VM_OBJECT_LOCK(object);
        if (object->handle == nullptr &&
            (object->type == OBJT_DEFAULT || object->type == OBJT_SWAP)) {
            vm_object_collapse(object);
            if ((object->flags & (OF_NOSPLIT | OF_ONEMAPPING)) == OF_ONEMAPPING) {
                vm_object_split(src_entry);
                object = src_entry->object;
            }
        }
        vm_object_reference_locked(object);
        vm_object_clear_flag(object, OF_ONEMAPPING);
        VM_OBJECT_UNLOCK(object);
        dst_entry->object = object;
        dst_entry->offset = src_entry->offset;
        src_entry->entry_flags |= ENT_COW | ENT_NEEDS_COPY;
        dst_entry->entry_flags |= ENT_COW | ENT_NEEDS_COPY;
    } else {
        dst_entry->object = nullptr;
        dst_entry->offset = 0;
    }
    pmap_copy(vm_map_pmap(dst_map), vm_map_pmap(src_map), dst_entry->start,
              dst_entry->end - dst_entry->start, src_entry->start);
}

// A copy of the entry for the child's map, unwired, linked after the child's last entry.
vm_map_entry *fork_entry(vmspace *vm1, vmspace *vm2, const vm_map_entry *entry)
{
    vm_map *new_map = &vm2->vm_map;
    vm_map_entry *new_entry = vm_map_entry_create(new_map);
    *new_entry = *entry;
    new_entry->entry_flags &= ~ENT_USER_WIRED;
    new_entry->wired_count = 0;
    vm_map_entry_link(new_map, new_map->header.prev, new_entry);
    vmspace_map_entry_forked(vm1, vm2, new_entry);
    return new_entry;
}

} // namespace

vmspace *vmspace_alloc(uint32_t min, uint32_t max)
{
    if (vmspace_zone == nullptr) {
        // A space asked for before the second start-up step (a test of the maps or faults).
        vmspace_zone_create();
    }
    auto *vm = static_cast<vmspace *>(uma_zalloc(vmspace_zone, M_WAITOK));
    _vm_map_init(&vm->vm_map, min, max);
    vm->vm_map.pmap = vmspace_pmap(vm);
    vm->vm_shm = nullptr;
    vm->vm_exec_carry = 0;
    vm->vm_tsize = 0;
    vm->vm_dsize = 0;
    vm->vm_ssize = 0;
    vm->vm_taddr = 0;
    vm->vm_daddr = 0;
    vm->vm_maxsaddr = 0;
    vm->vm_refcnt = 1;
    vm->btlb_pages = 0;
    return vm;
}

void vmspace_free(vmspace *vm)
{
    if (refs(vm).load() == 0) {
        panic("vmspace_free: attempt to free already freed vmspace");
    }
    int32_t old = refs(vm).load();
    while (!refs(vm).compare_exchange_weak(old, old - 1)) {
    }
    if (old == 1) {
        vmspace_dofree(vm);
    }
}

void vmspace_exitfree(proc *p)
{
    vmspace *vm = p->p_vmspace;
    p->p_vmspace = nullptr;
    vmspace_free(vm);
}

void vmspace_exit(thread *td)
{
    proc *p = td->td_proc;
    vmspace *vm = p->p_vmspace;
    refs(&vmspace0).fetch_add(1);
    int32_t old;
    do {
        old = refs(vm).load();
        if (old > 1 && p->p_vmspace != &vmspace0) {
            p->p_vmspace = &vmspace0;
            pmap_activate(td);
        }
    } while (!refs(vm).compare_exchange_weak(old, old - 1));
    if (old != 1) {
        return;
    }
    // The last reference: the mappings go while the thread still runs on the space.
    if (p->p_vmspace != vm) {
        p->p_vmspace = vm;
        pmap_activate(td);
    }
    pmap_remove_pages(vmspace_pmap(vm), vm_map_min(&vm->vm_map), vm_map_max(&vm->vm_map));
    p->p_vmspace = &vmspace0;
    pmap_activate(td);
    vmspace_dofree(vm);
}

vmspace *vmspace_acquire_ref(proc *p)
{
    vmspace *vm = p->p_vmspace;
    if (vm == nullptr) {
        return nullptr;
    }
    int32_t old = refs(vm).load();
    do {
        if (old < 1) {
            return nullptr;
        }
    } while (!refs(vm).compare_exchange_weak(old, old + 1));
    if (std::atomic_ref<vmspace *>(p->p_vmspace).load() != vm) {
        vmspace_free(vm);
        return nullptr;
    }
    return vm;
}

vmspace *vmspace_fork(vmspace *vm1)
{
    vm_map *old_map = &vm1->vm_map;
    vm_map_lock(old_map);
    vmspace *vm2 = vmspace_alloc(vm_map_min(old_map), vm_map_max(old_map));
    vm2->vm_taddr = vm1->vm_taddr;
    vm2->vm_daddr = vm1->vm_daddr;
    vm2->vm_maxsaddr = vm1->vm_maxsaddr;
    vm_map *new_map = &vm2->vm_map;
    new_map->version = 1;
    new_map->map_flags &= static_cast<uint8_t>(~MAPF_WIREFUTURE);
    for (vm_map_entry *entry = old_map->header.next; entry != &old_map->header;
         entry = entry->next) {
        if ((entry->entry_flags & ENT_SUBMAP) != 0) {
            panic("vm_map_fork: encountered a submap");
        }
        switch (entry->inheritance) {
        case INH_SHARE: {
            vm_object *object = entry->object;
            if (object == nullptr) {
                object = vm_object_allocate(OBJT_DEFAULT, atop(entry->end - entry->start));
                entry->object = object;
                entry->offset = 0;
            }
            vm_object_reference(object);
            if ((entry->entry_flags & ENT_NEEDS_COPY) != 0) {
                vm_object_shadow(&entry->object, &entry->offset,
                                 atop(entry->end - entry->start));
                entry->entry_flags &= ~ENT_NEEDS_COPY;
                vm_object *shadow = entry->object;
                vm_object_reference(shadow);
                vm_object_deallocate(object);
                object = shadow;
            }
            VM_OBJECT_LOCK(object);
            vm_object_clear_flag(object, OF_ONEMAPPING);
            VM_OBJECT_UNLOCK(object);
            vm_map_entry *new_entry = fork_entry(vm1, vm2, entry);
            pmap_copy(vm_map_pmap(new_map), vm_map_pmap(old_map), new_entry->start,
                      entry->end - entry->start, entry->start);
            break;
        }
        case INH_COPY: {
            vm_map_entry *new_entry = fork_entry(vm1, vm2, entry);
            new_entry->object = nullptr;
            vm_map_copy_entry(old_map, new_map, entry, new_entry);
            break;
        }
        default:
            break;
        }
    }
    vm_map_unlock(old_map);
    return vm2;
}

void vmspace_exec(proc *p, uint32_t min, uint32_t max)
{
    vmspace *oldvm = p->p_vmspace;
    vmspace *newvm = vmspace_alloc(min, max);
    if (oldvm != nullptr) {
        newvm->vm_exec_carry = oldvm->vm_exec_carry;
    }
    p->p_vmspace = newvm;
    if (p == curthread->td_proc) {
        pmap_activate(curthread);
    }
    if (oldvm != nullptr) {
        vmspace_free(oldvm);
    }
}

void vmspace_unshare(proc *p)
{
    vmspace *oldvm = p->p_vmspace;
    if (refs(oldvm).load() == 1) {
        return;
    }
    vmspace *newvm = vmspace_fork(oldvm);
    p->p_vmspace = newvm;
    if (p == curthread->td_proc) {
        pmap_activate(curthread);
    }
    vmspace_free(oldvm);
}

void vmspace_map_entry_forked(const vmspace *vm1, vmspace *vm2, const vm_map_entry *entry)
{
    uint32_t size = entry->end - entry->start;
    vm2->vm_map.size += size;
    if ((entry->entry_flags & ENT_RESERVED) != 0) {
        vm2->vm_map.reserved_size += size;
    }
    if ((entry->entry_flags & (ENT_GROWS_DOWN | ENT_GROWS_UP)) != 0) {
        vm2->vm_ssize += pages_of(size);
        return;
    }
    uint64_t dlimit = uint64_t{vm1->vm_daddr} + uint64_t{static_cast<uint32_t>(vm1->vm_dsize)} * PAGE_SIZE;
    if (entry->start >= vm1->vm_daddr && entry->start < dlimit) {
        uint64_t end = entry->end < dlimit ? entry->end : dlimit;
        vm2->vm_dsize += pages_of(end - entry->start);
        return;
    }
    uint64_t tlimit = uint64_t{vm1->vm_taddr} + uint64_t{static_cast<uint32_t>(vm1->vm_tsize)} * PAGE_SIZE;
    if (entry->start >= vm1->vm_taddr && entry->start < tlimit) {
        uint64_t end = entry->end < tlimit ? entry->end : tlimit;
        vm2->vm_tsize += pages_of(end - entry->start);
    }
}

void vm_init2()
{
    uint32_t pages = cnt.v_page_count < 0x3fffc ? cnt.v_page_count : 0x3fffc;
    uma_zone_set_obj(kmapentzone, &kmapentobj,
                     maxfiles + 2 * maxproc + static_cast<int>(pages / 8));
    if (vmspace_zone == nullptr) {
        vmspace_zone_create();
    }
    pmap_init2();
}

// ---- debugger commands ----------------------------------------------------------------------

constinit uint32_t vms_resident = 0;
constinit uint32_t vms_wired = 0;

namespace {

// The nesting of the map being printed: two columns per level.
constinit int map_print_indent = 0;

void print_indent()
{
    for (int i = 0; i < map_print_indent; i++) {
        db_printf(" ");
    }
}

const char *inheritance_name(uint8_t inheritance)
{
    static constexpr const char *names[] = {"share", "copy", "none", "donate_copy"};
    return inheritance < 4 ? names[inheritance] : "?";
}

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

} // namespace

void vm_map_print(vm_map *map, bool full)
{
    print_indent();
    db_printf("Task map %p: pmap=%p, nentries=%d, version=%u\n", static_cast<void *>(map),
              static_cast<void *>(vm_map_pmap(map)), map->nentries, map->version);
    if (!full && map_print_indent != 0) {
        return;
    }
    map_print_indent += 2;
    const vm_map_entry *prev = &map->header;
    for (vm_map_entry *entry = map->header.next; entry != &map->header;
         prev = entry, entry = entry->next) {
        print_indent();
        db_printf("map entry %p: start=%p, end=%p\n", static_cast<void *>(entry),
                  as_pointer(entry->start), as_pointer(entry->end));
        print_indent();
        db_printf(" prot=%x/%x/%s", entry->protection, entry->max_protection,
                  inheritance_name(entry->inheritance));
        if (entry->wired_count != 0) {
            db_printf(", wired");
        }
        bool first = prev == &map->header;
        if ((entry->entry_flags & ENT_SUBMAP) != 0) {
            db_printf(", share=%p, offset=0x%jx\n", static_cast<void *>(entry->sub_map),
                      entry->offset);
            if (first || (prev->entry_flags & ENT_SUBMAP) == 0 ||
                prev->sub_map != entry->sub_map) {
                map_print_indent += 2;
                vm_map_print(entry->sub_map, full);
                map_print_indent -= 2;
            }
        } else {
            if (entry->object != nullptr) {
                db_printf(", object=%p, offset=0x%jx", static_cast<void *>(entry->object),
                          entry->offset);
            }
            if ((entry->entry_flags & ENT_COW) != 0) {
                db_printf(", copy (%s)",
                          (entry->entry_flags & ENT_NEEDS_COPY) != 0 ? "needed" : "done");
            }
            db_printf("\n");
            if (entry->object != nullptr &&
                (first || (prev->entry_flags & ENT_SUBMAP) != 0 ||
                 prev->object != entry->object)) {
                map_print_indent += 2;
                vm_object_print_static(entry->object, full);
                map_print_indent -= 2;
            }
        }
    }
    map_print_indent -= 2;
}

void vms(vmspace *vm, bool have_address)
{
    if (!have_address) {
        vm = curthread->td_proc->p_vmspace;
    }
    vms_resident = static_cast<uint32_t>(vmspace_resident_count(vm));
    vms_wired = static_cast<uint32_t>(vmspace_wired_count(vm));
    db_printf("    vmspace=%p:\n", static_cast<void *>(vm));
    db_printf("\tresident=%10lu (%6lu pages)\n", vms_resident * PAGE_SIZE, vms_resident);
    db_printf("\twired   =%10lu (%6lu pages)\n", vms_wired * PAGE_SIZE, vms_wired);
    db_printf("\ttext    =%10lu (%6ju pages); start =%p\n", static_cast<uint32_t>(vm->vm_tsize) * PAGE_SIZE,
              uint64_t{static_cast<uint32_t>(vm->vm_tsize)}, as_pointer(vm->vm_taddr));
    db_printf("\tdata    =%10lu (%6ju pages); start =%p\n", static_cast<uint32_t>(vm->vm_dsize) * PAGE_SIZE,
              uint64_t{static_cast<uint32_t>(vm->vm_dsize)}, as_pointer(vm->vm_daddr));
    db_printf("\tstack   =%10lu (%6ju pages); bottom=%p\n", static_cast<uint32_t>(vm->vm_ssize) * PAGE_SIZE,
              uint64_t{static_cast<uint32_t>(vm->vm_ssize)}, as_pointer(vm->vm_maxsaddr));
}

namespace {

// Every process below p in the process tree, p first.
template <typename F> void each_process(proc *p, F &&fn)
{
    fn(p);
    for (proc *c = p->p_children; c != nullptr; c = c->p_sibling) {
        each_process(c, fn);
    }
}

void allvms()
{
    uint32_t total_resident = 0;
    uint32_t total_wired = 0;
    each_process(&proc0, [&](proc *p) {
        vmspace *vm = p->p_vmspace;
        if (vm == nullptr || vm == &vmspace0) {
            return;
        }
        db_printf("%d: %s\n", p->p_pid, p->p_comm);
        vms(vm, true);
        total_resident += vms_resident;
        total_wired += vms_wired;
    });
    if (total_resident != 0 || total_wired != 0) {
        db_printf("Total resident=%10lu (%6lu pages)\n", total_resident * PAGE_SIZE,
                  total_resident);
        db_printf("Total wired   =%10lu (%6lu pages)\n", total_wired * PAGE_SIZE, total_wired);
    }
}

void procvm(proc *p)
{
    vmspace *vm = p->p_vmspace;
    db_printf("p = %p, vmspace = %p, map = %p, pmap = %p\n", static_cast<void *>(p),
              static_cast<void *>(vm), static_cast<void *>(&vm->vm_map),
              static_cast<void *>(vmspace_pmap(vm)));
    vm_map_print(&vm->vm_map, true);
}

} // namespace

DB_SHOW_COMMAND(map, vm_map_print_cmd)
{
    if (have_addr) {
        vm_map_print(reinterpret_cast<vm_map *>(addr), modif != nullptr && modif[0] == 'f');
    }
}

DB_SHOW_COMMAND(vms, vms_cmd)
{
    vms(reinterpret_cast<vmspace *>(addr), have_addr);
}

DB_SHOW_COMMAND(allvms, allvms_cmd)
{
    allvms();
}

DB_SHOW_COMMAND(procvm, procvm_cmd)
{
    procvm(have_addr ? reinterpret_cast<proc *>(addr) : curthread->td_proc);
}

} // namespace torva
