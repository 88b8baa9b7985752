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
    cdev *bio_dev;
    int bio_error;
    void (*bio_done)(bio *bp);
};

// Records error (when non-zero) and the error flag, ends the statistics transaction when given
// one, and completes the request.
void biofinish(bio *bp, devstat *stat, int error);

} // namespace torva
