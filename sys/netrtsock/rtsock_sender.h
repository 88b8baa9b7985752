// The requester of the thread's current routing-socket request, as the ifstate library and its
// trace records see it.
#pragma once

#include <cstdint>

namespace torva {

// 1 when the thread has no current routing socket, else the socket's sender identity.
uint8_t rts_ifstate_sender_rtsid();
// The current socket's serial number; without one a per-process value, 0 without a process.
uint32_t rts_ifstate_sender_global();
// The current socket's process id; 0 without a current socket or when its sender identity is 1.
int32_t rts_ifstate_sender_pid();
// The two type bytes of the thread's current routing-socket request; false when there is none.
bool rts_current_request_types(uint8_t *type1, uint8_t *type2);

// The current request while the routing socket's control blocks are not built: null, or the
// identity and type bytes of a request in progress.
struct rts_sender_standin {
    uint8_t rtsid;
    uint32_t global;
    int32_t pid;
    uint8_t type1;
    uint8_t type2;
};
extern rts_sender_standin *rts_current_sender;

} // namespace torva
