// Temporary bodies of the client checks and acknowledgement expectations until the check code is merged.
#include "lib/libifstate/rtsock_ifstate.h"

namespace torva {

int rts_ifstate_op_ok(rts_ifstate_client *, rts_ifstate *, int)
{
    return 1;
}

void rts_ifstate_set_ack_expected(rts_ifstate *, rts_ifstate_client *, int) {}

void rts_ifstate_clear_client_ack_mask(rts_ifstate *, rts_ifstate_client *) {}

} // namespace torva
