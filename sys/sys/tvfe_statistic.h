// tvfe statistics: named counts of conditions that should never happen. An increment is counted
// atomically; outside primary-interrupt context it is also recorded per caller backtrace, may
// be written to a flight recorder, and panics when an operator asked for it. Each statistic is
// published as a sysctl node with the leaves cnt, details, enable and panic_on_increment
// (TVFE_STATISTIC_SYSCTL).
#pragma once

#include <cstdint>

#include "sys/net/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"

namespace torva {

MALLOC_DECLARE(M_TVFE_STATISTIC);

enum : uint8_t {
    TVFE_STAT_PANIC_ON_INCR = 0x1,
    TVFE_STAT_DISABLED = 0x2,
    TVFE_STAT_NO_BACKTRACE_DISPLAY = 0x4,
    TVFE_STAT_RAISE_PR = 0x8,
};

// Return addresses per backtrace.
inline constexpr int TVFE_STAT_BT_DEPTH = 20;
inline constexpr uint16_t TVFE_STAT_KEY_BYTES = TVFE_STAT_BT_DEPTH * 4;

struct tvfe_statistic {
    uint32_t ts_count;         // increments (atomic)
    uint8_t ts_flags;          // TVFE_STAT_*
    uint32_t ts_record_count;  // backtrace records in the tree
    patroot ts_tree;           // the records, keyed by backtrace
    uint32_t ts_rec_entries;   // flight-recorder capacity (0: none)
    uint32_t ts_rec_next;      // the slot the next entry fills
    int32_t ts_rec_wrapped;    // the recorder has filled once
    uint32_t ts_rec_text_len;  // bytes of text per entry (0: none)
    void *ts_recorder;
};

// One record per distinct backtrace, kept for the life of the kernel.
struct tvfe_stat_record {
    patnode tr_node;
    uint32_t tr_key[TVFE_STAT_BT_DEPTH]; // return addresses, zero after the last
    uint32_t tr_occurrences;
};

extern mtx tvfe_statistic_mtx;

// Makes a statistic: may sleep. Flags outside the four above panic. TVFE_STAT_RAISE_PR changes
// the description of its cnt leaf.
void tvfe_statistic_init(tvfe_statistic *stat, sysctl_oid *cnt_oid, uint32_t recorder_entries,
                         uint32_t recorder_text_len, uint8_t flags);
// Counts one occurrence; backtrace (20 addresses) and text may be null.
void tvfe_statistic_incr(tvfe_statistic *stat, const uint32_t *backtrace, const char *text);

// The shared handlers of the leaves.
int sysctl_tvfe_statistic_details(sysctl_oid *oidp, sysctl_req *req, tvfe_statistic *stat);
int sysctl_tvfe_statistic_enable(sysctl_oid *oidp, sysctl_req *req, tvfe_statistic *stat);
int sysctl_tvfe_statistic_panic_on_increment(sysctl_oid *oidp, sysctl_req *req,
                                             tvfe_statistic *stat);

// Start-up: the statistics mutex.
void tvfe_statistic_sysinit();

} // namespace torva

// Publishes statistic `stat` as node `name` under `parent` (whose underscore path without the
// leading underscore is `path`, e.g. _debug_tvlist and debug_tvlist), with the four leaves and
// their forwarding handlers sysctl_<path>_<name>_<leaf>. The cnt leaf is
// sysctl__<path>_<name>_cnt, for tvfe_statistic_init.
#define TVFE_STATISTIC_SYSCTL(parent, path, name, stat, descr)                                     \
    static int sysctl_##path##_##name##_details(::torva::sysctl_oid *oidp, void *, int32_t,        \
                                                ::torva::sysctl_req *req)                          \
    {                                                                                              \
        return ::torva::sysctl_tvfe_statistic_details(oidp, req, &(stat));                         \
    }                                                                                              \
    static int sysctl_##path##_##name##_enable(::torva::sysctl_oid *oidp, void *, int32_t,         \
                                               ::torva::sysctl_req *req)                           \
    {                                                                                              \
        return ::torva::sysctl_tvfe_statistic_enable(oidp, req, &(stat));                          \
    }                                                                                              \
    static int sysctl_##path##_##name##_panic_on_increment(::torva::sysctl_oid *oidp, void *,      \
                                                           int32_t, ::torva::sysctl_req *req)      \
    {                                                                                              \
        return ::torva::sysctl_tvfe_statistic_panic_on_increment(oidp, req, &(stat));              \
    }                                                                                              \
    SYSCTL_NODE(parent, OID_AUTO, name, ::torva::CTLFLAG_RW, nullptr, descr);                      \
    SYSCTL_UINT(parent##_##name, OID_AUTO, cnt, ::torva::CTLFLAG_RD, &(stat).ts_count, 0,          \
                "Current statistic value");                                                        \
    SYSCTL_PROC(parent##_##name, OID_AUTO, details, ::torva::CTLTYPE_STRING | ::torva::CTLFLAG_RD, \
                nullptr, 0, sysctl_##path##_##name##_details, "A", "View statistic details");     \
    SYSCTL_PROC(parent##_##name, OID_AUTO, enable, ::torva::CTLTYPE_UINT | ::torva::CTLFLAG_RW,    \
                nullptr, 0, sysctl_##path##_##name##_enable, "IU",                                 \
                "Control whether statistic increments are enabled (non-zero) or disabled");       \
    SYSCTL_PROC(parent##_##name, OID_AUTO, panic_on_increment,                                     \
                ::torva::CTLTYPE_UINT | ::torva::CTLFLAG_RW, nullptr, 0,                           \
                sysctl_##path##_##name##_panic_on_increment, "IU",                                 \
                "Control whether kernel should panic when statistic is incremented")
