// Request completion and device statistics.
#include "sys/sys/bio.h"

#include "sys/sys/systm.h"

namespace torva {

namespace {

bintime now_bin()
{
    bintime bt{};
    binuptime(&bt);
    return bt;
}

void bintime_since(bintime *acc, const bintime &from, const bintime &to)
{
    bintime d = to;
    // to - from, carried through the fraction.
    if (d.frac < from.frac) {
        d.sec--;
    }
    d.frac -= from.frac;
    d.sec -= from.sec;
    bintime_add(acc, &d);
}

} // namespace

void devstat_start_transaction_bio(devstat *ds, bio *bp)
{
    if (ds == nullptr) {
        return;
    }
    bintime now = now_bin();
    bp->bio_t0 = now;
    if (ds->start_count == ds->end_count) {
        ds->busy_from = now;
    }
    ds->start_count++;
}

void devstat_end_transaction_bio(devstat *ds, bio *bp)
{
    if (ds == nullptr) {
        return;
    }
    uint64_t bytes = static_cast<uint64_t>(bp->bio_length - bp->bio_resid);
    switch (bp->bio_cmd) {
    case BIO_READ:
        ds->bytes_read += bytes;
        ds->operations_read++;
        break;
    case BIO_WRITE:
        ds->bytes_written += bytes;
        ds->operations_written++;
        break;
    case BIO_DELETE:
        ds->bytes_freed += bytes;
        ds->operations_freed++;
        break;
    default:
        break;
    }
    if ((bp->bio_flags & BIO_ERROR) != 0) {
        ds->errors++;
    }
    ds->end_count++;
    if (ds->end_count == ds->start_count) {
        bintime_since(&ds->busy_time, ds->busy_from, now_bin());
    }
}

void biodone(bio *bp)
{
    if (bp->bio_error != 0) {
        bp->bio_flags |= BIO_ERROR;
    }
    bp->bio_flags |= BIO_DONE;
    if (bp->bio_done != nullptr) {
        bp->bio_done(bp);
    }
}

void biofinish(bio *bp, devstat *stat, int error)
{
    if (error != 0) {
        bp->bio_error = error;
        bp->bio_flags |= BIO_ERROR;
    }
    if (stat != nullptr) {
        devstat_end_transaction_bio(stat, bp);
    }
    biodone(bp);
}

} // namespace torva
