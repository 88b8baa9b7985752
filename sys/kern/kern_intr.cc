// Interrupt events, until interrupt threads exist: events keep their handlers in priority order,
// fast handlers are dispatched by the machine layer, and no event has a thread yet (so
// scheduling one fails). Callers serialise changes by disabling interrupts.
#include <cstdarg>

#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_ITHREAD, "ithread", "Interrupt Threads");

constinit uint32_t intrcnt[INTRCNT_COUNT] = {};
// "clock", "rtc", "uart", "IPI", "stray" and the closing empty name: 26 bytes.
constinit const char intrnames[] = "clock\0rtc\0uart\0IPI\0stray\0";
static_assert(sizeof(intrnames) == 26);

namespace {

constinit intr_event *event_list = nullptr;

void update_name(intr_event *ie)
{
    __builtin_memcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_name));
    ie->ie_flags &= ~IE_ENTROPY;
    for (intr_handler *ih = ie->ie_handlers; ih != nullptr; ih = ih->ih_next) {
        if ((ih->ih_flags & IH_ENTROPY) != 0) {
            ie->ie_flags |= IE_ENTROPY;
        }
    }
}

} // namespace

int intr_event_create(intr_event **event, void *source, int flags, int irq, void (*enable)(void *),
                      int spare, const char *fmt, ...)
{
    if ((flags & ~IE_SOFT) != 0) {
        return EINVAL;
    }
    auto *ie = static_cast<intr_event *>(malloc(sizeof(intr_event), M_ITHREAD, M_WAITOK | M_ZERO));
    ie->ie_source = source;
    ie->ie_flags = flags;
    ie->ie_irq = irq;
    ie->ie_enable = enable;
    ie->ie_spare = spare;
    ie->ie_cpu = -1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(ie->ie_name, sizeof(ie->ie_name), fmt, ap);
    va_end(ap);
    update_name(ie);
    intr_event **pp = &event_list;
    while (*pp != nullptr) {
        pp = &(*pp)->ie_next;
    }
    *pp = ie;
    if (event != nullptr) {
        *event = ie;
    }
    return 0;
}

int intr_event_destroy(intr_event *ie)
{
    if (ie->ie_handlers != nullptr) {
        return EBUSY;
    }
    for (intr_event **pp = &event_list; *pp != nullptr; pp = &(*pp)->ie_next) {
        if (*pp == ie) {
            *pp = ie->ie_next;
            break;
        }
    }
    free(ie, M_ITHREAD);
    return 0;
}

int intr_event_add_handler(intr_event *ie, const char *name, driver_intr_t handler, void *arg,
                           uint8_t pri, int flags, void **cookiep)
{
    if (ie == nullptr || name == nullptr || handler == nullptr) {
        return EINVAL;
    }
    auto *ih =
        static_cast<intr_handler *>(malloc(sizeof(intr_handler), M_ITHREAD, M_WAITOK | M_ZERO));
    ih->ih_handler = handler;
    ih->ih_argument = arg;
    ih->ih_name = name;
    ih->ih_event = ie;
    ih->ih_pri = pri;
    if ((flags & INTR_FAST) != 0) {
        ih->ih_flags = IH_FAST;
    } else if ((flags & INTR_EXCL) != 0) {
        ih->ih_flags = IH_EXCLUSIVE;
    }
    if ((flags & INTR_MPSAFE) != 0) {
        ih->ih_flags |= IH_MPSAFE;
    }
    if ((flags & INTR_ENTROPY) != 0) {
        ih->ih_flags |= IH_ENTROPY;
    }
    if (ie->ie_handlers != nullptr &&
        ((ih->ih_flags & IH_EXCLUSIVE) != 0 || (ie->ie_handlers->ih_flags & IH_EXCLUSIVE) != 0)) {
        free(ih, M_ITHREAD);
        return EINVAL;
    }
    intr_handler **pp = &ie->ie_handlers;
    while (*pp != nullptr && (*pp)->ih_pri <= pri) {
        pp = &(*pp)->ih_next;
    }
    ih->ih_next = *pp;
    *pp = ih;
    update_name(ie);
    if (cookiep != nullptr) {
        *cookiep = ih;
    }
    return 0;
}

int intr_event_remove_handler(void *cookie)
{
    if (cookie == nullptr) {
        return EINVAL;
    }
    auto *ih = static_cast<intr_handler *>(cookie);
    intr_event *ie = ih->ih_event;
    for (intr_handler **pp = &ie->ie_handlers; *pp != nullptr; pp = &(*pp)->ih_next) {
        if (*pp == ih) {
            *pp = ih->ih_next;
            break;
        }
    }
    update_name(ie);
    free(ih, M_ITHREAD);
    return 0;
}

int intr_event_schedule_thread(intr_event *ie)
{
    if (ie == nullptr || ie->ie_handlers == nullptr || ie->ie_thread == nullptr) {
        return EINVAL;
    }
    return 0;
}

uint8_t intr_priority(int flags)
{
    switch (flags & 0x7f) {
    case INTR_TYPE_CLK:
        return PI_REALTIME;
    case INTR_TYPE_AV:
        return PI_AV;
    case INTR_TYPE_NET:
        return PI_NET;
    case INTR_TYPE_BIO:
    case INTR_TYPE_CAM:
        return PI_DISK;
    case INTR_TYPE_TTY:
        return PI_TTYLOW;
    case INTR_TYPE_MISC:
        return PI_DULL;
    default:
        panic("intr_priority: no interrupt type in flags");
    }
}

} // namespace torva
