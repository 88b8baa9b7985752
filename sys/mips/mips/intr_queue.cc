// Interrupt-safe queues and the CPU-load test.
#include "sys/mips/mips/intr_queue.h"

#include <atomic>

#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/sys/callout.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// The first word of an element links to the next.
void *&link_of(void *element)
{
    return *static_cast<void **>(element);
}

// Reports a null queue (false: do nothing more) and a wrong magic (the operation goes on).
bool q_check(const q_header *q)
{
    if (q == nullptr) {
        log(LOG_ERR, "NULL queue");
        return false;
    }
    if (q->q_magic != Q_MAGIC) {
        log(LOG_ERR, "Invalid queue magic number");
    }
    return true;
}

bool q_full(const q_header *q)
{
    return q->q_limit != 0 && q->q_len >= q->q_limit;
}

// The CPU-load state: the running CPU's counters now and at the last computation, the smoothed
// idle percentage, when it was computed and what it answered.
constexpr int CP_IDLE_INDEX = 4;
constinit uint32_t cur_cp_time[5] = {};
constinit uint32_t last_cp_time[5] = {};
constinit int cpu_idle_avg = 100;
constinit int last_ticks = 0;
constinit int cpu_last_busy = 0;

} // namespace

void q_init(q_header *q)
{
    *q = q_header{};
    q->q_magic = Q_MAGIC;
}

q_header *q_alloc()
{
    auto *q = static_cast<q_header *>(malloc(sizeof(q_header), M_CACHE, M_NOWAIT));
    if (q != nullptr) {
        q_init(q);
    }
    return q;
}

int q_enqueue(q_header *q, void *element)
{
    if (!q_check(q)) {
        return 1;
    }
    uint32_t s = disableintr();
    if (q_full(q)) {
        restoreintr(s);
        return 1;
    }
    q->q_len++;
    link_of(element) = nullptr;
    if (q->q_tail != nullptr) {
        link_of(q->q_tail) = element;
    } else {
        q->q_head = element;
    }
    q->q_tail = element;
    restoreintr(s);
    return 0;
}

int q_urgent(q_header *q, void *element)
{
    if (!q_check(q)) {
        return 1;
    }
    uint32_t s = disableintr();
    if (q_full(q)) {
        restoreintr(s);
        return 1;
    }
    q->q_len++;
    link_of(element) = q->q_head;
    q->q_head = element;
    if (q->q_tail == nullptr) {
        q->q_tail = element;
    }
    restoreintr(s);
    return 0;
}

void *q_dequeue(q_header *q)
{
    if (!q_check(q) || q->q_head == nullptr) {
        return nullptr;
    }
    uint32_t s = disableintr();
    void *element = q->q_head;
    if (element != nullptr) {
        q->q_len--;
        q->q_head = link_of(element);
        if (q->q_head == nullptr) {
            q->q_tail = nullptr;
        }
    }
    restoreintr(s);
    return element;
}

void *q_peek(q_header *q)
{
    if (!q_check(q)) {
        return nullptr;
    }
    return q->q_head;
}

int cpu_util_percent_high(int percent)
{
    if (percent < 1) {
        return 0;
    }
    int now = std::atomic_ref<int>(ticks).load(std::memory_order_relaxed);
    // A stale average is not trusted.
    if (now - last_ticks > 1000) {
        last_ticks = now;
        cpu_last_busy = 0;
        return 0;
    }
    // The statistics clock's period in hard ticks (the hard clock itself when there is none).
    int period = hz / (stathz != 0 ? stathz : hz);
    if (now - last_ticks < period) {
        return cpu_last_busy;
    }
    pcpu *pc = pcpu_self();
    uint32_t total = 0;
    uint32_t diff[5];
    for (int i = 0; i < 5; i++) {
        cur_cp_time[i] = std::atomic_ref<uint32_t>(pc->pc_cp_time[i]).load(std::memory_order_relaxed);
        diff[i] = cur_cp_time[i] - last_cp_time[i];
        last_cp_time[i] = cur_cp_time[i];
        total += diff[i];
    }
    if (total == 0) {
        total = 1;
    }
    int idle = static_cast<int>(static_cast<uint64_t>(diff[CP_IDLE_INDEX]) * 100 / total);
    cpu_idle_avg += (idle - cpu_idle_avg) >> 2;
    last_ticks = now;
    cpu_last_busy = cpu_idle_avg < percent ? 1 : 0;
    return cpu_last_busy;
}

} // namespace torva
