// Block requests: what character devices need of the storage framework.
#pragma once

#include <cstdint>

namespace torva {

struct cdev;
struct devstat;

inline constexpr uint32_t BIO_ERROR = 0x01;
inline constexpr uint32_t BIO_DONE = 0x02;

struct bio {
    uint32_t bio_cmd;
    uint32_t bio_flags;
    uint32_t bio_data; // kernel virtual address of the data
    int64_t bio_offset;
    int64_t bio_length;
    int32_t bio_bcount;
    int32_t bio_resid;
    cdev *bio_dev;
    int bio_error;
    void (*bio_done)(bio *bp);
    void *bio_caller2; // the caller's pointer (the buffer of dev_strategy)
};

// Completes a request: sets its done flag, then calls its completion routine or wakes its waiter.
void biodone(bio *bp);
// Waits until the request is done: 0, its error, or EIO for the error flag without one.
int biowait(bio *bp, const char *wchan);

// Records error (when non-zero) and the error flag, ends the statistics transaction when given
// one, and completes the request.
void biofinish(bio *bp, devstat *stat, int error);

} // namespace torva
