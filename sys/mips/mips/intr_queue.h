// Interrupt-safe queues: singly linked first-in, first-out queues with an optional length limit,
// changed with interrupts disabled on the calling CPU so that an interrupt handler and a thread
// on that CPU can share one (a queue shared between CPUs needs the caller's lock). Elements are
// caller records whose first word links to the next. And the CPU-load test of load shedders.
#pragma once

#include <cstdint>

namespace torva {

inline constexpr uint32_t Q_MAGIC = 0x51202020; // "Q   "

struct q_header {
    uint32_t q_spare[3];
    uint32_t q_magic;
    void *q_head;
    void *q_tail;
    uint32_t q_limit; // 0: no limit
    uint32_t q_len;
    uint32_t q_spare2[2];
};

void q_init(q_header *q);
// A new queue from M_CACHE without sleeping; null when memory is short.
q_header *q_alloc();
// Append, or insert at the head: 0, or 1 when the queue is full (the element stays unlinked).
// A null queue is reported and refused with 1.
int q_enqueue(q_header *q, void *element);
int q_urgent(q_header *q, void *element);
// The head, removed or left in place; null when empty (or the queue is null).
void *q_dequeue(q_header *q);
void *q_peek(q_header *q);

// 1 when the smoothed idle percentage of the running CPU is below percent.
int cpu_util_percent_high(int percent);

} // namespace torva
