// Packet tags, and m_pulldown: making a byte range anywhere in a chain contiguous.
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "packet-attached information");

// ---- Tags ---------------------------------------------------------------------------------------

namespace {

// A tag's memory, without the label release (for a label that was never set up).
void tag_release_memory(m_tag *t)
{
    free(t, M_PACKET_TAGS);
}

} // namespace

void m_tag_free_default(m_tag *t)
{
    if (t->m_tag_id == PACKET_TAG_MACLABEL) {
        mac_destroy_mbuf_tag(t);
    }
    tag_release_memory(t);
}

m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how)
{
    // The length is kept in 16 bits: a longer tag could not be copied whole.
    if (len < 0 || len > 0xffff) {
        return nullptr;
    }
    auto *t =
        static_cast<m_tag *>(malloc(sizeof(m_tag) + static_cast<size_t>(len), M_PACKET_TAGS, how));
    if (t == nullptr) {
        return nullptr;
    }
    t->m_tag_link = nullptr;
    t->m_tag_id = static_cast<uint16_t>(type);
    t->m_tag_len = static_cast<uint16_t>(len);
    t->m_tag_cookie = cookie;
    t->m_tag_free = m_tag_free_default;
    return t;
}

m_tag *m_tag_locate(mbuf *m, uint32_t cookie, int type, m_tag *after)
{
    m_tag *t = after != nullptr ? after->m_tag_link : m->m_pkthdr.tags;
    for (; t != nullptr; t = t->m_tag_link) {
        if (t->m_tag_cookie == cookie && t->m_tag_id == type) {
            return t;
        }
    }
    return nullptr;
}

void m_tag_delete(mbuf *m, m_tag *t)
{
    m_tag **link = &m->m_pkthdr.tags;
    while (*link != nullptr && *link != t) {
        link = &(*link)->m_tag_link;
    }
    KASSERT(*link == t && t != nullptr);
    *link = t->m_tag_link;
    t->m_tag_free(t);
}

void m_tag_delete_chain(mbuf *m, m_tag *from)
{
    m_tag *first = from != nullptr ? from : m->m_pkthdr.tags;
    if (first == nullptr) {
        return;
    }
    while (first->m_tag_link != nullptr) {
        m_tag_delete(m, first->m_tag_link);
    }
    m_tag_delete(m, first);
}

void m_tag_delete_nonpersistent(mbuf *m)
{
    m_tag *t = m->m_pkthdr.tags;
    while (t != nullptr) {
        m_tag *next = t->m_tag_link;
        if ((t->m_tag_id & MTAG_PERSISTENT) == 0) {
            m_tag_delete(m, t);
        }
        t = next;
    }
}

m_tag *m_tag_copy(const m_tag *t, int how)
{
    m_tag *p = m_tag_alloc(t->m_tag_cookie, t->m_tag_id, t->m_tag_len, how);
    if (p == nullptr) {
        return nullptr;
    }
    if (t->m_tag_id == PACKET_TAG_MACLABEL) {
        // A label that cannot be set up has been undone by the framework already: only the
        // memory goes back.
        if (mac_init_mbuf_tag(p, how) != 0) {
            tag_release_memory(p);
            return nullptr;
        }
        mac_copy_mbuf_tag(t, p);
    } else {
        __builtin_memcpy(p + 1, t + 1, t->m_tag_len);
    }
    return p;
}

int m_tag_copy_chain(mbuf *to, const mbuf *from, int how)
{
    m_tag_delete_chain(to, nullptr);
    m_tag **tail = &to->m_pkthdr.tags;
    for (const m_tag *t = from->m_pkthdr.tags; t != nullptr; t = t->m_tag_link) {
        m_tag *copy = m_tag_copy(t, how);
        if (copy == nullptr) {
            m_tag_delete_chain(to, nullptr);
            return 0;
        }
        *tail = copy;
        tail = &copy->m_tag_link;
    }
    return 1;
}

// ---- m_pulldown ---------------------------------------------------------------------------------

namespace {

// Whether m_pulldown may write into n's buffer: its own data area, or an ordinary cluster that
// nobody else holds. Other external storage (packet-zone clusters included) is left alone.
bool pulldown_writable(const mbuf *n)
{
    if ((n->m_flags & M_EXT) == 0) {
        return true;
    }
    return n->m_ext.ext_type == EXT_CLUSTER && n->m_ext.ext_size == MCLBYTES && M_WRITABLE(n);
}

// A new mbuf holding the bytes of n from off to its end, with n's packet header when off is 0
// and n has one; null when there is no memory.
mbuf *dup_tail(mbuf *n, int off)
{
    int bytes = n->m_len - off;
    if (bytes > MCLBYTES) {
        return nullptr;
    }
    bool hdr = off == 0 && (n->m_flags & M_PKTHDR) != 0;
    mbuf *o;
    if (bytes >= MINCLSIZE) {
        o = m_getcl(M_NOWAIT, n->m_type, hdr ? uint32_t{M_PKTHDR} : 0u);
    } else {
        o = hdr ? m_gethdr(M_NOWAIT, n->m_type) : m_get(M_NOWAIT, n->m_type);
    }
    if (o == nullptr) {
        return nullptr;
    }
    if (hdr && m_dup_pkthdr(o, n, M_NOWAIT) == 0) {
        m_free(o);
        return nullptr;
    }
    __builtin_memcpy(o->m_data, n->m_data + off, static_cast<size_t>(bytes));
    o->m_len = bytes;
    return o;
}

mbuf *fail(mbuf *m)
{
    m_freem(m);
    return nullptr;
}

} // namespace

mbuf *m_pulldown(mbuf *m, int off, int len, int *offp)
{
    if (m == nullptr) {
        panic("m == NULL in m_pulldown()");
    }
    if (len > MCLBYTES || len < 0 || off < 0) {
        return fail(m);
    }

    // The mbuf holding byte off, then the first one with data.
    mbuf *n = m;
    while (n != nullptr && off > 0) {
        if (n->m_len > off) {
            break;
        }
        off -= n->m_len;
        n = n->m_next;
    }
    while (n != nullptr && n->m_len == 0) {
        n = n->m_next;
    }
    if (n == nullptr) {
        return fail(m);
    }

    bool writable = pulldown_writable(n);
    bool may_offset = off == 0 || offp != nullptr;
    mbuf *answer = n;
    int answer_off = off;

    if (len <= n->m_len - off) {
        if (!(may_offset && writable)) {
            // The range is inside n, but must start a buffer of its own or n may not be written:
            // n's bytes from off on move to a new mbuf after it.
            mbuf *o = dup_tail(n, off);
            if (o == nullptr) {
                return fail(m);
            }
            n->m_len = off;
            o->m_next = n->m_next;
            n->m_next = o;
            answer = o;
            answer_off = 0;
        }
    } else {
        // The range starts with hlen bytes of n and goes on for tlen bytes in the following mbufs.
        int hlen = n->m_len - off;
        int tlen = len - hlen;
        int olen = 0;
        for (mbuf *o = n->m_next; o != nullptr; o = o->m_next) {
            olen += o->m_len;
        }
        if (olen < tlen) {
            return fail(m);
        }
        mbuf *next = n->m_next;
        if (may_offset && writable && M_TRAILINGSPACE(n) >= tlen) {
            // The rest fits behind n's data.
            m_copydata(next, 0, tlen, n->m_data + n->m_len);
            n->m_len += tlen;
            m_adj(next, tlen);
        } else if (may_offset && writable && M_LEADINGSPACE(next) >= hlen && next->m_len >= tlen) {
            // n's part fits in front of the next mbuf's data, which holds the rest.
            next->m_data -= hlen;
            next->m_len += hlen;
            __builtin_memcpy(next->m_data, n->m_data + off, static_cast<size_t>(hlen));
            n->m_len -= hlen;
            answer = next;
            answer_off = 0;
        } else {
            // Both parts into a new mbuf after n.
            mbuf *o = len <= MLEN ? m_get(M_NOWAIT, m->m_type) : m_getcl(M_NOWAIT, m->m_type, 0);
            if (o == nullptr) {
                return fail(m);
            }
            __builtin_memcpy(o->m_data, n->m_data + off, static_cast<size_t>(hlen));
            n->m_len -= hlen;
            m_copydata(next, 0, tlen, o->m_data + hlen);
            o->m_len = len;
            m_adj(next, tlen);
            o->m_next = next;
            n->m_next = o;
            answer = o;
            answer_off = 0;
        }
    }
    if (offp != nullptr) {
        *offp = answer_off;
    }
    return answer;
}

} // namespace torva
