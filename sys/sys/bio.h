// Storage requests.
#pragma once

#include <cstdint>

#include "sys/sys/time.h"

namespace torva {

struct cdev;
struct g_consumer;
struct g_provider;

// Commands.
inline constexpr uint32_t BIO_READ = 1;
inline constexpr uint32_t BIO_WRITE = 2;
inline constexpr uint32_t BIO_DELETE = 4;

// Flags.
inline constexpr uint32_t BIO_ERROR = 0x01;
inline constexpr uint32_t BIO_DONE = 0x02;

struct bio {
    uint32_t bio_cmd;
    uint32_t bio_flags;
    cdev *bio_dev;          // the device node the request came through
    uint8_t *bio_data;      // kernel address of the data
    int64_t bio_offset;     // byte offset on the medium
    int64_t bio_length;     // bytes asked for
    int64_t bio_resid;      // bytes not moved
    int64_t bio_completed;  // bytes moved
    int bio_error;
    void (*bio_done)(bio *bp); // completion routine (null: only the done flag is set)
    void *bio_caller1;         // the issuer's own pointers
    void *bio_caller2;
    bintime bio_t0;            // when the statistics saw it start
    g_provider *bio_to;        // the provider it was issued to
    bio *bio_queue_next;       // the storage framework's queues
};

// A device's statistics.
struct devstat {
    const char *device_name;
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint64_t bytes_freed;
    uint64_t operations_read;
    uint64_t operations_written;
    uint64_t operations_freed;
    uint64_t errors;
    int32_t start_count; // transactions started
    int32_t end_count;   // and ended
    bintime busy_time;   // time with at least one transaction in progress
    bintime busy_from;   // when the current busy period began
};

// Notes the start of a request in the statistics (its start time in bio_t0).
void devstat_start_transaction_bio(devstat *ds, bio *bp);
// Records the completion of a request: bytes by command (length less residual), one operation,
// an error when the request failed, and the busy time.
void devstat_end_transaction_bio(devstat *ds, bio *bp);

// Completes a request: sets the done flag (and the error flag when bio_error is set) and calls
// its completion routine.
void biodone(bio *bp);
// Records error (when non-zero) and the error flag, ends the statistics transaction when given
// one, and completes the request.
void biofinish(bio *bp, devstat *stat, int error);

} // namespace torva
