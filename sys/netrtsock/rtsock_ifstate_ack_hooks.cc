// The commit, marker and next-hop code is not there yet: commit objects pass every client, the
// backup's resource watches are not restarted, and a next-hop acknowledgement is only counted.
#include "sys/netrtsock/rtsock_ifstate_ack_hooks.h"

namespace torva {

int rts_check_cp_ifs_peer(rts_ifstate_client *, rts_ifstate *)
{
    return 1;
}

void rts_restart_slave_resource_timer_cp(rts_ifstate *, rts_ifstate_client *, ifs_mask_cell *) {}
void rts_restart_slave_resource_timer_marker(rts_ifstate *, rts_ifstate_client *, ifs_mask_cell *) {}
constinit uint32_t rts_rnh_ifstate_acks = 0;

void rts_rnh_ifstate_process_ack(rts_ifstate *)
{
    rts_rnh_ifstate_acks++;
}

} // namespace torva
