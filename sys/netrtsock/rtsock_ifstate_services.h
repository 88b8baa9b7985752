// What the ifstate chain asks of the routing socket's kernel services: the environment set-up and
// groups, the acknowledgement memory, commit proposals, the backup's acknowledgement reference,
// markers, and the duplicate records of route and next-hop objects.
#pragma once

#include <cstdint>

namespace torva {

struct rts_ifstate;
struct rts_ifstate_client;

// ---- environment and groups ----
// Creates the type registry (every type's interested-clients mask in its storage form) and the
// per-type statistics arrays; takes the maximum number of clients from the platform.
void rts_ifs_env_init();
// The group of a record: the default group (rts_ifs_num_groups()) when the type has no handle
// method, the record no logical-router byte or the byte is 255; else the byte modulo the number
// of groups.
uint32_t rts_ifstate_get_group(rts_ifstate *ifs);

// ---- kernel-to-user acknowledgements ----
// The record's acknowledgements may have completed.
void ifstate_ack_notify(rts_ifstate *ifs);
// The record carrying an acknowledgement offset is being freed.
void kuackmem_ack_offset_set_on_ifstate_delete(rts_ifstate *ifs);

// ---- commit proposals ----
// The client has new state to commit.
void rts_pfe_client_has_new_state(rts_ifstate_client *client);
// Drops the client's commit-proposal operations.
void rts_clear_all_commit_proposal_ops(rts_ifstate_client *client);

// ---- the backup's acknowledgement reference ----
// Called for every newly enqueued object.
void rts_set_slave_ack_ptr(rts_ifstate *ifs);
// Whether the object is its VKS's backup reference; the reference is advanced past it.
bool is_slave_next_ack_ptr(rts_ifstate *ifs);
void rts_advance_slave_ack_ptr(rts_ifstate *ifs, uint16_t vks);

// ---- markers ----
extern int ifs_marker_enabled;                // "net.ifs_marker_feature_enabled"
extern uint32_t rts_ifstates_since_last_marker;
extern uint32_t rts_ifstates_since_last_rrm;
extern uint32_t rts_marker_max_ifs;           // "net.rts_marker_max_ifs", 2500
extern uint32_t rts_marker_RRM_SAM_ratio;     // "net.rts_marker_RRM_SAM_ratio", 5
// Asks for a marker (from a job, outside the caller's pass).
void rts_marker_register_callback_call_async();
// (Re)starts the marker timer.
void rts_restart_marker_timer();
// The newest marker's substructures may be released.
void rts_marker_try_release_substruct(rts_ifstate *marker);
// Whether a marker is still in the marker list, and whether it is a slave-ack marker.
bool rts_marker_is_listed(rts_ifstate *marker);
uint16_t rts_marker_flags(rts_ifstate *marker);
// The newest marker, or null.
rts_ifstate *rts_marker_newest();

// ---- route and next-hop objects ----
// The record the owning object keeps right behind its ifstate record, or null.
rts_ifstate *duplicate_depend_ifstate(rts_ifstate *ifs);

} // namespace torva
