// Stands in for the security framework's packet labels: packet labelling is off, so a new packet
// header gets no label.
#include "sys/security/mac/mac_framework.h"

namespace torva {

int mac_init_mbuf(mbuf *, int)
{
    return 0;
}

} // namespace torva
