// Interrupt events: every source of interrupt work is an event with an ordered list of handlers.
// Fast handlers run in interrupt context; the others run in the event's interrupt thread, which
// is created with the first handler that is not fast. Software interrupts (swis) are events with
// no hardware behind them, whose handlers are scheduled one by one.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct intr_event;

// Handler flags.
enum : int {
    IH_FAST = 0x1,
    IH_EXCLUSIVE = 0x2,
    IH_ENTROPY = 0x4,
    IH_DEAD = 0x8,
    IH_MPSAFE = static_cast<int>(0x80000000u),
};

// Event flags.
enum : int {
    IE_SOFT = 0x1,
    IE_ENTROPY = 0x2,
    IE_ADDING_THREAD = 0x4,
};

// Creation flags of a handler: one type bit, and the modifiers.
enum : int {
    INTR_TYPE_TTY = 1,
    INTR_TYPE_BIO = 2,
    INTR_TYPE_NET = 4,
    INTR_TYPE_CAM = 8,
    INTR_TYPE_MISC = 16,
    INTR_TYPE_CLK = 32,
    INTR_TYPE_AV = 64,
    INTR_FAST = 0x80,
    INTR_EXCL = 0x100,
    INTR_MPSAFE = 0x200,
    INTR_ENTROPY = 0x400,
};

// Thread priorities of interrupt work.
enum : int {
    PI_REALTIME = 0,
    PI_AV = 4,
    PI_TTYHIGH = 8,
    PI_TAPE = 12,
    PI_NET = 16,
    PI_DISK = 20,
    PI_TTYLOW = 24,
    PI_DISKLOW = 28,
    PI_DULL = 32,
    PI_SOFT = 36,
};

using driver_intr_t = void (*)(void *arg);

struct intr_handler {
    driver_intr_t ih_handler;
    void *ih_argument;
    int ih_flags;
    const char *ih_name;
    intr_event *ih_event;
    int ih_need;
    intr_handler *ih_next; // in the event's list
    uint8_t ih_pri;
};

struct thread;

// The interrupt thread of an event.
enum : int { IT_DEAD = 0x1 }; // the thread must exit
struct intr_thread {
    intr_event *it_event;
    thread *it_thread;
    int it_flags;
    int it_need; // the thread has work
};

inline constexpr int INTR_EVENT_NAME_MAX = 20; // 19 characters and a NUL

struct intr_event {
    intr_event *ie_next; // in the list of all events
    intr_handler *ie_handlers;
    char ie_name[INTR_EVENT_NAME_MAX];
    char ie_fullname[INTR_EVENT_NAME_MAX];
    mtx ie_lock; // the handler list and the thread pointer
    void *ie_source;
    intr_thread *ie_thread;
    void (*ie_enable)(void *source);
    int ie_spare;
    int ie_flags;
    int ie_count;
    int ie_warned;
    int ie_irq;
    int8_t ie_cpu;
};

int intr_event_create(intr_event **event, void *source, int flags, int irq, void (*enable)(void *),
                      int spare, const char *fmt, ...);
int intr_event_destroy(intr_event *ie);
int intr_event_add_handler(intr_event *ie, const char *name, driver_intr_t handler, void *arg,
                           uint8_t pri, int flags, void **cookiep);
int intr_event_remove_handler(void *cookie);
int intr_event_schedule_thread(intr_event *ie);
int intr_event_handle(intr_event *ie, void *frame);
thread *intr_get_ithread(intr_event *ie);
uint8_t intr_priority(int flags);
// The older names of the same operations.
int ithread_destroy(intr_event *ie);
int ithread_remove_handler(void *cookie);

// Software interrupts. A level's thread priority is PI_SOFT + 4 * level.
inline constexpr int SWI_DELAY = 0x4; // swi_sched: run with the next scheduling of the event
inline constexpr int SWI_CLOCK = 7;
inline constexpr int SWI_VM = 6;
inline constexpr int SWI_TQ_FAST = 8;
inline constexpr int SWI_TQ = 9;
inline constexpr int SWI_TQ_GIANT = 9;
int swi_add(intr_event **eventp, const char *name, driver_intr_t handler, void *arg, int level,
            int flags, void **cookiep);
void swi_sched(void *cookie, int flags);
int swi_remove(void *cookie);

// The standard software interrupts (made by start_softintr): the clock's, running softclock,
// and the virtual-memory one.
extern intr_event *clk_ithd;
extern void *softclock_ih;
extern void *vm_ih;
void start_softintr(void *);
// The clock's callout processing, run in the clock swi.
void softclock(void *arg);

// Consecutive passes of an interrupt thread before it is throttled (0: never); the
// "hw.intr_storm_threshold" tunable.
extern int intr_storm_threshold;

// Every event, in order of creation.
intr_event *intr_event_list();

// Debugger displays: "show intr" (all: events without handlers too; verbose: the handlers) and
// "show intrcnt".
void db_show_intr(bool all, bool verbose);
void db_show_intrcnt();

// Interrupt statistics: five counters and their names.
inline constexpr int INTRCNT_COUNT = 5;
extern uint32_t intrcnt[INTRCNT_COUNT];
extern const char intrnames[];

} // namespace torva
