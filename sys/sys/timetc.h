// Timecounters: the free-running hardware counters the kernel tells time from, and the
// pulse-per-second capture that drivers with a PPS signal offer.
#pragma once

#include <cstdint>

#include "sys/sys/errno.h"
#include "sys/sys/time.h"

namespace torva {

struct timecounter;
struct timehands;
struct mtx;

using timecounter_get_t = uint32_t(timecounter *);
using timecounter_pps_t = void(timecounter *);

struct timecounter {
    timecounter_get_t *tc_get_timecount; // the raw counter value
    timecounter_pps_t *tc_poll_pps;      // PPS poll, or null
    uint32_t tc_counter_mask;            // only these bits of the raw value count
    uint64_t tc_frequency;               // Hz
    const char *tc_name;
    int32_t tc_quality; // negative: never chosen automatically
    void *tc_priv;
    timecounter *tc_next;
    char tc_name_buf[16];
};

extern struct timecounter *volatile timecounter;
extern struct timecounter *timecounters;
extern struct timecounter dummy_timecounter;
extern int tc_tick;
extern int timestepwarnings;
extern mtx windup_lock;

// Called with the new counter (null when unchanged), the boot time (null when unchanged) and the
// new snapshot after each windup and step.
extern void (*tc_refresh_kushmem_time_fn)(struct timecounter *tc, timeval *boottime,
                                          timehands *th);

// The precise wall-clock reader (binary time).
void bintime(struct bintime *bt);

void tc_init(struct timecounter *tc);
void tc_setclock(const timespec *ts);
void tc_windup();
void tc_ticktock();
void inittimecounter();
uint64_t tc_getfrequency();
uint64_t tc_cpu_ticks();

// Pulse-per-second capture.
enum : int32_t {
    PPS_CAPTUREASSERT = 0x1,
    PPS_CAPTURECLEAR = 0x2,
    PPS_OFFSETASSERT = 0x10,
    PPS_OFFSETCLEAR = 0x20,
    PPS_TSFMT_TSPEC = 0x1000,
};
enum : uint32_t {
    PPS_IOC_CREATE = 0x20003101,
    PPS_IOC_DESTROY = 0x20003102,
    PPS_IOC_SETPARAMS = 0x80203103,
    PPS_IOC_GETPARAMS = 0x40203104,
    PPS_IOC_GETCAP = 0x40043105,
    PPS_IOC_FETCH = 0xC0303106,
    PPS_IOC_KCBIND = 0x800C3107,
};

struct pps_params {
    int32_t api_version;
    int32_t mode;
    timespec assert_off_tu;
    timespec clear_off_tu;
    int32_t pad[2];
};
struct pps_info {
    uint32_t assert_sequence;
    uint32_t clear_sequence;
    timespec assert_timestamp;
    timespec clear_timestamp;
    int32_t current_mode;
    int32_t pad[2];
};
struct pps_fetch_args {
    int32_t tsformat;
    pps_info pps_info_buf;
    timespec timeout;
};

struct pps_state {
    timehands *capth;
    uint32_t capgen;
    uint32_t capcount;
    pps_params ppsparam;
    pps_info ppsinfo;
    int32_t kcmode;
    int32_t ppscap;
    struct timecounter *ppstc;
    uint32_t ppscount[3]; // assert, clear, last
};

void pps_init(pps_state *pps);
void pps_capture(pps_state *pps);
void pps_event(pps_state *pps, int event);
int pps_ioctl(unsigned long cmd, void *data, pps_state *pps);

} // namespace torva
