// What the client checks and acknowledgement expectations call in the commit, marker and
// next-hop code.
#pragma once

#include <cstdint>

namespace torva {

struct rts_ifstate;
struct rts_ifstate_client;
union ifs_mask_cell;

// The delivery filter of commit objects: non-zero when the client may see the proposal.
int rts_check_cp_ifs_peer(rts_ifstate_client *client, rts_ifstate *ifs);
// A client's bit was cleared in an object's acknowledgement mask: the backup's resource watch of
// commit proposals, resp. of markers, may get a fresh period.
void rts_restart_slave_resource_timer_cp(rts_ifstate *ifs, rts_ifstate_client *client, ifs_mask_cell *mask);
void rts_restart_slave_resource_timer_marker(rts_ifstate *ifs, rts_ifstate_client *client, ifs_mask_cell *mask);
// The forwarding acknowledgement of a next-hop record.
void rts_rnh_ifstate_process_ack(rts_ifstate *ifs);
// Next-hop acknowledgements processed so far.
extern uint32_t rts_rnh_ifstate_acks;

} // namespace torva
