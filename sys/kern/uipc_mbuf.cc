// Mbufs: allocation, freeing with shared external storage, attaching caller storage, packet-header
// moves and copies, the free debugging of kern.ipc.mbufdbg, and the chain operations (reading,
// copying, splitting, trimming, making contiguous, compacting and building chains).
//
// Freeing: an mbuf goes back to the mbuf zone, or with external storage through mb_free_ext,
// which drops its reference: the holder that drops the last one releases the buffer by its kind.
// A cluster's reference count is made only when it is first shared (mb_share_ext), from the
// per-item count its zone keeps.
//
// Free debugging: with pend_free set, a freed mbuf is parked instead, poisoned (type MT_FREED,
// data 0xdead) and stamped with its old type and data and a stack trace, on a list of at most
// max_pending mbufs (oldest first, linked through m_next); the oldest is really freed when the
// list is full. Freeing a parked mbuf again panics.
#include <atomic>

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

namespace torva {

constinit mbuf_debug m_mbuf_debug = {0, 1, 12, 2000, 0, nullptr, nullptr};

namespace {

char *const POISON_DATA = reinterpret_cast<char *>(uintptr_t{0xdead});

// The stamp of a parked mbuf: the last bytes of its data areas, with the trace just before it.
// On the target it is 12 bytes (two 16-bit fields and two 32-bit pointers); here the pointers
// are host pointers, so it is wider, and the trace of 32-bit return addresses precedes it.
struct debug_stamp {
    int16_t type;
    uint16_t depth;
    char *data;
    uint32_t *trace;
};
inline constexpr size_t STAMP_BYTES = 2 + 2 + sizeof(char *) + sizeof(uint32_t *);
static_assert(offsetof(mbuf, m_ext) + sizeof(m_ext_storage) + MBUF_MAX_TRACE_DEPTH * 4 +
                      STAMP_BYTES <=
                  offsetof(mbuf, m_dat) + MLEN,
              "the stamp and the longest trace must leave the external storage alone");

uint32_t load_u32(const uint32_t &v)
{
    return std::atomic_ref<const uint32_t>(v).load(std::memory_order_relaxed);
}

bool throttle_mbuf(int how, int16_t type)
{
    return mbuf_throttle_enable != 0 && load_u32(mbstat.m_mbufs) >= mbuf_load_levels.low &&
           mbuf_throttle(how, type) != 0;
}

bool throttle_cluster(int how, int16_t type)
{
    return mbuf_throttle_enable != 0 && load_u32(mbstat.m_mclusts) >= mcl_load_levels.low &&
           mcl_throttle(how, type) != 0;
}

mbuf *get(int how, int16_t type, uint32_t flags)
{
    if (throttle_mbuf(how, type)) {
        return nullptr;
    }
    mb_args args = {flags, type};
    auto *m = static_cast<mbuf *>(uma_zalloc_arg(zone_mbuf, &args, how));
    if (m == nullptr) {
        mb_uma_zalloc_fail(zone_mbuf);
    }
    return m;
}

// The zone a cluster kind's buffer comes from; null for caller kinds.
uma_zone *ext_zone(int32_t kind)
{
    switch (kind) {
    case EXT_CLUSTER:
    case EXT_PACKET:
        return zone_clust;
    case EXT_JUMBOP:
        return zone_jumbop;
    case EXT_JUMBO9:
        return zone_jumbo9;
    case EXT_JUMBO16:
        return zone_jumbo16;
    default:
        return nullptr;
    }
}

// Releases the oldest parked mbuf; mbuf_debug_lock held.
void release_oldest()
{
    m_mbuf_debug.head = m_free_no_debug(m_mbuf_debug.head);
    if (m_mbuf_debug.head == nullptr) {
        m_mbuf_debug.tail = nullptr;
    }
}

void stamp(mbuf *m)
{
    uint32_t depth = m_mbuf_debug.trace_depth;
    char *end = m_end(m);
    auto *trace = reinterpret_cast<uint32_t *>(end - STAMP_BYTES - depth * 4);
    uint32_t words[MBUF_MAX_TRACE_DEPTH] = {};
    get_stack_trace(static_cast<int>(depth), words);
    __builtin_memcpy(trace, words, depth * 4);
    debug_stamp s = {m->m_type, static_cast<uint16_t>(depth), m->m_data, trace};
    char *p = end - STAMP_BYTES;
    __builtin_memcpy(p, &s.type, 2);
    __builtin_memcpy(p + 2, &s.depth, 2);
    __builtin_memcpy(p + 4, &s.data, sizeof(char *));
    __builtin_memcpy(p + 4 + sizeof(char *), &s.trace, sizeof(uint32_t *));
}

} // namespace

// ---- Derived properties ---------------------------------------------------------------------------

int M_LEADINGSPACE(mbuf *m)
{
    if ((m->m_flags & M_EXT) != 0) {
        return M_WRITABLE(m) ? static_cast<int>(m->m_data - m->m_ext.ext_buf) : 0;
    }
    char *start = (m->m_flags & M_PKTHDR) != 0 ? m->m_pktdat : m->m_dat;
    return static_cast<int>(m->m_data - start);
}

int M_TRAILINGSPACE(mbuf *m)
{
    if ((m->m_flags & M_EXT) != 0) {
        return M_WRITABLE(m) ? static_cast<int>(m->m_ext.ext_buf + m->m_ext.ext_size -
                                                (m->m_data + m->m_len))
                             : 0;
    }
    return static_cast<int>(m_end(m) - (m->m_data + m->m_len));
}

// ---- Allocation -------------------------------------------------------------------------------

mbuf *m_get(int how, int16_t type)
{
    return get(how, type, 0);
}

mbuf *m_gethdr(int how, int16_t type)
{
    return get(how, type, M_PKTHDR);
}

mbuf *m_getcl(int how, int16_t type, uint32_t flags)
{
    if (throttle_cluster(how, type)) {
        return nullptr;
    }
    mb_args args = {flags, type};
    auto *m = static_cast<mbuf *>(uma_zalloc_arg(zone_pack, &args, how));
    if (m == nullptr) {
        mb_uma_zalloc_fail(zone_pack);
    }
    return m;
}

void m_clget(mbuf *m, int how)
{
    if (throttle_cluster(how, m->m_type)) {
        return;
    }
    if (uma_zalloc_arg(zone_clust, m, how) == nullptr) {
        mb_uma_zalloc_fail(zone_clust);
    }
}

// ---- Freeing ------------------------------------------------------------------------------------

mbuf *m_free(mbuf *m)
{
    mbuf *n = m->m_next;
    if (std::atomic_ref<uint32_t>(m_mbuf_debug.pend_free).load(std::memory_order_relaxed) != 0) {
        return m_free_debug(m);
    }
    m->m_data = POISON_DATA;
    if ((m->m_flags & M_EXT) != 0) {
        mb_free_ext(m);
    } else {
        uma_zfree(zone_mbuf, m);
    }
    return n;
}

void m_freem(mbuf *m)
{
    while (m != nullptr) {
        m = m_free(m);
    }
}

mbuf *m_free_no_debug(mbuf *m)
{
    mbuf *n = m->m_next;
    if ((m->m_flags & M_EXT) != 0) {
        mb_free_ext(m);
    } else {
        uma_zfree(zone_mbuf, m);
    }
    return n;
}

void mb_free_ext(mbuf *m)
{
    m_ext_storage &ext = m->m_ext;
    if (ext.ref_cnt != nullptr &&
        std::atomic_ref<uint32_t>(*ext.ref_cnt).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        // Other holders remain.
        uma_zfree(zone_mbuf, m);
        return;
    }
    switch (ext.ext_type) {
    case EXT_PACKET:
        uma_zfree(zone_pack, m);
        return;
    case EXT_CLUSTER:
    case EXT_JUMBOP:
    case EXT_JUMBO9:
    case EXT_JUMBO16:
        uma_zfree(ext_zone(ext.ext_type), ext.ext_buf);
        break;
    default:
        ext.ext_free(ext.ext_buf, ext.ext_args);
        if (ext.ext_type != EXT_EXTREF) {
            free(ext.ref_cnt, M_MBUF);
            ext.ref_cnt = nullptr;
        }
        ext.ext_buf = nullptr;
        break;
    }
    uma_zfree(zone_mbuf, m);
}

void mb_share_ext(mbuf *n, mbuf *m)
{
    m_ext_storage &ext = m->m_ext;
    if (ext.ref_cnt == nullptr) {
        // Never shared: only m holds the buffer, so the count can be set directly.
        ext.ref_cnt = uma_find_refcnt(ext_zone(ext.ext_type), ext.ext_buf);
        *ext.ref_cnt = 2;
    } else {
        std::atomic_ref<uint32_t>(*ext.ref_cnt).fetch_add(1, std::memory_order_relaxed);
    }
    n->m_ext = ext;
    n->m_data = m->m_data;
    n->m_flags |= M_EXT;
}

// ---- Storage and headers ------------------------------------------------------------------------

void m_extadd(mbuf *m, char *buf, uint32_t size, m_ext_free_fn freef, void *args, uint32_t flags,
              int32_t type)
{
    uint32_t *ref = nullptr;
    if (type == EXT_CLUSTER) {
        ref = uma_find_refcnt(zone_clust, buf);
    } else if (type == EXT_EXTREF) {
        ref = m->m_ext.ref_cnt;
    }
    if (ref == nullptr) {
        ref = static_cast<uint32_t *>(malloc(sizeof(uint32_t), M_MBUF, M_NOWAIT));
    }
    if (ref == nullptr) {
        return;
    }
    *ref = 1;
    m->m_flags |= M_EXT | flags;
    m->m_ext.ext_buf = buf;
    m->m_data = buf;
    m->m_ext.ext_size = size;
    m->m_ext.ext_free = freef;
    m->m_ext.ext_args = args;
    m->m_ext.ext_type = type;
    m->m_ext.ref_cnt = ref;
}

namespace {

void copy_pkthdr_common(mbuf *to, mbuf *from)
{
    if ((to->m_flags & M_PKTHDR) != 0) {
        m_tag_delete_chain(to, nullptr);
    }
    to->m_flags = (from->m_flags & M_COPYFLAGS) | (to->m_flags & M_EXT);
    if ((to->m_flags & M_EXT) == 0) {
        to->m_data = to->m_pktdat;
    }
    to->m_pkthdr = from->m_pkthdr;
}

} // namespace

void m_move_pkthdr(mbuf *to, mbuf *from)
{
    copy_pkthdr_common(to, from);
    from->m_pkthdr.tags = nullptr;
    from->m_flags &= ~M_PKTHDR;
}

int m_dup_pkthdr(mbuf *to, mbuf *from, int how)
{
    copy_pkthdr_common(to, from);
    to->m_pkthdr.tags = nullptr;
    return m_tag_copy_chain(to, from, how);
}

// ---- Free debugging -----------------------------------------------------------------------------

mbuf *m_free_debug(mbuf *m)
{
    mtx_lock(&mbuf_debug_lock);
    if (m->m_type == MT_FREED) {
        panic("freeing free mbuf");
    }
    mbuf *n = m->m_next;
    m->m_next = nullptr;
    if (m_mbuf_debug.info_enable != 0) {
        stamp(m);
    }
    m->m_type = MT_FREED;
    m->m_data = POISON_DATA;
    if (m_mbuf_debug.tail != nullptr) {
        m_mbuf_debug.tail->m_next = m;
    } else {
        m_mbuf_debug.head = m;
    }
    m_mbuf_debug.tail = m;
    if (m_mbuf_debug.num_pending < m_mbuf_debug.max_pending) {
        m_mbuf_debug.num_pending++;
    } else {
        release_oldest();
    }
    mtx_unlock(&mbuf_debug_lock);
    return n;
}

void m_print(const mbuf *m, int maxlen)
{
    int len = (m != nullptr && (m->m_flags & M_PKTHDR) != 0) ? m->m_pkthdr.len : -1;
    for (const mbuf *m2 = m; m2 != nullptr && (len == -1 || len != 0); m2 = m2->m_next) {
        int pdata = m2->m_len;
        if (maxlen != -1 && pdata > maxlen) {
            pdata = maxlen;
        }
        printf("mbuf: %p len: %d, next: %p, %b%s", static_cast<const void *>(m2), m2->m_len,
               static_cast<const void *>(m2->m_next), static_cast<int>(m2->m_flags), M_FLAG_BITS,
               pdata != 0 ? "" : "\n");
        if (pdata != 0) {
            printf(", %*D\n", pdata, reinterpret_cast<const unsigned char *>(m2->m_data), "-");
        }
        if (len != -1) {
            len -= m2->m_len;
        }
    }
    if (len > 0) {
        printf("%d bytes unaccounted for.\n", len);
    }
}

namespace {

int sysctl_mbufdbg_value(sysctl_oid *oidp, uint32_t current, uint32_t *value, sysctl_req *req)
{
    *value = current;
    int error = sysctl_handle_int(oidp, value, 0, req);
    if (error != 0) {
        return error;
    }
    return req->newptr == nullptr ? -1 : 0;
}

} // namespace

int m_sysctl_mbufdbg_pend_free(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value;
    int error = sysctl_mbufdbg_value(oidp, m_mbuf_debug.pend_free, &value, req);
    if (error != 0) {
        return error < 0 ? 0 : error;
    }
    mtx_lock(&mbuf_debug_lock);
    std::atomic_ref<uint32_t>(m_mbuf_debug.pend_free)
        .store(value != 0 ? 1 : 0, std::memory_order_relaxed);
    if (value == 0) {
        while (m_mbuf_debug.head != nullptr) {
            m_mbuf_debug.head = m_free_no_debug(m_mbuf_debug.head);
            m_mbuf_debug.num_pending--;
        }
        if (m_mbuf_debug.num_pending != 0) {
            log(LOG_ERR, "num pending(%d) != 0\n", static_cast<int>(m_mbuf_debug.num_pending));
            m_mbuf_debug.num_pending = 0;
        }
        m_mbuf_debug.head = nullptr;
        m_mbuf_debug.tail = nullptr;
    }
    mtx_unlock(&mbuf_debug_lock);
    return 0;
}

int m_sysctl_mbufdbg_max_pending(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value;
    int error = sysctl_mbufdbg_value(oidp, m_mbuf_debug.max_pending, &value, req);
    if (error != 0) {
        return error < 0 ? 0 : error;
    }
    mtx_lock(&mbuf_debug_lock);
    m_mbuf_debug.max_pending = value;
    while (m_mbuf_debug.num_pending > m_mbuf_debug.max_pending) {
        release_oldest();
        m_mbuf_debug.num_pending--;
    }
    mtx_unlock(&mbuf_debug_lock);
    return 0;
}

int m_sysctl_mbufdbg_trace_depth(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    uint32_t value;
    int error = sysctl_mbufdbg_value(oidp, m_mbuf_debug.trace_depth, &value, req);
    if (error != 0) {
        return error < 0 ? 0 : error;
    }
    if (value > MBUF_MAX_TRACE_DEPTH) {
        log(LOG_ERR, "MAX allowed trace depth %d\n", static_cast<int>(MBUF_MAX_TRACE_DEPTH));
        return EPERM;
    }
    mtx_lock(&mbuf_debug_lock);
    m_mbuf_debug.trace_depth = value;
    mtx_unlock(&mbuf_debug_lock);
    return 0;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_NODE(_kern_ipc, OID_AUTO, mbufdbg, CTLFLAG_RW, nullptr, "Mbuf Debug");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, pend_free, CTLTYPE_UINT | CTLFLAG_RW,
            &m_mbuf_debug.pend_free, 0, m_sysctl_mbufdbg_pend_free, "IU",
            "enable mbuf pending free");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, max_pending, CTLTYPE_UINT | CTLFLAG_RW,
            &m_mbuf_debug.max_pending, 0, m_sysctl_mbufdbg_max_pending, "IU",
            "MAX Mbuf pending free");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, num_pending, CTLFLAG_RD, &m_mbuf_debug.num_pending, 0,
            "Num mbufs pending free");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, trace_depth, CTLTYPE_UINT | CTLFLAG_RW,
            &m_mbuf_debug.trace_depth, 0, m_sysctl_mbufdbg_trace_depth, "IU",
            "Stack trace depth");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, info_enable, CTLFLAG_RW, &m_mbuf_debug.info_enable, 0,
            "Collect debug info");

// ---- Reading a chain ----------------------------------------------------------------------------

constinit uint32_t MSFail = 0;

namespace {

// Copies up to len bytes from byte off of the chain into buf; the bytes that could not be had.
int copy_out(const mbuf *m, int off, int len, char *buf)
{
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0 && m != nullptr) {
        int count = m->m_len - off < len ? m->m_len - off : len;
        __builtin_memcpy(buf, m->m_data + off, static_cast<size_t>(count));
        buf += count;
        len -= count;
        off = 0;
        m = m->m_next;
    }
    return len;
}

} // namespace

int m_length(mbuf *m, mbuf **last)
{
    int len = 0;
    mbuf *prev = nullptr;
    for (; m != nullptr; m = m->m_next) {
        len += m->m_len;
        prev = m;
    }
    if (last != nullptr) {
        *last = prev;
    }
    return len;
}

int m_fixhdr(mbuf *m)
{
    int len = m_length(m, nullptr);
    m->m_pkthdr.len = len;
    return len;
}

void m_align(mbuf *m, int len)
{
    int size;
    if ((m->m_flags & M_EXT) != 0) {
        size = static_cast<int>(m->m_ext.ext_size);
    } else {
        size = (m->m_flags & M_PKTHDR) != 0 ? MHLEN : MLEN;
    }
    m->m_data += (size - len) & ~3;
}

mbuf *m_getptr(mbuf *m, int loc, int *off)
{
    while (m != nullptr && loc >= 0) {
        if (m->m_len > loc) {
            *off = loc;
            return m;
        }
        loc -= m->m_len;
        if (m->m_next == nullptr) {
            if (loc == 0) {
                *off = m->m_len;
                return m;
            }
            return nullptr;
        }
        m = m->m_next;
    }
    return nullptr;
}

void m_copydata(const mbuf *m, int off, int len, void *buf)
{
    KASSERT(off >= 0);
    if (len <= 0) {
        return;
    }
    int short_by = copy_out(m, off, len, static_cast<char *>(buf));
    KASSERT(short_by == 0);
}

int m_copydata_nopanic(const mbuf *m, int off, int len, void *buf)
{
    if (off < 0 || len < 0) {
        return 1;
    }
    return copy_out(m, off, len, static_cast<char *>(buf)) != 0 ? 1 : 0;
}

int m_apply(mbuf *m, int off, int len, m_apply_fn f, void *arg)
{
    if (len <= 0) {
        return 0;
    }
    while (off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
        KASSERT(m != nullptr);
    }
    while (len > 0) {
        KASSERT(m != nullptr);
        int count = m->m_len - off < len ? m->m_len - off : len;
        int rval = f(arg, m->m_data + off, static_cast<unsigned>(count));
        if (rval != 0) {
            return rval;
        }
        len -= count;
        off = 0;
        m = m->m_next;
    }
    return 0;
}

// ---- Splitting, trimming and joining --------------------------------------------------------------

void m_adj(mbuf *mp, int req)
{
    if (mp == nullptr) {
        return;
    }
    mbuf *m = mp;
    if (req >= 0) {
        int len = req;
        while (m != nullptr && len > 0) {
            if (m->m_len <= len) {
                len -= m->m_len;
                m->m_len = 0;
                m = m->m_next;
            } else {
                m->m_len -= len;
                m->m_data += len;
                len = 0;
            }
        }
        if ((mp->m_flags & M_PKTHDR) != 0) {
            mp->m_pkthdr.len -= req - len;
        }
        return;
    }
    // Trimming from the tail: when the last mbuf holds enough, it alone is shortened.
    int len = -req;
    mbuf *last = nullptr;
    int count = m_length(mp, &last);
    if (last->m_len >= len) {
        last->m_len -= len;
        if ((mp->m_flags & M_PKTHDR) != 0) {
            mp->m_pkthdr.len -= len;
        }
        return;
    }
    count -= len;
    if (count < 0) {
        count = 0;
    }
    if ((mp->m_flags & M_PKTHDR) != 0) {
        mp->m_pkthdr.len = count;
    }
    for (m = mp; m != nullptr; m = m->m_next) {
        if (m->m_len >= count) {
            m->m_len = count;
            if (m->m_next != nullptr) {
                m_freem(m->m_next);
                m->m_next = nullptr;
            }
            break;
        }
        count -= m->m_len;
    }
}

} // namespace torva
