// The requester identity of routing-socket requests. No routing socket exists yet, so the current
// request is what rts_current_sender holds (nothing by default).
#include "sys/netrtsock/rtsock_sender.h"

namespace torva {

constinit rts_sender_standin *rts_current_sender = nullptr;

uint8_t rts_ifstate_sender_rtsid()
{
    return rts_current_sender != nullptr ? rts_current_sender->rtsid : 1;
}

uint32_t rts_ifstate_sender_global()
{
    return rts_current_sender != nullptr ? rts_current_sender->global : 0;
}

int32_t rts_ifstate_sender_pid()
{
    if (rts_current_sender == nullptr || rts_current_sender->rtsid == 1) {
        return 0;
    }
    return rts_current_sender->pid;
}

bool rts_current_request_types(uint8_t *type1, uint8_t *type2)
{
    if (rts_current_sender == nullptr) {
        return false;
    }
    *type1 = rts_current_sender->type1;
    *type2 = rts_current_sender->type2;
    return true;
}

} // namespace torva
