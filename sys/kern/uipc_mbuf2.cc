// Stands in for the packet tags: deleting a packet's tags through their free routines, and
// copying a tag list byte for byte. No allocation, look-up or security labels yet.
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace torva {

MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "packet-attached information");

namespace {

void tag_free(m_tag *t)
{
    free(t, M_PACKET_TAGS);
}

} // namespace

void m_tag_delete_chain(mbuf *m, m_tag *from)
{
    m_tag **link = &m->m_pkthdr.tags;
    if (from != nullptr) {
        while (*link != nullptr && *link != from) {
            link = &(*link)->m_tag_link;
        }
    }
    m_tag *t = *link;
    *link = nullptr;
    while (t != nullptr) {
        m_tag *next = t->m_tag_link;
        t->m_tag_free(t);
        t = next;
    }
}

int m_tag_copy_chain(mbuf *to, const mbuf *from, int how)
{
    m_tag_delete_chain(to, nullptr);
    m_tag **tail = &to->m_pkthdr.tags;
    for (const m_tag *t = from->m_pkthdr.tags; t != nullptr; t = t->m_tag_link) {
        size_t bytes = sizeof(m_tag) + t->m_tag_len;
        auto *copy = static_cast<m_tag *>(malloc(bytes, M_PACKET_TAGS, how));
        if (copy == nullptr) {
            m_tag_delete_chain(to, nullptr);
            return 0;
        }
        __builtin_memcpy(copy, t, bytes);
        copy->m_tag_link = nullptr;
        copy->m_tag_free = tag_free;
        *tail = copy;
        tail = &copy->m_tag_link;
    }
    return 1;
}

} // namespace torva
