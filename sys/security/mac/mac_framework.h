// The checks the kernel asks of the mandatory access control framework.
#pragma once

#include <cstdint>

namespace torva {

struct mbuf;
struct m_tag;
struct ucred;
struct vnode;
struct sysctl_oid;
struct sysctl_req;
struct proc;
struct socket;
struct label;

// 0 when cred may run the request on the sysctl entry oidp, else an error.
int mac_check_system_sysctl(const ucred *cred, sysctl_oid *oidp, void *arg1, int32_t arg2,
                            sysctl_req *req);

// 0 when cred may dump, read, set or unset the kernel environment, else an error.
int mac_check_kenv_dump(const ucred *cred);
int mac_check_kenv_get(const ucred *cred, const char *name);
int mac_check_kenv_set(const ucred *cred, const char *name, const char *value);
int mac_check_kenv_unset(const ucred *cred, const char *name);

// 0 when cred may set the system clock, else the refusing policy's error.
int mac_check_system_settime(const ucred *cred);

// 0 when cred may load the kernel file vp, list the loaded files, or unload one.
int mac_check_kld_load(const ucred *cred, vnode *vp);
int mac_check_kld_stat(const ucred *cred);
int mac_check_kld_unload(const ucred *cred);

// Attaches a new label to a new packet header when packet labelling is on: 0, or ENOMEM when the
// label cannot be had (how: the allocation's malloc flags).
int mac_init_mbuf(mbuf *m, int how);

// The security label held in a packet tag of type PACKET_TAG_MACLABEL: set up a new tag's label (0,
// or an error when it cannot be had; how: the allocation's malloc flags), copy a label into
// another tag's, and destroy a tag's label before the tag is freed.
int mac_init_mbuf_tag(m_tag *tag, int how);
void mac_copy_mbuf_tag(const m_tag *src, m_tag *dest);
void mac_destroy_mbuf_tag(m_tag *tag);

// Credentials: the label's life cycle (a credential's label is its own: nothing to set up or
// copy while no policy labels credentials).
void mac_init_cred(ucred *cred);
void mac_copy_cred(const ucred *src, ucred *dest);
void mac_destroy_cred(ucred *cred);
// The labels of process 0's credential and of init's.
void mac_create_proc0(ucred *cred);
void mac_create_proc1(ucred *cred);

// Checks between credentials and processes, and of the identity changes: 0 to allow, else the
// refusing policy's error.
int mac_check_cred_visible(const ucred *u1, const ucred *u2);
int mac_check_socket_visible(const ucred *cred, socket *so);
int mac_check_proc_debug(const ucred *cred, proc *p);
int mac_check_proc_sched(const ucred *cred, proc *p);
int mac_check_proc_signal(const ucred *cred, proc *p, int signum);
int mac_check_proc_wait(const ucred *cred, proc *p);
int mac_check_proc_setuid(proc *p, const ucred *cred, uint32_t uid);
int mac_check_proc_seteuid(proc *p, const ucred *cred, uint32_t euid);
int mac_check_proc_setgid(proc *p, const ucred *cred, uint32_t gid);
int mac_check_proc_setegid(proc *p, const ucred *cred, uint32_t egid);
int mac_check_proc_setgroups(proc *p, const ucred *cred, int ngroups, const uint32_t *groups);
int mac_check_proc_setreuid(proc *p, const ucred *cred, uint32_t ruid, uint32_t euid);
int mac_check_proc_setregid(proc *p, const ucred *cred, uint32_t rgid, uint32_t egid);
int mac_check_proc_setresuid(proc *p, const ucred *cred, uint32_t ruid, uint32_t euid,
                             uint32_t suid);
int mac_check_proc_setresgid(proc *p, const ucred *cred, uint32_t rgid, uint32_t egid,
                             uint32_t sgid);
// 0 when some policy grants cred the privilege, else EPERM.
int mac_priv_grant(const ucred *cred, int priv);

// What the registered policies answer, settable by tests while no policy can be loaded: each
// check returns its entry (0: allow), and mac_priv_grant asks `priv_grant` when set.
enum mac_cred_check : int {
    MAC_CRED_VISIBLE,
    MAC_SOCKET_VISIBLE,
    MAC_PROC_DEBUG,
    MAC_PROC_SCHED,
    MAC_PROC_SIGNAL,
    MAC_PROC_WAIT,
    MAC_PROC_SETUID,
    MAC_PROC_SETEUID,
    MAC_PROC_SETGID,
    MAC_PROC_SETEGID,
    MAC_PROC_SETGROUPS,
    MAC_PROC_SETREUID,
    MAC_PROC_SETREGID,
    MAC_PROC_SETRESUID,
    MAC_PROC_SETRESGID,
    MAC_CRED_NCHECKS,
};
struct mac_cred_policy {
    int answer[MAC_CRED_NCHECKS];
    bool (*priv_grant)(const ucred *cred, int priv);
};
extern mac_cred_policy mac_cred_policy_answers;

// ---- vnodes and mounts ----
struct mount;
struct vattr;
struct lookup_component;
struct uio;
struct timespec;

// Labels of mounts and vnodes: no policy labels them, so there is nothing to set up or free.
void mac_init_mount(mount *mp);
void mac_create_mount(const ucred *cred, mount *mp);
void mac_destroy_mount(mount *mp);
void mac_init_vnode(vnode *vp);
void mac_destroy_vnode(vnode *vp);
void mac_associate_vnode_singlelabel(mount *mp, vnode *vp);

// Checks of file-system operations: 0 to allow, else the refusing policy's error.
int mac_check_mount_stat(const ucred *cred, mount *mp);
int mac_check_vnode_lookup(const ucred *cred, vnode *dvp, lookup_component *cnp);
int mac_check_vnode_readlink(const ucred *cred, vnode *vp);
int mac_check_vnode_create(const ucred *cred, vnode *dvp, lookup_component *cnp, vattr *vap);
int mac_check_vnode_delete(const ucred *cred, vnode *dvp, vnode *vp, lookup_component *cnp);
int mac_check_vnode_link(const ucred *cred, vnode *dvp, vnode *vp, lookup_component *cnp);
int mac_check_vnode_rename_from(const ucred *cred, vnode *dvp, vnode *vp, lookup_component *cnp);
int mac_check_vnode_rename_to(const ucred *cred, vnode *dvp, vnode *vp, int samedir,
                              lookup_component *cnp);
int mac_check_vnode_access(const ucred *cred, vnode *vp, int acc_mode);
int mac_check_vnode_chdir(const ucred *cred, vnode *dvp);
int mac_check_vnode_chroot(const ucred *cred, vnode *dvp);
int mac_check_vnode_open(const ucred *cred, vnode *vp, int acc_mode);
int mac_check_vnode_read(const ucred *active_cred, const ucred *file_cred, vnode *vp);
int mac_check_vnode_write(const ucred *active_cred, const ucred *file_cred, vnode *vp);
int mac_check_vnode_poll(const ucred *active_cred, const ucred *file_cred, vnode *vp);
int mac_check_vnode_stat(const ucred *active_cred, const ucred *file_cred, vnode *vp);
int mac_check_vnode_readdir(const ucred *cred, vnode *dvp);
int mac_check_vnode_revoke(const ucred *cred, vnode *vp);
int mac_check_vnode_setmode(const ucred *cred, vnode *vp, uint32_t mode);
int mac_check_vnode_setowner(const ucred *cred, vnode *vp, uint32_t uid, uint32_t gid);
int mac_check_vnode_setflags(const ucred *cred, vnode *vp, uint32_t flags);
int mac_check_vnode_setutimes(const ucred *cred, vnode *vp, const timespec *atime,
                              const timespec *mtime);
int mac_check_vnode_getextattr(const ucred *cred, vnode *vp, int attrnamespace, const char *name,
                               uio *uio);
int mac_check_vnode_setextattr(const ucred *cred, vnode *vp, int attrnamespace, const char *name,
                               uio *uio);
int mac_check_vnode_listextattr(const ucred *cred, vnode *vp, int attrnamespace);
int mac_check_vnode_deleteextattr(const ucred *cred, vnode *vp, int attrnamespace,
                                  const char *name);
int mac_check_vnode_mmap(const ucred *cred, vnode *vp, int prot, int flags);

// What the registered policies answer about file-system operations, settable by tests while no
// policy can be loaded: each check returns its entry (0: allow).
enum mac_vfs_check : int {
    MAC_MOUNT_STAT,
    MAC_VNODE_LOOKUP,
    MAC_VNODE_READLINK,
    MAC_VNODE_CREATE,
    MAC_VNODE_DELETE,
    MAC_VNODE_LINK,
    MAC_VNODE_RENAME_FROM,
    MAC_VNODE_RENAME_TO,
    MAC_VNODE_ACCESS,
    MAC_VNODE_CHDIR,
    MAC_VNODE_CHROOT,
    MAC_VNODE_OPEN,
    MAC_VNODE_READ,
    MAC_VNODE_WRITE,
    MAC_VNODE_POLL,
    MAC_VNODE_STAT,
    MAC_VNODE_READDIR,
    MAC_VNODE_REVOKE,
    MAC_VNODE_SETMODE,
    MAC_VNODE_SETOWNER,
    MAC_VNODE_SETFLAGS,
    MAC_VNODE_SETUTIMES,
    MAC_VNODE_GETEXTATTR,
    MAC_VNODE_SETEXTATTR,
    MAC_VNODE_LISTEXTATTR,
    MAC_VNODE_DELETEEXTATTR,
    MAC_VNODE_MMAP,
    MAC_VFS_NCHECKS,
};
struct mac_vfs_policy {
    int answer[MAC_VFS_NCHECKS];
};
extern mac_vfs_policy mac_vfs_policy_answers;

} // namespace torva
