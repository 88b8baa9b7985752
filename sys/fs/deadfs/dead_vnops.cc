// The vector of reclaimed vnodes. Stand-in until the dead file system is built: the operations
// that would change a directory must never reach a dead vnode (vop_panic); the lock routines,
// close, inactivation, reclaim and printing still work; everything else fails with EBADF.
#include "sys/sys/vnode.h"

namespace torva {

namespace {

constexpr vnodeops make_dead_vnodeops()
{
    vnodeops v{};
    v.vop_default = &default_vnodeops;
    v.vop_bypass = vop_ebadf;
    v.vop_islocked = vop_stdislocked;
    v.vop_lock = vop_stdlock;
    v.vop_unlock = vop_stdunlock;
    v.vop_close = vop_null_t<vop_close_args>;
    v.vop_inactive = vop_null_t<vop_inactive_args>;
    v.vop_reclaim = vop_null_t<vop_reclaim_args>;
    v.vop_print = vop_null_t<vop_print_args>;
    v.vop_getwritemount = vop_stdgetwritemount;
    v.vop_create = vop_panic_t<vop_create_args>;
    v.vop_mknod = vop_panic_t<vop_mknod_args>;
    v.vop_remove = vop_panic_t<vop_remove_args>;
    v.vop_link = vop_panic_t<vop_link_args>;
    v.vop_rename = vop_panic_t<vop_rename_args>;
    v.vop_mkdir = vop_panic_t<vop_mkdir_args>;
    v.vop_rmdir = vop_panic_t<vop_rmdir_args>;
    v.vop_symlink = vop_panic_t<vop_symlink_args>;
    return v;
}

} // namespace

constinit const vnodeops dead_vnodeops = make_dead_vnodeops();

} // namespace torva
