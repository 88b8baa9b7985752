// The base of the sysctl tree: the top-level nodes, the kern, hw, user and debug.sizeof entries
// with their handlers, the maker's own entries, and the old kernel-information call.
#include <cstddef>
#include <cstdint>

#include "sys/kern/kern_mib.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/version.h"
#include "sys/netinet/tcp_var.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

// ---- Top-level nodes ----

SYSCTL_NODE(, 1, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
SYSCTL_NODE(, 2, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, 3, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, 4, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, 5, debug, CTLFLAG_RW, nullptr, "Debugging");
SYSCTL_NODE(_debug, OID_AUTO, sizeof, CTLFLAG_RW, nullptr, "Sizeof various things");
SYSCTL_NODE(, 6, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, 7, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, 8, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(, 9, p1003_1b, CTLFLAG_RW, nullptr, "p1003_1b, (see p1003_1b.h)");
SYSCTL_NODE(, OID_AUTO, compat, CTLFLAG_RW, nullptr, "Compatibility code");
SYSCTL_NODE(, OID_AUTO, security, CTLFLAG_RW, nullptr, "Security");
SYSCTL_NODE(, OID_AUTO, dev, CTLFLAG_RW, nullptr, nullptr);
SYSCTL_NODE(, OID_AUTO, torva, CTLFLAG_RW, nullptr, "Torva");
SYSCTL_NODE(_kern, OID_AUTO, ipc, CTLFLAG_RW, nullptr, "IPC");

// ---- kern ----

constinit int securelevel = -1;
constinit mtx securelevel_mtx{};
constinit int regression_securelevel_nonmonotonic = 0;
constinit int jail_set_hostname_allowed = 1;
constinit char hostname[MAXHOSTNAMELEN] = "";
constinit char domainname[MAXHOSTNAMELEN] = "";
constinit uint32_t hostid = 0;
constinit int secureconsole = 0;
constinit const char kern_ident[] = "CORVANE_OCTEON";
constinit int use_boot_mask = 1;
constinit const char machine[] = "mips";
constinit const char machine_arch[] = "mips";

MTX_SYSINIT(securelevel_lock, &securelevel_mtx, "securelevel mutex lock", MTX_DEF);

namespace {

const ucred *caller_cred(sysctl_req *req)
{
    return req->td != nullptr ? req->td->td_ucred : nullptr;
}

int sysctl_kern_securelvl(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    const ucred *cred = caller_cred(req);
    prison *pr = jailed(cred) ? cred->cr_prison : nullptr;
    int level = securelevel;
    if (pr != nullptr) {
        mtx_lock(&pr->pr_mtx);
        if (pr->pr_securelevel > level) {
            level = pr->pr_securelevel;
        }
        mtx_unlock(&pr->pr_mtx);
    }
    int error = sysctl_out_word(req, static_cast<uint32_t>(level));
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error != 0) {
        return error;
    }
    int nv = static_cast<int32_t>(in);
    if (nv < level && regression_securelevel_nonmonotonic == 0) {
        return EPERM;
    }
    if (pr != nullptr) {
        mtx_lock(&pr->pr_mtx);
        pr->pr_securelevel = nv;
        mtx_unlock(&pr->pr_mtx);
    } else {
        mtx_lock(&securelevel_mtx);
        securelevel = nv;
        mtx_unlock(&securelevel_mtx);
    }
    return 0;
}

int sysctl_hostname(sysctl_oid *oidp, void *arg1, int32_t arg2, sysctl_req *req)
{
    const ucred *cred = caller_cred(req);
    if (!jailed(cred)) {
        return sysctl_handle_string(oidp, arg1, arg2, req);
    }
    prison *pr = cred->cr_prison;
    char tmp[MAXHOSTNAMELEN];
    mtx_lock(&pr->pr_mtx);
    __builtin_memcpy(tmp, pr->pr_host, MAXHOSTNAMELEN);
    mtx_unlock(&pr->pr_mtx);
    tmp[MAXHOSTNAMELEN - 1] = '\0';
    if (req->newptr != nullptr && jail_set_hostname_allowed == 0) {
        return EPERM;
    }
    int error = sysctl_handle_string(oidp, tmp, MAXHOSTNAMELEN, req);
    if (error == 0 && req->newptr != nullptr) {
        mtx_lock(&pr->pr_mtx);
        __builtin_memcpy(pr->pr_host, tmp, MAXHOSTNAMELEN);
        mtx_unlock(&pr->pr_mtx);
    }
    return error;
}

int sysctl_kern_secureconsole(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    return sysctl_handle_int(oidp, &secureconsole, 0, req);
}

int sysctl_kern_iscompat32(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, 0);
}

int sysctl_invariants_witness(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    char buf[64] = {};
    const char *parts[] = {"\nINVARIANTS: ", "enabled\n", "WITNESS: ", "disabled\n"};
    size_t n = 0;
    for (const char *p : parts) {
        while (*p != '\0' && n < sizeof(buf) - 1) {
            buf[n++] = *p++;
        }
    }
    return SYSCTL_OUT(req, buf, n);
}

} // namespace

SYSCTL_STRING(_kern, 1, ostype, CTLFLAG_RD, ostype, 0, "Operating system type");
SYSCTL_STRING(_kern, 2, osrelease, CTLFLAG_RD, osrelease, 0, "Operating system release");
SYSCTL_INT(_kern, 3, osrevision, CTLFLAG_RD, nullptr, 199506, "Operating system revision");
SYSCTL_STRING(_kern, 4, version, CTLFLAG_RD, version, 0, "Kernel version");
SYSCTL_INT(_kern, 6, maxproc, CTLFLAG_RD | CTLFLAG_TUN, &maxproc, 0, "Maximum number of processes");
SYSCTL_INT(_kern, 28, maxprocperuid, CTLFLAG_RW, &maxprocperuid, 0,
           "Maximum processes allowed per userid");
SYSCTL_INT(_kern, OID_AUTO, maxusers, CTLFLAG_RD | CTLFLAG_TUN, &maxusers, 0,
           "Hint for kernel tuning");
SYSCTL_OID(_kern, OID_AUTO, maxdsiz, CTLTYPE_ULONG | CTLFLAG_RD | CTLFLAG_TUN,
           static_cast<void *>(&maxdsiz), 0, sysctl_handle_long, "LU", "Hint for kernel tuning");
SYSCTL_INT(_kern, 8, argmax, CTLFLAG_RD, nullptr, 262144, "Maximum bytes of argument to execve(2)");
SYSCTL_PROC(_kern, 9, securelevel, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
            sysctl_kern_securelvl, "I", "Current secure level");
SYSCTL_PROC(_kern, 10, hostname, CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_PRISON, hostname,
            MAXHOSTNAMELEN, sysctl_hostname, "A", "Hostname");
SYSCTL_ULONG(_kern, 11, hostid, CTLFLAG_RW, &hostid, 0, "Host ID");
SYSCTL_INT(_kern, 17, posix1version, CTLFLAG_RD, nullptr, 200112,
           "Version of POSIX attempting to comply to");
SYSCTL_INT(_kern, 18, ngroups, CTLFLAG_RD, nullptr, 16,
           "Maximum number of groups a user can belong to");
SYSCTL_INT(_kern, 19, job_control, CTLFLAG_RD, nullptr, 1, "Whether job control is available");
SYSCTL_INT(_kern, 20, saved_ids, CTLFLAG_RD, nullptr, 0,
           "Whether saved set-group/user ID is available");
SYSCTL_STRING(_kern, 22, domainname, CTLFLAG_RW, domainname, sizeof(domainname),
              "Name of the current YP/NIS domain");
SYSCTL_INT(_kern, 24, osreldate, CTLFLAG_RD, nullptr, 601000, "Kernel release date");
SYSCTL_PROC(_kern, 41, secureconsole, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_kern_secureconsole, "I", "Current security of console");
SYSCTL_STRING(_kern, OID_AUTO, ident, CTLFLAG_RD, kern_ident, 0, "Kernel identifier");
SYSCTL_INT(_kern, OID_AUTO, use_boot_mask, CTLFLAG_RW, &use_boot_mask, 0,
           "Whether to ignore the boot mask");
SYSCTL_PROC(_kern, OID_AUTO, iscompat32, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_kern_iscompat32, "I", nullptr);
SYSCTL_PROC(_kern, OID_AUTO, invariants_witness, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
            sysctl_invariants_witness, "A", "Is INVARIANTS/WITNESS enabled?");

// ---- hw ----

namespace {

int sysctl_hw_physmem(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, Maxmem * 4096u);
}

int sysctl_hw_usermem(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, (physmem - cnt.v_wire_count) * 4096u);
}

} // namespace

SYSCTL_STRING(_hw, 1, machine, CTLFLAG_RD, machine, 0, "Machine class");
SYSCTL_INT(_hw, 4, byteorder, CTLFLAG_RD, nullptr, 4321, "System byte order");
SYSCTL_PROC(_hw, 5, physmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_physmem, "LU",
            nullptr);
SYSCTL_PROC(_hw, 6, usermem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_usermem, "LU",
            nullptr);
SYSCTL_INT(_hw, 7, pagesize, CTLFLAG_RD, nullptr, 4096, "System memory page size");
SYSCTL_STRING(_hw, 11, machine_arch, CTLFLAG_RD, machine_arch, 0, "System architecture");
SYSCTL_ULONG(_hw, OID_AUTO, availpages, CTLFLAG_RD, &physmem, 0, nullptr);

// ---- user and debug.sizeof ----

SYSCTL_STRING(_user, 1, cs_path, CTLFLAG_RD, "", 0, "PATH that finds all the standard utilities");
SYSCTL_INT(_user, 2, bc_base_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 3, bc_dim_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 4, bc_scale_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 5, bc_string_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 6, coll_weights_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 7, expr_nest_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 8, line_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 9, re_dup_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 10, posix2_version, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 11, posix2_c_bind, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 12, posix2_c_dev, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 13, posix2_char_term, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 14, posix2_fort_dev, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 15, posix2_fort_run, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 16, posix2_localedef, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 17, posix2_sw_dev, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 18, posix2_upe, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 19, stream_max, CTLFLAG_RD, nullptr, 0, nullptr);
SYSCTL_INT(_user, 20, tzname_max, CTLFLAG_RD, nullptr, 0, nullptr);

SYSCTL_INT(_debug_sizeof, OID_AUTO, vnode, CTLFLAG_RD, nullptr, 272, "sizeof(struct vnode)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, proc, CTLFLAG_RD, nullptr, 632, "sizeof(struct proc)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, bio, CTLFLAG_RD, nullptr, 144, "sizeof(struct bio)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, buf, CTLFLAG_RD, nullptr, 336, "sizeof(struct buf)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, kinfo_proc, CTLFLAG_RD, nullptr, 1096,
           "sizeof(struct kinfo_proc)");

// ---- The maker's entries ----

constinit int rebooting = 0;
constinit uint8_t slave_cp_ack_timeout = 1;
constinit char vosk_pkgs_installed[491] = "--empty--";
constinit char vosk_pkg_status[257] = "";
constinit char vosk_pkg_name[21] = "";
constinit char vosk_pkg_notify_daemon[17] = "";
constinit int vosk_pkg_action = 0;

namespace {

// Shows and sets the rebooting flag. A failed copy is reported (it used to be dropped, so a
// caller saw success and the flag unchanged).
int sysctl_rebooting_change(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    int error = sysctl_out_word(req, static_cast<uint32_t>(rebooting));
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    uint32_t in = 0;
    error = sysctl_in_word(req, &in);
    if (error != 0) {
        return error;
    }
    rebooting = static_cast<int32_t>(in);
    return 0;
}

} // namespace

SYSCTL_NODE(_hw, OID_AUTO, re, CTLFLAG_RW, nullptr, nullptr);
SYSCTL_PROC(_hw_re, OID_AUTO, tvq_rebooting, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_rebooting_change, "I", nullptr);
SYSCTL_NODE(_hw_re, OID_AUTO, vosk, CTLFLAG_RW, nullptr, "Install and Uninstall Vosk Packages");
SYSCTL_STRING(_hw_re_vosk, OID_AUTO, pkgs_installed, CTLFLAG_RW, vosk_pkgs_installed,
              sizeof(vosk_pkgs_installed), nullptr);
SYSCTL_STRING(_hw_re_vosk, OID_AUTO, pkg_status, CTLFLAG_RW, vosk_pkg_status,
              sizeof(vosk_pkg_status), nullptr);
SYSCTL_STRING(_hw_re_vosk, OID_AUTO, pkg_name, CTLFLAG_RW, vosk_pkg_name, sizeof(vosk_pkg_name),
              nullptr);
SYSCTL_STRING(_hw_re_vosk, OID_AUTO, pkg_notify_daemon, CTLFLAG_RW, vosk_pkg_notify_daemon,
              sizeof(vosk_pkg_notify_daemon), "Daemon being notified");
SYSCTL_INT(_hw_re_vosk, OID_AUTO, pkg_action, CTLFLAG_RW, &vosk_pkg_action, 0, nullptr);

SYSCTL_NODE(_net, OID_AUTO, pfe, CTLFLAG_RW, nullptr, nullptr);
SYSCTL_PROC(_net_pfe, OID_AUTO, slave_cp_ack_timeout, CTLTYPE_INT | CTLFLAG_RW,
            &slave_cp_ack_timeout, 0, sysctl_handle_char, "I",
            "Set timeout to recieve Backup RE commit proposal ack");

// ---- net.tcp_socket_info ----

// The record exchanged with the caller: one TCP socket's state.
struct tcp_socket_info {
    be32 tsi_reserved;
    be32 tsi_snd_wnd;
    be32 tsi_fd;
    be32 tsi_snd_cc;
    be32 tsi_rcv_cc;
    be32 tsi_state;
    be32 tsi_snd_una;
    be32 tsi_snd_nxt;
    be32 tsi_rcv_nxt;
    be32 tsi_rcv_adv;
};
EDGE_RECORD(tcp_socket_info, 40);
EDGE_OFFSET(tcp_socket_info, tsi_fd, 8);
EDGE_OFFSET(tcp_socket_info, tsi_state, 20);
EDGE_OFFSET(tcp_socket_info, tsi_rcv_adv, 36);

namespace {

int sysctl_tcp_socket_info(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    constexpr size_t LEN = 40;
    if (req->newptr == nullptr || req->newlen != LEN || req->oldptr == nullptr ||
        req->oldlen != LEN) {
        return EINVAL;
    }
    tcp_socket_info info{};
    int error = sysctl_handle_copyin_opaque(oidp, &info, LEN, req);
    if (error != 0) {
        return error;
    }
    file *fp = nullptr;
    error = getsock(req->td, static_cast<int32_t>(info.tsi_fd.get()), &fp);
    if (error != 0) {
        return error;
    }
    uint32_t f[8] = {};
    error = tcp_socket_state(fp, f);
    fdrop(fp, req->td);
    if (error != 0) {
        return error;
    }
    info.tsi_snd_wnd = f[0];
    info.tsi_snd_cc = f[1];
    info.tsi_rcv_cc = f[2];
    info.tsi_state = f[3];
    info.tsi_snd_una = f[4];
    info.tsi_snd_nxt = f[5];
    info.tsi_rcv_nxt = f[6];
    info.tsi_rcv_adv = f[7];
    return sysctl_handle_copyout_opaque(oidp, &info, LEN, req);
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, tcp_socket_info, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            sysctl_tcp_socket_info, "S,struct tcp_socket_info", "TCP socket information");

// ---- The old kernel-information call ----

namespace {

constexpr size_t KINFO_HDR = 96;
constexpr size_t KINFO_STRINGS = 80;

// The system-information record: the header and the strings area, in the target's layout.
struct kinfo_sysinfo {
    uint8_t bytes[KINFO_HDR + KINFO_STRINGS];
    size_t needed;
};

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void build_sysinfo(kinfo_sysinfo *k)
{
    __builtin_memset(k->bytes, 0, sizeof(k->bytes));
    size_t off = KINFO_HDR;
    auto append = [&](const char *s) {
        size_t at = off;
        while (*s != '\0' && off < sizeof(k->bytes) - 1) {
            k->bytes[off++] = static_cast<uint8_t>(*s++);
        }
        k->bytes[off++] = 0;
        return static_cast<uint32_t>(at);
    };
    put_be32(k->bytes + 8 * 4, append(ostype));
    put_be32(k->bytes + 9 * 4, append(osrelease));
    put_be32(k->bytes + 0 * 4, append(machine));
    k->needed = off;
}

} // namespace

int ogetkerninfo(thread *td, const getkerninfo_args *uap, int32_t *retval)
{
    int32_t name[6];
    uint32_t namelen = 0;
    int32_t op = uap->op;
    switch (op & 0xff00) {
    case 0x0000:
        name[0] = 1;
        name[1] = 14;
        name[2] = op & 0xff;
        name[3] = uap->arg;
        namelen = 4;
        break;
    case 0x0100:
        name[0] = 4;
        name[1] = 17;
        name[2] = 0;
        name[3] = (op >> 16) & 0xff;
        name[4] = op & 0xff;
        name[5] = uap->arg;
        namelen = 6;
        break;
    case 0x0200:
        name[0] = 1;
        name[1] = 13;
        namelen = 2;
        break;
    case 0x0300:
        name[0] = 1;
        name[1] = 15;
        namelen = 2;
        break;
    case 0x0400:
        name[0] = 2;
        name[1] = 1;
        namelen = 2;
        break;
    case 0x0500:
        name[0] = 2;
        name[1] = 2;
        namelen = 2;
        break;
    case 0x0600:
        name[0] = 1;
        name[1] = 12;
        namelen = 2;
        break;
    case 0x6500:
        break;
    default:
        return EOPNOTSUPP;
    }

    mtx_lock(&Giant);
    int error = 0;
    size_t size = 0;
    if (namelen == 0) {
        kinfo_sysinfo k{};
        build_sysinfo(&k);
        size = k.needed;
        if (uap->where != nullptr && uap->size != nullptr) {
            uint32_t raw = 0;
            error = copyin(uap->size, &raw, sizeof(raw));
            if (error == 0) {
                size_t want = __builtin_bswap32(raw);
                if (want > k.needed) {
                    want = k.needed;
                }
                size_t head = want < KINFO_HDR ? want : KINFO_HDR;
                error = copyout(k.bytes, uap->where, head);
                if (error == 0 && want > KINFO_HDR) {
                    error =
                        copyout(k.bytes + KINFO_HDR, static_cast<uint8_t *>(uap->where) + KINFO_HDR,
                                want - KINFO_HDR);
                }
                size = want;
            }
        }
        if (error == 0) {
            *retval = static_cast<int32_t>(k.needed);
        }
    } else {
        if (uap->size != nullptr) {
            uint32_t raw = 0;
            error = copyin(uap->size, &raw, sizeof(raw));
            size = __builtin_bswap32(raw);
        }
        if (error == 0) {
            error =
                userland_sysctl(td, name, namelen, uap->where,
                                uap->size != nullptr ? &size : nullptr, 1, nullptr, 0, &size, 0);
        }
        if (error == 0) {
            *retval = static_cast<int32_t>(size);
        }
    }
    if (error == 0 && uap->size != nullptr) {
        uint32_t out = __builtin_bswap32(static_cast<uint32_t>(size));
        error = copyout(&out, uap->size, sizeof(out));
    }
    mtx_unlock(&Giant);
    return error;
}

} // namespace torva
