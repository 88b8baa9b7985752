// What the rest of the kernel reads of TCP connections.
#pragma once

#include <cstdint>

namespace torva {

struct file;

// The TCP state of the socket open in fp, read with the TCP table lock (tcbinfo) and then the
// control block's lock held for reading: send window, bytes in the send buffer, bytes in the
// receive buffer, state, oldest unacknowledged and next send sequence numbers, next expected and
// highest advertised receive sequence numbers. 0, or EINVAL when the socket is not TCP (protocol
// 6) or has no control block or no TCP block.
int tcp_socket_state(file *fp, uint32_t fields[8]);

} // namespace torva
