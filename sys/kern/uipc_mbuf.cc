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
#include "sys/sys/uio.h"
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

void count_failure(uint32_t &counter)
{
    std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

int min_int(int a, int b)
{
    return a < b ? a : b;
}

// n shares m's external storage; storage that must not be written stays so in every holder.
void share_ext(mbuf *n, mbuf *m)
{
    mb_share_ext(n, m);
    n->m_flags |= m->m_flags & M_RDONLY;
}

// Moves bytes from the front of chain n into m (which has room up to the end of its data area)
// until len bytes are there, gathering up to max_protohdr bytes when they are at hand. Emptied
// source mbufs are freed. Returns the bytes still missing; *rest receives what remains of n.
int gather(mbuf *m, mbuf *n, int len, mbuf **rest)
{
    int space = static_cast<int>(m_end(m) - (m->m_data + m->m_len));
    do {
        int want = len > max_protohdr ? len : max_protohdr;
        int count = min_int(min_int(want, space), n->m_len);
        __builtin_memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(count));
        len -= count;
        m->m_len += count;
        n->m_len -= count;
        space -= count;
        if (n->m_len != 0) {
            n->m_data += count;
        } else {
            n = m_free(n);
        }
    } while (len > 0 && n != nullptr);
    *rest = n;
    return len;
}

// Copies len bytes from byte off of the chain into buf, as far as the chain reaches: false when
// it ends before byte off or before len bytes were copied.
bool copy_out(const mbuf *m, int off, int len, char *buf)
{
    while (off > 0) {
        if (m == nullptr) {
            return false;
        }
        if (off < m->m_len) {
            break;
        }
        off -= m->m_len;
        m = m->m_next;
    }
    while (len > 0) {
        if (m == nullptr) {
            return false;
        }
        int count = m->m_len - off < len ? m->m_len - off : len;
        __builtin_memcpy(buf, m->m_data + off, static_cast<size_t>(count));
        buf += count;
        len -= count;
        off = 0;
        m = m->m_next;
    }
    return true;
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
    bool complete = copy_out(m, off, len, static_cast<char *>(buf));
    KASSERT(complete);
}

int m_copydata_nopanic(const mbuf *m, int off, int len, void *buf)
{
    if (off < 0 || len < 0) {
        return 1;
    }
    return copy_out(m, off, len, static_cast<char *>(buf)) ? 0 : 1;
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

// ---- Copies -------------------------------------------------------------------------------------

mbuf *m_copym(mbuf *m, int off, int len, int how)
{
    KASSERT(off >= 0);
    KASSERT(len >= 0);
    mbuf *head = m;
    bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR) != 0;
    while (m != nullptr && off >= m->m_len) {
        off -= m->m_len;
        m = m->m_next;
    }
    mbuf *top = nullptr;
    mbuf **np = &top;
    while ((len > 0 || len == M_COPYALL) && m != nullptr) {
        mbuf *n = copyhdr && top == nullptr ? MGETHDR(how, m->m_type) : MGET(how, m->m_type);
        if (n == nullptr) {
            goto nospace;
        }
        *np = n;
        if (copyhdr && top == n) {
            if (m_dup_pkthdr(n, head, how) == 0) {
                goto nospace;
            }
            n->m_pkthdr.len = len == M_COPYALL ? head->m_pkthdr.len : len;
        }
        n->m_len = len == M_COPYALL ? m->m_len - off : min_int(len, m->m_len - off);
        if ((m->m_flags & M_EXT) != 0) {
            share_ext(n, m);
            n->m_data = m->m_data + off;
        } else {
            __builtin_memcpy(n->m_data, m->m_data + off, static_cast<size_t>(n->m_len));
        }
        if (len != M_COPYALL) {
            len -= n->m_len;
        }
        off = 0;
        m = m->m_next;
        np = &n->m_next;
    }
    if (top != nullptr) {
        return top;
    }
nospace:
    m_freem(top);
    count_failure(mbstat.m_mcfail);
    return nullptr;
}

mbuf *m_copypacket(mbuf *m, int how)
{
    KASSERT((m->m_flags & M_PKTHDR) != 0);
    mbuf *top = MGET(how, m->m_type);
    mbuf *n = top;
    if (n == nullptr) {
        goto nospace;
    }
    if (m_dup_pkthdr(n, m, how) == 0) {
        goto nospace;
    }
    n->m_len = m->m_len;
    if ((m->m_flags & M_EXT) != 0) {
        share_ext(n, m);
    } else {
        n->m_data = n->m_pktdat + (m->m_data - m->m_pktdat);
        __builtin_memcpy(n->m_data, m->m_data, static_cast<size_t>(n->m_len));
    }
    for (m = m->m_next; m != nullptr; m = m->m_next) {
        mbuf *o = MGET(how, m->m_type);
        if (o == nullptr) {
            goto nospace;
        }
        n->m_next = o;
        n = o;
        n->m_len = m->m_len;
        if ((m->m_flags & M_EXT) != 0) {
            share_ext(n, m);
        } else {
            __builtin_memcpy(n->m_data, m->m_data, static_cast<size_t>(n->m_len));
        }
    }
    return top;
nospace:
    m_freem(top);
    count_failure(mbstat.m_mcfail);
    return nullptr;
}

mbuf *m_dup(mbuf *m, int how)
{
    KASSERT((m->m_flags & M_PKTHDR) != 0);
    mbuf *head = m;
    mbuf *top = nullptr;
    mbuf **p = &top;
    int remain = m->m_pkthdr.len;
    int moff = 0;
    // A packet whose header claims more than the chain holds ends with the chain.
    while ((remain > 0 && m != nullptr) || top == nullptr) {
        mbuf *n;
        int nsize;
        if (remain >= MINCLSIZE) {
            n = m_getcl(how, head->m_type, 0);
            nsize = MCLBYTES;
        } else {
            n = MGET(how, head->m_type);
            nsize = MLEN;
        }
        if (n == nullptr) {
            goto nospace;
        }
        *p = n;
        p = &n->m_next;
        if (top == n) {
            if (m_dup_pkthdr(n, head, how) == 0) {
                goto nospace;
            }
            // The storage is the copy's own, whatever the source's was.
            n->m_flags &= ~M_RDONLY;
            if ((n->m_flags & M_EXT) == 0) {
                nsize = MHLEN;
            }
        }
        n->m_len = 0;
        while (n->m_len < nsize && m != nullptr) {
            int chunk = min_int(m->m_len - moff, nsize - n->m_len);
            __builtin_memcpy(n->m_data + n->m_len, m->m_data + moff, static_cast<size_t>(chunk));
            moff += chunk;
            n->m_len += chunk;
            remain -= chunk;
            if (moff == m->m_len) {
                m = m->m_next;
                moff = 0;
            }
        }
    }
    return top;
nospace:
    m_freem(top);
    count_failure(mbstat.m_mcfail);
    return nullptr;
}

// ---- Splitting, trimming and joining ------------------------------------------------------------

mbuf *m_split(mbuf *m0, int len0, int how)
{
    int len = len0;
    mbuf *m = m0;
    while (m != nullptr && len > m->m_len) {
        len -= m->m_len;
        m = m->m_next;
    }
    if (m == nullptr) {
        return nullptr;
    }
    int remain = m->m_len - len;
    mbuf *n;
    if ((m0->m_flags & M_PKTHDR) != 0) {
        n = MGETHDR(how, m0->m_type);
        if (n == nullptr) {
            return nullptr;
        }
        n->m_pkthdr.rcvif = m0->m_pkthdr.rcvif;
        n->m_pkthdr.len = m0->m_pkthdr.len - len0;
        m0->m_pkthdr.len = len0;
        if ((m->m_flags & M_EXT) == 0) {
            if (remain > MHLEN) {
                // The tail goes into an mbuf of its own behind an empty header.
                m_align(n, 0);
                n->m_next = m_split(m, len, how);
                if (n->m_next == nullptr) {
                    m0->m_pkthdr.len += n->m_pkthdr.len;
                    m_free(n);
                    return nullptr;
                }
                n->m_len = 0;
                return n;
            }
            m_align(n, remain);
        }
    } else if (remain == 0) {
        n = m->m_next;
        m->m_next = nullptr;
        return n;
    } else {
        n = MGET(how, m->m_type);
        if (n == nullptr) {
            return nullptr;
        }
        m_align(n, remain);
    }
    if ((m->m_flags & M_EXT) != 0) {
        share_ext(n, m);
        n->m_data = m->m_data + len;
    } else {
        __builtin_memcpy(n->m_data, m->m_data + len, static_cast<size_t>(remain));
    }
    n->m_len = remain;
    m->m_len = len;
    n->m_next = m->m_next;
    m->m_next = nullptr;
    return n;
}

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

int m_append(mbuf *m0, int len, const void *cp)
{
    auto *src = static_cast<const char *>(cp);
    mbuf *m = m0;
    while (m->m_next != nullptr) {
        m = m->m_next;
    }
    int remainder = len;
    int space = M_TRAILINGSPACE(m);
    if (space > 0) {
        if (space > remainder) {
            space = remainder;
        }
        __builtin_memcpy(m->m_data + m->m_len, src, static_cast<size_t>(space));
        m->m_len += space;
        src += space;
        remainder -= space;
    }
    while (remainder > 0) {
        mbuf *n = MGET(M_NOWAIT, m->m_type);
        if (n == nullptr) {
            break;
        }
        n->m_len = min_int(MLEN, remainder);
        __builtin_memcpy(n->m_data, src, static_cast<size_t>(n->m_len));
        src += n->m_len;
        remainder -= n->m_len;
        m->m_next = n;
        m = n;
    }
    if ((m0->m_flags & M_PKTHDR) != 0) {
        m0->m_pkthdr.len += len - remainder;
    }
    return remainder == 0 ? 1 : 0;
}

void m_cat(mbuf *m, mbuf *n)
{
    while (m->m_next != nullptr) {
        m = m->m_next;
    }
    while (n != nullptr) {
        if ((m->m_flags & M_EXT) != 0 || m->m_data + m->m_len + n->m_len >= m_end(m)) {
            m->m_next = n;
            return;
        }
        __builtin_memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(n->m_len));
        m->m_len += n->m_len;
        n = m_free(n);
    }
}

void m_copyback(mbuf *m0, int off, int len, const void *cp)
{
    if (m0 == nullptr) {
        return;
    }
    auto *src = static_cast<const char *>(cp);
    mbuf *m = m0;
    int totlen = 0;
    while (off > m->m_len) {
        off -= m->m_len;
        totlen += m->m_len;
        if (m->m_next == nullptr) {
            mbuf *n = MGET(M_NOWAIT, m->m_type);
            if (n == nullptr) {
                goto out;
            }
            __builtin_memset(n->m_data, 0, MLEN);
            n->m_len = min_int(MLEN, len + off);
            m->m_next = n;
        }
        m = m->m_next;
    }
    while (len > 0) {
        int mlen = min_int(m->m_len - off, len);
        __builtin_memcpy(m->m_data + off, src, static_cast<size_t>(mlen));
        src += mlen;
        len -= mlen;
        totlen += mlen + off;
        off = 0;
        if (len == 0) {
            break;
        }
        if (m->m_next == nullptr) {
            mbuf *n = MGET(M_NOWAIT, m->m_type);
            if (n == nullptr) {
                break;
            }
            n->m_len = min_int(MLEN, len);
            m->m_next = n;
        }
        m = m->m_next;
    }
out:
    if ((m0->m_flags & M_PKTHDR) != 0 && m0->m_pkthdr.len < totlen) {
        m0->m_pkthdr.len = totlen;
    }
}

// ---- Contiguity and header room -----------------------------------------------------------------

mbuf *m_pullup(mbuf *n, int len)
{
    mbuf *m;
    if ((n->m_flags & M_EXT) == 0 && n->m_data + len < m_end(n) && n->m_next != nullptr) {
        // The first mbuf has the room: fill it in place.
        if (n->m_len >= len) {
            return n;
        }
        m = n;
        n = n->m_next;
        len -= m->m_len;
    } else {
        if (len > MHLEN) {
            goto bad;
        }
        m = MGET(M_NOWAIT, n->m_type);
        if (m == nullptr) {
            goto bad;
        }
        m->m_len = 0;
        if ((n->m_flags & M_PKTHDR) != 0) {
            m_move_pkthdr(m, n);
        }
    }
    if (gather(m, n, len, &n) > 0) {
        // The chain ended first: everything is gone with it.
        m_free(m);
        goto bad;
    }
    m->m_next = n;
    return m;
bad:
    m_freem(n);
    count_failure(mbstat.m_mpfail);
    return nullptr;
}

mbuf *m_copyup(mbuf *n, int len, int dstoff)
{
    if (len > MHLEN - dstoff) {
        goto bad;
    }
    {
        mbuf *m = MGET(M_NOWAIT, n->m_type);
        if (m == nullptr) {
            goto bad;
        }
        m->m_len = 0;
        if ((n->m_flags & M_PKTHDR) != 0) {
            m_move_pkthdr(m, n);
        }
        m->m_data += dstoff;
        if (gather(m, n, len, &n) > 0) {
            m_free(m);
            goto bad;
        }
        m->m_next = n;
        return m;
    }
bad:
    m_freem(n);
    count_failure(MSFail);
    return nullptr;
}

mbuf *m_prepend(mbuf *m, int len, int how)
{
    bool pkt = (m->m_flags & M_PKTHDR) != 0;
    mbuf *mn = pkt ? MGETHDR(how, m->m_type) : MGET(how, m->m_type);
    if (mn == nullptr) {
        m_freem(m);
        return nullptr;
    }
    if (pkt) {
        m_move_pkthdr(mn, m);
    }
    mn->m_next = m;
    if (len < MHLEN) {
        mn->m_data += (MHLEN - len) & ~3;
    }
    mn->m_len = len;
    return mn;
}

// ---- Compaction and private copies --------------------------------------------------------------

mbuf *m_defrag(mbuf *m0, int how)
{
    if ((m0->m_flags & M_PKTHDR) == 0) {
        return m0;
    }
    m_fixhdr(m0);
    mbuf *m_final = m0->m_pkthdr.len > MHLEN ? m_getcl(how, MT_DATA, M_PKTHDR)
                                             : MGETHDR(how, MT_DATA);
    if (m_final == nullptr) {
        return nullptr;
    }
    if (m_dup_pkthdr(m_final, m0, how) == 0) {
        m_freem(m_final);
        return nullptr;
    }
    m_final->m_flags &= ~M_RDONLY;
    mbuf *m_new = m_final;
    for (int progress = 0; progress < m0->m_pkthdr.len;) {
        int length = min_int(m0->m_pkthdr.len - progress, MCLBYTES);
        if (m_new == nullptr) {
            m_new = length > MLEN ? m_getcl(how, MT_DATA, 0) : MGET(how, MT_DATA);
            if (m_new == nullptr) {
                m_freem(m_final);
                return nullptr;
            }
        }
        m_copydata(m0, progress, length, m_new->m_data);
        progress += length;
        m_new->m_len = length;
        if (m_new != m_final) {
            m_cat(m_final, m_new);
        }
        m_new = nullptr;
    }
    m_freem(m0);
    return m_final;
}

mbuf *m_collapse(mbuf *m0, int how, int maxfrags)
{
    int curfrags = 0;
    for (mbuf *m = m0; m != nullptr; m = m->m_next) {
        curfrags++;
    }
    mbuf *m = m0;
    for (;;) {
        // Pull each mbuf's successor into it while it fits.
        for (mbuf *n = m->m_next; n != nullptr; n = m->m_next) {
            if (M_WRITABLE(m) && n->m_len < M_TRAILINGSPACE(m)) {
                __builtin_memcpy(m->m_data + m->m_len, n->m_data, static_cast<size_t>(n->m_len));
                m->m_len += n->m_len;
                m->m_next = n->m_next;
                m_free(n);
                if (--curfrags <= maxfrags) {
                    return m0;
                }
            } else {
                m = n;
            }
        }
        // Then put two neighbours into one new cluster, from the second mbuf on.
        mbuf **prev = &m0->m_next;
        mbuf *n;
        for (;;) {
            n = *prev;
            if (n == nullptr) {
                return nullptr;
            }
            mbuf *n2 = n->m_next;
            if (n2 != nullptr && n->m_len + n2->m_len < MCLBYTES) {
                break;
            }
            prev = &n->m_next;
        }
        mbuf *n2 = n->m_next;
        m = m_getcl(how, MT_DATA, 0);
        if (m == nullptr) {
            return nullptr;
        }
        __builtin_memcpy(m->m_data, n->m_data, static_cast<size_t>(n->m_len));
        __builtin_memcpy(m->m_data + n->m_len, n2->m_data, static_cast<size_t>(n2->m_len));
        m->m_len = n->m_len + n2->m_len;
        m->m_next = n2->m_next;
        *prev = m;
        m_free(n);
        m_free(n2);
        if (--curfrags <= maxfrags) {
            return m0;
        }
    }
}

namespace {

// Copies m's data behind mprev's when mprev has external storage with the room; m is then
// unlinked and freed.
bool merge_into(mbuf *mprev, mbuf *m)
{
    if (mprev == nullptr || (mprev->m_flags & M_EXT) == 0 || m->m_len > M_TRAILINGSPACE(mprev)) {
        return false;
    }
    __builtin_memcpy(mprev->m_data + mprev->m_len, m->m_data, static_cast<size_t>(m->m_len));
    mprev->m_len += m->m_len;
    mprev->m_next = m->m_next;
    m_free(m);
    return true;
}

} // namespace

mbuf *m_unshare(mbuf *m0, int how)
{
    mbuf *mprev = nullptr;
    for (mbuf *m = m0; m != nullptr; m = mprev->m_next) {
        if ((m->m_flags & M_EXT) == 0) {
            if (!merge_into(mprev, m)) {
                // Its own data area may always be written (a header moved here from read-only
                // storage may have brought the mark along).
                m->m_flags &= ~M_RDONLY;
                mprev = m;
            }
            continue;
        }
        if (M_WRITABLE(m)) {
            mprev = m;
            continue;
        }
        if (merge_into(mprev, m)) {
            continue;
        }
        // Replace it by private clusters. The copies must be writable whatever the original was.
        mbuf *n;
        if (m == m0 && (m->m_flags & M_PKTHDR) != 0) {
            n = MGETHDR(how, m->m_type);
            if (n == nullptr) {
                m_freem(m0);
                return nullptr;
            }
            m_move_pkthdr(n, m);
            n->m_flags &= ~M_RDONLY;
            MCLGET(n, how);
            if ((n->m_flags & M_EXT) == 0) {
                m_free(n);
                m_freem(m0);
                return nullptr;
            }
        } else {
            n = m_getcl(how, m->m_type, m->m_flags & ~(M_RDONLY | M_EXT | M_PKTHDR));
            if (n == nullptr) {
                m_freem(m0);
                return nullptr;
            }
        }
        mbuf *mfirst = n;
        int len = m->m_len;
        int off = 0;
        for (;;) {
            int cc = min_int(len, MCLBYTES);
            __builtin_memcpy(n->m_data, m->m_data + off, static_cast<size_t>(cc));
            n->m_len = cc;
            len -= cc;
            if (len <= 0) {
                break;
            }
            off += cc;
            mbuf *more = m_getcl(how, m->m_type, m->m_flags & ~(M_RDONLY | M_EXT | M_PKTHDR));
            if (more == nullptr) {
                m_freem(mfirst);
                m_freem(m0);
                return nullptr;
            }
            n->m_next = more;
            n = more;
        }
        n->m_next = m->m_next;
        if (mprev == nullptr) {
            m0 = mfirst;
        } else {
            mprev->m_next = mfirst;
        }
        m->m_next = nullptr;
        m_free(m);
        mprev = n;
    }
    return m0;
}

// ---- Building chains ----------------------------------------------------------------------------

mbuf *m_devget(const char *buf, int totlen, int off, uint32_t rcvif, m_devget_copy_fn copy)
{
    if (off < 0 || off > MHLEN) {
        return nullptr;
    }
    mbuf *top = nullptr;
    mbuf **mp = &top;
    while (totlen > 0) {
        mbuf *m;
        int len;
        if (top == nullptr) {
            if (totlen + off >= MINCLSIZE) {
                m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
                len = MCLBYTES;
            } else {
                m = MGETHDR(M_NOWAIT, MT_DATA);
                len = MHLEN;
                // A small packet leaves room for the link-layer header in front, as long as the
                // data still has room behind it.
                if (m != nullptr && totlen + off + max_linkhdr <= MLEN &&
                    off + max_linkhdr <= MHLEN) {
                    m->m_data += max_linkhdr;
                    len -= max_linkhdr;
                }
            }
            if (m == nullptr) {
                return nullptr;
            }
            m->m_pkthdr.rcvif = rcvif;
            m->m_pkthdr.len = totlen;
        } else {
            if (totlen >= MINCLSIZE) {
                m = m_getcl(M_NOWAIT, MT_DATA, 0);
                len = MCLBYTES;
            } else {
                m = MGET(M_NOWAIT, MT_DATA);
                len = MLEN;
            }
            if (m == nullptr) {
                m_freem(top);
                return nullptr;
            }
        }
        if (off != 0) {
            m->m_data += off;
            len -= off;
            off = 0;
        }
        len = min_int(totlen, len);
        m->m_len = len;
        if (copy != nullptr) {
            copy(buf, m->m_data, static_cast<unsigned>(len));
        } else {
            __builtin_memcpy(m->m_data, buf, static_cast<size_t>(len));
        }
        buf += len;
        *mp = m;
        mp = &m->m_next;
        totlen -= len;
    }
    return top;
}

mbuf *m_uiotombuf(uio *uio, int how, int len, int align)
{
    int total = len > 0 ? min_int(uio->uio_resid, len) : uio->uio_resid;
    if (align >= MHLEN) {
        return nullptr;
    }
    mbuf *m_final = total + align > MHLEN ? m_getcl(how, MT_DATA, M_PKTHDR) : MGETHDR(how, MT_DATA);
    if (m_final == nullptr) {
        return nullptr;
    }
    m_final->m_data += align;
    mbuf *m_new = m_final;
    for (int progress = 0; progress < total;) {
        int length = min_int(total - progress, MCLBYTES);
        if (m_new == nullptr) {
            m_new = length > MLEN ? m_getcl(how, MT_DATA, 0) : MGET(how, MT_DATA);
            if (m_new == nullptr) {
                m_freem(m_final);
                return nullptr;
            }
        }
        length = min_int(length, M_TRAILINGSPACE(m_new));
        if (uiomove(m_new->m_data, length, uio) != 0) {
            if (m_new != m_final) {
                m_free(m_new);
            }
            m_freem(m_final);
            return nullptr;
        }
        progress += length;
        m_new->m_len = length;
        if (m_new != m_final) {
            m_cat(m_final, m_new);
        }
        m_new = nullptr;
    }
    m_fixhdr(m_final);
    return m_final;
}

mbuf *m_getm(mbuf *m, int len, int how, int16_t type)
{
    if (len <= 0) {
        return nullptr;
    }
    mbuf *top = nullptr;
    mbuf **np = &top;
    int rem = len % MCLBYTES;
    for (int i = 0; i < len / MCLBYTES; i++) {
        mbuf *n = m_getcl(how, type, 0);
        if (n == nullptr) {
            m_freem(top);
            return nullptr;
        }
        *np = n;
        np = &n->m_next;
    }
    if (rem > 0) {
        mbuf *n = rem > MINCLSIZE ? m_getcl(how, type, 0) : MGET(how, type);
        if (n == nullptr) {
            m_freem(top);
            return nullptr;
        }
        *np = n;
    }
    if (m != nullptr) {
        mbuf *last = nullptr;
        m_length(m, &last);
        last->m_next = top;
    }
    return top;
}

} // namespace torva
