// The vnode pager: pages of files read and written through their vnodes.
#pragma once

namespace torva {

struct vm_page;
struct vnode;

// The generic page-in and page-out of a vnode whose file system has no pager routines of its
// own; the pager's result codes (VM_PAGER_*).
int vnode_pager_generic_getpages(vnode *vp, vm_page **m, int count, int reqpage);
int vnode_pager_generic_putpages(vnode *vp, vm_page **m, int count, int sync, int *rtvals);

} // namespace torva
