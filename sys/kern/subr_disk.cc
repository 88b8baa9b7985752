// Stands in for the storage framework's request completion: biofinish records the error and
// calls the request's completion routine; there are no device statistics.
#include "sys/sys/bio.h"

namespace torva {

void biofinish(bio *bp, devstat *, int error)
{
    if (error != 0) {
        bp->bio_error = error;
        bp->bio_flags |= BIO_ERROR;
    }
    bp->bio_flags |= BIO_DONE;
    if (bp->bio_done != nullptr) {
        bp->bio_done(bp);
    }
}

} // namespace torva
