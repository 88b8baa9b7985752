// The device event channel: every attach, detach and unclaimed device of the tree becomes a line
// of text on a queue that one reader at a time takes, one event per read, from the character
// device "devctl". Loadable modules may add notifications of their own.
//
// The queue is bounded: beyond DEVCTL_QUEUE_MAX events the oldest are dropped. Every event lost,
// dropped from a full queue or for want of memory, is counted, and the count is reported on the
// console at most once a second.
#include "sys/kern/kern_time.h"
#include "sys/sys/bus.h"
#include "sys/sys/bus_if.h"
#include "sys/sys/condvar.h"
#include "sys/sys/conf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sigio.h"
#include "sys/sys/uio.h"

namespace torva {

constinit int devctl_disable = 0;
TUNABLE_INT("hw.bus.devctl_disable", &devctl_disable);

// The most events the queue keeps for a reader.
inline constexpr int DEVCTL_QUEUE_MAX = 1024;

// Events lost since start-up, and those of them the console has not reported yet.
constinit uint32_t devctl_lost_events = 0;
constinit uint32_t devctl_lost_unreported = 0;

namespace {

struct dev_event_info {
    char *dei_data;
    dev_event_info *next;
    dev_event_info *prev;
};

struct dev_softc {
    int inuse;
    int nonblock;
    mtx mtx_;
    cv cv_;
    selinfo sel;
    dev_event_info *first;
    dev_event_info *last;
    int queued;
    proc *async_proc;
};

constinit dev_softc devsoftc{};


// The time of the last report of lost events.
constinit timeval devctl_lost_last{};
constexpr timeval devctl_lost_interval = {1, 0};

void queue_remove(dev_event_info *n1)
{
    if (n1->prev != nullptr) {
        n1->prev->next = n1->next;
    } else {
        devsoftc.first = n1->next;
    }
    if (n1->next != nullptr) {
        n1->next->prev = n1->prev;
    } else {
        devsoftc.last = n1->prev;
    }
    devsoftc.queued--;
}

void count_lost(uint32_t n)
{
    __atomic_fetch_add(&devctl_lost_events, n, __ATOMIC_RELAXED);
    __atomic_fetch_add(&devctl_lost_unreported, n, __ATOMIC_RELAXED);
}

// The console line for lost events, at most once a second.
void report_lost()
{
    if (__atomic_load_n(&devctl_lost_unreported, __ATOMIC_RELAXED) == 0) {
        return;
    }
    mtx_lock(&devsoftc.mtx_);
    bool due = ratecheck(&devctl_lost_last, &devctl_lost_interval) != 0;
    mtx_unlock(&devsoftc.mtx_);
    if (due) {
        uint32_t n = __atomic_exchange_n(&devctl_lost_unreported, 0u, __ATOMIC_RELAXED);
        if (n != 0) {
            printf("devctl: %u events lost (%u in all)\n", n,
                   __atomic_load_n(&devctl_lost_events, __ATOMIC_RELAXED));
        }
    }
}

int devopen(cdev *, int, int, thread *)
{
    if (devsoftc.inuse) {
        return EBUSY;
    }
    devsoftc.inuse = 1;
    devsoftc.nonblock = 0;
    devsoftc.async_proc = nullptr;
    return 0;
}

int devclose(cdev *, int, int, thread *)
{
    devsoftc.inuse = 0;
    mtx_lock(&devsoftc.mtx_);
    cv_broadcast(&devsoftc.cv_);
    mtx_unlock(&devsoftc.mtx_);
    return 0;
}

int devread(cdev *, uio *uio, int)
{
    mtx_lock(&devsoftc.mtx_);
    while (devsoftc.first == nullptr) {
        if (devsoftc.nonblock) {
            mtx_unlock(&devsoftc.mtx_);
            return EAGAIN;
        }
        int error = cv_wait_sig(&devsoftc.cv_, &devsoftc.mtx_);
        if (error != 0) {
            mtx_unlock(&devsoftc.mtx_);
            return error;
        }
    }
    dev_event_info *n1 = devsoftc.first;
    queue_remove(n1);
    mtx_unlock(&devsoftc.mtx_);
    int rv = uiomove(n1->dei_data, static_cast<int>(__builtin_strlen(n1->dei_data)), uio);
    free(n1->dei_data, M_BUS);
    free(n1, M_BUS);
    return rv;
}

int devioctl(cdev *, uint32_t cmd, void *data, int, thread *td)
{
    switch (cmd) {
    case 0x8004667E: // FIONBIO
        devsoftc.nonblock = *static_cast<int *>(data) != 0;
        return 0;
    case 0x8004667D: // FIOASYNC
        devsoftc.async_proc = *static_cast<int *>(data) != 0 && td != nullptr ? td->td_proc
                                                                                : nullptr;
        return 0;
    default:
        return ENOTTY;
    }
}

int devpoll(cdev *, int events, thread *td)
{
    int revents = 0;
    mtx_lock(&devsoftc.mtx_);
    if ((events & (0x0001 | 0x0040)) != 0) {
        if (devsoftc.first != nullptr) {
            revents = events & (0x0001 | 0x0040);
        } else {
            selrecord(td, &devsoftc.sel);
        }
    }
    mtx_unlock(&devsoftc.mtx_);
    return revents;
}

constinit cdevsw dev_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "devctl",
    .d_open = devopen,
    .d_close = devclose,
    .d_read = devread,
    .d_ioctl = devioctl,
    .d_poll = devpoll,
};

int sysctl_devctl_disable(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    int dis = devctl_disable;
    int error = sysctl_handle_int(oidp, &dis, 0, req);
    if (error != 0 || req->newptr == nullptr) {
        return error;
    }
    mtx_lock(&devsoftc.mtx_);
    devctl_disable = dis;
    dev_event_info *drop = nullptr;
    if (dis) {
        drop = devsoftc.first;
        devsoftc.first = devsoftc.last = nullptr;
        devsoftc.queued = 0;
    }
    mtx_unlock(&devsoftc.mtx_);
    while (drop != nullptr) {
        dev_event_info *next = drop->next;
        free(drop->dei_data, M_BUS);
        free(drop, M_BUS);
        drop = next;
    }
    return 0;
}

} // namespace

// The channel's node.
constinit cdev *devctl_dev = nullptr;

SYSCTL_DECL(_hw_bus);
SYSCTL_PROC(_hw_bus, OID_AUTO, devctl_disable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_devctl_disable, "I", "devctl disable");

void devinit()
{
    devctl_dev = make_dev(&dev_cdevsw, 0, 0, 0, 0600, "devctl");
    mtx_init(&devsoftc.mtx_, "dev mtx", "devd", MTX_DEF);
    cv_init(&devsoftc.cv_, "dev cv");
    devsoftc.first = devsoftc.last = nullptr;
    devsoftc.queued = 0;
}

void devctl_queue_data(char *data)
{
    auto *n1 = static_cast<dev_event_info *>(malloc(sizeof(dev_event_info), M_BUS, M_NOWAIT));
    if (n1 == nullptr) {
        free(data, M_BUS);
        count_lost(1);
        report_lost();
        return;
    }
    n1->dei_data = data;
    n1->next = nullptr;
    dev_event_info *dropped = nullptr;
    mtx_lock(&devsoftc.mtx_);
    n1->prev = devsoftc.last;
    if (devsoftc.last != nullptr) {
        devsoftc.last->next = n1;
    } else {
        devsoftc.first = n1;
    }
    devsoftc.last = n1;
    devsoftc.queued++;
    // A channel nobody reads keeps only the newest events.
    uint32_t ndropped = 0;
    while (devsoftc.queued > DEVCTL_QUEUE_MAX) {
        dev_event_info *old = devsoftc.first;
        queue_remove(old);
        old->next = dropped;
        dropped = old;
        ndropped++;
    }
    // Waiters count themselves under the mutex held here: with none there is nobody to wake.
    if (devsoftc.cv_.cv_waiters > 0) {
        cv_broadcast(&devsoftc.cv_);
    }
    mtx_unlock(&devsoftc.mtx_);
    while (dropped != nullptr) {
        dev_event_info *next = dropped->next;
        free(dropped->dei_data, M_BUS);
        free(dropped, M_BUS);
        dropped = next;
    }
    selwakeup(&devsoftc.sel);
    proc *p = devsoftc.async_proc;
    if (p != nullptr) {
        psignal(p, SIGIO);
    }
    if (ndropped != 0) {
        count_lost(ndropped);
    }
    report_lost();
}

void devctl_notify(const char *system, const char *subsystem, const char *type, const char *data)
{
    if (system == nullptr || subsystem == nullptr || type == nullptr) {
        return;
    }
    size_t len = __builtin_strlen(" system=") + __builtin_strlen(system) +
                 __builtin_strlen(" subsystem=") + __builtin_strlen(subsystem) +
                 __builtin_strlen(" type=") + __builtin_strlen(type) + 3;
    if (data != nullptr) {
        len += __builtin_strlen(data);
    }
    auto *msg = static_cast<char *>(malloc(len, M_BUS, M_NOWAIT));
    if (msg == nullptr) {
        count_lost(1);
        report_lost();
        return;
    }
    if (data == nullptr) {
        snprintf(msg, len, "!system=%s subsystem=%s type=%s\n", system, subsystem, type);
    } else {
        snprintf(msg, len, "!system=%s subsystem=%s type=%s %s\n", system, subsystem, type, data);
    }
    devctl_queue_data(msg);
}

void devaddq(const char *type, const char *what, device_t dev)
{
    if (devctl_disable) {
        return;
    }
    auto *data = static_cast<char *>(malloc(1024, M_BUS, M_NOWAIT));
    auto *loc = static_cast<char *>(malloc(1024, M_BUS, M_NOWAIT));
    auto *pnp = static_cast<char *>(malloc(1024, M_BUS, M_NOWAIT));
    if (data == nullptr || loc == nullptr || pnp == nullptr) {
        free(data, M_BUS);
        free(loc, M_BUS);
        free(pnp, M_BUS);
        count_lost(1);
        report_lost();
        return;
    }
    loc[0] = '\0';
    pnp[0] = '\0';
    bus_child_location_str(dev, loc, 1024);
    bus_child_pnpinfo_str(dev, pnp, 1024);
    device_t parent = device_get_parent(dev);
    snprintf(data, 1024, "%s%s at %s %s on %s\n", type, what, loc, pnp,
             parent != nullptr ? device_get_nameunit(parent) : ".");
    free(loc, M_BUS);
    free(pnp, M_BUS);
    devctl_queue_data(data);
}

void devnomatch(device_t dev)
{
    devaddq("?", "", dev);
}

} // namespace torva
