// The sysctl tree's entry record and the declarations of static entries.
//
// Every static entry is a record of the sysctl linker set; start-up links them into the tree.
// The handlers and the tree operations belong to the sysctl subsystem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/linker_set.h"
#include "sys/sys/malloc.h"

namespace torva {

struct sysctl_oid;
struct sysctl_req;

// A child list: a single pointer to the first entry; entries stay in ascending order of number.
struct sysctl_oid_list {
    sysctl_oid *slh_first;
};

using sysctl_handler_t = int (*)(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req);

// One node or leaf of the tree, fields in the order the tree's code and tools expect.
struct sysctl_oid {
    sysctl_oid_list *oid_parent; // the child list of the parent node
    sysctl_oid *oid_link;        // next sibling
    int32_t oid_number;          // number within the parent; OID_AUTO asks for one
    uint32_t oid_kind;           // type in bits 0-3, flags in bits 19-31
    void *oid_arg1;              // the variable, or a node's own child list
    int32_t oid_arg2;            // a constant (arg1 null) or the variable's size
    const char *oid_name;
    sysctl_handler_t oid_handler; // null for a plain node
    const char *oid_fmt;
    int32_t oid_refcnt; // dynamic entries: creators sharing the node
    const char *oid_descr;
};

inline constexpr int32_t OID_AUTO = -1;
inline constexpr int CTL_MAXNAME = 24;

// Types (kind bits 0-3). Long and unsigned long are 32 bits wide.
inline constexpr uint32_t CTLTYPE = 0xf;
inline constexpr uint32_t CTLTYPE_NODE = 1;
inline constexpr uint32_t CTLTYPE_INT = 2;
inline constexpr uint32_t CTLTYPE_STRING = 3;
inline constexpr uint32_t CTLTYPE_QUAD = 4;
inline constexpr uint32_t CTLTYPE_OPAQUE = 5;
inline constexpr uint32_t CTLTYPE_STRUCT = CTLTYPE_OPAQUE;
inline constexpr uint32_t CTLTYPE_UINT = 6;
inline constexpr uint32_t CTLTYPE_LONG = 7;
inline constexpr uint32_t CTLTYPE_ULONG = 8;

// Flags of the kind word.
inline constexpr uint32_t CTLFLAG_RD = 0x80000000;
inline constexpr uint32_t CTLFLAG_WR = 0x40000000;
inline constexpr uint32_t CTLFLAG_RW = CTLFLAG_RD | CTLFLAG_WR;
inline constexpr uint32_t CTLFLAG_NOLOCK = 0x20000000;
inline constexpr uint32_t CTLFLAG_ANYBODY = 0x10000000;
inline constexpr uint32_t CTLFLAG_SECURE = 0x08000000;
inline constexpr uint32_t CTLFLAG_PRISON = 0x04000000;
inline constexpr uint32_t CTLFLAG_DYN = 0x02000000;
inline constexpr uint32_t CTLFLAG_SKIP = 0x01000000;
inline constexpr uint32_t CTLMASK_SECURE = 0x00f00000;
inline constexpr uint32_t CTLSHIFT_SECURE = 20;
inline constexpr uint32_t CTLFLAG_TUN = 0x00080000;

// The general-purpose handlers of the tree.
int sysctl_handle_int(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_long(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_quad(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_string(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_opaque(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_copyout_opaque(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_copyin_opaque(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_handle_char(sysctl_oid *, void *, int32_t, sysctl_req *);
int sysctl_msec_to_ticks(sysctl_oid *, void *, int32_t, sysctl_req *);

// The root of the tree.
extern sysctl_oid_list sysctl__children;

// ---- Requests ----

struct thread;

// Lock states of a request.
inline constexpr int REQ_UNLOCKED = 0;
inline constexpr int REQ_LOCKED = 1;
inline constexpr int REQ_WIRED = 2;

using sysctl_oldfunc_t = int (*)(sysctl_req *req, const void *src, size_t len);
using sysctl_newfunc_t = int (*)(sysctl_req *req, void *dst, size_t len);

// One request: the old buffer receives the value, the new buffer holds the value to set. Handlers
// copy only through oldfunc and newfunc.
struct sysctl_req {
    thread *td;
    int lock;             // REQ_*
    void *oldptr;         // caller's old buffer (user or kernel address), or null
    size_t oldlen;        // its size
    size_t oldidx;        // bytes produced so far
    sysctl_oldfunc_t oldfunc;
    const void *newptr;   // caller's new value, or null
    size_t newlen;        // its size
    size_t newidx;        // bytes consumed so far
    sysctl_newfunc_t newfunc;
    size_t validlen;      // how much of the old buffer may be written
    int flags;
};

inline int SYSCTL_OUT(sysctl_req *req, const void *src, size_t len)
{
    return req->oldfunc(req, src, len);
}
inline int SYSCTL_IN(sysctl_req *req, void *dst, size_t len)
{
    return req->newfunc(req, dst, len);
}

// Scalars of the typed handlers and the name services cross the kernel's edge in the target's
// byte order (big-endian) on user requests, and stay host-native on kernel requests.
int sysctl_out_word(sysctl_req *req, uint32_t value);
int sysctl_in_word(sysctl_req *req, uint32_t *value);
int sysctl_out_quad(sysctl_req *req, uint64_t value);
int sysctl_in_quad(sysctl_req *req, uint64_t *value);

// Copy functions of user and kernel requests.
int sysctl_old_user(sysctl_req *req, const void *src, size_t len);
int sysctl_new_user(sysctl_req *req, void *dst, size_t len);
int sysctl_old_kernel(sysctl_req *req, const void *src, size_t len);
int sysctl_new_kernel(sysctl_req *req, void *dst, size_t len);

// Wires the caller's old buffer (up to len bytes, 0: all of it) so that the handler may copy out
// while holding a lock.
int sysctl_wire_old_buffer(sysctl_req *req, size_t len);

// Registration.
void sysctl_register_all();
void sysctl_register_oid(sysctl_oid *oidp);
void sysctl_unregister_oid(sysctl_oid *oidp);
sysctl_oid *sysctl_find_oidname(const char *name, sysctl_oid_list *list);
int sysctl_find_oid(const int32_t *name, uint32_t namelen, sysctl_oid **noid, int *nindx,
                    sysctl_req *req);
// The next automatic number.
extern int32_t newoid;

// Contexts: lists of dynamic entries that are removed together.
struct sysctl_ctx_entry {
    sysctl_oid *entry;
    sysctl_ctx_entry *next;
    sysctl_ctx_entry *prev;
};
struct sysctl_ctx_list {
    sysctl_ctx_entry *first;
};

int sysctl_ctx_init(sysctl_ctx_list *clist);
int sysctl_ctx_free(sysctl_ctx_list *clist);
sysctl_ctx_entry *sysctl_ctx_entry_add(sysctl_ctx_list *clist, sysctl_oid *oidp);
sysctl_ctx_entry *sysctl_ctx_entry_find(sysctl_ctx_list *clist, sysctl_oid *oidp);
int sysctl_ctx_entry_del(sysctl_ctx_list *clist, sysctl_oid *oidp);

sysctl_oid *sysctl_add_oid(sysctl_ctx_list *clist, sysctl_oid_list *parent, int32_t number,
                           const char *name, uint32_t kind, void *arg1, int32_t arg2,
                           sysctl_handler_t handler, const char *fmt, const char *descr);
int sysctl_remove_oid(sysctl_oid *oidp, int del, int recurse);
int sysctl_move_oid(sysctl_oid *oidp, sysctl_oid_list *parent);

// Requests. A name is an array of namelen host-native numbers.
int sysctl_root(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req);
int userland_sysctl(thread *td, const int32_t *name, uint32_t namelen, void *old,
                    size_t *oldlenp, int inkernel, const void *newp, size_t newlen,
                    size_t *retval, int flags);
int kernel_sysctl(thread *td, const int32_t *name, uint32_t namelen, void *old, size_t *oldlenp,
                  const void *newp, size_t newlen, size_t *retval, int flags);
int kernel_sysctlbyname(thread *td, const char *name, void *old, size_t *oldlenp,
                        const void *newp, size_t newlen, size_t *retval, int flags);

// The system call. Its arguments are user addresses: name holds namelen big-endian 32-bit
// numbers, oldlenp a big-endian 32-bit length. td_retval-style results are not used.
struct sysctl_args {
    const void *name;
    uint32_t namelen;
    void *old;
    void *oldlenp;
    const void *newp;
    uint32_t newlen;
};
int __sysctl(thread *td, const sysctl_args *uap);

// The old kernel-information call: the produced length in *retval.
struct getkerninfo_args {
    int32_t op;
    void *where;
    void *size; // user address of a big-endian 32-bit length
    int32_t arg;
};
int ogetkerninfo(thread *td, const getkerninfo_args *uap, int32_t *retval);

} // namespace torva


// Declares a node's child list for use in other files: SYSCTL_DECL(_kern).
#define SYSCTL_DECL(name) extern ::torva::sysctl_oid_list sysctl_##name##_children

#define SYSCTL_CHILDREN_OF(parent) (&sysctl_##parent##_children)

// The generic static entry: one record added to the sysctl set.
#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)                           \
    constinit ::torva::sysctl_oid sysctl_##parent##_##name = {                                     \
        SYSCTL_CHILDREN_OF(parent), nullptr, nbr, kind, a1, a2, #name, handler, fmt, 0, descr};    \
    DATA_SET(sysctl_set, sysctl_##parent##_##name)

// A node with its own child list sysctl_<parent>_<name>_children.
#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                                     \
    constinit ::torva::sysctl_oid_list sysctl_##parent##_##name##_children = {nullptr};            \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_NODE | (access),                               \
               static_cast<void *>(&sysctl_##parent##_##name##_children), 0, handler, "N", descr)

#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr)                                     \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_INT | (access), TORVA_SYSCTL_ARG(int32_t, ptr), \
               val, ::torva::sysctl_handle_int, "I", descr)

#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr)                                    \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_UINT | (access),                               \
               TORVA_SYSCTL_ARG(uint32_t, ptr), val, ::torva::sysctl_handle_int, "IU", descr)

#define SYSCTL_LONG(parent, nbr, name, access, ptr, val, descr)                                    \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_LONG | (access),                               \
               TORVA_SYSCTL_ARG(int32_t, ptr), val, ::torva::sysctl_handle_long, "L", descr)

#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val, descr)                                   \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_ULONG | (access),                              \
               TORVA_SYSCTL_ARG(uint32_t, ptr), val, ::torva::sysctl_handle_long, "LU", descr)

#define SYSCTL_QUAD(parent, nbr, name, access, ptr, val, descr)                                    \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_QUAD | (access),                               \
               TORVA_SYSCTL_ARG(int64_t, ptr), val, ::torva::sysctl_handle_quad, "Q", descr)

#define SYSCTL_STRING(parent, nbr, name, access, arg, len, descr)                                  \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_STRING | (access),                             \
               const_cast<char *>(static_cast<const char *>(arg)), len,                            \
               ::torva::sysctl_handle_string, "A", descr)

#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt, descr)                             \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_OPAQUE | (access), static_cast<void *>(ptr),   \
               len, ::torva::sysctl_handle_opaque, fmt, descr)

#define SYSCTL_STRUCT(parent, nbr, name, access, ptr, type, descr)                                 \
    SYSCTL_OID(parent, nbr, name, ::torva::CTLTYPE_OPAQUE | (access), static_cast<void *>(ptr),   \
               static_cast<int32_t>(sizeof(type)), ::torva::sysctl_handle_opaque, "S," #type,      \
               descr)

#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr)                      \
    SYSCTL_OID(parent, nbr, name, (access), static_cast<void *>(ptr), arg, handler, fmt, descr)

// A variable pointer of exactly the entry's width (a host long would not be the target's long).
#define TORVA_SYSCTL_ARG(type, ptr) static_cast<void *>(static_cast<type *>(ptr))

// The malloc types of the tree.
namespace torva {
MALLOC_DECLARE(M_SYSCTLOID);
MALLOC_DECLARE(M_SYSCTLTMP);
MALLOC_DECLARE(M_SYSCTL);

// The top-level nodes, declared for use in any file.
SYSCTL_DECL(_sysctl);
SYSCTL_DECL(_kern);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_debug_sizeof);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);
SYSCTL_DECL(_p1003_1b);
SYSCTL_DECL(_compat);
SYSCTL_DECL(_security);
SYSCTL_DECL(_security_bsd);
SYSCTL_DECL(_dev);
SYSCTL_DECL(_torva);
} // namespace torva
