// The pager switch: the operations of each pager, chosen by an object's type, and the pool of
// physical buffers that pagers and clustered I/O borrow for one transfer each.
#pragma once

#include <cstdint>

#include "sys/sys/buf.h"
#include "sys/vm/vm_object.h"

namespace torva {

struct vm_object;
struct vm_page;
struct vnode;
struct bufobj;

// Pager result codes.
enum : int {
    VM_PAGER_OK = 0,
    VM_PAGER_BAD = 1,
    VM_PAGER_FAIL = 2,
    VM_PAGER_PEND = 3,
    VM_PAGER_ERROR = 4,
    VM_PAGER_AGAIN = 5,
};

// Put-pages and pager-clean flags.
enum : int {
    VM_PAGER_PUT_SYNC = 0x1,
    VM_PAGER_PUT_INVAL = 0x2,
    VM_PAGER_IGNORE_CLEANCHK = 0x4,
    VM_PAGER_CLUSTER_OK = 0x8,
};

// One pager's operations.
struct pagerops {
    void (*init)();
    vm_object *(*alloc)(void *handle, uint64_t size, int prot, uint64_t offset);
    void (*dealloc)(vm_object *object);
    int (*getpages)(vm_object *object, vm_page **pages, int count, int reqpage);
    void (*putpages)(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
    bool (*haspage)(vm_object *object, uint64_t pindex, int *before, int *after);
    void (*pageunswapped)(vm_page *m);
};

inline constexpr int PAGERTAB_SIZE = 6;

extern const pagerops defaultpagerops;
extern const pagerops devicepagerops;
extern const pagerops physpagerops;
extern const pagerops deadpagerops;
extern const pagerops vnodepagerops;
// The switch, indexed by object type; the swap slot (1) is empty until that pager exists, so
// such objects cannot be allocated. Only the test hook below changes it.
extern const pagerops *pagertab[PAGERTAB_SIZE];

// Test hook: puts ops into an empty slot of the switch, or (ops null) empties a slot this hook
// filled, so that a test can watch what the fault handler asks of a pager. False when the slot
// is not one the hook may change. The kernel itself never calls it.
bool vm_pager_test_hook_install(int type, const pagerops *ops);

// Start-up: the pagers' own start-up; then, once the kernel maps exist, the physical buffers.
void vm_pager_init();
void vm_pager_bufferinit();

// A new object of the pager type for the handle, of size bytes, or null.
vm_object *vm_pager_allocate(int type, void *handle, uint64_t size, int prot, uint64_t offset);
void vm_pager_deallocate(vm_object *object);
// The first object of a pager's list (linked through pager_link) with the handle, or null.
vm_object *vm_pager_object_lookup(vm_object_tqh *list, void *handle);
// Links a named object at the tail of its pager's list / unlinks it, under the list's mutex.
void vm_pager_object_link(vm_object_tqh *list, mtx *list_mtx, vm_object *object);
void vm_pager_object_unlink(vm_object_tqh *list, mtx *list_mtx, vm_object *object);
// A named object found again: one more reference, and its size grown to pindex pages.
void vm_pager_object_reuse(vm_object *object, uint64_t pindex);

// Reading, writing and asking for pages through the object's pager.
int vm_pager_get_pages(vm_object *object, vm_page **pages, int count, int reqpage);
void vm_pager_put_pages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
bool vm_pager_has_page(vm_object *object, uint64_t pindex, int *before, int *after);
void vm_pager_page_unswapped(vm_page *m);

// The pagers' own operations.
vm_object *default_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void default_pager_dealloc(vm_object *object);
int default_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage);
void default_pager_putpages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
bool default_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after);

void dev_pager_init();
vm_object *dev_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void dev_pager_dealloc(vm_object *object);
int dev_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage);
void dev_pager_putpages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
bool dev_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after);

void phys_pager_init();
vm_object *phys_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void phys_pager_dealloc(vm_object *object);
int phys_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage);
void phys_pager_putpages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
bool phys_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after);

vm_object *dead_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void dead_pager_dealloc(vm_object *object);
int dead_pager_getpages(vm_object *object, vm_page **pages, int count, int reqpage);
void dead_pager_putpages(vm_object *object, vm_page **pages, int count, int flags, int *rtvals);
bool dead_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after);

extern vm_object_tqh dev_pager_object_list;
extern vm_object_tqh phys_pager_object_list;

// Physical buffers. Each keeps its own window of kernel address space for its whole life.
inline constexpr uint32_t PBUF_KVASIZE = 131072;
extern uint32_t swapbkva;
extern int bswneeded;
extern int cluster_pbuf_freecnt;
extern int vnode_pbuf_freecnt;
extern mtx pbuf_mtx;

// A free buffer, locked; sleeps until the quota (when given) and a buffer allow.
buf *getpbuf(int *quota);
// A free buffer against the quota, or null at once.
buf *trypbuf(int *quota);
// Gives the buffer back, with the quota it was taken against.
void relpbuf(buf *bp, int *quota);
// Attaches a physical buffer to a vnode (and its buffer object) for one transfer, without a hold
// and without putting it on the object's lists; pbrelvp detaches it before it is given back.
void pbgetvp(vnode *vp, buf *bp);
void pbrelvp(buf *bp);

} // namespace torva
