// The soft-update hooks of the buffer code: called when a buffer's I/O starts and completes, when
// its dependencies are freed, and to count them. Null hooks mean no soft updates.
#pragma once

namespace torva {

struct buf;

struct bio_ops {
    void (*io_start)(buf *bp);
    void (*io_complete)(buf *bp);
    void (*io_deallocate)(buf *bp);
    int (*io_countdeps)(buf *bp, int wait);
};

extern bio_ops bioops;

} // namespace torva
