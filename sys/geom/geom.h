// The storage framework: providers (disks) that take requests, consumers that issue them, and the
// "g_down" and "g_up" kernel processes that carry requests to a provider and their completions
// back to the issuer.
#pragma once

#include <cstdint>

#include "sys/sys/bio.h"

namespace torva {

struct cdev;
struct g_provider;

// Starts a request on a provider; runs on "g_down" and ends each request with g_io_deliver.
using g_start_t = void(bio *bp);

struct g_provider {
    const char *name;
    int64_t mediasize;    // bytes
    uint32_t sectorsize;  // bytes
    g_start_t *start;     // the provider's start routine
    void *softc;          // the provider's own state
    devstat *stat;        // its statistics (may be null)
    cdev *dev;            // its disk node
    g_provider *next;     // every provider
};

struct g_consumer {
    g_provider *provider;
};

// Starts "g_up" and "g_down" (once).
void g_init();

// Adds a provider to the providers' list (the caller has filled it in).
void g_provider_add(g_provider *pp);

// A zeroed request, or null when memory is short (never sleeps).
bio *g_new_bio();
// A zeroed request; waits for memory.
bio *g_alloc_bio();
// Frees a request.
void g_destroy_bio(bio *bp);

// Issues the request to the consumer's provider. Its completion routine runs on "g_up" when the
// request is done: bio_error and bio_resid (with bio_completed) tell how it went. A request that
// does not lie inside the medium, or whose length is negative, fails with EIO without reaching
// the provider; a request of no bytes succeeds at once.
void g_io_request(bio *bp, g_consumer *cp);
// Ends a request the provider started: the completion goes to "g_up".
void g_io_deliver(bio *bp, int error);

// The provider behind a disk node, or null for any other device.
g_provider *g_dev_getprovider(cdev *dev);

// Waits until the storage framework has no event pending.
void g_waitidle();
// Prints the names of the disks the storage framework manages, on one line.
void g_dev_print();

} // namespace torva
