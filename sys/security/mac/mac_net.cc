// Stands in for the security framework's packet labels: packet labelling is off, so a new packet
// header gets no label; a label tag's label needs no set-up or release, and copying it copies its
// bytes.
#include "sys/security/mac/mac_framework.h"
#include "sys/sys/mbuf.h"

namespace torva {

int mac_init_mbuf(mbuf *, int)
{
    return 0;
}

int mac_init_mbuf_tag(m_tag *, int)
{
    return 0;
}

void mac_copy_mbuf_tag(const m_tag *src, m_tag *dest)
{
    uint16_t len = src->m_tag_len < dest->m_tag_len ? src->m_tag_len : dest->m_tag_len;
    __builtin_memcpy(dest + 1, src + 1, len);
}

void mac_destroy_mbuf_tag(m_tag *) {}

} // namespace torva
