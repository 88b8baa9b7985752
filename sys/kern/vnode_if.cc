// The vnode operation interface: one description per operation, the dispatcher that finds the
// routine along a vector's chain of defaults, the re-dispatcher a stacking layer uses, and the
// calling forms that fill an argument record on the caller's stack. The hooks around some
// operations post kernel-event notes on the vnodes involved.
#include <cstddef>

#include "sys/sys/event.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/systm.h"
#include "sys/sys/vnode.h"

namespace torva {

namespace {

// The walk of step 1: the first vector of the chain that supplies the slot or a bypass.
template <typename A> int vop_dispatch(const vnodeops *vop, int (*vnodeops::*slot)(A *), A *a)
{
    while (vop != nullptr && vop->*slot == nullptr && vop->vop_bypass == nullptr) {
        vop = vop->vop_default;
    }
    if (vop == nullptr) {
        panic("vnode operation %s: no routine along the vector chain", a->a_gen.a_desc->vdesc_name);
    }
    if (vop->*slot != nullptr) {
        return (vop->*slot)(a);
    }
    return vop->vop_bypass(&a->a_gen);
}

bool vn_has_knotes(const vnode *vp)
{
    return vp->v_pollinfo != nullptr && vp->v_pollinfo->vpi_knlist.kl_first != nullptr;
}

} // namespace

void vn_knote(vnode *vp, long hint, int islocked)
{
    if ((vp->v_vflag & VV_NOKNOTE) == 0 && vn_has_knotes(vp)) {
        knote(&vp->v_pollinfo->vpi_knlist, hint, islocked);
    }
}

const vop_desc vop_default_desc = {
    "default",       0,       vop_panic, nullptr, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, nullptr,
};

constexpr int vop_islocked_vp_offsets[] = {static_cast<int>(offsetof(vop_islocked_args, a_vp)), -1};

namespace {
int vop_islocked_call(vop_generic_args *g)
{
    return VOP_ISLOCKED_AP(reinterpret_cast<vop_islocked_args *>(g));
}
} // namespace

const vop_desc vop_islocked_desc = {
    "vop_islocked",
    0,
    vop_islocked_call,
    vop_islocked_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_islocked_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_ISLOCKED_AP(vop_islocked_args *a)
{
    return VOP_ISLOCKED_APV(a->a_vp->v_op, a);
}

int VOP_ISLOCKED_APV(const vnodeops *vop, vop_islocked_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_islocked, a);
}

int VOP_ISLOCKED(vnode *vp, thread *td)
{
    vop_islocked_args a{{&vop_islocked_desc}, vp, td};
    return VOP_ISLOCKED_APV(vp->v_op, &a);
}

constexpr int vop_lookup_vp_offsets[] = {static_cast<int>(offsetof(vop_lookup_args, a_dvp)), -1};

namespace {
int vop_lookup_call(vop_generic_args *g)
{
    return VOP_LOOKUP_AP(reinterpret_cast<vop_lookup_args *>(g));
}
} // namespace

const vop_desc vop_lookup_desc = {
    "vop_lookup",
    0,
    vop_lookup_call,
    vop_lookup_vp_offsets,
    static_cast<int>(offsetof(vop_lookup_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_lookup_args, a_cnp)),
    nullptr,
};

int VOP_LOOKUP_AP(vop_lookup_args *a)
{
    return VOP_LOOKUP_APV(a->a_dvp->v_op, a);
}

int VOP_LOOKUP_APV(const vnodeops *vop, vop_lookup_args *a)
{
    vop_lookup_pre(a);
    int rc = vop_dispatch(vop, &vnodeops::vop_lookup, a);
    vop_lookup_post(a, rc);
    return rc;
}

int VOP_LOOKUP(vnode *dvp, vnode **vpp, lookup_component *cnp)
{
    vop_lookup_args a{{&vop_lookup_desc}, dvp, vpp, cnp};
    return VOP_LOOKUP_APV(dvp->v_op, &a);
}

constexpr int vop_cachedlookup_vp_offsets[] = {
    static_cast<int>(offsetof(vop_cachedlookup_args, a_dvp)), -1};

namespace {
int vop_cachedlookup_call(vop_generic_args *g)
{
    return VOP_CACHEDLOOKUP_AP(reinterpret_cast<vop_cachedlookup_args *>(g));
}
} // namespace

const vop_desc vop_cachedlookup_desc = {
    "vop_cachedlookup",
    0,
    vop_cachedlookup_call,
    vop_cachedlookup_vp_offsets,
    static_cast<int>(offsetof(vop_cachedlookup_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_cachedlookup_args, a_cnp)),
    nullptr,
};

int VOP_CACHEDLOOKUP_AP(vop_cachedlookup_args *a)
{
    return VOP_CACHEDLOOKUP_APV(a->a_dvp->v_op, a);
}

int VOP_CACHEDLOOKUP_APV(const vnodeops *vop, vop_cachedlookup_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_cachedlookup, a);
}

int VOP_CACHEDLOOKUP(vnode *dvp, vnode **vpp, lookup_component *cnp)
{
    vop_cachedlookup_args a{{&vop_cachedlookup_desc}, dvp, vpp, cnp};
    return VOP_CACHEDLOOKUP_APV(dvp->v_op, &a);
}

constexpr int vop_create_vp_offsets[] = {static_cast<int>(offsetof(vop_create_args, a_dvp)), -1};

namespace {
int vop_create_call(vop_generic_args *g)
{
    return VOP_CREATE_AP(reinterpret_cast<vop_create_args *>(g));
}
} // namespace

const vop_desc vop_create_desc = {
    "vop_create",
    0,
    vop_create_call,
    vop_create_vp_offsets,
    static_cast<int>(offsetof(vop_create_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_create_args, a_cnp)),
    nullptr,
};

int VOP_CREATE_AP(vop_create_args *a)
{
    return VOP_CREATE_APV(a->a_dvp->v_op, a);
}

int VOP_CREATE_APV(const vnodeops *vop, vop_create_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_create, a);
    vop_create_post(a, rc);
    return rc;
}

int VOP_CREATE(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap)
{
    vop_create_args a{{&vop_create_desc}, dvp, vpp, cnp, vap};
    return VOP_CREATE_APV(dvp->v_op, &a);
}

constexpr int vop_whiteout_vp_offsets[] = {static_cast<int>(offsetof(vop_whiteout_args, a_dvp)),
                                           -1};

namespace {
int vop_whiteout_call(vop_generic_args *g)
{
    return VOP_WHITEOUT_AP(reinterpret_cast<vop_whiteout_args *>(g));
}
} // namespace

const vop_desc vop_whiteout_desc = {
    "vop_whiteout",    0,
    vop_whiteout_call, vop_whiteout_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   static_cast<int>(offsetof(vop_whiteout_args, a_cnp)),
    nullptr,
};

int VOP_WHITEOUT_AP(vop_whiteout_args *a)
{
    return VOP_WHITEOUT_APV(a->a_dvp->v_op, a);
}

int VOP_WHITEOUT_APV(const vnodeops *vop, vop_whiteout_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_whiteout, a);
}

int VOP_WHITEOUT(vnode *dvp, lookup_component *cnp, int flags)
{
    vop_whiteout_args a{{&vop_whiteout_desc}, dvp, cnp, flags};
    return VOP_WHITEOUT_APV(dvp->v_op, &a);
}

constexpr int vop_mknod_vp_offsets[] = {static_cast<int>(offsetof(vop_mknod_args, a_dvp)), -1};

namespace {
int vop_mknod_call(vop_generic_args *g)
{
    return VOP_MKNOD_AP(reinterpret_cast<vop_mknod_args *>(g));
}
} // namespace

const vop_desc vop_mknod_desc = {
    "vop_mknod",
    0,
    vop_mknod_call,
    vop_mknod_vp_offsets,
    static_cast<int>(offsetof(vop_mknod_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_mknod_args, a_cnp)),
    nullptr,
};

int VOP_MKNOD_AP(vop_mknod_args *a)
{
    return VOP_MKNOD_APV(a->a_dvp->v_op, a);
}

int VOP_MKNOD_APV(const vnodeops *vop, vop_mknod_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_mknod, a);
    vop_mknod_post(a, rc);
    return rc;
}

int VOP_MKNOD(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap)
{
    vop_mknod_args a{{&vop_mknod_desc}, dvp, vpp, cnp, vap};
    return VOP_MKNOD_APV(dvp->v_op, &a);
}

constexpr int vop_open_vp_offsets[] = {static_cast<int>(offsetof(vop_open_args, a_vp)), -1};

namespace {
int vop_open_call(vop_generic_args *g)
{
    return VOP_OPEN_AP(reinterpret_cast<vop_open_args *>(g));
}
} // namespace

const vop_desc vop_open_desc = {
    "vop_open",
    0,
    vop_open_call,
    vop_open_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_open_args, a_cred)),
    static_cast<int>(offsetof(vop_open_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_OPEN_AP(vop_open_args *a)
{
    return VOP_OPEN_APV(a->a_vp->v_op, a);
}

int VOP_OPEN_APV(const vnodeops *vop, vop_open_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_open, a);
}

int VOP_OPEN(vnode *vp, int mode, ucred *cred, thread *td, int fdidx)
{
    vop_open_args a{{&vop_open_desc}, vp, mode, cred, td, fdidx};
    return VOP_OPEN_APV(vp->v_op, &a);
}

constexpr int vop_close_vp_offsets[] = {static_cast<int>(offsetof(vop_close_args, a_vp)), -1};

namespace {
int vop_close_call(vop_generic_args *g)
{
    return VOP_CLOSE_AP(reinterpret_cast<vop_close_args *>(g));
}
} // namespace

const vop_desc vop_close_desc = {
    "vop_close",
    0,
    vop_close_call,
    vop_close_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_close_args, a_cred)),
    static_cast<int>(offsetof(vop_close_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_CLOSE_AP(vop_close_args *a)
{
    return VOP_CLOSE_APV(a->a_vp->v_op, a);
}

int VOP_CLOSE_APV(const vnodeops *vop, vop_close_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_close, a);
}

int VOP_CLOSE(vnode *vp, int fflag, ucred *cred, thread *td)
{
    vop_close_args a{{&vop_close_desc}, vp, fflag, cred, td};
    return VOP_CLOSE_APV(vp->v_op, &a);
}

constexpr int vop_access_vp_offsets[] = {static_cast<int>(offsetof(vop_access_args, a_vp)), -1};

namespace {
int vop_access_call(vop_generic_args *g)
{
    return VOP_ACCESS_AP(reinterpret_cast<vop_access_args *>(g));
}
} // namespace

const vop_desc vop_access_desc = {
    "vop_access",
    0,
    vop_access_call,
    vop_access_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_access_args, a_cred)),
    static_cast<int>(offsetof(vop_access_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_ACCESS_AP(vop_access_args *a)
{
    return VOP_ACCESS_APV(a->a_vp->v_op, a);
}

int VOP_ACCESS_APV(const vnodeops *vop, vop_access_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_access, a);
}

int VOP_ACCESS(vnode *vp, int mode, ucred *cred, thread *td)
{
    vop_access_args a{{&vop_access_desc}, vp, mode, cred, td};
    return VOP_ACCESS_APV(vp->v_op, &a);
}

constexpr int vop_getattr_vp_offsets[] = {static_cast<int>(offsetof(vop_getattr_args, a_vp)), -1};

namespace {
int vop_getattr_call(vop_generic_args *g)
{
    return VOP_GETATTR_AP(reinterpret_cast<vop_getattr_args *>(g));
}
} // namespace

const vop_desc vop_getattr_desc = {
    "vop_getattr",
    0,
    vop_getattr_call,
    vop_getattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_getattr_args, a_cred)),
    static_cast<int>(offsetof(vop_getattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_GETATTR_AP(vop_getattr_args *a)
{
    return VOP_GETATTR_APV(a->a_vp->v_op, a);
}

int VOP_GETATTR_APV(const vnodeops *vop, vop_getattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_getattr, a);
}

int VOP_GETATTR(vnode *vp, vattr *vap, ucred *cred, thread *td)
{
    vop_getattr_args a{{&vop_getattr_desc}, vp, vap, cred, td};
    return VOP_GETATTR_APV(vp->v_op, &a);
}

constexpr int vop_setattr_vp_offsets[] = {static_cast<int>(offsetof(vop_setattr_args, a_vp)), -1};

namespace {
int vop_setattr_call(vop_generic_args *g)
{
    return VOP_SETATTR_AP(reinterpret_cast<vop_setattr_args *>(g));
}
} // namespace

const vop_desc vop_setattr_desc = {
    "vop_setattr",
    0,
    vop_setattr_call,
    vop_setattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_setattr_args, a_cred)),
    static_cast<int>(offsetof(vop_setattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_SETATTR_AP(vop_setattr_args *a)
{
    return VOP_SETATTR_APV(a->a_vp->v_op, a);
}

int VOP_SETATTR_APV(const vnodeops *vop, vop_setattr_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_setattr, a);
    vop_setattr_post(a, rc);
    return rc;
}

int VOP_SETATTR(vnode *vp, vattr *vap, ucred *cred, thread *td)
{
    vop_setattr_args a{{&vop_setattr_desc}, vp, vap, cred, td};
    return VOP_SETATTR_APV(vp->v_op, &a);
}

constexpr int vop_read_vp_offsets[] = {static_cast<int>(offsetof(vop_read_args, a_vp)), -1};

namespace {
int vop_read_call(vop_generic_args *g)
{
    return VOP_READ_AP(reinterpret_cast<vop_read_args *>(g));
}
} // namespace

const vop_desc vop_read_desc = {
    "vop_read",      0,
    vop_read_call,   vop_read_vp_offsets,
    VDESC_NO_OFFSET, static_cast<int>(offsetof(vop_read_args, a_cred)),
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr,
};

int VOP_READ_AP(vop_read_args *a)
{
    return VOP_READ_APV(a->a_vp->v_op, a);
}

int VOP_READ_APV(const vnodeops *vop, vop_read_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_read, a);
}

int VOP_READ(vnode *vp, uio *uio, int ioflag, ucred *cred)
{
    vop_read_args a{{&vop_read_desc}, vp, uio, ioflag, cred};
    return VOP_READ_APV(vp->v_op, &a);
}

constexpr int vop_write_vp_offsets[] = {static_cast<int>(offsetof(vop_write_args, a_vp)), -1};

namespace {
int vop_write_call(vop_generic_args *g)
{
    return VOP_WRITE_AP(reinterpret_cast<vop_write_args *>(g));
}
} // namespace

const vop_desc vop_write_desc = {
    "vop_write",     0,
    vop_write_call,  vop_write_vp_offsets,
    VDESC_NO_OFFSET, static_cast<int>(offsetof(vop_write_args, a_cred)),
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr,
};

int VOP_WRITE_AP(vop_write_args *a)
{
    return VOP_WRITE_APV(a->a_vp->v_op, a);
}

int VOP_WRITE_APV(const vnodeops *vop, vop_write_args *a)
{
    // The write hooks: the size and offset before the write decide the notes after it.
    vnode *vp = a->a_vp;
    bool watched = vn_has_knotes(vp);
    int64_t osize = 0;
    int64_t ooffset = 0;
    if (watched) {
        vattr va{};
        int error = VOP_GETATTR(vp, &va, a->a_cred, curthread);
        if (error != 0) {
            return error;
        }
        osize = va.va_size;
        ooffset = a->a_uio->uio_offset;
    }
    int rc = vop_dispatch(vop, &vnodeops::vop_write, a);
    if (rc == 0 && watched && vn_has_knotes(vp) && (vp->v_vflag & VV_NOKNOTE) == 0 &&
        a->a_uio->uio_offset > ooffset) {
        knote(&vp->v_pollinfo->vpi_knlist,
              NOTE_WRITE | (a->a_uio->uio_offset > osize ? long{NOTE_EXTEND} : 0L), 1);
    }
    return rc;
}

int VOP_WRITE(vnode *vp, uio *uio, int ioflag, ucred *cred)
{
    vop_write_args a{{&vop_write_desc}, vp, uio, ioflag, cred};
    return VOP_WRITE_APV(vp->v_op, &a);
}

constexpr int vop_lease_vp_offsets[] = {static_cast<int>(offsetof(vop_lease_args, a_vp)), -1};

namespace {
int vop_lease_call(vop_generic_args *g)
{
    return VOP_LEASE_AP(reinterpret_cast<vop_lease_args *>(g));
}
} // namespace

const vop_desc vop_lease_desc = {
    "vop_lease",
    0,
    vop_lease_call,
    vop_lease_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_lease_args, a_cred)),
    static_cast<int>(offsetof(vop_lease_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_LEASE_AP(vop_lease_args *a)
{
    return VOP_LEASE_APV(a->a_vp->v_op, a);
}

int VOP_LEASE_APV(const vnodeops *vop, vop_lease_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_lease, a);
}

int VOP_LEASE(vnode *vp, thread *td, ucred *cred, int flag)
{
    vop_lease_args a{{&vop_lease_desc}, vp, td, cred, flag};
    return VOP_LEASE_APV(vp->v_op, &a);
}

constexpr int vop_ioctl_vp_offsets[] = {static_cast<int>(offsetof(vop_ioctl_args, a_vp)), -1};

namespace {
int vop_ioctl_call(vop_generic_args *g)
{
    return VOP_IOCTL_AP(reinterpret_cast<vop_ioctl_args *>(g));
}
} // namespace

const vop_desc vop_ioctl_desc = {
    "vop_ioctl",
    0,
    vop_ioctl_call,
    vop_ioctl_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_ioctl_args, a_cred)),
    static_cast<int>(offsetof(vop_ioctl_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_IOCTL_AP(vop_ioctl_args *a)
{
    return VOP_IOCTL_APV(a->a_vp->v_op, a);
}

int VOP_IOCTL_APV(const vnodeops *vop, vop_ioctl_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_ioctl, a);
}

int VOP_IOCTL(vnode *vp, unsigned long command, void *data, int fflag, ucred *cred, thread *td)
{
    vop_ioctl_args a{{&vop_ioctl_desc}, vp, command, data, fflag, cred, td};
    return VOP_IOCTL_APV(vp->v_op, &a);
}

constexpr int vop_poll_vp_offsets[] = {static_cast<int>(offsetof(vop_poll_args, a_vp)), -1};

namespace {
int vop_poll_call(vop_generic_args *g)
{
    return VOP_POLL_AP(reinterpret_cast<vop_poll_args *>(g));
}
} // namespace

const vop_desc vop_poll_desc = {
    "vop_poll",
    0,
    vop_poll_call,
    vop_poll_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_poll_args, a_cred)),
    static_cast<int>(offsetof(vop_poll_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_POLL_AP(vop_poll_args *a)
{
    return VOP_POLL_APV(a->a_vp->v_op, a);
}

int VOP_POLL_APV(const vnodeops *vop, vop_poll_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_poll, a);
}

int VOP_POLL(vnode *vp, int events, ucred *cred, thread *td)
{
    vop_poll_args a{{&vop_poll_desc}, vp, events, cred, td};
    return VOP_POLL_APV(vp->v_op, &a);
}

constexpr int vop_kqfilter_vp_offsets[] = {static_cast<int>(offsetof(vop_kqfilter_args, a_vp)), -1};

namespace {
int vop_kqfilter_call(vop_generic_args *g)
{
    return VOP_KQFILTER_AP(reinterpret_cast<vop_kqfilter_args *>(g));
}
} // namespace

const vop_desc vop_kqfilter_desc = {
    "vop_kqfilter",    0,
    vop_kqfilter_call, vop_kqfilter_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_KQFILTER_AP(vop_kqfilter_args *a)
{
    return VOP_KQFILTER_APV(a->a_vp->v_op, a);
}

int VOP_KQFILTER_APV(const vnodeops *vop, vop_kqfilter_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_kqfilter, a);
}

int VOP_KQFILTER(vnode *vp, struct knote *kn)
{
    vop_kqfilter_args a{{&vop_kqfilter_desc}, vp, kn};
    return VOP_KQFILTER_APV(vp->v_op, &a);
}

constexpr int vop_revoke_vp_offsets[] = {static_cast<int>(offsetof(vop_revoke_args, a_vp)), -1};

namespace {
int vop_revoke_call(vop_generic_args *g)
{
    return VOP_REVOKE_AP(reinterpret_cast<vop_revoke_args *>(g));
}
} // namespace

const vop_desc vop_revoke_desc = {
    "vop_revoke",    0,
    vop_revoke_call, vop_revoke_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr,
};

int VOP_REVOKE_AP(vop_revoke_args *a)
{
    return VOP_REVOKE_APV(a->a_vp->v_op, a);
}

int VOP_REVOKE_APV(const vnodeops *vop, vop_revoke_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_revoke, a);
}

int VOP_REVOKE(vnode *vp, int flags)
{
    vop_revoke_args a{{&vop_revoke_desc}, vp, flags};
    return VOP_REVOKE_APV(vp->v_op, &a);
}

constexpr int vop_fsync_vp_offsets[] = {static_cast<int>(offsetof(vop_fsync_args, a_vp)), -1};

namespace {
int vop_fsync_call(vop_generic_args *g)
{
    return VOP_FSYNC_AP(reinterpret_cast<vop_fsync_args *>(g));
}
} // namespace

const vop_desc vop_fsync_desc = {
    "vop_fsync",
    0,
    vop_fsync_call,
    vop_fsync_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_fsync_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_FSYNC_AP(vop_fsync_args *a)
{
    return VOP_FSYNC_APV(a->a_vp->v_op, a);
}

int VOP_FSYNC_APV(const vnodeops *vop, vop_fsync_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_fsync, a);
}

int VOP_FSYNC(vnode *vp, int waitfor, thread *td)
{
    vop_fsync_args a{{&vop_fsync_desc}, vp, waitfor, td};
    return VOP_FSYNC_APV(vp->v_op, &a);
}

constexpr int vop_remove_vp_offsets[] = {static_cast<int>(offsetof(vop_remove_args, a_dvp)),
                                         static_cast<int>(offsetof(vop_remove_args, a_vp)), -1};

namespace {
int vop_remove_call(vop_generic_args *g)
{
    return VOP_REMOVE_AP(reinterpret_cast<vop_remove_args *>(g));
}
} // namespace

const vop_desc vop_remove_desc = {
    "vop_remove",    0,
    vop_remove_call, vop_remove_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, static_cast<int>(offsetof(vop_remove_args, a_cnp)),
    nullptr,
};

int VOP_REMOVE_AP(vop_remove_args *a)
{
    return VOP_REMOVE_APV(a->a_dvp->v_op, a);
}

int VOP_REMOVE_APV(const vnodeops *vop, vop_remove_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_remove, a);
    vop_remove_post(a, rc);
    return rc;
}

int VOP_REMOVE(vnode *dvp, vnode *vp, lookup_component *cnp)
{
    vop_remove_args a{{&vop_remove_desc}, dvp, vp, cnp};
    return VOP_REMOVE_APV(dvp->v_op, &a);
}

constexpr int vop_link_vp_offsets[] = {static_cast<int>(offsetof(vop_link_args, a_tdvp)),
                                       static_cast<int>(offsetof(vop_link_args, a_vp)), -1};

namespace {
int vop_link_call(vop_generic_args *g)
{
    return VOP_LINK_AP(reinterpret_cast<vop_link_args *>(g));
}
} // namespace

const vop_desc vop_link_desc = {
    "vop_link",      0,
    vop_link_call,   vop_link_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, static_cast<int>(offsetof(vop_link_args, a_cnp)),
    nullptr,
};

int VOP_LINK_AP(vop_link_args *a)
{
    return VOP_LINK_APV(a->a_tdvp->v_op, a);
}

int VOP_LINK_APV(const vnodeops *vop, vop_link_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_link, a);
    vop_link_post(a, rc);
    return rc;
}

int VOP_LINK(vnode *tdvp, vnode *vp, lookup_component *cnp)
{
    vop_link_args a{{&vop_link_desc}, tdvp, vp, cnp};
    return VOP_LINK_APV(tdvp->v_op, &a);
}

constexpr int vop_rename_vp_offsets[] = {static_cast<int>(offsetof(vop_rename_args, a_fdvp)),
                                         static_cast<int>(offsetof(vop_rename_args, a_fvp)),
                                         static_cast<int>(offsetof(vop_rename_args, a_tdvp)),
                                         static_cast<int>(offsetof(vop_rename_args, a_tvp)), -1};

namespace {
int vop_rename_call(vop_generic_args *g)
{
    return VOP_RENAME_AP(reinterpret_cast<vop_rename_args *>(g));
}
} // namespace

const vop_desc vop_rename_desc = {
    "vop_rename",
    VDESC_VP0_WILLRELE | VDESC_VP1_WILLRELE | VDESC_VP2_WILLRELE | VDESC_VP3_WILLRELE,
    vop_rename_call,
    vop_rename_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_rename_args, a_fcnp)),
    nullptr,
};

int VOP_RENAME_AP(vop_rename_args *a)
{
    return VOP_RENAME_APV(a->a_fdvp->v_op, a);
}

int VOP_RENAME_APV(const vnodeops *vop, vop_rename_args *a)
{
    vop_rename_pre(a);
    int rc = vop_dispatch(vop, &vnodeops::vop_rename, a);
    vop_rename_post(a, rc);
    return rc;
}

int VOP_RENAME(vnode *fdvp, vnode *fvp, lookup_component *fcnp, vnode *tdvp, vnode *tvp,
               lookup_component *tcnp)
{
    vop_rename_args a{{&vop_rename_desc}, fdvp, fvp, fcnp, tdvp, tvp, tcnp};
    return VOP_RENAME_APV(fdvp->v_op, &a);
}

constexpr int vop_mkdir_vp_offsets[] = {static_cast<int>(offsetof(vop_mkdir_args, a_dvp)), -1};

namespace {
int vop_mkdir_call(vop_generic_args *g)
{
    return VOP_MKDIR_AP(reinterpret_cast<vop_mkdir_args *>(g));
}
} // namespace

const vop_desc vop_mkdir_desc = {
    "vop_mkdir",
    0,
    vop_mkdir_call,
    vop_mkdir_vp_offsets,
    static_cast<int>(offsetof(vop_mkdir_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_mkdir_args, a_cnp)),
    nullptr,
};

int VOP_MKDIR_AP(vop_mkdir_args *a)
{
    return VOP_MKDIR_APV(a->a_dvp->v_op, a);
}

int VOP_MKDIR_APV(const vnodeops *vop, vop_mkdir_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_mkdir, a);
    vop_mkdir_post(a, rc);
    return rc;
}

int VOP_MKDIR(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap)
{
    vop_mkdir_args a{{&vop_mkdir_desc}, dvp, vpp, cnp, vap};
    return VOP_MKDIR_APV(dvp->v_op, &a);
}

constexpr int vop_rmdir_vp_offsets[] = {static_cast<int>(offsetof(vop_rmdir_args, a_dvp)),
                                        static_cast<int>(offsetof(vop_rmdir_args, a_vp)), -1};

namespace {
int vop_rmdir_call(vop_generic_args *g)
{
    return VOP_RMDIR_AP(reinterpret_cast<vop_rmdir_args *>(g));
}
} // namespace

const vop_desc vop_rmdir_desc = {
    "vop_rmdir",     0,
    vop_rmdir_call,  vop_rmdir_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, static_cast<int>(offsetof(vop_rmdir_args, a_cnp)),
    nullptr,
};

int VOP_RMDIR_AP(vop_rmdir_args *a)
{
    return VOP_RMDIR_APV(a->a_dvp->v_op, a);
}

int VOP_RMDIR_APV(const vnodeops *vop, vop_rmdir_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_rmdir, a);
    vop_rmdir_post(a, rc);
    return rc;
}

int VOP_RMDIR(vnode *dvp, vnode *vp, lookup_component *cnp)
{
    vop_rmdir_args a{{&vop_rmdir_desc}, dvp, vp, cnp};
    return VOP_RMDIR_APV(dvp->v_op, &a);
}

constexpr int vop_symlink_vp_offsets[] = {static_cast<int>(offsetof(vop_symlink_args, a_dvp)), -1};

namespace {
int vop_symlink_call(vop_generic_args *g)
{
    return VOP_SYMLINK_AP(reinterpret_cast<vop_symlink_args *>(g));
}
} // namespace

const vop_desc vop_symlink_desc = {
    "vop_symlink",
    0,
    vop_symlink_call,
    vop_symlink_vp_offsets,
    static_cast<int>(offsetof(vop_symlink_args, a_vpp)),
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_symlink_args, a_cnp)),
    nullptr,
};

int VOP_SYMLINK_AP(vop_symlink_args *a)
{
    return VOP_SYMLINK_APV(a->a_dvp->v_op, a);
}

int VOP_SYMLINK_APV(const vnodeops *vop, vop_symlink_args *a)
{
    int rc = vop_dispatch(vop, &vnodeops::vop_symlink, a);
    vop_symlink_post(a, rc);
    return rc;
}

int VOP_SYMLINK(vnode *dvp, vnode **vpp, lookup_component *cnp, vattr *vap, char *target)
{
    vop_symlink_args a{{&vop_symlink_desc}, dvp, vpp, cnp, vap, target};
    return VOP_SYMLINK_APV(dvp->v_op, &a);
}

constexpr int vop_readdir_vp_offsets[] = {static_cast<int>(offsetof(vop_readdir_args, a_vp)), -1};

namespace {
int vop_readdir_call(vop_generic_args *g)
{
    return VOP_READDIR_AP(reinterpret_cast<vop_readdir_args *>(g));
}
} // namespace

const vop_desc vop_readdir_desc = {
    "vop_readdir",    0,
    vop_readdir_call, vop_readdir_vp_offsets,
    VDESC_NO_OFFSET,  static_cast<int>(offsetof(vop_readdir_args, a_cred)),
    VDESC_NO_OFFSET,  VDESC_NO_OFFSET,
    nullptr,
};

int VOP_READDIR_AP(vop_readdir_args *a)
{
    return VOP_READDIR_APV(a->a_vp->v_op, a);
}

int VOP_READDIR_APV(const vnodeops *vop, vop_readdir_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_readdir, a);
}

int VOP_READDIR(vnode *vp, uio *uio, ucred *cred, int *eofflag, int *ncookies, uint32_t **cookies)
{
    vop_readdir_args a{{&vop_readdir_desc}, vp, uio, cred, eofflag, ncookies, cookies};
    return VOP_READDIR_APV(vp->v_op, &a);
}

constexpr int vop_readlink_vp_offsets[] = {static_cast<int>(offsetof(vop_readlink_args, a_vp)), -1};

namespace {
int vop_readlink_call(vop_generic_args *g)
{
    return VOP_READLINK_AP(reinterpret_cast<vop_readlink_args *>(g));
}
} // namespace

const vop_desc vop_readlink_desc = {
    "vop_readlink",    0,
    vop_readlink_call, vop_readlink_vp_offsets,
    VDESC_NO_OFFSET,   static_cast<int>(offsetof(vop_readlink_args, a_cred)),
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_READLINK_AP(vop_readlink_args *a)
{
    return VOP_READLINK_APV(a->a_vp->v_op, a);
}

int VOP_READLINK_APV(const vnodeops *vop, vop_readlink_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_readlink, a);
}

int VOP_READLINK(vnode *vp, uio *uio, ucred *cred)
{
    vop_readlink_args a{{&vop_readlink_desc}, vp, uio, cred};
    return VOP_READLINK_APV(vp->v_op, &a);
}

constexpr int vop_inactive_vp_offsets[] = {static_cast<int>(offsetof(vop_inactive_args, a_vp)), -1};

namespace {
int vop_inactive_call(vop_generic_args *g)
{
    return VOP_INACTIVE_AP(reinterpret_cast<vop_inactive_args *>(g));
}
} // namespace

const vop_desc vop_inactive_desc = {
    "vop_inactive",
    0,
    vop_inactive_call,
    vop_inactive_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_inactive_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_INACTIVE_AP(vop_inactive_args *a)
{
    return VOP_INACTIVE_APV(a->a_vp->v_op, a);
}

int VOP_INACTIVE_APV(const vnodeops *vop, vop_inactive_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_inactive, a);
}

int VOP_INACTIVE(vnode *vp, thread *td)
{
    vop_inactive_args a{{&vop_inactive_desc}, vp, td};
    return VOP_INACTIVE_APV(vp->v_op, &a);
}

constexpr int vop_reclaim_vp_offsets[] = {static_cast<int>(offsetof(vop_reclaim_args, a_vp)), -1};

namespace {
int vop_reclaim_call(vop_generic_args *g)
{
    return VOP_RECLAIM_AP(reinterpret_cast<vop_reclaim_args *>(g));
}
} // namespace

const vop_desc vop_reclaim_desc = {
    "vop_reclaim",
    0,
    vop_reclaim_call,
    vop_reclaim_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_reclaim_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_RECLAIM_AP(vop_reclaim_args *a)
{
    return VOP_RECLAIM_APV(a->a_vp->v_op, a);
}

int VOP_RECLAIM_APV(const vnodeops *vop, vop_reclaim_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_reclaim, a);
}

int VOP_RECLAIM(vnode *vp, thread *td)
{
    vop_reclaim_args a{{&vop_reclaim_desc}, vp, td};
    return VOP_RECLAIM_APV(vp->v_op, &a);
}

constexpr int vop_lock_vp_offsets[] = {static_cast<int>(offsetof(vop_lock_args, a_vp)), -1};

namespace {
int vop_lock_call(vop_generic_args *g)
{
    return VOP_LOCK_AP(reinterpret_cast<vop_lock_args *>(g));
}
} // namespace

const vop_desc vop_lock_desc = {
    "vop_lock",
    0,
    vop_lock_call,
    vop_lock_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_lock_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_LOCK_AP(vop_lock_args *a)
{
    return VOP_LOCK_APV(a->a_vp->v_op, a);
}

int VOP_LOCK_APV(const vnodeops *vop, vop_lock_args *a)
{
    vop_lock_pre(a);
    int rc = vop_dispatch(vop, &vnodeops::vop_lock, a);
    vop_lock_post(a, rc);
    return rc;
}

int VOP_LOCK(vnode *vp, int flags, thread *td)
{
    vop_lock_args a{{&vop_lock_desc}, vp, flags, td};
    return VOP_LOCK_APV(vp->v_op, &a);
}

constexpr int vop_unlock_vp_offsets[] = {static_cast<int>(offsetof(vop_unlock_args, a_vp)), -1};

namespace {
int vop_unlock_call(vop_generic_args *g)
{
    return VOP_UNLOCK_AP(reinterpret_cast<vop_unlock_args *>(g));
}
} // namespace

const vop_desc vop_unlock_desc = {
    "vop_unlock",
    0,
    vop_unlock_call,
    vop_unlock_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_unlock_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_UNLOCK_AP(vop_unlock_args *a)
{
    return VOP_UNLOCK_APV(a->a_vp->v_op, a);
}

int VOP_UNLOCK_APV(const vnodeops *vop, vop_unlock_args *a)
{
    vop_unlock_pre(a);
    int rc = vop_dispatch(vop, &vnodeops::vop_unlock, a);
    vop_unlock_post(a, rc);
    return rc;
}

int VOP_UNLOCK(vnode *vp, int flags, thread *td)
{
    vop_unlock_args a{{&vop_unlock_desc}, vp, flags, td};
    return VOP_UNLOCK_APV(vp->v_op, &a);
}

constexpr int vop_bmap_vp_offsets[] = {static_cast<int>(offsetof(vop_bmap_args, a_vp)), -1};

namespace {
int vop_bmap_call(vop_generic_args *g)
{
    return VOP_BMAP_AP(reinterpret_cast<vop_bmap_args *>(g));
}
} // namespace

const vop_desc vop_bmap_desc = {
    "vop_bmap",      0,
    vop_bmap_call,   vop_bmap_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr,
};

int VOP_BMAP_AP(vop_bmap_args *a)
{
    return VOP_BMAP_APV(a->a_vp->v_op, a);
}

int VOP_BMAP_APV(const vnodeops *vop, vop_bmap_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_bmap, a);
}

int VOP_BMAP(vnode *vp, int64_t bn, bufobj **bop, int64_t *bnp, int *runp, int *runb)
{
    vop_bmap_args a{{&vop_bmap_desc}, vp, bn, bop, bnp, runp, runb};
    return VOP_BMAP_APV(vp->v_op, &a);
}

constexpr int vop_strategy_vp_offsets[] = {static_cast<int>(offsetof(vop_strategy_args, a_vp)), -1};

namespace {
int vop_strategy_call(vop_generic_args *g)
{
    return VOP_STRATEGY_AP(reinterpret_cast<vop_strategy_args *>(g));
}
} // namespace

const vop_desc vop_strategy_desc = {
    "vop_strategy",    0,
    vop_strategy_call, vop_strategy_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_STRATEGY_AP(vop_strategy_args *a)
{
    return VOP_STRATEGY_APV(a->a_vp->v_op, a);
}

int VOP_STRATEGY_APV(const vnodeops *vop, vop_strategy_args *a)
{
    vop_strategy_pre(a);
    return vop_dispatch(vop, &vnodeops::vop_strategy, a);
}

int VOP_STRATEGY(vnode *vp, buf *bp)
{
    vop_strategy_args a{{&vop_strategy_desc}, vp, bp};
    return VOP_STRATEGY_APV(vp->v_op, &a);
}

constexpr int vop_getwritemount_vp_offsets[] = {
    static_cast<int>(offsetof(vop_getwritemount_args, a_vp)), -1};

namespace {
int vop_getwritemount_call(vop_generic_args *g)
{
    return VOP_GETWRITEMOUNT_AP(reinterpret_cast<vop_getwritemount_args *>(g));
}
} // namespace

const vop_desc vop_getwritemount_desc = {
    "vop_getwritemount",
    0,
    vop_getwritemount_call,
    vop_getwritemount_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_GETWRITEMOUNT_AP(vop_getwritemount_args *a)
{
    return VOP_GETWRITEMOUNT_APV(a->a_vp->v_op, a);
}

int VOP_GETWRITEMOUNT_APV(const vnodeops *vop, vop_getwritemount_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_getwritemount, a);
}

int VOP_GETWRITEMOUNT(vnode *vp, mount **mpp)
{
    vop_getwritemount_args a{{&vop_getwritemount_desc}, vp, mpp};
    return VOP_GETWRITEMOUNT_APV(vp->v_op, &a);
}

constexpr int vop_print_vp_offsets[] = {static_cast<int>(offsetof(vop_print_args, a_vp)), -1};

namespace {
int vop_print_call(vop_generic_args *g)
{
    return VOP_PRINT_AP(reinterpret_cast<vop_print_args *>(g));
}
} // namespace

const vop_desc vop_print_desc = {
    "vop_print",     0,
    vop_print_call,  vop_print_vp_offsets,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    VDESC_NO_OFFSET, VDESC_NO_OFFSET,
    nullptr,
};

int VOP_PRINT_AP(vop_print_args *a)
{
    return VOP_PRINT_APV(a->a_vp->v_op, a);
}

int VOP_PRINT_APV(const vnodeops *vop, vop_print_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_print, a);
}

int VOP_PRINT(vnode *vp)
{
    vop_print_args a{{&vop_print_desc}, vp};
    return VOP_PRINT_APV(vp->v_op, &a);
}

constexpr int vop_pathconf_vp_offsets[] = {static_cast<int>(offsetof(vop_pathconf_args, a_vp)), -1};

namespace {
int vop_pathconf_call(vop_generic_args *g)
{
    return VOP_PATHCONF_AP(reinterpret_cast<vop_pathconf_args *>(g));
}
} // namespace

const vop_desc vop_pathconf_desc = {
    "vop_pathconf",    0,
    vop_pathconf_call, vop_pathconf_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_PATHCONF_AP(vop_pathconf_args *a)
{
    return VOP_PATHCONF_APV(a->a_vp->v_op, a);
}

int VOP_PATHCONF_APV(const vnodeops *vop, vop_pathconf_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_pathconf, a);
}

int VOP_PATHCONF(vnode *vp, int name, int32_t *retval)
{
    vop_pathconf_args a{{&vop_pathconf_desc}, vp, name, retval};
    return VOP_PATHCONF_APV(vp->v_op, &a);
}

constexpr int vop_advlock_vp_offsets[] = {static_cast<int>(offsetof(vop_advlock_args, a_vp)), -1};

namespace {
int vop_advlock_call(vop_generic_args *g)
{
    return VOP_ADVLOCK_AP(reinterpret_cast<vop_advlock_args *>(g));
}
} // namespace

const vop_desc vop_advlock_desc = {
    "vop_advlock",    0,
    vop_advlock_call, vop_advlock_vp_offsets,
    VDESC_NO_OFFSET,  VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,  VDESC_NO_OFFSET,
    nullptr,
};

int VOP_ADVLOCK_AP(vop_advlock_args *a)
{
    return VOP_ADVLOCK_APV(a->a_vp->v_op, a);
}

int VOP_ADVLOCK_APV(const vnodeops *vop, vop_advlock_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_advlock, a);
}

int VOP_ADVLOCK(vnode *vp, void *id, int op, flock *fl, int flags)
{
    vop_advlock_args a{{&vop_advlock_desc}, vp, id, op, fl, flags};
    return VOP_ADVLOCK_APV(vp->v_op, &a);
}

constexpr int vop_reallocblks_vp_offsets[] = {
    static_cast<int>(offsetof(vop_reallocblks_args, a_vp)), -1};

namespace {
int vop_reallocblks_call(vop_generic_args *g)
{
    return VOP_REALLOCBLKS_AP(reinterpret_cast<vop_reallocblks_args *>(g));
}
} // namespace

const vop_desc vop_reallocblks_desc = {
    "vop_reallocblks",
    0,
    vop_reallocblks_call,
    vop_reallocblks_vp_offsets,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_REALLOCBLKS_AP(vop_reallocblks_args *a)
{
    return VOP_REALLOCBLKS_APV(a->a_vp->v_op, a);
}

int VOP_REALLOCBLKS_APV(const vnodeops *vop, vop_reallocblks_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_reallocblks, a);
}

int VOP_REALLOCBLKS(vnode *vp, void *buflist)
{
    vop_reallocblks_args a{{&vop_reallocblks_desc}, vp, buflist};
    return VOP_REALLOCBLKS_APV(vp->v_op, &a);
}

constexpr int vop_getpages_vp_offsets[] = {static_cast<int>(offsetof(vop_getpages_args, a_vp)), -1};

namespace {
int vop_getpages_call(vop_generic_args *g)
{
    return VOP_GETPAGES_AP(reinterpret_cast<vop_getpages_args *>(g));
}
} // namespace

const vop_desc vop_getpages_desc = {
    "vop_getpages",    0,
    vop_getpages_call, vop_getpages_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_GETPAGES_AP(vop_getpages_args *a)
{
    return VOP_GETPAGES_APV(a->a_vp->v_op, a);
}

int VOP_GETPAGES_APV(const vnodeops *vop, vop_getpages_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_getpages, a);
}

int VOP_GETPAGES(vnode *vp, vm_page **m, int count, int reqpage, int64_t offset)
{
    vop_getpages_args a{{&vop_getpages_desc}, vp, m, count, reqpage, offset};
    return VOP_GETPAGES_APV(vp->v_op, &a);
}

constexpr int vop_putpages_vp_offsets[] = {static_cast<int>(offsetof(vop_putpages_args, a_vp)), -1};

namespace {
int vop_putpages_call(vop_generic_args *g)
{
    return VOP_PUTPAGES_AP(reinterpret_cast<vop_putpages_args *>(g));
}
} // namespace

const vop_desc vop_putpages_desc = {
    "vop_putpages",    0,
    vop_putpages_call, vop_putpages_vp_offsets,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    VDESC_NO_OFFSET,   VDESC_NO_OFFSET,
    nullptr,
};

int VOP_PUTPAGES_AP(vop_putpages_args *a)
{
    return VOP_PUTPAGES_APV(a->a_vp->v_op, a);
}

int VOP_PUTPAGES_APV(const vnodeops *vop, vop_putpages_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_putpages, a);
}

int VOP_PUTPAGES(vnode *vp, vm_page **m, int count, int sync, int *rtvals, int64_t offset)
{
    vop_putpages_args a{{&vop_putpages_desc}, vp, m, count, sync, rtvals, offset};
    return VOP_PUTPAGES_APV(vp->v_op, &a);
}

constexpr int vop_getacl_vp_offsets[] = {static_cast<int>(offsetof(vop_getacl_args, a_vp)), -1};

namespace {
int vop_getacl_call(vop_generic_args *g)
{
    return VOP_GETACL_AP(reinterpret_cast<vop_getacl_args *>(g));
}
} // namespace

const vop_desc vop_getacl_desc = {
    "vop_getacl",
    0,
    vop_getacl_call,
    vop_getacl_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_getacl_args, a_cred)),
    static_cast<int>(offsetof(vop_getacl_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_GETACL_AP(vop_getacl_args *a)
{
    return VOP_GETACL_APV(a->a_vp->v_op, a);
}

int VOP_GETACL_APV(const vnodeops *vop, vop_getacl_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_getacl, a);
}

int VOP_GETACL(vnode *vp, int type, acl *aclp, ucred *cred, thread *td)
{
    vop_getacl_args a{{&vop_getacl_desc}, vp, type, aclp, cred, td};
    return VOP_GETACL_APV(vp->v_op, &a);
}

constexpr int vop_setacl_vp_offsets[] = {static_cast<int>(offsetof(vop_setacl_args, a_vp)), -1};

namespace {
int vop_setacl_call(vop_generic_args *g)
{
    return VOP_SETACL_AP(reinterpret_cast<vop_setacl_args *>(g));
}
} // namespace

const vop_desc vop_setacl_desc = {
    "vop_setacl",
    0,
    vop_setacl_call,
    vop_setacl_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_setacl_args, a_cred)),
    static_cast<int>(offsetof(vop_setacl_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_SETACL_AP(vop_setacl_args *a)
{
    return VOP_SETACL_APV(a->a_vp->v_op, a);
}

int VOP_SETACL_APV(const vnodeops *vop, vop_setacl_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_setacl, a);
}

int VOP_SETACL(vnode *vp, int type, acl *aclp, ucred *cred, thread *td)
{
    vop_setacl_args a{{&vop_setacl_desc}, vp, type, aclp, cred, td};
    return VOP_SETACL_APV(vp->v_op, &a);
}

constexpr int vop_aclcheck_vp_offsets[] = {static_cast<int>(offsetof(vop_aclcheck_args, a_vp)), -1};

namespace {
int vop_aclcheck_call(vop_generic_args *g)
{
    return VOP_ACLCHECK_AP(reinterpret_cast<vop_aclcheck_args *>(g));
}
} // namespace

const vop_desc vop_aclcheck_desc = {
    "vop_aclcheck",
    0,
    vop_aclcheck_call,
    vop_aclcheck_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_aclcheck_args, a_cred)),
    static_cast<int>(offsetof(vop_aclcheck_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_ACLCHECK_AP(vop_aclcheck_args *a)
{
    return VOP_ACLCHECK_APV(a->a_vp->v_op, a);
}

int VOP_ACLCHECK_APV(const vnodeops *vop, vop_aclcheck_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_aclcheck, a);
}

int VOP_ACLCHECK(vnode *vp, int type, acl *aclp, ucred *cred, thread *td)
{
    vop_aclcheck_args a{{&vop_aclcheck_desc}, vp, type, aclp, cred, td};
    return VOP_ACLCHECK_APV(vp->v_op, &a);
}

constexpr int vop_closeextattr_vp_offsets[] = {
    static_cast<int>(offsetof(vop_closeextattr_args, a_vp)), -1};

namespace {
int vop_closeextattr_call(vop_generic_args *g)
{
    return VOP_CLOSEEXTATTR_AP(reinterpret_cast<vop_closeextattr_args *>(g));
}
} // namespace

const vop_desc vop_closeextattr_desc = {
    "vop_closeextattr",
    0,
    vop_closeextattr_call,
    vop_closeextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_closeextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_closeextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_CLOSEEXTATTR_AP(vop_closeextattr_args *a)
{
    return VOP_CLOSEEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_CLOSEEXTATTR_APV(const vnodeops *vop, vop_closeextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_closeextattr, a);
}

int VOP_CLOSEEXTATTR(vnode *vp, int commit, ucred *cred, thread *td)
{
    vop_closeextattr_args a{{&vop_closeextattr_desc}, vp, commit, cred, td};
    return VOP_CLOSEEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_getextattr_vp_offsets[] = {static_cast<int>(offsetof(vop_getextattr_args, a_vp)),
                                             -1};

namespace {
int vop_getextattr_call(vop_generic_args *g)
{
    return VOP_GETEXTATTR_AP(reinterpret_cast<vop_getextattr_args *>(g));
}
} // namespace

const vop_desc vop_getextattr_desc = {
    "vop_getextattr",
    0,
    vop_getextattr_call,
    vop_getextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_getextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_getextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_GETEXTATTR_AP(vop_getextattr_args *a)
{
    return VOP_GETEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_GETEXTATTR_APV(const vnodeops *vop, vop_getextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_getextattr, a);
}

int VOP_GETEXTATTR(vnode *vp, int attrnamespace, const char *name, uio *uio, size_t *size,
                   ucred *cred, thread *td)
{
    vop_getextattr_args a{{&vop_getextattr_desc}, vp, attrnamespace, name, uio, size, cred, td};
    return VOP_GETEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_listextattr_vp_offsets[] = {
    static_cast<int>(offsetof(vop_listextattr_args, a_vp)), -1};

namespace {
int vop_listextattr_call(vop_generic_args *g)
{
    return VOP_LISTEXTATTR_AP(reinterpret_cast<vop_listextattr_args *>(g));
}
} // namespace

const vop_desc vop_listextattr_desc = {
    "vop_listextattr",
    0,
    vop_listextattr_call,
    vop_listextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_listextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_listextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_LISTEXTATTR_AP(vop_listextattr_args *a)
{
    return VOP_LISTEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_LISTEXTATTR_APV(const vnodeops *vop, vop_listextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_listextattr, a);
}

int VOP_LISTEXTATTR(vnode *vp, int attrnamespace, uio *uio, size_t *size, ucred *cred, thread *td)
{
    vop_listextattr_args a{{&vop_listextattr_desc}, vp, attrnamespace, uio, size, cred, td};
    return VOP_LISTEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_openextattr_vp_offsets[] = {
    static_cast<int>(offsetof(vop_openextattr_args, a_vp)), -1};

namespace {
int vop_openextattr_call(vop_generic_args *g)
{
    return VOP_OPENEXTATTR_AP(reinterpret_cast<vop_openextattr_args *>(g));
}
} // namespace

const vop_desc vop_openextattr_desc = {
    "vop_openextattr",
    0,
    vop_openextattr_call,
    vop_openextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_openextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_openextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_OPENEXTATTR_AP(vop_openextattr_args *a)
{
    return VOP_OPENEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_OPENEXTATTR_APV(const vnodeops *vop, vop_openextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_openextattr, a);
}

int VOP_OPENEXTATTR(vnode *vp, ucred *cred, thread *td)
{
    vop_openextattr_args a{{&vop_openextattr_desc}, vp, cred, td};
    return VOP_OPENEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_deleteextattr_vp_offsets[] = {
    static_cast<int>(offsetof(vop_deleteextattr_args, a_vp)), -1};

namespace {
int vop_deleteextattr_call(vop_generic_args *g)
{
    return VOP_DELETEEXTATTR_AP(reinterpret_cast<vop_deleteextattr_args *>(g));
}
} // namespace

const vop_desc vop_deleteextattr_desc = {
    "vop_deleteextattr",
    0,
    vop_deleteextattr_call,
    vop_deleteextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_deleteextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_deleteextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_DELETEEXTATTR_AP(vop_deleteextattr_args *a)
{
    return VOP_DELETEEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_DELETEEXTATTR_APV(const vnodeops *vop, vop_deleteextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_deleteextattr, a);
}

int VOP_DELETEEXTATTR(vnode *vp, int attrnamespace, const char *name, ucred *cred, thread *td)
{
    vop_deleteextattr_args a{{&vop_deleteextattr_desc}, vp, attrnamespace, name, cred, td};
    return VOP_DELETEEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_setextattr_vp_offsets[] = {static_cast<int>(offsetof(vop_setextattr_args, a_vp)),
                                             -1};

namespace {
int vop_setextattr_call(vop_generic_args *g)
{
    return VOP_SETEXTATTR_AP(reinterpret_cast<vop_setextattr_args *>(g));
}
} // namespace

const vop_desc vop_setextattr_desc = {
    "vop_setextattr",
    0,
    vop_setextattr_call,
    vop_setextattr_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_setextattr_args, a_cred)),
    static_cast<int>(offsetof(vop_setextattr_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_SETEXTATTR_AP(vop_setextattr_args *a)
{
    return VOP_SETEXTATTR_APV(a->a_vp->v_op, a);
}

int VOP_SETEXTATTR_APV(const vnodeops *vop, vop_setextattr_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_setextattr, a);
}

int VOP_SETEXTATTR(vnode *vp, int attrnamespace, const char *name, uio *uio, ucred *cred,
                   thread *td)
{
    vop_setextattr_args a{{&vop_setextattr_desc}, vp, attrnamespace, name, uio, cred, td};
    return VOP_SETEXTATTR_APV(vp->v_op, &a);
}

constexpr int vop_setlabel_vp_offsets[] = {static_cast<int>(offsetof(vop_setlabel_args, a_vp)), -1};

namespace {
int vop_setlabel_call(vop_generic_args *g)
{
    return VOP_SETLABEL_AP(reinterpret_cast<vop_setlabel_args *>(g));
}
} // namespace

const vop_desc vop_setlabel_desc = {
    "vop_setlabel",
    0,
    vop_setlabel_call,
    vop_setlabel_vp_offsets,
    VDESC_NO_OFFSET,
    static_cast<int>(offsetof(vop_setlabel_args, a_cred)),
    static_cast<int>(offsetof(vop_setlabel_args, a_td)),
    VDESC_NO_OFFSET,
    nullptr,
};

int VOP_SETLABEL_AP(vop_setlabel_args *a)
{
    return VOP_SETLABEL_APV(a->a_vp->v_op, a);
}

int VOP_SETLABEL_APV(const vnodeops *vop, vop_setlabel_args *a)
{
    return vop_dispatch(vop, &vnodeops::vop_setlabel, a);
}

int VOP_SETLABEL(vnode *vp, label *label, ucred *cred, thread *td)
{
    vop_setlabel_args a{{&vop_setlabel_desc}, vp, label, cred, td};
    return VOP_SETLABEL_APV(vp->v_op, &a);
}

// ---- Hooks
// ----------------------------------------------------------------------------------------

void vop_create_post(vop_create_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_dvp, NOTE_WRITE, 1);
    }
}

void vop_mknod_post(vop_mknod_args *a, int rc)
{
    vop_create_post(a, rc);
}

void vop_symlink_post(vop_symlink_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_dvp, NOTE_WRITE, 1);
    }
}

void vop_mkdir_post(vop_mkdir_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
    }
}

void vop_remove_post(vop_remove_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_dvp, NOTE_WRITE, 1);
        vn_knote(a->a_vp, NOTE_DELETE, 1);
    }
}

void vop_rmdir_post(vop_rmdir_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
        vn_knote(a->a_vp, NOTE_DELETE, 1);
    }
}

void vop_link_post(vop_link_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_vp, NOTE_LINK, 1);
        vn_knote(a->a_tdvp, NOTE_WRITE, 1);
    }
}

void vop_setattr_post(vop_setattr_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_vp, NOTE_ATTRIB, 1);
    }
}

// Rename releases its four vnodes itself: the holds keep them allocated until the notes are out.
void vop_rename_pre(vop_rename_args *a)
{
    if (a->a_fdvp != a->a_tdvp) {
        vhold(a->a_fdvp);
    }
    if (a->a_fvp != a->a_tvp) {
        vhold(a->a_fvp);
    }
    vhold(a->a_tdvp);
    if (a->a_tvp != nullptr) {
        vhold(a->a_tvp);
    }
}

void vop_rename_post(vop_rename_args *a, int rc)
{
    if (rc == 0) {
        vn_knote(a->a_fdvp, NOTE_WRITE, 0);
        vn_knote(a->a_tdvp, NOTE_WRITE, 0);
        vn_knote(a->a_fvp, NOTE_RENAME, 0);
        if (a->a_tvp != nullptr) {
            vn_knote(a->a_tvp, NOTE_DELETE, 0);
        }
    }
    if (a->a_fdvp != a->a_tdvp) {
        vdrop(a->a_fdvp);
    }
    if (a->a_fvp != a->a_tvp) {
        vdrop(a->a_fvp);
    }
    vdrop(a->a_tdvp);
    if (a->a_tvp != nullptr) {
        vdrop(a->a_tvp);
    }
}

void vop_lookup_pre(vop_lookup_args *) {}
void vop_lookup_post(vop_lookup_args *, int) {}
void vop_lock_pre(vop_lock_args *) {}
void vop_lock_post(vop_lock_args *, int) {}
void vop_unlock_pre(vop_unlock_args *) {}
void vop_unlock_post(vop_unlock_args *, int) {}
void vop_strategy_pre(vop_strategy_args *) {}

} // namespace torva
