// File-system types and mount options: the list of registered types, finding a type by name
// (loading a module of that name when needed), filling the slots a type leaves empty, and the
// routines with which the file systems read and check their mount options.
#include <cstdarg>

#include "sys/sys/errno.h"
#include "sys/sys/linker.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mount.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"

namespace torva {

MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");

constinit vfsconf *vfsconf_list = nullptr;
constinit int32_t maxvfsconf = 1;

namespace {

constinit vfsconf *vfsconf_last = nullptr;
constinit bool va_null_ready = false;

// Names every file system accepts without listing them.
constexpr const char *global_opts[] = {"errmsg", "fstype", "fspath", "rdonly", "ro",
                                       "rw",     "suid",   "exec",   "update", nullptr};

bool streq(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool in_list(const char *name, const char *const *list)
{
    for (; *list != nullptr; list++) {
        if (streq(name, *list)) {
            return true;
        }
    }
    return false;
}

vfsopt *findopt(vfsoptlist *opts, const char *name)
{
    for (vfsopt *opt = opts->first; opt != nullptr; opt = opt->link.next) {
        if (streq(name, opt->name)) {
            return opt;
        }
    }
    return nullptr;
}

// A string value: present and ending in its NUL.
bool is_string(const vfsopt *opt)
{
    return opt->len > 0 && static_cast<const char *>(opt->value)[opt->len - 1] == '\0';
}

vfsconf *find_type(const char *name)
{
    for (vfsconf *vfsp = vfsconf_list; vfsp != nullptr; vfsp = vfsp->list.next) {
        if (streq(vfsp->name, name)) {
            return vfsp;
        }
    }
    return nullptr;
}

void fill_defaults(vfsops *vfsops)
{
    if (vfsops->root == nullptr) {
        vfsops->root = vfs_stdroot;
    }
    if (vfsops->quotactl == nullptr) {
        vfsops->quotactl = vfs_stdquotactl;
    }
    if (vfsops->statfs == nullptr) {
        vfsops->statfs = vfs_stdstatfs;
    }
    if (vfsops->sync == nullptr) {
        vfsops->sync = vfs_stdnosync;
    }
    if (vfsops->vget == nullptr) {
        vfsops->vget = vfs_stdvget;
    }
    if (vfsops->fhtovp == nullptr) {
        vfsops->fhtovp = vfs_stdfhtovp;
    }
    if (vfsops->checkexp == nullptr) {
        vfsops->checkexp = vfs_stdcheckexp;
    }
    if (vfsops->vptofh == nullptr) {
        vfsops->vptofh = vfs_stdvptofh;
    }
    if (vfsops->init == nullptr) {
        vfsops->init = vfs_stdinit;
    }
    if (vfsops->uninit == nullptr) {
        vfsops->uninit = vfs_stduninit;
    }
    if (vfsops->extattrctl == nullptr) {
        vfsops->extattrctl = vfs_stdextattrctl;
    }
    if (vfsops->sysctl == nullptr) {
        vfsops->sysctl = vfs_stdsysctl;
    }
}

int vfs_register(vfsconf *vfc)
{
    if (!va_null_ready) {
        va_null_ready = true;
    }
    if (vfc->version != VFS_VERSION) {
        printf("ERROR: filesystem %s, unsupported ABI version %x\n", vfc->name, vfc->version);
        return EINVAL;
    }
    if (find_type(vfc->name) != nullptr) {
        return EEXIST;
    }
    vfc->typenum = maxvfsconf++;
    vfc->list.next = nullptr;
    vfc->list.prev = vfsconf_last;
    if (vfsconf_last != nullptr) {
        vfsconf_last->list.next = vfc;
    } else {
        vfsconf_list = vfc;
    }
    vfsconf_last = vfc;

    // The type's own sysctl nodes under "vfs" carry its number.
    sysctl_oid *next;
    for (sysctl_oid *oidp = sysctl__vfs_children.slh_first; oidp != nullptr; oidp = next) {
        next = oidp->oid_link;
        if (streq(oidp->oid_name, vfc->name)) {
            sysctl_unregister_oid(oidp);
            oidp->oid_number = vfc->typenum;
            sysctl_register_oid(oidp);
        }
    }

    fill_defaults(vfc->vfsops);
    (void)vfc->vfsops->init(vfc);
    return 0;
}

int vfs_unregister(vfsconf *vfc)
{
    vfsconf *vfsp = find_type(vfc->name);
    if (vfsp == nullptr) {
        return EINVAL;
    }
    if (vfsp->refcount != 0) {
        return EBUSY;
    }
    if (vfc->vfsops->uninit != nullptr) {
        int error = vfc->vfsops->uninit(vfsp);
        if (error != 0) {
            return error;
        }
    }
    if (vfsp->list.prev != nullptr) {
        vfsp->list.prev->list.next = vfsp->list.next;
    } else {
        vfsconf_list = vfsp->list.next;
    }
    if (vfsp->list.next != nullptr) {
        vfsp->list.next->list.prev = vfsp->list.prev;
    } else {
        vfsconf_last = vfsp->list.prev;
    }
    vfsp->list.next = vfsp->list.prev = nullptr;
    int32_t highest = 0;
    for (vfsconf *p = vfsconf_list; p != nullptr; p = p->list.next) {
        if (p->typenum > highest) {
            highest = p->typenum;
        }
    }
    maxvfsconf = highest + 1;
    return 0;
}

} // namespace

vfsconf *vfs_byname(const char *name)
{
    if (streq(name, "ffs")) {
        name = "ufs";
    }
    return find_type(name);
}

vfsconf *vfs_byname_kld(const char *name, thread *td, int *error)
{
    vfsconf *vfsp = vfs_byname(name);
    if (vfsp != nullptr) {
        return vfsp;
    }
    // Loading a module needs privilege and an unraised secure level.
    *error = suser(td);
    if (*error != 0) {
        return nullptr;
    }
    *error = securelevel_gt(td->td_ucred, 0);
    if (*error != 0) {
        return nullptr;
    }
    linker_file_t lf = nullptr;
    *error = linker_load_module(name, nullptr, nullptr, nullptr, &lf);
    if (lf == nullptr) {
        *error = ENODEV;
    }
    if (*error != 0) {
        return nullptr;
    }
    lf->userrefs++;
    vfsp = vfs_byname(name);
    if (vfsp == nullptr) {
        lf->userrefs--;
        linker_file_unload(lf, LINKER_UNLOAD_FORCE);
        *error = ENODEV;
        return nullptr;
    }
    return vfsp;
}

int vfs_modevent(module *, int event, void *data)
{
    auto *vfc = static_cast<vfsconf *>(data);
    switch (event) {
    case VFS_MOD_LOAD:
        return vfc != nullptr ? vfs_register(vfc) : 0;
    case VFS_MOD_UNLOAD:
        return vfc != nullptr ? vfs_unregister(vfc) : 0;
    default:
        return EOPNOTSUPP;
    }
}

void vfs_freeopt(vfsoptlist *opts, vfsopt *opt)
{
    if (opt->link.prev != nullptr) {
        opt->link.prev->link.next = opt->link.next;
    } else {
        opts->first = opt->link.next;
    }
    if (opt->link.next != nullptr) {
        opt->link.next->link.prev = opt->link.prev;
    } else {
        opts->last = opt->link.prev;
    }
    free(opt->name, M_MOUNT);
    if (opt->value != nullptr) {
        free(opt->value, M_MOUNT);
    }
    free(opt, M_MOUNT);
}

void vfs_freeopts(vfsoptlist *opts)
{
    while (opts->first != nullptr) {
        vfs_freeopt(opts, opts->first);
    }
    free(opts, M_MOUNT);
}

int vfs_getopt(vfsoptlist *opts, const char *name, void **value, int *len)
{
    vfsopt *opt = findopt(opts, name);
    if (opt == nullptr) {
        return ENOENT;
    }
    if (value != nullptr) {
        *value = opt->value;
    }
    if (len != nullptr) {
        *len = opt->len;
    }
    return 0;
}

char *vfs_getopts(vfsoptlist *opts, const char *name, int *error)
{
    *error = 0;
    vfsopt *opt = findopt(opts, name);
    if (opt == nullptr) {
        return nullptr;
    }
    if (!is_string(opt)) {
        *error = EINVAL;
        return nullptr;
    }
    return static_cast<char *>(opt->value);
}

int vfs_flagopt(vfsoptlist *opts, const char *name, uint32_t *word, uint32_t bit)
{
    if (findopt(opts, name) != nullptr) {
        if (word != nullptr) {
            *word |= bit;
        }
        return 1;
    }
    if (word != nullptr) {
        *word &= ~bit;
    }
    return 0;
}

int vfs_scanopt(vfsoptlist *opts, const char *name, const char *format, ...)
{
    vfsopt *opt = findopt(opts, name);
    if (opt == nullptr || !is_string(opt)) {
        return 0;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsscanf(static_cast<const char *>(opt->value), format, ap);
    va_end(ap);
    return n;
}

int vfs_copyopt(vfsoptlist *opts, const char *name, void *dest, int len)
{
    vfsopt *opt = findopt(opts, name);
    if (opt == nullptr) {
        return ENOENT;
    }
    if (len != opt->len) {
        return EINVAL;
    }
    auto *d = static_cast<uint8_t *>(dest);
    const auto *s = static_cast<const uint8_t *>(opt->value);
    for (int i = 0; i < len; i++) {
        d[i] = s[i];
    }
    return 0;
}

int vfs_filteropt(vfsoptlist *opts, const char **legal)
{
    for (vfsopt *opt = opts->first; opt != nullptr; opt = opt->link.next) {
        const char *p = opt->name;
        if (p[0] == 'n' && p[1] == 'o') {
            p += 2;
        }
        if (in_list(p, global_opts)) {
            continue;
        }
        if (legal != nullptr && in_list(p, legal)) {
            continue;
        }
        printf("mount option <%s> is unknown\n", p);
        return EINVAL;
    }
    return 0;
}

// ---- defaults of the slots a type leaves empty ----

int vfs_stdroot(mount *, int, vnode **, thread *)
{
    return EOPNOTSUPP;
}

int vfs_stdstatfs(mount *, struct statfs *, thread *)
{
    return EOPNOTSUPP;
}

int vfs_stdvptofh(vnode *, fid *)
{
    return EOPNOTSUPP;
}

int vfs_stdquotactl(mount *, int, uint32_t, void *, thread *)
{
    return EOPNOTSUPP;
}

int vfs_stdvget(mount *, uint32_t, int, vnode **)
{
    return EOPNOTSUPP;
}

int vfs_stdfhtovp(mount *, fid *, vnode **)
{
    return EOPNOTSUPP;
}

int vfs_stdsysctl(mount *, int, sysctl_req *)
{
    return EOPNOTSUPP;
}

int vfs_stdnosync(mount *, int, thread *)
{
    return 0;
}

int vfs_stdinit(vfsconf *)
{
    return 0;
}

int vfs_stduninit(vfsconf *)
{
    return 0;
}

int vfs_stdextattrctl(mount *, int, vnode *filename_vp, int, const char *, thread *td)
{
    if (filename_vp != nullptr) {
        VOP_UNLOCK(filename_vp, 0, td);
    }
    return EOPNOTSUPP;
}

int vfs_stdcheckexp(mount *mp, const void *, int *extflagsp, ucred **credanonp)
{
    netexport *nep = mp->exportinfo;
    if (nep == nullptr || (mp->flag & MNTF_EXPORTED) == 0 || (mp->flag & MNTF_DEFEXPORTED) == 0) {
        return EACCES;
    }
    *extflagsp = nep->ne_flags;
    *credanonp = &nep->ne_anon;
    return 0;
}

} // namespace torva
