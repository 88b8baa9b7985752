// The buffer cache, until it is built: the start-up sizes the buffer counts and places the
// physical buffers, but lays out no buffer headers, and bufinit has nothing to set up.
#include "sys/sys/buf.h"

#include "sys/kern/subr_param.h"
#include "sys/sys/vnode.h"

namespace torva {

// The buffer operations of vnodes' buffer objects. Stand-in: there are no buffers to write,
// start or sync.
constinit const buf_ops buf_ops_bio = {"buf_ops_bio", nullptr, nullptr, nullptr};

// Completes a buffer's I/O. Stand-in: calls the buffer's completion routine, if any.
void bufdone(buf *bp)
{
    if (bp->b_iodone != nullptr) {
        bp->b_iodone(bp);
    }
}

// Destroys a vnode's buffers. Stand-in: no vnode has buffers yet.
int vinvalbuf(vnode *, int, thread *, int, int)
{
    return 0;
}

constinit const char buf_wmesg[] = "bufwait";
constinit buf *swbuf = nullptr;
constinit int nswbuf = 0;

uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t mem, uint32_t physpages)
{
    int64_t kbytes = static_cast<int64_t>(physpages) * 4;
    if (nbuf == 0) {
        int64_t n = 50;
        if (kbytes > 4096) {
            int64_t more = (kbytes - 4096) / 64;
            n += more < 1024 ? more : 1024;
        }
        if (kbytes > 65536) {
            n += (kbytes - 65536) * 2 / 320;
        }
        if (maxbcache != 0 && n > maxbcache / 16384) {
            n = maxbcache / 16384;
        }
        nbuf = static_cast<int>(n);
    }
    nswbuf = nbuf / 4;
    if (nswbuf > 256) {
        nswbuf = 256;
    }
    if (nswbuf < 16) {
        nswbuf = 16;
    }
    mem = (mem + alignof(buf) - 1) & ~uintptr_t{alignof(buf) - 1};
    swbuf = reinterpret_cast<buf *>(mem);
    mem += sizeof(buf) * static_cast<uintptr_t>(nswbuf);
    return mem;
}

void bufinit() {}

} // namespace torva
