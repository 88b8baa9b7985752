// The forwarding-engine manager's side of the ifstate chain. Peers are not built yet: the peer
// table holds what a test or caller puts in it, a wake-up counts itself, a commit-proposal request
// is recorded, and the backup's statistics are a counter.
#include "sys/netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

namespace {

int peer_wakeup(rts_ifstate_client **owner)
{
    pfe_peer_from_owner(owner)->pp_wakeups++;
    return 0;
}

void peer_open(rts_ifstate_client **, uint64_t *) {}
void peer_close(rts_ifstate_client **) {}

} // namespace

constinit const rts_ifstate_client_methods peer_client_methods = {peer_wakeup, peer_open, peer_close};

constinit uint32_t peer_unconsumed_ifstate_max_cnt = 2000;
constinit int max_peer_listeners = 64;
constinit pfe_peer *pfe_slave_peers[2] = {};
constinit uint32_t peer_cp_enqueue_calls = 0;
constinit uint32_t peer_cp_enqueue_last_mask = 0;
constinit uint32_t slave_sync_update_count = 0;

pfe_peer *get_slave_peer(uint32_t vksid)
{
    uint32_t i = vksid & 0xffff;
    return i < 2 ? pfe_slave_peers[i] : nullptr;
}

void peer_cp_enqueue(uint32_t mask)
{
    peer_cp_enqueue_calls++;
    peer_cp_enqueue_last_mask = mask;
}

bool pfe_peer_ifclient_is_slave(uint32_t slot, uint16_t vksid)
{
    pfe_peer *p = get_slave_peer(vksid);
    return p != nullptr && p->pp_ifs_client != nullptr && p->pp_ifs_client->rts_ifcl_num == slot;
}

void slave_sync_update_stats(rts_ifstate *)
{
    slave_sync_update_count++;
}

} // namespace torva
