// Mbuf zones: the six zones that packet buffers and their external storage come from, their
// constructors and destructors, the mbuf statistics and the limits computed from memory.
//
// Zones: "mbuf" (plain mbufs), "mbuf_cluster" (2 KiB clusters, reference-counted items),
// "mbuf_packet" (a secondary zone of "mbuf" whose cached items keep a cluster attached, so an
// mbuf with a cluster is one zone operation), and the page-size, 9 KiB and 16 KiB jumbo clusters.
// The constructors and destructors keep the in-use counts of mbstat, which the allocation
// throttle compares with the limits. A cached packet's cluster is not in use: the packet zone's
// init takes it out of the count and its fini puts it back.
#include <atomic>

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/net/if_var.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

namespace torva {

MALLOC_DEFINE(M_MBUF, "mbuf", "mbuf");

constinit uma_zone *zone_mbuf = nullptr;
constinit uma_zone *zone_clust = nullptr;
constinit uma_zone *zone_pack = nullptr;
constinit uma_zone *zone_jumbop = nullptr;
constinit uma_zone *zone_jumbo9 = nullptr;
constinit uma_zone *zone_jumbo16 = nullptr;

constinit int32_t nmbclusters = 0;
constinit int32_t nmbufs = 0;
constinit int32_t nmbjumbop = 0;
constinit int32_t nmbjumbo9 = 0;
constinit int32_t nmbjumbo16 = 0;
constinit int32_t mbuf_scale = 0;
constinit int32_t mbuf_scale_factor = 120;
constinit int32_t m_ncl_sys_thresh_low = 0;
constinit int32_t m_ncl_sys_thresh_medium = 0;
constinit int32_t m_ncl_sys_thresh_high = 0;

constinit struct mbstat mbstat = {};
constinit mtx mbuf_debug_lock = {};

namespace {

inline constexpr int32_t MBUF_SCALE_FACTOR_DEFAULT = 120;

void count(uint32_t &counter, int32_t delta)
{
    std::atomic_ref<uint32_t>(counter).fetch_add(static_cast<uint32_t>(delta),
                                                 std::memory_order_relaxed);
}

// Physical memory in bytes, in the 32-bit arithmetic the limits are defined in.
uint32_t physical_bytes()
{
    return physmem * 4096u;
}

// The scale factor as a divisor: a factor that is not positive (a tunable set to 0 or below)
// would divide by zero, so it counts as the default.
uint32_t scale_factor()
{
    return static_cast<uint32_t>(mbuf_scale_factor > 0 ? mbuf_scale_factor
                                                       : MBUF_SCALE_FACTOR_DEFAULT);
}

// Sets up a new packet header: no receiving interface, length 0, metadata cleared, no tags, and
// the packet's security label. 0, or the label's error.
int init_pkthdr(mbuf *m, int how)
{
    m->m_data = m->m_pktdat;
    m->m_pkthdr.rcvif = null_ifl_idx;
    m->m_pkthdr.aux = 0;
    m->m_pkthdr.len = 0;
    m->m_pkthdr.flowid = 0;
    for (uint32_t &w : m->m_pkthdr.meta) {
        w = 0;
    }
    m->m_pkthdr.tags = nullptr;
    return mac_init_mbuf(m, how);
}

} // namespace

// ---- Constructors and destructors ----------------------------------------------------------------

int mb_ctor_mbuf(void *mem, int, void *arg, int how)
{
    auto *m = static_cast<mbuf *>(mem);
    const auto *args = static_cast<const mb_args *>(arg);
    if (args->type == MT_NOINIT) {
        return 0;
    }
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_len = 0;
    m->m_flags = args->flags;
    m->m_type = args->type;
    if ((args->flags & M_PKTHDR) != 0) {
        int error = init_pkthdr(m, how);
        if (error != 0) {
            return error;
        }
    } else {
        m->m_data = m->m_dat;
    }
    count(mbstat.m_mbufs, 1);
    return 0;
}

void mb_dtor_mbuf(void *mem, int, void *)
{
    auto *m = static_cast<mbuf *>(mem);
    if ((m->m_flags & M_PKTHDR) != 0) {
        m_tag_delete_chain(m, nullptr);
    }
    count(mbstat.m_mbufs, -1);
}

int mb_ctor_clust(void *mem, int size, void *arg, int)
{
    auto *m = static_cast<mbuf *>(arg);
    if (m != nullptr) {
        int32_t kind;
        switch (size) {
        case MCLBYTES:
            kind = EXT_CLUSTER;
            break;
        case MJUMPAGESIZE:
            kind = EXT_JUMBOP;
            break;
        case MJUM9BYTES:
            kind = EXT_JUMBO9;
            break;
        case MJUM16BYTES:
            kind = EXT_JUMBO16;
            break;
        default:
            panic("unknown cluster size");
        }
        m->m_ext.ext_buf = static_cast<char *>(mem);
        m->m_data = m->m_ext.ext_buf;
        m->m_flags |= M_EXT;
        m->m_ext.ext_free = nullptr;
        m->m_ext.ext_args = nullptr;
        m->m_ext.ext_size = static_cast<uint32_t>(size);
        m->m_ext.ext_type = kind;
        m->m_ext.ref_cnt = nullptr;
        // The packet length is left alone: a header moved onto the mbuf before its cluster is
        // attached keeps its length.
    }
    count(mbstat.m_mclusts, 1);
    return 0;
}

void mb_dtor_clust(void *, int, void *)
{
    count(mbstat.m_mclusts, -1);
}

int mb_zinit_pack(void *mem, int, int how)
{
    auto *m = static_cast<mbuf *>(mem);
    m->m_ext.ext_buf = nullptr;
    if (uma_zalloc_arg(zone_clust, m, how) == nullptr || m->m_ext.ext_buf == nullptr) {
        return ENOMEM;
    }
    m->m_ext.ext_type = EXT_PACKET;
    count(mbstat.m_mclusts, -1);
    return 0;
}

void mb_zfini_pack(void *mem, int)
{
    auto *m = static_cast<mbuf *>(mem);
    uma_zfree_arg(zone_clust, m->m_ext.ext_buf, nullptr);
    m->m_ext.ext_buf = nullptr;
    count(mbstat.m_mclusts, 1);
}

int mb_ctor_pack(void *mem, int, void *arg, int how)
{
    auto *m = static_cast<mbuf *>(mem);
    const auto *args = static_cast<const mb_args *>(arg);
    m->m_next = nullptr;
    m->m_nextpkt = nullptr;
    m->m_data = m->m_ext.ext_buf;
    m->m_len = 0;
    m->m_flags = args->flags | M_EXT;
    m->m_type = args->type;
    m->m_ext.ref_cnt = nullptr;
    if ((args->flags & M_PKTHDR) != 0) {
        int error = init_pkthdr(m, how);
        if (error != 0) {
            return error;
        }
        // init_pkthdr points the data at the header's own area; a packet's data is the cluster.
        m->m_data = m->m_ext.ext_buf;
    }
    count(mbstat.m_mbufs, 1);
    count(mbstat.m_mclusts, 1);
    return 0;
}

void mb_dtor_pack(void *mem, int, void *)
{
    auto *m = static_cast<mbuf *>(mem);
    if ((m->m_flags & M_PKTHDR) != 0) {
        m_tag_delete_chain(m, nullptr);
    }
    count(mbstat.m_mbufs, -1);
    count(mbstat.m_mclusts, -1);
}

// ---- Limits -----------------------------------------------------------------------------------

int32_t tvq_get_nmbclusters()
{
    uint32_t p = physical_bytes();
    int32_t n = maxusers * 64 + 1024;
    getenv_int("kern.ipc.nmbclusters", &n);
    uint32_t term = p / 51200;
    n += static_cast<int32_t>(term < 20000 ? term : 20000);
    if (mbuf_scale != 0) {
        auto scaled = static_cast<int32_t>(p / (uint64_t{scale_factor()} * 2048));
        if (scaled > n) {
            n = scaled;
        }
    }
    return n;
}

int32_t tvq_get_nmbufs()
{
    if (mbuf_scale == 0) {
        return nmbufs;
    }
    uint32_t p = physical_bytes();
    auto scaled = static_cast<int32_t>(((p / (uint64_t{scale_factor()} * 256)) * 3) / 4);
    return scaled > nmbufs ? scaled : nmbufs;
}

// ---- Start-up ---------------------------------------------------------------------------------

void tunable_mbinit(const void *)
{
    nmbclusters = maxusers * 64 + 1024;
    getenv_int("kern.ipc.nmbclusters", &nmbclusters);
    getenv_int("kern.ipc.nmbufs", &nmbufs);
}
// The last of the tunable phase, the mbuf limits' own fetches after the general ones.
SYSINIT(tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY - 1, tunable_mbinit, nullptr);

void torva_tunable_mbinit(const void *)
{
    getenv_int("kern.ipc.nmbufs", &nmbufs);
    mbuf_scale = 0;
    mbuf_scale_factor = MBUF_SCALE_FACTOR_DEFAULT;
    getenv_int("kern.ipc.mbuf_scale", &mbuf_scale);
    getenv_int("kern.ipc.mbuf_scale_factor", &mbuf_scale_factor);
}
SYSINIT(torva_tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY, torva_tunable_mbinit, nullptr);

void mb_reclaim(void *)
{
    count(mbstat.m_drain, 1);
    for (domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
            if (pr->pr_drain != nullptr) {
                pr->pr_drain();
            }
        }
    }
}

void mbuf_init(const void *)
{
    zone_mbuf = uma_zcreate("mbuf", sizeof(mbuf), mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr,
                            MSIZE - 1, UMA_ZONE_BIGBUCKET);
    zone_clust = uma_zcreate("mbuf_cluster", MCLBYTES, mb_ctor_clust, mb_dtor_clust, nullptr,
                             nullptr, UMA_ALIGN_PTR, UMA_ZONE_ITEMREFS);
    if (nmbclusters > 0) {
        uma_zone_set_max(zone_clust, nmbclusters);
    }
    zone_pack = uma_zsecond_create("mbuf_packet", mb_ctor_pack, mb_dtor_pack, mb_zinit_pack,
                                   mb_zfini_pack, zone_mbuf);
    zone_jumbop = uma_zcreate("mbuf_jumbo_pagesize", MJUMPAGESIZE, mb_ctor_clust, mb_dtor_clust,
                              nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_ITEMREFS);
    if (nmbjumbop > 0) {
        uma_zone_set_max(zone_jumbop, nmbjumbop);
    }
    zone_jumbo9 = uma_zcreate("mbuf_jumbo_9k", MJUM9BYTES, mb_ctor_clust, mb_dtor_clust, nullptr,
                              nullptr, UMA_ALIGN_PTR, UMA_ZONE_ITEMREFS);
    if (nmbjumbo9 > 0) {
        uma_zone_set_max(zone_jumbo9, nmbjumbo9);
    }
    zone_jumbo16 = uma_zcreate("mbuf_jumbo_16k", MJUM16BYTES, mb_ctor_clust, mb_dtor_clust,
                               nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_ITEMREFS);
    if (nmbjumbo16 > 0) {
        uma_zone_set_max(zone_jumbo16, nmbjumbo16);
    }

    eventhandler_register(nullptr, "vm_lowmem", mb_reclaim, nullptr, 0);

    mbstat.m_mbufs = 0;
    mbstat.m_mclusts = 0;
    mbstat.m_drain = 0;
    mbstat.m_mcfail = 0;
    mbstat.m_mpfail = 0;
    mbstat.m_msize = MSIZE;
    mbstat.m_mclbytes = MCLBYTES;
    mbstat.m_minclsize = MINCLSIZE;
    mbstat.m_mlen = MLEN;
    mbstat.m_mhlen = MHLEN;
    mbstat.m_numtypes = MT_NTYPES;
    mbstat.m_spare52 = 0;
    mbstat.m_spare56 = 0;
    mbstat.sf_allocwait = 0;
}
SYSINIT(mbuf, SI_SUB_MBUF, SI_ORDER_FIRST, mbuf_init, nullptr);

void torva_mbuf_init(const void *)
{
    int32_t want = tvq_get_nmbclusters();
    if (nmbclusters < want) {
        nmbclusters = want;
    }
    int32_t scaled = tvq_get_nmbufs();
    if (scaled > nmbufs) {
        nmbufs = scaled;
    }
    if (nmbufs == 0) {
        nmbufs = nmbclusters * 4;
    }
    uma_zone_set_max(zone_mbuf, nmbufs);

    int32_t c = (nmbclusters * 15) / 100;
    m_ncl_sys_thresh_low = (c * 95) / 100;
    m_ncl_sys_thresh_medium = (c * 70) / 100;
    m_ncl_sys_thresh_high = (c * 30) / 100;

    mtx_init(&mbuf_debug_lock, "mbuf debug", nullptr, MTX_DEF);
    if (nmbclusters > 0) {
        uma_zone_set_max(zone_clust, nmbclusters);
    }

    mbstat.m_spare44 = 0;
    mb_load_levels_init(&mbuf_load_levels, "Mbuf", nmbufs);
    mb_load_levels_init(&mcl_load_levels, "Cluster", nmbclusters);
    mbstat.m_mbuf_throttled = 0;
    mbstat.m_mcl_throttled = 0;
}
SYSINIT(torva_mbuf, SI_SUB_MBUF, SI_ORDER_SECOND, torva_mbuf_init, nullptr);

// ---- Sysctls ----------------------------------------------------------------------------------

int sysctl_nmbclusters(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t newnmbclusters = nmbclusters;
    int error = sysctl_handle_int(oidp, &newnmbclusters, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (newnmbclusters <= nmbclusters) {
        return EINVAL;
    }
    nmbclusters = newnmbclusters;
    uma_zone_set_max(zone_clust, nmbclusters);
    eventhandler_invoke<void(void *)>("nmbclusters_change");
    return 0;
}

int sysctl_kern_ipc_nmbufs(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int32_t newnmbufs = nmbufs;
    int error = sysctl_handle_int(oidp, &newnmbufs, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    if (newnmbufs < 0) {
        return EINVAL;
    }
    nmbufs = newnmbufs;
    return 0;
}

namespace {

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t load(const uint32_t &counter)
{
    return std::atomic_ref<const uint32_t>(counter).load(std::memory_order_relaxed);
}

// kern.ipc.mbstat: the 72-byte record in the target's byte order.
int sysctl_mbstat(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    uint8_t out[72] = {};
    const uint32_t words[] = {
        load(mbstat.m_mbufs), load(mbstat.m_mclusts), load(mbstat.m_drain), load(mbstat.m_mcfail),
        load(mbstat.m_mpfail), mbstat.m_msize,         mbstat.m_mclbytes,    mbstat.m_minclsize,
        mbstat.m_mlen,        mbstat.m_mhlen,         mbstat.m_spare40,     mbstat.m_spare44,
    };
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
        put_be32(out + 4 * i, words[i]);
    }
    auto types = static_cast<uint16_t>(mbstat.m_numtypes);
    out[48] = static_cast<uint8_t>(types >> 8);
    out[49] = static_cast<uint8_t>(types);
    put_be32(out + 52, mbstat.m_spare52);
    put_be32(out + 56, mbstat.m_spare56);
    put_be32(out + 60, load(mbstat.sf_allocwait));
    put_be32(out + 64, load(mbstat.m_mbuf_throttled));
    put_be32(out + 68, load(mbstat.m_mcl_throttled));
    return SYSCTL_OUT(req, out, sizeof(out));
}

} // namespace

SYSCTL_DECL(_kern_ipc);
SYSCTL_PROC(_kern_ipc, OID_AUTO, nmbclusters, CTLTYPE_INT | CTLFLAG_RW, &nmbclusters, 0,
            sysctl_nmbclusters, "I", "Maximum number of mbuf clusters allowed");
SYSCTL_PROC(_kern_ipc, OID_AUTO, nmbufs, CTLTYPE_INT | CTLFLAG_RW, &nmbufs, 0,
            sysctl_kern_ipc_nmbufs, "I", "Maximum number of mbufs allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbop, CTLFLAG_RW, &nmbjumbop, 0,
           "Maximum number of mbuf page size jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo9, CTLFLAG_RW, &nmbjumbo9, 0,
           "Maximum number of mbuf 9k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo16, CTLFLAG_RW, &nmbjumbo16, 0,
           "Maximum number of mbuf 16k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_scale, CTLFLAG_RD, &mbuf_scale, 0,
           "mbuf/cluster scale allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_scale_factor, CTLFLAG_RD, &mbuf_scale_factor, 0,
           "mbuf/cluster scale factor");
SYSCTL_PROC(_kern_ipc, OID_AUTO, mbstat, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_mbstat,
            "S,mbstat", "Mbuf general information and statistics");

} // namespace torva
