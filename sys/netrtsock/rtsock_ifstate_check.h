// Ifstate client checks and acknowledgement expectations: whether a client may see a record,
// and which clients still owe an acknowledgement for one. The filter and the expectation calls
// the chain makes are declared with the chain (lib/libifstate/rtsock_ifstate.h); these are the
// rest.
#pragma once

#include <cstdint>

namespace torva {

struct rts_ifstate;
struct rts_ifstate_client;

// "debug.ifs.rts_mbb_ack_disable": 3 turns off next-hop acknowledgement processing here.
extern int rts_ifs_mbb_ack_disable;

// The client's acknowledgement for the record arrived (arguments of the acknowledgement paths).
void rts_ifstate_try_release_resources(rts_ifstate_client *client, rts_ifstate *ifs);
// Retires every expectation of the client on the whole chain, and with clear_ops 1 every pending
// operation too. The record argument is not used: the walk always covers the whole chain.
void rts_ifstate_clear_client_ack(rts_ifstate_client *client, rts_ifstate *ifs, int clear_ops);
// The next-hop acknowledgement of a next-hop record (type 6).
void rts_ifstate_ack(rts_ifstate *ifs);
// A next-hop record's acknowledgements are complete.
void ifstate_nh_ack_notify(rts_ifstate *ifs);

// The routing socket's own filter (permissions, interests, implicit filter, logical router,
// application policy and filter programs) for a client owned by a routing socket's control block.
int rts_ifstate_rtsock_op_ok(rts_ifstate_client *client, rts_ifstate *ifs, int op);

} // namespace torva
