// The real-time priority record of a thread group: its scheduling class and a priority 0..31.
#pragma once

#include <cstdint>

namespace torva {

struct ksegrp;
struct proc;
struct thread;

enum : int { RTP_PRIO_MIN = 0, RTP_PRIO_MAX = 31 };

struct rtprio {
    uint16_t type; // PRI_ITHD .. PRI_IDLE, PRI_FIFO_BIT added for FIFO
    uint16_t prio; // 0..31
};

// Reads the group's record.
void pri_to_rtp(const ksegrp *kg, struct rtprio *rtp);
// Applies a record to the group: class and user priority; EINVAL for a priority above 31.
int rtp_to_pri(const struct rtprio *rtp, ksegrp *kg);

// The process of a process ID, its lock taken; null when there is none.
proc *pfind(int32_t pid);

} // namespace torva
