// The platform profile of the model board: plain values that start as a single routing engine
// (no virtual chassis, no VKS separation, no upgrade under way, 127 ifstate clients).
#include "sys/mips/platform/tvkvqnle/tvkvqnle_caps.h"

#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

namespace {
constinit tvq_cap board_caps = {};
} // namespace

constinit tvq_cap *tvq_cap_p = &board_caps;
constinit int sysctl_issu_state = 0;
constinit int tvq_platform_ifstate_clients = 127;

void tvq_update_max_ifstate_clients()
{
    ifs_max_clients = tvq_platform_ifstate_clients;
    tvq_chassis_max_ifstate_clients = ifs_max_clients;
}

} // namespace torva
