// Access control checks of file-system operations, and the labels of mounts and vnodes. No policy
// module can be loaded yet: every check gives the answer recorded for it (allow unless a test
// records a refusal), and no policy labels mounts or vnodes.
#include "sys/security/mac/mac_framework.h"

namespace torva {

constinit mac_vfs_policy mac_vfs_policy_answers{};

void mac_init_mount(mount *)
{
}

void mac_create_mount(const ucred *, mount *)
{
}

void mac_destroy_mount(mount *)
{
}

void mac_init_vnode(vnode *)
{
}

void mac_destroy_vnode(vnode *)
{
}

void mac_associate_vnode_singlelabel(mount *, vnode *)
{
}

int mac_check_mount_stat(const ucred *, mount *)
{
    return mac_vfs_policy_answers.answer[MAC_MOUNT_STAT];
}

int mac_check_vnode_lookup(const ucred *, vnode *, lookup_component *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_LOOKUP];
}

int mac_check_vnode_readlink(const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_READLINK];
}

int mac_check_vnode_create(const ucred *, vnode *, lookup_component *, vattr *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_CREATE];
}

int mac_check_vnode_delete(const ucred *, vnode *, vnode *, lookup_component *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_DELETE];
}

int mac_check_vnode_link(const ucred *, vnode *, vnode *, lookup_component *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_LINK];
}

int mac_check_vnode_rename_from(const ucred *, vnode *, vnode *, lookup_component *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_RENAME_FROM];
}

int mac_check_vnode_rename_to(const ucred *, vnode *, vnode *, int, lookup_component *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_RENAME_TO];
}

int mac_check_vnode_access(const ucred *, vnode *, int)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_ACCESS];
}

int mac_check_vnode_chdir(const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_CHDIR];
}

int mac_check_vnode_chroot(const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_CHROOT];
}

int mac_check_vnode_open(const ucred *, vnode *, int)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_OPEN];
}

int mac_check_vnode_read(const ucred *, const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_READ];
}

int mac_check_vnode_write(const ucred *, const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_WRITE];
}

int mac_check_vnode_poll(const ucred *, const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_POLL];
}

int mac_check_vnode_stat(const ucred *, const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_STAT];
}

int mac_check_vnode_readdir(const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_READDIR];
}

int mac_check_vnode_revoke(const ucred *, vnode *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_REVOKE];
}

int mac_check_vnode_setmode(const ucred *, vnode *, uint32_t)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_SETMODE];
}

int mac_check_vnode_setowner(const ucred *, vnode *, uint32_t, uint32_t)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_SETOWNER];
}

int mac_check_vnode_setflags(const ucred *, vnode *, uint32_t)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_SETFLAGS];
}

int mac_check_vnode_setutimes(const ucred *, vnode *, const timespec *, const timespec *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_SETUTIMES];
}

int mac_check_vnode_getextattr(const ucred *, vnode *, int, const char *, uio *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_GETEXTATTR];
}

int mac_check_vnode_setextattr(const ucred *, vnode *, int, const char *, uio *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_SETEXTATTR];
}

int mac_check_vnode_listextattr(const ucred *, vnode *, int)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_LISTEXTATTR];
}

int mac_check_vnode_deleteextattr(const ucred *, vnode *, int, const char *)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_DELETEEXTATTR];
}

int mac_check_vnode_mmap(const ucred *, vnode *, int, int)
{
    return mac_vfs_policy_answers.answer[MAC_VNODE_MMAP];
}

} // namespace torva
