// The sysctl tree: registration of static and dynamic entries, contexts, lookup and dispatch with
// the access rules, the name services under node 0, the general-purpose handlers, and the user and
// kernel requests with their copy functions.
#include <cstddef>
#include <cstdint>

#include "sys/kern/kern_timeout.h"
#include "sys/mips/mips/support.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_glue.h"

namespace torva {

MALLOC_DEFINE(M_SYSCTL, "sysctl", "sysctl internal magic");
MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");
MALLOC_DEFINE(M_SYSCTLTMP, "sysctltmp", "sysctl temp output buffer");

constinit sysctl_oid_list sysctl__children = {nullptr};
constinit int32_t newoid = 0x100;

namespace {

constinit sx sysctllock{};

constexpr size_t PAGE_SIZE = 4096;
// The longest text name the name-to-number service takes (its NUL excluded).
constexpr size_t NAME2OID_MAX = 1024;

bool is_node(const sysctl_oid *oidp)
{
    return (oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE;
}

sysctl_oid_list *children(const sysctl_oid *oidp)
{
    return static_cast<sysctl_oid_list *>(oidp->oid_arg1);
}

size_t kstrlen(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

bool kstreq(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

char *kstrdup(const char *s, malloc_type *type)
{
    size_t n = kstrlen(s) + 1;
    auto *p = static_cast<char *>(malloc(n, type, M_WAITOK));
    __builtin_memcpy(p, s, n);
    return p;
}

const ucred *req_cred(const sysctl_req *req)
{
    return req->td != nullptr ? req->td->td_ucred : nullptr;
}

bool user_request(const sysctl_req *req)
{
    return req->oldfunc == sysctl_old_user;
}

} // namespace

// ---- Registration ----

sysctl_oid *sysctl_find_oidname(const char *name, sysctl_oid_list *list)
{
    for (sysctl_oid *oidp = list->slh_first; oidp != nullptr; oidp = oidp->oid_link) {
        if (kstreq(oidp->oid_name, name)) {
            return oidp;
        }
    }
    return nullptr;
}

void sysctl_register_oid(sysctl_oid *oidp)
{
    sysctl_oid_list *parent = oidp->oid_parent;
    sysctl_oid *p = sysctl_find_oidname(oidp->oid_name, parent);
    if (p != nullptr) {
        if (is_node(p)) {
            p->oid_refcnt++;
        } else {
            printf("can't re-use a leaf (%s)!\n", p->oid_name);
        }
        return;
    }
    if (oidp->oid_number == OID_AUTO) {
        oidp->oid_number = newoid++;
        if (newoid == 0x7fffffff) {
            panic("out of oids");
        }
    }
    sysctl_oid *q = nullptr;
    for (p = parent->slh_first; p != nullptr; p = p->oid_link) {
        if (oidp->oid_number < p->oid_number) {
            break;
        }
        q = p;
    }
    if (q != nullptr) {
        oidp->oid_link = q->oid_link;
        q->oid_link = oidp;
    } else {
        oidp->oid_link = parent->slh_first;
        parent->slh_first = oidp;
    }
}

void sysctl_unregister_oid(sysctl_oid *oidp)
{
    if (oidp->oid_number != OID_AUTO) {
        for (sysctl_oid **pp = &oidp->oid_parent->slh_first; *pp != nullptr;
             pp = &(*pp)->oid_link) {
            if (*pp == oidp) {
                *pp = oidp->oid_link;
                oidp->oid_link = nullptr;
                return;
            }
        }
    }
    printf("%s: failed to unregister sysctl\n", "sysctl_unregister_oid");
}

SET_DECLARE(sysctl_set, sysctl_oid);

void sysctl_register_all()
{
    sx_init(&sysctllock, "sysctl lock");
    sysctl_oid **oidp;
    SET_FOREACH(oidp, sysctl_set)
    {
        sysctl_register_oid(*oidp);
    }
}
SYSINIT(sysctl, SI_SUB_KMEM, SI_ORDER_ANY, sysctl_register_all, nullptr);

// ---- Contexts and dynamic entries ----

int sysctl_ctx_init(sysctl_ctx_list *clist)
{
    if (clist == nullptr) {
        return EINVAL;
    }
    clist->first = nullptr;
    return 0;
}

sysctl_ctx_entry *sysctl_ctx_entry_add(sysctl_ctx_list *clist, sysctl_oid *oidp)
{
    if (clist == nullptr || oidp == nullptr) {
        return nullptr;
    }
    auto *e = static_cast<sysctl_ctx_entry *>(
        malloc(sizeof(sysctl_ctx_entry), M_SYSCTLOID, M_WAITOK | M_ZERO));
    e->entry = oidp;
    e->next = clist->first;
    e->prev = nullptr;
    if (clist->first != nullptr) {
        clist->first->prev = e;
    }
    clist->first = e;
    return e;
}

sysctl_ctx_entry *sysctl_ctx_entry_find(sysctl_ctx_list *clist, sysctl_oid *oidp)
{
    if (clist == nullptr || oidp == nullptr) {
        return nullptr;
    }
    for (sysctl_ctx_entry *e = clist->first; e != nullptr; e = e->next) {
        if (e->entry == oidp) {
            return e;
        }
    }
    return nullptr;
}

namespace {

void ctx_unlink(sysctl_ctx_list *clist, sysctl_ctx_entry *e)
{
    if (e->prev != nullptr) {
        e->prev->next = e->next;
    } else {
        clist->first = e->next;
    }
    if (e->next != nullptr) {
        e->next->prev = e->prev;
    }
}

} // namespace

int sysctl_ctx_entry_del(sysctl_ctx_list *clist, sysctl_oid *oidp)
{
    if (clist == nullptr || oidp == nullptr) {
        return EINVAL;
    }
    sysctl_ctx_entry *e = sysctl_ctx_entry_find(clist, oidp);
    if (e == nullptr) {
        return ENOENT;
    }
    ctx_unlink(clist, e);
    free(e, M_SYSCTLOID);
    return 0;
}

int sysctl_ctx_free(sysctl_ctx_list *clist)
{
    if (clist == nullptr) {
        return EINVAL;
    }
    // Trial pass: unregister without freeing, until one entry refuses.
    int error = 0;
    sysctl_ctx_entry *e = clist->first;
    sysctl_ctx_entry *last = nullptr;
    for (; e != nullptr; e = e->next) {
        error = sysctl_remove_oid(e->entry, 0, 0);
        if (error != 0) {
            break;
        }
        last = e;
    }
    // Register again what the trial pass unregistered, oldest first: the entries before the one
    // that failed, or all of them.
    for (sysctl_ctx_entry *r = (e != nullptr) ? e->prev : last; r != nullptr; r = r->prev) {
        sysctl_register_oid(r->entry);
    }
    if (error != 0) {
        return EBUSY;
    }
    e = clist->first;
    while (e != nullptr) {
        sysctl_ctx_entry *next = e->next;
        error = sysctl_remove_oid(e->entry, 1, 0);
        if (error != 0) {
            panic("sysctl_remove_oid: corrupt tree, entry: %s", e->entry->oid_name);
        }
        free(e, M_SYSCTLOID);
        e = next;
    }
    clist->first = nullptr;
    return 0;
}

int sysctl_remove_oid(sysctl_oid *oidp, int del, int recurse)
{
    if (oidp == nullptr) {
        return EINVAL;
    }
    if ((oidp->oid_kind & CTLFLAG_DYN) == 0) {
        printf("can't remove non-dynamic nodes!\n");
        return EINVAL;
    }
    // A node that other creators still share keeps its children.
    if (is_node(oidp) && oidp->oid_refcnt == 1) {
        sysctl_oid_list *list = children(oidp);
        if (list->slh_first != nullptr) {
            if (recurse == 0) {
                return ENOTEMPTY;
            }
            while (list->slh_first != nullptr) {
                int error = sysctl_remove_oid(list->slh_first, del, recurse);
                if (error != 0) {
                    return error;
                }
            }
        }
        if (del != 0) {
            free(list, M_SYSCTLOID);
        }
    }
    if (oidp->oid_refcnt > 1) {
        oidp->oid_refcnt--;
        return 0;
    }
    if (oidp->oid_refcnt == 0) {
        printf("Warning: bad oid_refcnt=%u (%s)!\n", static_cast<uint32_t>(oidp->oid_refcnt),
               oidp->oid_name);
        return EINVAL;
    }
    sysctl_unregister_oid(oidp);
    if (del != 0) {
        if (oidp->oid_descr != nullptr) {
            free(const_cast<char *>(oidp->oid_descr), M_SYSCTLOID);
        }
        free(const_cast<char *>(oidp->oid_name), M_SYSCTLOID);
        free(oidp, M_SYSCTLOID);
    }
    return 0;
}

sysctl_oid *sysctl_add_oid(sysctl_ctx_list *clist, sysctl_oid_list *parent, int32_t number,
                           const char *name, uint32_t kind, void *arg1, int32_t arg2,
                           sysctl_handler_t handler, const char *fmt, const char *descr)
{
    if (parent == nullptr) {
        return nullptr;
    }
    sysctl_oid *oidp = sysctl_find_oidname(name, parent);
    if (oidp != nullptr) {
        if (is_node(oidp)) {
            oidp->oid_refcnt++;
            if (clist != nullptr) {
                sysctl_ctx_entry_add(clist, oidp);
            }
            return oidp;
        }
        printf("can't re-use a leaf (%s)!\n", oidp->oid_name);
        return nullptr;
    }
    oidp = static_cast<sysctl_oid *>(malloc(sizeof(sysctl_oid), M_SYSCTLOID, M_WAITOK | M_ZERO));
    oidp->oid_parent = parent;
    oidp->oid_link = nullptr;
    oidp->oid_number = number;
    oidp->oid_refcnt = 1;
    oidp->oid_name = kstrdup(name, M_SYSCTLOID);
    oidp->oid_handler = handler;
    oidp->oid_kind = CTLFLAG_DYN | kind;
    if ((kind & CTLTYPE) == CTLTYPE_NODE) {
        oidp->oid_arg1 = malloc(sizeof(sysctl_oid_list), M_SYSCTLOID, M_WAITOK | M_ZERO);
    } else {
        oidp->oid_arg1 = arg1;
        oidp->oid_arg2 = arg2;
    }
    oidp->oid_fmt = fmt;
    if (descr != nullptr) {
        oidp->oid_descr = kstrdup(descr, M_SYSCTLOID);
    }
    if (clist != nullptr) {
        sysctl_ctx_entry_add(clist, oidp);
    }
    sysctl_register_oid(oidp);
    return oidp;
}

int sysctl_move_oid(sysctl_oid *oidp, sysctl_oid_list *parent)
{
    if (oidp->oid_parent == parent) {
        return 0;
    }
    if (sysctl_find_oidname(oidp->oid_name, parent) != nullptr) {
        return EEXIST;
    }
    sysctl_unregister_oid(oidp);
    oidp->oid_parent = parent;
    oidp->oid_number = OID_AUTO;
    sysctl_register_oid(oidp);
    return 0;
}

// ---- Scalars at the edge ----

int sysctl_out_word(sysctl_req *req, uint32_t value)
{
    uint32_t v = user_request(req) ? __builtin_bswap32(value) : value;
    return SYSCTL_OUT(req, &v, sizeof(v));
}

int sysctl_in_word(sysctl_req *req, uint32_t *value)
{
    uint32_t v = 0;
    int error = SYSCTL_IN(req, &v, sizeof(v));
    if (error == 0) {
        *value = req->newfunc == sysctl_new_user ? __builtin_bswap32(v) : v;
    }
    return error;
}

int sysctl_out_quad(sysctl_req *req, uint64_t value)
{
    uint64_t v = user_request(req) ? __builtin_bswap64(value) : value;
    return SYSCTL_OUT(req, &v, sizeof(v));
}

int sysctl_in_quad(sysctl_req *req, uint64_t *value)
{
    uint64_t v = 0;
    int error = SYSCTL_IN(req, &v, sizeof(v));
    if (error == 0) {
        *value = req->newfunc == sysctl_new_user ? __builtin_bswap64(v) : v;
    }
    return error;
}

// ---- The general-purpose handlers ----

int sysctl_handle_int(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    uint32_t out = arg1 != nullptr ? *static_cast<uint32_t *>(arg1) : static_cast<uint32_t>(arg2);
    int error = sysctl_out_word(req, out);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (arg1 == nullptr) {
        return EPERM;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error == 0) {
        *static_cast<uint32_t *>(arg1) = in;
    }
    return error;
}

int sysctl_handle_long(sysctl_oid *, void *arg1, int32_t, sysctl_req *req)
{
    if (arg1 == nullptr) {
        return EINVAL;
    }
    int error = sysctl_out_word(req, *static_cast<uint32_t *>(arg1));
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error == 0) {
        *static_cast<uint32_t *>(arg1) = in;
    }
    return error;
}

int sysctl_handle_quad(sysctl_oid *, void *arg1, int32_t, sysctl_req *req)
{
    if (arg1 == nullptr) {
        return EINVAL;
    }
    int error = sysctl_out_quad(req, *static_cast<uint64_t *>(arg1));
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint64_t in = 0;
    error = sysctl_in_quad(req, &in);
    if (error == 0) {
        *static_cast<uint64_t *>(arg1) = in;
    }
    return error;
}

int sysctl_handle_char(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    uint8_t byte = arg1 != nullptr ? *static_cast<uint8_t *>(arg1) : static_cast<uint8_t>(arg2);
    int error = sysctl_out_word(req, byte);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (arg1 == nullptr) {
        return EPERM;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error == 0) {
        *static_cast<uint8_t *>(arg1) = static_cast<uint8_t>(in);
    }
    return error;
}

int sysctl_msec_to_ticks(sysctl_oid *, void *arg1, int32_t, sysctl_req *req)
{
    auto *tickp = static_cast<int32_t *>(arg1);
    int32_t ms = static_cast<int32_t>(static_cast<int64_t>(*tickp) * 1000 / hz);
    int error = sysctl_out_word(req, static_cast<uint32_t>(ms));
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error != 0) {
        return error;
    }
    int64_t t = static_cast<int64_t>(static_cast<int32_t>(in)) * hz / 1000;
    if (t < 1) {
        return EINVAL;
    }
    *tickp = static_cast<int32_t>(t);
    return 0;
}

int sysctl_handle_string(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *str = static_cast<char *>(arg1);
    char *tmp = nullptr;
    size_t outlen = 0;
    // A snapshot, taken again when the string grew while the buffer was allocated.
    for (;;) {
        outlen = kstrlen(str) + 1;
        tmp = static_cast<char *>(malloc(outlen, M_SYSCTLTMP, M_WAITOK));
        size_t n = 0;
        while (n + 1 < outlen && str[n] != '\0') {
            tmp[n] = str[n];
            n++;
        }
        tmp[n] = '\0';
        if (str[n] == '\0') {
            outlen = n + 1;
            break;
        }
        free(tmp, M_SYSCTLTMP);
    }
    int error = SYSCTL_OUT(req, tmp, outlen);
    free(tmp, M_SYSCTLTMP);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    size_t len = req->newlen - req->newidx;
    if (arg2 <= 0 || len >= static_cast<size_t>(arg2)) {
        return EINVAL;
    }
    error = SYSCTL_IN(req, str, len);
    str[len] = '\0';
    return error;
}

namespace {

uint64_t switch_generation()
{
    thread *td = curthread;
    return td != nullptr ? td->td_swtch_cnt : 0;
}

// Copies out (or in) arg2 bytes at arg1, again (at most 3 attempts) when the thread was switched
// away meanwhile: the copy may then have seen a value half changed.
int opaque_copy(void *arg1, int32_t arg2, sysctl_req *req, bool out)
{
    if (arg2 < 0) {
        return EINVAL;
    }
    sysctl_req saved = *req;
    int error = 0;
    for (int tries = 1;; tries++) {
        uint64_t gen = switch_generation();
        error = out ? SYSCTL_OUT(req, arg1, static_cast<size_t>(arg2))
                    : SYSCTL_IN(req, arg1, static_cast<size_t>(arg2));
        // The last attempt's copy stands even when it was switched: undoing it would report
        // success with nothing produced.
        if (error != 0 || switch_generation() == gen || tries == 3) {
            return error;
        }
        *req = saved;
    }
}

} // namespace

int sysctl_handle_opaque(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    int error = opaque_copy(arg1, arg2, req, true);
    if (error != 0) {
        return error;
    }
    return opaque_copy(arg1, arg2, req, false);
}

int sysctl_handle_copyout_opaque(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    return opaque_copy(arg1, arg2, req, true);
}

int sysctl_handle_copyin_opaque(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    return opaque_copy(arg1, arg2, req, false);
}

// ---- Lookup and dispatch ----

int sysctl_find_oid(const int32_t *name, uint32_t namelen, sysctl_oid **noid, int *nindx,
                    sysctl_req *req)
{
    sysctl_oid *oid = sysctl__children.slh_first;
    uint32_t indx = 0;
    while (oid != nullptr && indx < namelen && indx < static_cast<uint32_t>(CTL_MAXNAME)) {
        if (oid->oid_number != name[indx]) {
            oid = oid->oid_link;
            continue;
        }
        indx++;
        if ((oid->oid_kind & CTLFLAG_NOLOCK) != 0 && req != nullptr) {
            req->lock = REQ_UNLOCKED;
        }
        if (is_node(oid)) {
            if (oid->oid_handler != nullptr || indx == namelen) {
                *noid = oid;
                if (nindx != nullptr) {
                    *nindx = static_cast<int>(indx);
                }
                return 0;
            }
            oid = children(oid)->slh_first;
        } else if (indx == namelen) {
            *noid = oid;
            if (nindx != nullptr) {
                *nindx = static_cast<int>(indx);
            }
            return 0;
        } else {
            return ENOTDIR;
        }
    }
    return ENOENT;
}

int sysctl_root(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *name = static_cast<int32_t *>(arg1);
    auto namelen = static_cast<uint32_t>(arg2);
    sysctl_oid *oid = nullptr;
    int indx = 0;
    int error = sysctl_find_oid(name, namelen, &oid, &indx, req);
    if (error != 0) {
        return error;
    }
    if (is_node(oid) && oid->oid_handler == nullptr) {
        return EISDIR;
    }
    const ucred *cred = req_cred(req);
    if (req->newptr != nullptr) {
        if ((oid->oid_kind & CTLFLAG_WR) == 0) {
            return EPERM;
        }
        if ((oid->oid_kind & CTLFLAG_SECURE) != 0) {
            int lvl = static_cast<int>((oid->oid_kind & CTLMASK_SECURE) >> CTLSHIFT_SECURE);
            error = securelevel_gt(cred, lvl);
            if (error != 0) {
                return error;
            }
        }
        if ((oid->oid_kind & CTLFLAG_ANYBODY) == 0) {
            int flags = (oid->oid_kind & CTLFLAG_PRISON) != 0 ? SUSER_ALLOWJAIL : 0;
            error = suser_cred(cred, flags);
            if (error != 0) {
                return error;
            }
        }
    }
    if (oid->oid_handler == nullptr) {
        return EINVAL;
    }
    void *harg1 = oid->oid_arg1;
    int32_t harg2 = oid->oid_arg2;
    if (is_node(oid)) {
        harg1 = name + indx;
        harg2 = static_cast<int32_t>(namelen) - indx;
    }
    error = mac_check_system_sysctl(cred, oid, harg1, harg2, req);
    if (error != 0) {
        return error;
    }
    return oid->oid_handler(oid, harg1, harg2, req);
}

// ---- Copy functions ----

int sysctl_old_user(sysctl_req *req, const void *p, size_t l)
{
    size_t origidx = req->oldidx;
    req->oldidx += l;
    if (req->oldptr == nullptr) {
        return 0;
    }
    size_t i = 0;
    if (req->validlen > origidx) {
        i = req->validlen - origidx;
        if (i > l) {
            i = l;
        }
    }
    if (i > 0) {
        int error = copyout(p, static_cast<char *>(req->oldptr) + origidx, i);
        if (error != 0) {
            return error;
        }
    }
    return i < l ? ENOMEM : 0;
}

int sysctl_new_user(sysctl_req *req, void *p, size_t l)
{
    if (req->newptr == nullptr) {
        return 0;
    }
    if (req->newlen - req->newidx < l) {
        return EINVAL;
    }
    int error = copyin(static_cast<const char *>(req->newptr) + req->newidx, p, l);
    req->newidx += l;
    return error;
}

int sysctl_old_kernel(sysctl_req *req, const void *p, size_t l)
{
    size_t origidx = req->oldidx;
    req->oldidx += l;
    if (req->oldptr == nullptr) {
        return 0;
    }
    size_t i = 0;
    if (req->oldlen > origidx) {
        i = req->oldlen - origidx;
        if (i > l) {
            i = l;
        }
    }
    if (i > 0) {
        __builtin_memcpy(static_cast<char *>(req->oldptr) + origidx, p, i);
    }
    return i < l ? ENOMEM : 0;
}

int sysctl_new_kernel(sysctl_req *req, void *p, size_t l)
{
    if (req->newptr == nullptr) {
        return 0;
    }
    if (req->newlen - req->newidx < l) {
        return EINVAL;
    }
    __builtin_memcpy(p, static_cast<const char *>(req->newptr) + req->newidx, l);
    req->newidx += l;
    return 0;
}

int sysctl_wire_old_buffer(sysctl_req *req, size_t len)
{
    size_t wiredlen = (len > 0 && len < req->oldlen) ? len : req->oldlen;
    if (req->lock != REQ_LOCKED || req->oldptr == nullptr || req->oldfunc != sysctl_old_user) {
        return 0;
    }
    if (wiredlen != 0) {
        int error = vslock(req->oldptr, wiredlen);
        if (error != 0) {
            if (error != ENOMEM) {
                return error;
            }
            wiredlen = 0;
        }
        // Touch each page of the range so that the copies under the handler's lock find it.
        auto base = reinterpret_cast<uintptr_t>(req->oldptr);
        for (size_t off = 0; off < wiredlen; off = (off & ~(PAGE_SIZE - 1)) + PAGE_SIZE) {
            char c = 0;
            void *ua = reinterpret_cast<void *>(base + off);
            if (copyin(ua, &c, 1) == 0) {
                (void)copyout(&c, ua, 1);
            }
        }
    }
    req->lock = REQ_WIRED;
    req->validlen = wiredlen;
    return 0;
}

// ---- Requests ----

namespace {

int run_request(sysctl_req *req, const int32_t *name, uint32_t namelen, bool retry)
{
    sx_xlock(&sysctllock);
    int error;
    do {
        req->oldidx = 0;
        req->newidx = 0;
        error =
            sysctl_root(nullptr, const_cast<int32_t *>(name), static_cast<int32_t>(namelen), req);
    } while (retry && error == EAGAIN);
    if (req->lock == REQ_WIRED && req->validlen != 0) {
        vsunlock(req->oldptr, req->validlen);
    }
    sx_xunlock(&sysctllock);
    return error;
}

// The length reported to the caller: everything the handler produced, also when the old buffer
// was too small for it (the caller learns the size it needs).
void report_length(const sysctl_req *req, size_t *retval)
{
    if (retval != nullptr) {
        *retval = req->oldidx;
    }
}

} // namespace

int kernel_sysctl(thread *td, const int32_t *name, uint32_t namelen, void *old, size_t *oldlenp,
                  const void *newp, size_t newlen, size_t *retval, int flags)
{
    sysctl_req req{};
    req.td = td;
    req.flags = flags;
    if (oldlenp != nullptr) {
        req.oldlen = *oldlenp;
    }
    req.validlen = req.oldlen;
    if (old != nullptr) {
        req.oldptr = old;
    }
    if (newp != nullptr) {
        req.newlen = newlen;
        req.newptr = newp;
    }
    req.oldfunc = sysctl_old_kernel;
    req.newfunc = sysctl_new_kernel;
    req.lock = REQ_LOCKED;
    int error = run_request(&req, name, namelen, false);
    if (error != 0 && error != ENOMEM) {
        return error;
    }
    report_length(&req, retval);
    return error;
}

int kernel_sysctlbyname(thread *td, const char *name, void *old, size_t *oldlenp, const void *newp,
                        size_t newlen, size_t *retval, int flags)
{
    int32_t oid[CTL_MAXNAME + 2];
    int32_t qoid[2] = {0, 3};
    size_t oidlen = CTL_MAXNAME * sizeof(int32_t);
    size_t plen = 0;
    int error = kernel_sysctl(td, qoid, 2, oid, &oidlen, name, kstrlen(name), &plen, flags);
    if (error != 0) {
        return error;
    }
    return kernel_sysctl(td, oid, static_cast<uint32_t>(plen / sizeof(int32_t)), old, oldlenp, newp,
                         newlen, retval, flags);
}

int userland_sysctl(thread *td, const int32_t *name, uint32_t namelen, void *old, size_t *oldlenp,
                    int inkernel, const void *newp, size_t newlen, size_t *retval, int flags)
{
    sysctl_req req{};
    req.td = td;
    req.flags = flags;
    if (oldlenp != nullptr) {
        if (inkernel != 0) {
            req.oldlen = *oldlenp;
        } else {
            uint32_t len = 0;
            int error = copyin(oldlenp, &len, sizeof(len));
            if (error != 0) {
                return error;
            }
            req.oldlen = __builtin_bswap32(len);
        }
    }
    req.validlen = req.oldlen;
    if (old != nullptr) {
        if (!useracc(old, req.oldlen, VM_PROT_WRITE)) {
            return EFAULT;
        }
        req.oldptr = old;
    }
    if (newp != nullptr) {
        if (!useracc(newp, newlen, VM_PROT_READ)) {
            return EFAULT;
        }
        req.newlen = newlen;
        req.newptr = newp;
    }
    req.oldfunc = sysctl_old_user;
    req.newfunc = sysctl_new_user;
    req.lock = REQ_LOCKED;
    int error = run_request(&req, name, namelen, true);
    if (error != 0 && error != ENOMEM) {
        return error;
    }
    report_length(&req, retval);
    return error;
}

int __sysctl(thread *td, const sysctl_args *uap)
{
    if (uap->namelen > static_cast<uint32_t>(CTL_MAXNAME) || uap->namelen < 2) {
        return EINVAL;
    }
    uint32_t raw[CTL_MAXNAME];
    int error = copyin(uap->name, raw, uap->namelen * sizeof(uint32_t));
    if (error != 0) {
        return error;
    }
    int32_t name[CTL_MAXNAME];
    for (uint32_t i = 0; i < uap->namelen; i++) {
        name[i] = static_cast<int32_t>(__builtin_bswap32(raw[i]));
    }
    mtx_lock(&Giant);
    size_t j = 0;
    error = userland_sysctl(td, name, uap->namelen, uap->old, static_cast<size_t *>(uap->oldlenp),
                            0, uap->newp, uap->newlen, &j, 0);
    mtx_unlock(&Giant);
    if (error != 0 && error != ENOMEM) {
        return error;
    }
    if (uap->oldlenp != nullptr) {
        uint32_t out = __builtin_bswap32(static_cast<uint32_t>(j));
        int i = copyout(&out, uap->oldlenp, sizeof(out));
        if (i != 0) {
            return i;
        }
    }
    return error;
}

// ---- The name services under node 0 ----

namespace {

// Whether the walk should descend into oidp: a plain node.
bool plain_node(const sysctl_oid *oidp)
{
    return is_node(oidp) && oidp->oid_handler == nullptr;
}

int next_ls(sysctl_oid_list *lsp, int32_t *name, uint32_t namelen, int32_t *next, int *len,
            int level, sysctl_oid **oidpp)
{
    *len = level;
    for (sysctl_oid *oidp = lsp->slh_first; oidp != nullptr; oidp = oidp->oid_link) {
        *next = oidp->oid_number;
        *oidpp = oidp;
        if ((oidp->oid_kind & CTLFLAG_SKIP) != 0) {
            continue;
        }
        if (namelen == 0) {
            if (!plain_node(oidp)) {
                return 0;
            }
            if (name != nullptr) {
                *name = oidp->oid_number;
            }
            if (next_ls(children(oidp), nullptr, 0, next + 1, len, level + 1, oidpp) == 0) {
                return 0;
            }
            *len = level;
            continue;
        }
        if (oidp->oid_number < name[0]) {
            continue;
        }
        if (oidp->oid_number > name[0]) {
            if (!plain_node(oidp)) {
                return 0;
            }
            if (name != nullptr) {
                *name = oidp->oid_number;
            }
            if (next_ls(children(oidp), name + 1, namelen - 1, next + 1, len, level + 1, oidpp) ==
                0) {
                return 0;
            }
            namelen = 1;
            *len = level;
            continue;
        }
        if (!plain_node(oidp)) {
            continue;
        }
        if (next_ls(children(oidp), name + 1, namelen - 1, next + 1, len, level + 1, oidpp) == 0) {
            return 0;
        }
        namelen = 1;
        *len = level;
    }
    return 1;
}

int out_name(sysctl_req *req, const int32_t *name, int len)
{
    for (int i = 0; i < len; i++) {
        int error = sysctl_out_word(req, static_cast<uint32_t>(name[i]));
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int sysctl_sysctl_next(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *given = static_cast<const int32_t *>(arg1);
    auto namelen = static_cast<uint32_t>(arg2);
    if (namelen > static_cast<uint32_t>(CTL_MAXNAME)) {
        return ENOENT;
    }
    int32_t name[CTL_MAXNAME];
    int32_t newoid_name[CTL_MAXNAME];
    for (uint32_t i = 0; i < namelen; i++) {
        name[i] = given[i];
    }
    int j = 0;
    sysctl_oid *oid = nullptr;
    if (next_ls(&sysctl__children, name, namelen, newoid_name, &j, 1, &oid) != 0) {
        return ENOENT;
    }
    if (static_cast<uint32_t>(j) == namelen) {
        bool same = true;
        for (uint32_t i = 0; i < namelen; i++) {
            if (newoid_name[i] != given[i]) {
                same = false;
                break;
            }
        }
        if (same) {
            printf("Bad oid %s", oid->oid_name);
            for (uint32_t i = 0; i < namelen; i++) {
                printf(":0x%x", static_cast<uint32_t>(given[i]));
            }
            printf("\n");
            return ENOENT;
        }
    }
    return out_name(req, newoid_name, j);
}

int sysctl_sysctl_name(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    auto *name = static_cast<const int32_t *>(arg1);
    uint32_t namelen = static_cast<uint32_t>(arg2);
    sysctl_oid_list *lsp = &sysctl__children;
    sysctl_oid_list *lsp2 = nullptr;
    int error = 0;
    bool produced = false;
    while (namelen > 0) {
        if (lsp == nullptr) {
            char buf[10];
            snprintf(buf, sizeof(buf), "%d", *name);
            if (produced) {
                error = SYSCTL_OUT(req, ".", 1);
            }
            if (error == 0) {
                error = SYSCTL_OUT(req, buf, kstrlen(buf));
            }
            if (error != 0) {
                return error;
            }
            produced = true;
            namelen--;
            name++;
            continue;
        }
        lsp2 = nullptr;
        sysctl_oid *oid = lsp->slh_first;
        for (; oid != nullptr; oid = oid->oid_link) {
            if (oid->oid_number != *name) {
                continue;
            }
            if (produced) {
                error = SYSCTL_OUT(req, ".", 1);
            }
            if (error == 0) {
                error = SYSCTL_OUT(req, oid->oid_name, kstrlen(oid->oid_name));
            }
            if (error != 0) {
                return error;
            }
            produced = true;
            namelen--;
            name++;
            if (plain_node(oid)) {
                lsp2 = children(oid);
            }
            break;
        }
        lsp = lsp2;
    }
    return SYSCTL_OUT(req, "", 1);
}

int name2oid(char *name, int32_t *oid, int *len, sysctl_oid **oidpp)
{
    if (*name == '\0') {
        return ENOENT;
    }
    size_t n = kstrlen(name);
    if (name[n - 1] == '.') {
        name[n - 1] = '\0';
    }
    char *p = name;
    while (*p != '\0' && *p != '.') {
        p++;
    }
    char c = *p;
    if (c != '\0') {
        *p = '\0';
    }
    sysctl_oid_list *lsp = &sysctl__children;
    sysctl_oid *oidp = lsp->slh_first;
    *len = 0;
    while (oidp != nullptr && *len < CTL_MAXNAME) {
        if (!kstreq(name, oidp->oid_name)) {
            oidp = oidp->oid_link;
            continue;
        }
        *oid++ = oidp->oid_number;
        (*len)++;
        if (c == '\0') {
            if (oidpp != nullptr) {
                *oidpp = oidp;
            }
            return 0;
        }
        if (!plain_node(oidp)) {
            break;
        }
        lsp = children(oidp);
        oidp = lsp->slh_first;
        name = p + 1;
        p = name;
        while (*p != '\0' && *p != '.') {
            p++;
        }
        c = *p;
        if (c != '\0') {
            *p = '\0';
        }
    }
    return ENOENT;
}

int sysctl_sysctl_name2oid(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    if (req->newlen == 0) {
        return ENOENT;
    }
    if (req->newlen >= NAME2OID_MAX) {
        return ENAMETOOLONG;
    }
    auto *p = static_cast<char *>(malloc(req->newlen + 1, M_SYSCTL, M_WAITOK));
    int error = SYSCTL_IN(req, p, req->newlen);
    if (error != 0) {
        free(p, M_SYSCTL);
        return error;
    }
    p[req->newlen] = '\0';
    int32_t oid[CTL_MAXNAME];
    int len = 0;
    sysctl_oid *op = nullptr;
    error = name2oid(p, oid, &len, &op);
    free(p, M_SYSCTL);
    if (error != 0) {
        return error;
    }
    return out_name(req, oid, len);
}

int sysctl_sysctl_oidfmt(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    sysctl_oid *oid = nullptr;
    int error = sysctl_find_oid(static_cast<const int32_t *>(arg1), static_cast<uint32_t>(arg2),
                                &oid, nullptr, req);
    if (error != 0) {
        return error;
    }
    if (oid->oid_fmt == nullptr) {
        return ENOENT;
    }
    error = sysctl_out_word(req, oid->oid_kind);
    if (error != 0) {
        return error;
    }
    return SYSCTL_OUT(req, oid->oid_fmt, kstrlen(oid->oid_fmt) + 1);
}

int sysctl_sysctl_oiddescr(sysctl_oid *, void *arg1, int32_t arg2, sysctl_req *req)
{
    sysctl_oid *oid = nullptr;
    int error = sysctl_find_oid(static_cast<const int32_t *>(arg1), static_cast<uint32_t>(arg2),
                                &oid, nullptr, req);
    if (error != 0) {
        return error;
    }
    if (oid->oid_descr == nullptr) {
        return ENOENT;
    }
    return SYSCTL_OUT(req, oid->oid_descr, kstrlen(oid->oid_descr) + 1);
}

} // namespace

SYSCTL_NODE(, 0, sysctl, CTLFLAG_RW, nullptr, "Sysctl internal magic");
SYSCTL_NODE(_sysctl, 1, name, CTLFLAG_RD, sysctl_sysctl_name, nullptr);
SYSCTL_NODE(_sysctl, 2, next, CTLFLAG_RD, sysctl_sysctl_next, nullptr);
SYSCTL_PROC(_sysctl, 3, name2oid, CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0, sysctl_sysctl_name2oid,
            "I", nullptr);
SYSCTL_NODE(_sysctl, 4, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt, nullptr);
SYSCTL_NODE(_sysctl, 5, oiddescr, CTLFLAG_RD, sysctl_sysctl_oiddescr, nullptr);

} // namespace torva
