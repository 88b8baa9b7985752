// The vnode pager: a VM object backed by a file, its pages read and written through the file
// system. It also owns the tie between a vnode and its object: the object is made when a file
// system opens the file, follows the file's size, and turns dead when the vnode is reclaimed.
#pragma once

#include <cstdint>

namespace torva {

struct vm_object;
struct vm_page;
struct vnode;
struct thread;

// Directories get VM objects like regular files while this is not 0 ("vfs.vmiodirenable").
extern int vmiodirenable;

// The pager's slots (object locked on entry and on return; dropped around file-system calls).
vm_object *vnode_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void vnode_pager_dealloc(vm_object *object);
int vnode_pager_getpages(vm_object *object, vm_page **m, int count, int reqpage);
void vnode_pager_putpages(vm_object *object, vm_page **m, int count, int flags, int *rtvals);
bool vnode_pager_haspage(vm_object *object, uint64_t pindex, int *before, int *after);

// Keeps the object's idea of the file size (bytes) in step with the file.
void vnode_pager_setsize(vnode *vp, int64_t size);

// Gives the vnode (locked exclusively) its object; size 0 asks the file system. Always 0.
int vnode_create_vobject_off(vnode *vp, int64_t size, thread *td);
int vnode_create_vobject(vnode *vp, int32_t size, thread *td);
// Cuts the tie at reclaim: an object still referenced turns dead, an unreferenced one goes.
void vnode_destroy_vobject(vnode *vp);

// The vnode behind first's chain of backing objects, locked and referenced, or null. first stays
// locked throughout.
vnode *vnode_pager_lock(vm_object *first);

// The generic page-in and page-out of file systems without pager routines of their own; byte
// counts. Results are the pager's codes (VM_PAGER_*).
int vnode_pager_generic_getpages(vnode *vp, vm_page **m, int bytecount, int reqpage);
int vnode_pager_generic_putpages(vnode *vp, vm_page **m, int bytecount, int flags, int *rtvals);

} // namespace torva
