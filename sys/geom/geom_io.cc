// Requests through the storage framework. Issuers queue requests for "g_down", which hands each
// to its provider's start routine; providers deliver the ends to "g_up", which records them in
// the provider's statistics and runs the completion routines. Neither issuer nor provider runs
// a completion routine on its own stack.
#include "sys/geom/geom.h"

#include "sys/sys/errno.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"

namespace torva {

MALLOC_DEFINE(M_GEOM, "GEOM", "the storage framework");

namespace {

struct bio_queue {
    bio *first;
    bio **last;
};

// The threads' sleep priority: that of disk I/O.
constexpr int G_PRI = PRI_MIN_KERN + 16;

constinit mtx g_queue_mtx = {};
constinit bio_queue g_down_queue = {nullptr, nullptr};
constinit bio_queue g_up_queue = {nullptr, nullptr};
constinit g_provider *g_providers = nullptr;
constinit bool g_started = false;
constinit proc *g_up_proc = nullptr;
constinit proc *g_down_proc = nullptr;

void enqueue(bio_queue *q, bio *bp)
{
    bp->bio_queue_next = nullptr;
    if (q->first == nullptr) {
        q->first = bp;
    } else {
        *q->last = bp;
    }
    q->last = &bp->bio_queue_next;
}

bio *dequeue(bio_queue *q)
{
    bio *bp = q->first;
    if (bp != nullptr) {
        q->first = bp->bio_queue_next;
        bp->bio_queue_next = nullptr;
    }
    return bp;
}

// Takes the next request of q, sleeping on q while there is none.
bio *next_request(bio_queue *q, const char *wmesg)
{
    mtx_lock(&g_queue_mtx);
    bio *bp;
    while ((bp = dequeue(q)) == nullptr) {
        msleep(q, &g_queue_mtx, G_PRI, wmesg, 0);
    }
    mtx_unlock(&g_queue_mtx);
    return bp;
}

void post(bio_queue *q, bio *bp)
{
    mtx_lock(&g_queue_mtx);
    enqueue(q, bp);
    mtx_unlock(&g_queue_mtx);
    wakeup(q);
}

[[noreturn]] void g_down_procbody(void *)
{
    for (;;) {
        bio *bp = next_request(&g_down_queue, "-");
        bp->bio_to->start(bp);
    }
}

[[noreturn]] void g_up_procbody(void *)
{
    for (;;) {
        bio *bp = next_request(&g_up_queue, "-");
        g_provider *pp = bp->bio_to;
        if (pp != nullptr) {
            mtx_lock(&g_queue_mtx);
            devstat_end_transaction_bio(pp->stat, bp);
            mtx_unlock(&g_queue_mtx);
        }
        biodone(bp);
    }
}

} // namespace

void g_init()
{
    if (g_started) {
        return;
    }
    g_started = true;
    mtx_init(&g_queue_mtx, "g_queue", nullptr, MTX_DEF);
    g_down_queue.last = &g_down_queue.first;
    g_up_queue.last = &g_up_queue.first;
    if (kthread_create(g_up_procbody, nullptr, &g_up_proc, 0, 0, "g_up") != 0 ||
        kthread_create(g_down_procbody, nullptr, &g_down_proc, 0, 0, "g_down") != 0) {
        panic("g_init: cannot start the storage framework");
    }
}

void g_provider_add(g_provider *pp)
{
    pp->next = g_providers;
    g_providers = pp;
}

bio *g_new_bio()
{
    return static_cast<bio *>(malloc(sizeof(bio), M_GEOM, M_NOWAIT | M_ZERO));
}

bio *g_alloc_bio()
{
    return static_cast<bio *>(malloc(sizeof(bio), M_GEOM, M_WAITOK | M_ZERO));
}

void g_destroy_bio(bio *bp)
{
    free(bp, M_GEOM);
}

void g_io_request(bio *bp, g_consumer *cp)
{
    g_provider *pp = cp->provider;
    bp->bio_to = pp;
    bp->bio_error = 0;
    bp->bio_completed = 0;
    bp->bio_resid = bp->bio_length;
    bp->bio_flags &= ~(BIO_ERROR | BIO_DONE);
    // Every request issued is counted as started, the ones refused here too, so that the
    // statistics' starts and ends pair up.
    mtx_lock(&g_queue_mtx);
    devstat_start_transaction_bio(pp->stat, bp);
    mtx_unlock(&g_queue_mtx);
    int64_t off = bp->bio_offset;
    int64_t len = bp->bio_length;
    if (off < 0 || len < 0 || off > pp->mediasize || len > pp->mediasize - off) {
        bp->bio_error = EIO;
        post(&g_up_queue, bp);
        return;
    }
    if (len == 0 && bp->bio_cmd != BIO_DELETE) {
        post(&g_up_queue, bp);
        return;
    }
    post(&g_down_queue, bp);
}

void g_io_deliver(bio *bp, int error)
{
    bp->bio_error = error;
    bp->bio_resid = bp->bio_length - bp->bio_completed;
    post(&g_up_queue, bp);
}

g_provider *g_dev_getprovider(cdev *dev)
{
    for (g_provider *pp = g_providers; pp != nullptr; pp = pp->next) {
        if (pp->dev == dev && dev != nullptr) {
            return pp;
        }
    }
    return nullptr;
}

void g_dev_print()
{
    for (g_provider *pp = g_providers; pp != nullptr; pp = pp->next) {
        printf("%s ", pp->name);
    }
    printf("\n");
}

} // namespace torva
