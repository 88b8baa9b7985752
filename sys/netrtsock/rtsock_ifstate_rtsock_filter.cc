// The routing socket's filter of ifstate records. The routing-socket core will apply here, for the
// control block that owns the client: the scope check of the control block, the slot limit of
// inline types, the next-hop listen types, the interest mask, the implicit filter, the record's
// interested-clients mask (a client already passed delivers at once), the logical router, the
// application policy and the socket's filter programs, remembering a pass in the record's
// interested-clients mask. Until that core is built every record is delivered.
#include "sys/netrtsock/rtsock_ifstate_check.h"

namespace torva {

int rts_ifstate_rtsock_op_ok(rts_ifstate_client *, rts_ifstate *, int)
{
    return 1;
}

} // namespace torva
