/* Real-time priorities: a scheduling class and a priority 0 (best) to 31 within it. */
#ifndef _SYS_RTPRIO_H_
#define _SYS_RTPRIO_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTP_PRIO_REALTIME 2
#define RTP_PRIO_NORMAL 3
#define RTP_PRIO_IDLE 4
#define RTP_PRIO_MIN 0
#define RTP_PRIO_MAX 31

#define RTP_LOOKUP 0
#define RTP_SET 1

/* 4 bytes. */
struct rtprio {
    uint16_t type;
    uint16_t prio;
};

/* pid 0: the caller. */
int rtprio(int function, int pid, struct rtprio *rtp);

#ifdef __cplusplus
}
#endif

#endif
