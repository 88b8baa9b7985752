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

} // namespace torva
