// Producer and consumer logging of the ifstate chain, and its trace records.
//
// Every step that changes the chain and selected commit and marker events are producer events;
// forwarding-peer translators record consumer events. Events go to text lines in the kernel log
// and to fixed-format trace records in a bounded list, both off by default. A privileged reader
// copies the list out ("net.rts_ifstate_tracerec") in the records' own format, big-endian, with
// every link replaced by the sequence number of the record it names; the chain and record locks
// that protect its reading name records by sequence number as well. All of it runs under Giant.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "sys/sys/edge.h"
#include "sys/sys/kformat.h"
#include "sys/sys/malloc.h"

namespace torva {

MALLOC_DECLARE(M_IFSTATE_TRACEREC);

// Producer event kinds.
enum : uint8_t {
    IFS_LOG_SEL_ADD = 0,   // "Sel Add %x" (client-type mask)
    IFS_LOG_SEL_CHG = 1,   // "Sel Chg %x"
    IFS_LOG_SEL_DEL = 2,   // "Sel Del %x"
    IFS_LOG_FREE = 3,      // "Free"
    IFS_LOG_ENQ_TAIL = 4,  // "Enq otail=%p"
    IFS_LOG_DEQUEUE = 5,   // "Dequeue"
    IFS_LOG_ENQ_AFTER = 6, // "Enq after anch=%p,anch_next=%p"
    IFS_LOG_ENQ_HEAD = 7,  // "Enq head ohead=%p"
    IFS_LOG_TEXT = 8,      // free-text event
};

// rts_ifstate_log_level bits.
enum : int {
    IFS_LOG_PRODUCER = 0x1,
    IFS_LOG_CONSUMER = 0x2,
    IFS_LOG_TRACEREC = 0x4,
};
// rts_ifstate_tracerec_flags: add a stack trace to each record.
inline constexpr int IFS_TRACEREC_STACK = 0x1;
inline constexpr int IFS_TRACEREC_MAX_DEPTH = 16;

// A trace record in the kernel: the header, then len bytes of object summary (kind 8: the
// NUL-terminated text), then depth stack-trace words.
struct rts_ifstate_tracerec {
    rts_ifstate_tracerec *next;
    uint32_t seqno;         // the full sequence number (the record's own field keeps 16 bits)
    int32_t tv_sec;
    int32_t tv_usec;
    uint32_t sender_global; // rts_ifstate_sender_global() of the requester
    uint16_t seq16;         // low 16 bits of seqno
    uint8_t type;           // object type
    uint8_t rtsid;          // rts_ifstate_sender_rtsid() of the requester
    uint8_t kind;           // IFS_LOG_*
    uint8_t req_type1;      // the current request's two type bytes (0: none, or interrupt)
    uint8_t req_type2;
    uint8_t context;        // 1 interrupt, 2 routing-socket request not from sender 1, else 0
    uint16_t len;
    uint8_t has_stack;
    uint8_t depth;
    uint32_t arg;           // client-type mask for kinds 0-2
};
inline uint8_t *rts_ifstate_tracerec_data(rts_ifstate_tracerec *rec)
{
    return reinterpret_cast<uint8_t *>(rec + 1);
}

// A record list: first record, the last record's next field, count.
struct rts_ifstate_tracerec_list {
    rts_ifstate_tracerec *first;
    rts_ifstate_tracerec **last;
    uint32_t count;
};

// What the reader gets: this header, then each record of the main list, oldest first, as a
// 32-byte rts_ifstate_tracerec_wire, its data and its stack-trace words (big-endian), packed.
struct rts_ifstate_tracerec_list_wire {
    be32 first; // sequence number of the first record, 0 when empty
    be32 last;  // sequence number of the last record, 0 when empty
    be32 count;
};
EDGE_RECORD(rts_ifstate_tracerec_list_wire, 12);

struct rts_ifstate_tracerec_wire {
    be32 next; // sequence number of the next record, 0 for the last
    be32 tv_sec;
    be32 tv_usec;
    be32 sender_global;
    be16 seqno;
    uint8_t type;
    uint8_t rtsid;
    uint8_t kind;
    uint8_t req_type1;
    uint8_t req_type2;
    uint8_t context;
    be16 len;
    uint8_t has_stack;
    uint8_t depth;
    be32 arg;
};
EDGE_RECORD(rts_ifstate_tracerec_wire, 32);
EDGE_OFFSET(rts_ifstate_tracerec_wire, next, 0);
EDGE_OFFSET(rts_ifstate_tracerec_wire, tv_sec, 4);
EDGE_OFFSET(rts_ifstate_tracerec_wire, tv_usec, 8);
EDGE_OFFSET(rts_ifstate_tracerec_wire, sender_global, 12);
EDGE_OFFSET(rts_ifstate_tracerec_wire, seqno, 16);
EDGE_OFFSET(rts_ifstate_tracerec_wire, type, 18);
EDGE_OFFSET(rts_ifstate_tracerec_wire, rtsid, 19);
EDGE_OFFSET(rts_ifstate_tracerec_wire, kind, 20);
EDGE_OFFSET(rts_ifstate_tracerec_wire, req_type1, 21);
EDGE_OFFSET(rts_ifstate_tracerec_wire, req_type2, 22);
EDGE_OFFSET(rts_ifstate_tracerec_wire, context, 23);
EDGE_OFFSET(rts_ifstate_tracerec_wire, len, 24);
EDGE_OFFSET(rts_ifstate_tracerec_wire, has_stack, 26);
EDGE_OFFSET(rts_ifstate_tracerec_wire, depth, 27);
EDGE_OFFSET(rts_ifstate_tracerec_wire, arg, 28);

// Settings ("net." sysctls of the same names).
extern int rts_ifstate_log_level;
extern int rts_ifstate_log_producer_id;
extern int rts_ifstate_log_consumer_id;
extern int rts_ifstate_log_suppress_type;
extern int rts_ifstate_tracerec_max;
extern int rts_ifstate_tracerec_flags;
extern int rts_ifstate_tracerec_bt_depth;
extern uint32_t rts_ifstate_tracerec_notify_threshold;

// The lists, the sequence number and the counters.
extern rts_ifstate_tracerec_list rts_ifstate_tracerec_head;
extern rts_ifstate_tracerec_list rts_ifstate_tracerec_head_dump;
extern uint32_t rts_ifstate_tracerec_seqno;
extern uint32_t rts_ifstate_tracerec_notify_count;
extern uint32_t record_drops;
extern uint32_t record_skips;
extern uint32_t add_to_dump;
extern uint32_t concat_dump;
// The reader's locks: the whole main list frozen, and one record that trimming keeps.
extern int rts_ifs_trec_lock_chain;
extern rts_ifstate_tracerec *rts_ifs_trec_lock_record;

// Empties both lists (freeing their records) and clears both locks.
void rts_ifstate_tracerec_init();
// Builds and appends the trace record of one event (info as for rts_ifstate_log_producer; arg:
// the record's argument word); nothing when it cannot be allocated.
void rts_ifstate_tracerec_add(uint8_t kind, const void *info, uint32_t arg);

// The va_list forms; the checked entries below check their formats at compile time.
// info: the record's identity (rts_ifstate_ident), or for IFS_LOG_TEXT the text. For kinds
// 0-2 the first argument is the client-type mask (unsigned int).
void rts_ifstate_log_producer_v(uint8_t kind, const void *info, const char *fmt, va_list ap);
void rts_ifstate_log_consumer_v(int consumer_id, const void *info, const char *fmt, va_list ap);
void rts_ifstate_log_v(int id, const char *tag, const void *info, uint8_t detailed,
                       const char *fmt, va_list ap);

namespace kfmt_detail {
void rts_ifstate_log_producer(uint8_t kind, const void *info, const char *fmt, ...);
void rts_ifstate_log_consumer(int consumer_id, const void *info, const char *fmt, ...);
void rts_ifstate_log(int id, const char *tag, const void *info, uint8_t detailed, const char *fmt,
                     ...);
void rts_ifstate_trace_event_cstring(const char *fmt, ...);
} // namespace kfmt_detail

template <class... A>
inline void rts_ifstate_log_producer(uint8_t kind, const void *info,
                                     kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::rts_ifstate_log_producer(kind, info, fmt.get(), args...);
}
template <class... A>
inline void rts_ifstate_log_consumer(int consumer_id, const void *info,
                                     kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::rts_ifstate_log_consumer(consumer_id, info, fmt.get(), args...);
}
template <class... A>
inline void rts_ifstate_log(int id, const char *tag, const void *info, uint8_t detailed,
                            kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::rts_ifstate_log(id, tag, info, detailed, fmt.get(), args...);
}
// Formats at most 299 characters and records them as a kind-8 event.
template <class... A>
inline void rts_ifstate_trace_event_cstring(kfmt<std::type_identity_t<A>...> fmt, A... args)
{
    kfmt_detail::rts_ifstate_trace_event_cstring(fmt.get(), args...);
}

// Keeps the low 3 bits.
void rts_ifstate_log_set(int level);
// EINVAL when limit exceeds rts_ifstate_tracerec_max, else sets the notification threshold: 0.
int rts_ifstate_set_ifstate_trace_throttle_lim(uint32_t limit);
// Sets the chain lock; a non-zero value also clears the record lock.
void rts_ifstate_tracerec_lock_chain(uint32_t value);
// 0 clears the record lock; the sequence number of a record of the main list locks that record
// and clears the chain lock. EINVAL (nothing changes) when no record of the main list has it.
int rts_ifstate_tracerec_lock_record(uint32_t seqno);

} // namespace torva
