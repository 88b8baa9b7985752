// The forwarding-engine interface core. Until interface devices exist, there is nothing to
// disconnect.
#include "sys/netpfe/if_pfe.h"

namespace torva {

int if_pfe_disconnect_all()
{
    return 0;
}

} // namespace torva
