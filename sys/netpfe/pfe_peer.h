// The forwarding-engine manager's peers, as the ifstate chain sees them: each peer (routing-engine
// peer, forwarding engine, PIC) opens an ifstate client of type 1, 2 or 3 and is found again from
// that client's owner field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct rts_ifstate;
struct rts_ifstate_client;
struct rts_ifstate_client_methods;

// Peer flag bits read or written by the ifstate chain.
enum : uint32_t {
    PFE_PEER_OVERFLOW = 0x40, // too many unconsumed objects since the last commit proposal
};

struct pfe_peer {
    rts_ifstate_client *pp_ifs_client; // the peer's ifstate client (its owner field)
    uint32_t pp_ifs_since_cp;          // objects enqueued since the last commit proposal
    uint32_t pp_flags;                 // PFE_PEER_*
    uint16_t pp_vksid;                 // the VKS the peer serves
    uint8_t pp_is_slave;               // the backup routing engine of its VKS
    uint32_t pp_wakeups;               // wake-ups asked by the chain
};

// The peer whose owner field holds an ifstate client.
inline pfe_peer *pfe_peer_from_owner(rts_ifstate_client **owner)
{
    return reinterpret_cast<pfe_peer *>(reinterpret_cast<char *>(owner) - offsetof(pfe_peer, pp_ifs_client));
}

// The client-type methods of forwarding peers, registered for client types 1, 2 and 3.
extern const rts_ifstate_client_methods peer_client_methods;

// "net.ifs_unconsumed_max_count": objects a peer may fall behind its last commit proposal (2000).
extern uint32_t peer_unconsumed_ifstate_max_cnt;
// The number of listener-peer slots.
extern int max_peer_listeners;

// The backup routing engine's peer for a VKS id (low 16 bits), or null.
pfe_peer *get_slave_peer(uint32_t vksid);
// Asks peers for commit proposals (mask 0xf: every overflowed listener peer).
void peer_cp_enqueue(uint32_t mask);
// True when the backup peer of the VKS id has an ifstate client in the given slot.
bool pfe_peer_ifclient_is_slave(uint32_t slot, uint16_t vksid);
// Counts one published change in the backup's synchronisation statistics.
void slave_sync_update_stats(rts_ifstate *ifs);

// ---- the peer table the manager keeps (set by its peers as they connect) ----
// The backup peers by VKS id 0 and 1.
extern pfe_peer *pfe_slave_peers[2];
// Requests passed to peer_cp_enqueue, and the last mask.
extern uint32_t peer_cp_enqueue_calls;
extern uint32_t peer_cp_enqueue_last_mask;
// Changes counted by slave_sync_update_stats.
extern uint32_t slave_sync_update_count;

} // namespace torva
