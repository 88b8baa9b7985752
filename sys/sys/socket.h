// Socket addresses.
#pragma once

#include <cstdint>

namespace torva {

// The generic form of every socket address: its length in bytes, its address family, and the
// family's own bytes (which may run past sa_data up to sa_len).
struct sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

} // namespace torva
