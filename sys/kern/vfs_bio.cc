// The buffer cache: file-system blocks of vnodes held in buffers whose data lie in kernel
// virtual memory, looked up by (vnode, logical block), written synchronously, asynchronously or
// later, and recycled from free queues. A fixed array of headers and a fixed window of address
// space (buffer_map) bound the cache; thresholds on dirty buffers, buffer space and write I/O in
// flight throttle writers.
//
// Lock order: buffer lock -> buffer-object lock (the vnode interlock) -> "buf queue lock"; the
// "needsbuffer lock", "buffer daemon lock", "runningbufspace lock" and "bdone lock" are leaves.
#include "sys/sys/buf.h"

#include <atomic>


#include "sys/ddb/ddb.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/vfs_cluster.h"
#include "sys/sys/bio.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/geom/geom.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

MALLOC_DEFINE(M_BIOBUF, "BIO buffer", "BIO buffer");

// ---- Global state -------------------------------------------------------------------------------

constinit const char buf_wmesg[] = "bufwait";
constinit buf *swbuf = nullptr;
constinit int nswbuf = 0;
constinit buf *buf_headers = nullptr;
constinit vm_page *bogus_page = nullptr;

constinit int32_t maxbufspace = 0;
constinit int32_t hibufspace = 0;
constinit int32_t lobufspace = 0;
constinit int32_t bufspace = 0;
constinit int32_t maxbufmallocspace = 0;
constinit int32_t bufmallocspace = 0;
constinit int32_t lorunningspace = 524288;
constinit int32_t hirunningspace = 1048576;
constinit int32_t runningbufspace = 0;
constinit int hidirtybuffers = 0;
constinit int dirtybufthresh = 0;
constinit int lodirtybuffers = 0;
constinit int32_t numdirtybuffers = 0;
constinit int lofreebuffers = 0;
constinit int hifreebuffers = 0;
constinit int32_t numfreebuffers = 0;

constinit int getnewbufcalls = 0;
constinit int getnewbufrestarts = 0;
constinit int bufdefragcnt = 0;
constinit int bufreusecnt = 0;
constinit int buffreekvacnt = 0;
constinit int dirtybufferflushes = 0;
constinit int altbufferflushes = 0;
constinit int recursiveflushes = 0;
constinit int flushwithdeps = 0;

constinit int needsbuffer = 0;

namespace {

// The counters changed without a lock are changed with atomic additions; readers take plain
// reads (the thresholds are hints).
void counter_add(int32_t *counter, int32_t delta)
{
    std::atomic_ref<int32_t>(*counter).fetch_add(delta);
}

} // namespace

constinit int bd_request = 0;
constinit int runningbufreq = 0;

constinit mtx bqlock{};
constinit mtx rbreqlock{};
constinit mtx nblock{};
constinit mtx bdlock{};
constinit mtx bdonelock{};

namespace {

struct bufqueue {
    buf *first;
    buf **last;
};
constinit bufqueue bufqueues[BUFFER_QUEUES] = {};

// needsbuffer bits.
enum : int {
    VFS_BIO_NEED_ANY = 0x1,
    VFS_BIO_NEED_DIRTYFLUSH = 0x2,
    VFS_BIO_NEED_FREE = 0x4,
    VFS_BIO_NEED_BUFSPACE = 0x8,
};

// Sleep priorities: buffer I/O waits and the buffer lock.
constexpr int PRIBIO_WAIT = 76;
constexpr int PRIBIO_LOCK = 80;
constexpr int PRIBIO_RUNNING = 68;


// Space control of getnewbuf, remembered between calls.
constinit int flushingbufs = 0;

} // namespace

SYSCTL_LONG(_vfs, OID_AUTO, maxbufspace, CTLFLAG_RD, &maxbufspace, 0,
            "Maximum allowed value of bufspace (including buf_daemon)");
SYSCTL_LONG(_vfs, OID_AUTO, hibufspace, CTLFLAG_RD, &hibufspace, 0,
            "Maximum allowed value of bufspace (excluding buf_daemon)");
SYSCTL_LONG(_vfs, OID_AUTO, lobufspace, CTLFLAG_RD, &lobufspace, 0,
            "Minimum amount of buffers we want to have");
SYSCTL_LONG(_vfs, OID_AUTO, bufspace, CTLFLAG_RD, &bufspace, 0, "KVA memory used for bufs");
SYSCTL_LONG(_vfs, OID_AUTO, maxmallocbufspace, CTLFLAG_RW, &maxbufmallocspace, 0,
            "Maximum amount of malloced memory for buffers");
SYSCTL_LONG(_vfs, OID_AUTO, bufmallocspace, CTLFLAG_RD, &bufmallocspace, 0,
            "Amount of malloced memory for buffers");
SYSCTL_LONG(_vfs, OID_AUTO, lorunningspace, CTLFLAG_RW, &lorunningspace, 0,
            "Minimum preferred space used for in-progress I/O");
SYSCTL_LONG(_vfs, OID_AUTO, hirunningspace, CTLFLAG_RW, &hirunningspace, 0,
            "Maximum amount of space to use for in-progress I/O");
SYSCTL_LONG(_vfs, OID_AUTO, runningbufspace, CTLFLAG_RD, &runningbufspace, 0,
            "Amount of presently outstanding async buffer io");
SYSCTL_INT(_vfs, OID_AUTO, hidirtybuffers, CTLFLAG_RW, &hidirtybuffers, 0,
           "When the number of dirty buffers is considered severe");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufthresh, CTLFLAG_RW, &dirtybufthresh, 0,
           "Number of bdwrite to bawrite conversions to clear dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, lodirtybuffers, CTLFLAG_RW, &lodirtybuffers, 0,
           "How many buffers we want to have free before bufdaemon can sleep");
SYSCTL_INT(_vfs, OID_AUTO, numdirtybuffers, CTLFLAG_RD, &numdirtybuffers, 0,
           "Number of buffers that are dirty (has unwritten changes) at the moment");
SYSCTL_INT(_vfs, OID_AUTO, lofreebuffers, CTLFLAG_RW, &lofreebuffers, 0, "XXX Unused");
SYSCTL_INT(_vfs, OID_AUTO, hifreebuffers, CTLFLAG_RW, &hifreebuffers, 0,
           "XXX Complicatedly unused");
SYSCTL_INT(_vfs, OID_AUTO, numfreebuffers, CTLFLAG_RD, &numfreebuffers, 0,
           "Number of free buffers");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufcalls, CTLFLAG_RW, &getnewbufcalls, 0,
           "Number of calls to getnewbuf");
SYSCTL_INT(_vfs, OID_AUTO, getnewbufrestarts, CTLFLAG_RW, &getnewbufrestarts, 0,
           "Number of times getnewbuf has had to restart a buffer aquisition");
SYSCTL_INT(_vfs, OID_AUTO, bufdefragcnt, CTLFLAG_RW, &bufdefragcnt, 0,
           "Number of times we have had to repeat buffer allocation to defragment");
SYSCTL_INT(_vfs, OID_AUTO, bufreusecnt, CTLFLAG_RW, &bufreusecnt, 0,
           "Number of times we have reused a buffer");
SYSCTL_INT(_vfs, OID_AUTO, buffreekvacnt, CTLFLAG_RW, &buffreekvacnt, 0,
           "Number of times we have freed the KVA space from some buffer");
SYSCTL_INT(_vfs, OID_AUTO, dirtybufferflushes, CTLFLAG_RW, &dirtybufferflushes, 0,
           "Number of bdwrite to bawrite conversions to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, altbufferflushes, CTLFLAG_RW, &altbufferflushes, 0,
           "Number of fsync flushes to limit dirty buffers");
SYSCTL_INT(_vfs, OID_AUTO, recursiveflushes, CTLFLAG_RW, &recursiveflushes, 0,
           "Number of flushes skipped due to being recursive");
SYSCTL_INT(_vfs, OID_AUTO, flushwithdeps, CTLFLAG_RW, &flushwithdeps, 0,
           "Number of buffers flushed with dependecies that require rollbacks");

int bufwrite(buf *bp);
void bufstrategy(bufobj *bo, buf *bp);
int bufsync(bufobj *bo, int waitfor, thread *td);

constinit const buf_ops buf_ops_bio = {"buf_ops_bio", bufwrite, bufstrategy, bufsync};

// ---- Buffer locks -------------------------------------------------------------------------------

int BUF_LOCK(buf *bp, uint32_t flags, mtx *interlock)
{
    return lockmgr(&bp->b_lock, flags, interlock, curthread);
}

int BUF_TIMELOCK(buf *bp, uint32_t flags, mtx *interlock, const char *wmesg, int catch_, int timo)
{
    mtx *il = bp->b_lock.lk_interlock;
    mtx_lock(il);
    bp->b_lock.lk_wmesg = wmesg;
    bp->b_lock.lk_prio = static_cast<int16_t>(PRIBIO_LOCK + catch_);
    bp->b_lock.lk_timo = timo;
    mtx_unlock(il);
    return lockmgr(&bp->b_lock, flags | LK_TIMELOCK, interlock, curthread);
}

void BUF_UNLOCK(buf *bp)
{
    thread *td = bp->b_lock.lk_lockholder == LK_KERNPROC ? nullptr : curthread;
    lockmgr(&bp->b_lock, LK_RELEASE, nullptr, td);
}

int BUF_REFCNT(buf *bp)
{
    return lockcount(&bp->b_lock);
}

// Hands the lock to the kernel so that the thread completing the I/O may release it.
void BUF_KERNPROC(buf *bp)
{
    mtx *il = bp->b_lock.lk_interlock;
    mtx_lock(il);
    if (bp->b_lock.lk_lockholder != LK_KERNPROC) {
        bp->b_lock.lk_lockholder = LK_KERNPROC;
    }
    mtx_unlock(il);
}

namespace {

constexpr int BKVAMASK = BKVASIZE - 1;

uint32_t page_base(uint32_t va)
{
    return va & ~static_cast<uint32_t>(PAGE_MASK);
}

int page_offset(int64_t off)
{
    return static_cast<int>(off & static_cast<int64_t>(PAGE_MASK));
}

// The page index in the object of the buffer's page i.
uint64_t buf_pindex(const buf *bp, int i)
{
    return static_cast<uint64_t>(bp->b_offset >> PAGE_SHIFT) + static_cast<uint64_t>(i);
}

vm_object *buf_object(const buf *bp)
{
    return bp->b_bufobj->bo_object;
}

// Completion of a VMIO buffer's pages (below).
void bufdone_pages(buf *bp);

void bufq_insert_head(int q, buf *bp)
{
    bufqueue *bq = &bufqueues[q];
    bp->b_freelist.tqe_next = bq->first;
    if (bq->first != nullptr) {
        bq->first->b_freelist.tqe_prev = &bp->b_freelist.tqe_next;
    } else {
        bq->last = &bp->b_freelist.tqe_next;
    }
    bq->first = bp;
    bp->b_freelist.tqe_prev = &bq->first;
    bp->b_qindex = static_cast<uint16_t>(q);
}

void bufq_insert_tail(int q, buf *bp)
{
    bufqueue *bq = &bufqueues[q];
    bp->b_freelist.tqe_next = nullptr;
    bp->b_freelist.tqe_prev = bq->last;
    *bq->last = bp;
    bq->last = &bp->b_freelist.tqe_next;
    bp->b_qindex = static_cast<uint16_t>(q);
}

void bufq_remove(buf *bp)
{
    bufqueue *bq = &bufqueues[bp->b_qindex];
    if (bp->b_freelist.tqe_next != nullptr) {
        bp->b_freelist.tqe_next->b_freelist.tqe_prev = bp->b_freelist.tqe_prev;
    } else {
        bq->last = bp->b_freelist.tqe_prev;
    }
    *bp->b_freelist.tqe_prev = bp->b_freelist.tqe_next;
    bp->b_freelist.tqe_next = nullptr;
    bp->b_freelist.tqe_prev = nullptr;
}

void bd_wakeup_now()
{
    mtx_lock(&bdlock);
    if (bd_request == 0) {
        bd_request = 1;
        wakeup(&bd_request);
    }
    mtx_unlock(&bdlock);
}

// Wakes the buffer daemon when the dirty count reaches the midpoint of its thresholds.
void bd_wakeup_mid()
{
    if (numdirtybuffers >= (lodirtybuffers + hidirtybuffers) / 2) {
        bd_wakeup_now();
    }
}

void needsbuffer_clear(int what)
{
    mtx_lock(&nblock);
    if ((needsbuffer & what) != 0) {
        needsbuffer &= ~what;
        wakeup(&needsbuffer);
    }
    mtx_unlock(&nblock);
}

void bufspacewakeup()
{
    needsbuffer_clear(VFS_BIO_NEED_BUFSPACE);
}

void numdirtywakeup(int level)
{
    if (numdirtybuffers <= level) {
        needsbuffer_clear(VFS_BIO_NEED_DIRTYFLUSH);
    }
}

void bufcountwakeup()
{
    counter_add(&numfreebuffers, 1);
    mtx_lock(&nblock);
    if (needsbuffer != 0) {
        needsbuffer &= ~VFS_BIO_NEED_ANY;
        if (numfreebuffers >= hifreebuffers) {
            needsbuffer &= ~VFS_BIO_NEED_FREE;
        }
        wakeup(&needsbuffer);
    }
    mtx_unlock(&nblock);
}

bool is_idle_thread(thread *td)
{
    return td == PCPU_GET(idlethread);
}

} // namespace

// ---- Start-up -----------------------------------------------------------------------------------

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
        if (maxbcache != 0 && n > maxbcache / BKVASIZE) {
            n = maxbcache / BKVASIZE;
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
    buf_headers = reinterpret_cast<buf *>(mem);
    mem += sizeof(buf) * static_cast<uintptr_t>(nbuf);
    return mem;
}

void bufinit()
{
    for (mtx *m : {&bqlock, &rbreqlock, &nblock, &bdlock, &bdonelock}) {
        if (mtx_initialized(m)) {
            mtx_destroy(m);
        }
    }
    mtx_init(&bqlock, "buf queue lock", nullptr, MTX_DEF);
    mtx_init(&rbreqlock, "runningbufspace lock", nullptr, MTX_DEF);
    mtx_init(&nblock, "needsbuffer lock", nullptr, MTX_DEF);
    mtx_init(&bdlock, "buffer daemon lock", nullptr, MTX_DEF);
    mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
    for (bufqueue &q : bufqueues) {
        q.first = nullptr;
        q.last = &q.first;
    }
    for (int i = 0; i < nbuf; i++) {
        buf *bp = &buf_headers[i];
        __builtin_memset(static_cast<void *>(bp), 0, sizeof(*bp));
        bp->b_flags = B_INVAL;
        bp->b_rcred = nullptr;
        bp->b_wcred = nullptr;
        bp->b_offset = -1;
        lockinit(&bp->b_lock, PRIBIO_LOCK, buf_wmesg, 0, 0);
        bufq_insert_tail(QUEUE_EMPTY, bp);
    }

    maxbufspace = nbuf * BKVASIZE;
    int32_t three_quarters = 3 * (maxbufspace / 4);
    hibufspace = three_quarters > maxbufspace - MAXBSIZE * 10 ? three_quarters
                                                              : maxbufspace - MAXBSIZE * 10;
    lobufspace = hibufspace - MAXBSIZE;
    bufspace = 0;
    maxbufmallocspace = hibufspace / 20;
    bufmallocspace = 0;
    lorunningspace = 512 * 1024;
    hirunningspace = 1024 * 1024;
    runningbufspace = 0;
    hidirtybuffers = nbuf / 4 + 20;
    dirtybufthresh = hidirtybuffers * 9 / 10;
    numdirtybuffers = 0;
    while (hidirtybuffers * BKVASIZE > 3 * hibufspace / 4) {
        hidirtybuffers >>= 1;
    }
    lodirtybuffers = hidirtybuffers / 2;
    lofreebuffers = nbuf / 18 + 5;
    hifreebuffers = 2 * lofreebuffers;
    numfreebuffers = nbuf;
    needsbuffer = 0;
    bd_request = 0;
    runningbufreq = 0;
    flushingbufs = 0;

    if (bogus_page == nullptr) {
        bogus_page = vm_page_alloc(nullptr, 0, VM_ALLOC_NOOBJ | VM_ALLOC_NORMAL | VM_ALLOC_WIRED);
    }
}

// ---- Queues -------------------------------------------------------------------------------------

void bremfree(buf *bp)
{
    if ((bp->b_flags & B_REMFREE) != 0) {
        panic("bremfree: buffer %p already marked for delayed removal.", static_cast<void *>(bp));
    }
    if (bp->b_qindex == QUEUE_NONE) {
        panic("bremfree: buffer %p not on a queue.", static_cast<void *>(bp));
    }
    bp->b_flags |= B_REMFREE;
    if ((bp->b_flags & B_INVAL) != 0 || (bp->b_flags & B_DELWRI) == 0) {
        counter_add(&numfreebuffers, -1);
    }
}

void bremfreel(buf *bp)
{
    mtx_assert(&bqlock, MA_OWNED);
    if (bp->b_qindex != QUEUE_NONE) {
        bufq_remove(bp);
        bp->b_qindex = QUEUE_NONE;
    } else if (BUF_REFCNT(bp) <= 1) {
        panic("bremfreel: removing a buffer not on a queue");
    }
    if ((bp->b_flags & B_REMFREE) != 0) {
        bp->b_flags &= ~B_REMFREE;
        return;
    }
    if ((bp->b_flags & B_INVAL) != 0 || (bp->b_flags & B_DELWRI) == 0) {
        counter_add(&numfreebuffers, -1);
    }
}

void bremfreef(buf *bp)
{
    mtx_lock(&bqlock);
    bremfreel(bp);
    mtx_unlock(&bqlock);
}

// ---- Running write I/O --------------------------------------------------------------------------

void runningbufwakeup(buf *bp)
{
    if (bp->b_runningbufspace != 0) {
        counter_add(&runningbufspace, -(bp->b_runningbufspace));
        bp->b_runningbufspace = 0;
        mtx_lock(&rbreqlock);
        if (runningbufreq != 0 && runningbufspace <= lorunningspace) {
            runningbufreq = 0;
            wakeup(&runningbufreq);
        }
        mtx_unlock(&rbreqlock);
    }
}

void waitrunningbufspace()
{
    mtx_lock(&rbreqlock);
    while (runningbufspace > hirunningspace) {
        ++runningbufreq;
        msleep(&runningbufreq, &rbreqlock, PRIBIO_RUNNING, "wdrain", 0);
    }
    mtx_unlock(&rbreqlock);
}

// ---- Completion ---------------------------------------------------------------------------------

void bdone(buf *bp)
{
    mtx_lock(&bdonelock);
    bp->b_flags |= B_DONE;
    wakeup(bp);
    mtx_unlock(&bdonelock);
}

void bwait(buf *bp, int pri, const char *wchan)
{
    mtx_lock(&bdonelock);
    while ((bp->b_flags & B_DONE) == 0) {
        msleep(bp, &bdonelock, pri, wchan, 0);
    }
    mtx_unlock(&bdonelock);
}

int bufwait(buf *bp)
{
    bwait(bp, PRIBIO_WAIT, bp->b_iocmd == BIO_READ ? "biord" : "biowr");
    if ((bp->b_flags & B_EINTR) != 0) {
        bp->b_flags &= ~B_EINTR;
        return EINTR;
    }
    if ((bp->b_ioflags & BIO_ERROR_FLAG) != 0) {
        return bp->b_error != 0 ? bp->b_error : EIO;
    }
    return 0;
}

void brelse(buf *bp);
void bqrelse(buf *bp);

void bufdone(buf *bp)
{
    runningbufwakeup(bp);
    bufobj *dropobj = bp->b_iocmd == BIO_WRITE ? bp->b_bufobj : nullptr;
    if (bp->b_iodone != nullptr) {
        void (*done)(buf *) = bp->b_iodone;
        bp->b_iodone = nullptr;
        done(bp);
        if (dropobj != nullptr) {
            bufobj_wdrop(dropobj);
        }
        return;
    }
    // No dependency layer is installed, so no buffer has dependencies to complete.
    if ((bp->b_flags & B_VMIO) != 0) {
        bufdone_pages(bp);
    }
    if ((bp->b_flags & B_ASYNC) != 0) {
        if ((bp->b_flags & (B_NOCACHE | B_INVAL | B_RELBUF)) != 0 ||
            (bp->b_ioflags & BIO_ERROR_FLAG) != 0) {
            brelse(bp);
        } else {
            bqrelse(bp);
        }
    } else {
        bdone(bp);
    }
    if (dropobj != nullptr) {
        bufobj_wdrop(dropobj);
    }
}

// ---- Storage requests of buffers -----------------------------------------------------------------

void biodone(bio *bp)
{
    mtx_lock(&bdonelock);
    if (bp->bio_error != 0) {
        bp->bio_flags |= BIO_ERROR;
    }
    bp->bio_flags |= BIO_DONE;
    void (*done)(bio *) = bp->bio_done;
    if (done == nullptr) {
        wakeup(bp);
    }
    mtx_unlock(&bdonelock);
    if (done != nullptr) {
        done(bp);
    }
}

int biowait(bio *bp, const char *wchan)
{
    mtx_lock(&bdonelock);
    while ((bp->bio_flags & BIO_DONE) == 0) {
        msleep(bp, &bdonelock, PRIBIO_WAIT, wchan, hz / 10);
    }
    mtx_unlock(&bdonelock);
    if (bp->bio_error != 0) {
        return bp->bio_error;
    }
    if ((bp->bio_flags & BIO_ERROR) != 0) {
        return EIO;
    }
    return 0;
}

void bufdonebio(bio *bip)
{
    auto *bp = static_cast<buf *>(bip->bio_caller2);
    bp->b_resid = static_cast<int32_t>(bip->bio_resid);
    bp->b_ioflags = static_cast<uint8_t>(bip->bio_flags);
    bp->b_error = bip->bio_error;
    if (bp->b_error != 0) {
        bp->b_ioflags |= BIO_ERROR_FLAG;
    }
    bufdone(bp);
    g_destroy_bio(bip);
}

void dev_strategy(cdev *dev, buf *bp)
{
    if (bp->b_iocmd != BIO_READ && bp->b_iocmd != BIO_WRITE) {
        panic("b_iocmd botch");
    }
    bio *bip;
    for (;;) {
        bip = g_new_bio();
        if (bip != nullptr) {
            break;
        }
        // Storage requests come back as requests complete: wait a tenth of a second.
        tsleep(&bp, PRIBIO_WAIT, "dev_strat", hz / 10);
    }
    bip->bio_cmd = bp->b_iocmd;
    bip->bio_offset = static_cast<int64_t>(bp->b_iooffset);
    bip->bio_length = bp->b_bcount;
    bip->bio_data = static_cast<uint8_t *>(kva_ptr(bp->b_data));
    bip->bio_done = bufdonebio;
    bip->bio_caller2 = bp;
    bip->bio_dev = dev;
    cdevsw *csw = dev_refthread(dev);
    if (csw == nullptr) {
        g_destroy_bio(bip);
        bp->b_error = ENXIO;
        bp->b_ioflags |= BIO_ERROR_FLAG;
        bufdone(bp);
        return;
    }
    csw->d_strategy(bip);
    dev_relthread(dev);
}

// ---- Memory of buffers --------------------------------------------------------------------------

void bfreekva(buf *bp)
{
    if (bp->b_kvasize != 0) {
        ++buffreekvacnt;
        counter_add(&bufspace, -(bp->b_kvasize));
        vm_map_lock(buffer_map);
        vm_map_delete(buffer_map, bp->b_kvabase, bp->b_kvabase + static_cast<uint32_t>(bp->b_kvasize));
        vm_map_unlock(buffer_map);
        bp->b_kvasize = 0;
        bufspacewakeup();
    }
}

namespace {

// Wired pages without an object for the data of buffers that have no VM object behind them.
void vm_hold_load_pages(buf *bp, uint32_t from, uint32_t to)
{
    int index = static_cast<int>((from - (bp->b_data & ~PAGE_MASK)) / PAGE_SIZE);
    for (uint32_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
        vm_page *p;
        while ((p = vm_page_alloc(nullptr, 0,
                                  VM_ALLOC_NOOBJ | VM_ALLOC_SYSTEM | VM_ALLOC_WIRED)) == nullptr) {
            vm_pageout_deficit += static_cast<int>((to - pg) / PAGE_SIZE);
            vm_wait();
        }
        p->valid_bits = VM_PAGE_BITS_ALL;
        pmap_qenter(pg, &p, 1);
        bp->b_pages[index] = p;
    }
    bp->b_npages = index;
}

void vm_hold_free_pages(buf *bp, uint32_t from, uint32_t to)
{
    int index = static_cast<int>((from - (bp->b_data & ~PAGE_MASK)) / PAGE_SIZE);
    int newnpages = index;
    for (uint32_t pg = from; pg < to; pg += PAGE_SIZE, index++) {
        vm_page *p = bp->b_pages[index];
        if (p != nullptr && p->busy != 0) {
            printf("vm_hold_free_pages: blkno: %jd, lblkno: %jd\n",
                   static_cast<intmax_t>(bp->b_blkno), static_cast<intmax_t>(bp->b_lblkno));
        }
        bp->b_pages[index] = nullptr;
        pmap_qremove(pg, 1);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_unwire(p, 0);
        vm_page_free(p);
        mtx_unlock(&vm_page_queue_mtx);
    }
    bp->b_npages = newnpages;
}

} // namespace

// ---- Buffers over VM-object pages -----------------------------------------------------------------

namespace {

// Marks the part of the buffer's data that page m holds valid and clean, from foff up to the
// page's end or the end of the data, whichever comes first.
void page_set_valid(buf *bp, int64_t off, vm_page *m, bool clean)
{
    int64_t eoff = (off + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK);
    if (eoff > bp->b_offset + bp->b_bcount) {
        eoff = bp->b_offset + bp->b_bcount;
    }
    if (eoff > off) {
        int base = page_offset(off);
        int size = static_cast<int>(eoff - off);
        if (clean) {
            vm_page_set_validclean(m, base, size);
        } else {
            m->valid_bits |= static_cast<uint8_t>(vm_page_bits(base, size));
        }
    }
}

// Puts the object's real page back where the placeholder stands in the buffer; the mapping is
// refreshed by the caller. Null when the object lost the page.
vm_page *unbogus_page(buf *bp, int i)
{
    vm_page *m = vm_page_lookup(buf_object(bp), buf_pindex(bp, i));
    if (m != nullptr) {
        bp->b_pages[i] = m;
    }
    return m;
}

void remap_pages(buf *bp)
{
    pmap_qenter(page_base(bp->b_data), bp->b_pages, bp->b_npages);
}

} // namespace

void vfs_page_set_valid(buf *bp, int64_t off, int pageno, vm_page *m)
{
    (void)pageno;
    page_set_valid(bp, off, m, true);
}

void vfs_setdirty(buf *bp)
{
    if ((bp->b_flags & B_VMIO) == 0 || bp->b_npages == 0) {
        return;
    }
    vm_object *object = buf_object(bp);
    uint16_t f = object->flags & (OF_WRITEABLE | OF_MIGHTBEDIRTY);
    if (f == OF_WRITEABLE) {
        printf("Warning: object %p writeable but not mightbedirty\n", static_cast<void *>(object));
    } else if (f == OF_MIGHTBEDIRTY) {
        printf("Warning: object %p mightbedirty but not writeable\n", static_cast<void *>(object));
    }
    if ((object->flags & OF_MIGHTBEDIRTY) == 0) {
        return;
    }
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < bp->b_npages; i++) {
        if (bp->b_pages[i] != bogus_page) {
            vm_page_test_dirty(bp->b_pages[i]);
        }
    }
    int first = 0;
    while (first < bp->b_npages && bp->b_pages[first]->dirty_bits == 0) {
        first++;
    }
    int last = bp->b_npages - 1;
    while (last >= 0 && bp->b_pages[last]->dirty_bits == 0) {
        last--;
    }
    mtx_unlock(&vm_page_queue_mtx);
    int lead = page_offset(bp->b_offset);
    // The first dirty page may start before the buffer's data: the range begins at the data.
    int32_t boffset = first * static_cast<int32_t>(PAGE_SIZE) - lead;
    if (boffset < 0) {
        boffset = 0;
    }
    int32_t eoffset = (last + 1) * static_cast<int32_t>(PAGE_SIZE) - lead;
    if (eoffset > bp->b_bcount) {
        eoffset = bp->b_bcount;
    }
    if (boffset < eoffset) {
        if (bp->b_dirtyoff > boffset) {
            bp->b_dirtyoff = boffset;
        }
        if (bp->b_dirtyend < eoffset) {
            bp->b_dirtyend = eoffset;
        }
    }
}

void vfs_busy_pages(buf *bp, int clear_modify)
{
    if ((bp->b_flags & B_VMIO) == 0) {
        return;
    }
    vm_object *object = buf_object(bp);
    vfs_setdirty(bp);
    VM_OBJECT_LOCK(object);
retry:
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < bp->b_npages; i++) {
        if (bp->b_pages[i] != bogus_page && vm_page_sleep_if_busy(bp->b_pages[i], 0, "vbpage") != 0) {
            goto retry;
        }
    }
    {
        bool bogus = false;
        int64_t foff = bp->b_offset;
        for (int i = 0; i < bp->b_npages; i++) {
            vm_page *m = bp->b_pages[i];
            if ((bp->b_flags & B_CLUSTER) == 0) {
                vm_object_pip_add(object, 1);
                vm_page_io_start(m);
            }
            pmap_remove_all(m);
            if (clear_modify != 0) {
                vfs_page_set_valid(bp, foff, i, m);
            } else if (m->valid_bits == VM_PAGE_BITS_ALL && (bp->b_flags & B_CACHE) == 0) {
                bp->b_pages[i] = bogus_page;
                bogus = true;
            }
            foff = (foff + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK);
        }
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(object);
        if (bogus) {
            remap_pages(bp);
        }
    }
}

void vfs_unbusy_pages(buf *bp)
{
    runningbufwakeup(bp);
    if ((bp->b_flags & B_VMIO) == 0) {
        return;
    }
    vm_object *object = buf_object(bp);
    VM_OBJECT_LOCK(object);
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page *m = bp->b_pages[i];
        if (m == bogus_page) {
            m = unbogus_page(bp, i);
            if (m == nullptr) {
                panic("vfs_unbusy_pages: page missing\n");
            }
            remap_pages(bp);
        }
        vm_object_pip_subtract(object, 1);
        vm_page_io_finish(m);
    }
    vm_object_pip_wakeupn(object, 0);
    VM_OBJECT_UNLOCK(object);
}

namespace {

// The pages of a VMIO buffer through its I/O's completion: real pages back in place of the
// placeholder, what a read brought marked valid, the pages' I/O and the object's paging ended.
void bufdone_pages(buf *bp)
{
    vm_object *object = buf_object(bp);
    int64_t foff = bp->b_offset;
    bool reading = bp->b_iocmd == BIO_READ;
    if (reading && (bp->b_flags & (B_INVAL | B_NOCACHE)) == 0 &&
        (bp->b_ioflags & BIO_ERROR_FLAG) == 0) {
        bp->b_flags |= B_CACHE;
    }
    int iosize = bp->b_bcount - bp->b_resid;
    VM_OBJECT_LOCK(object);
    for (int i = 0; i < bp->b_npages; i++) {
        int resid = static_cast<int>(
            ((foff + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK)) - foff);
        if (resid > iosize) {
            resid = iosize;
        }
        vm_page *m = bp->b_pages[i];
        bool bogus = false;
        if (m == bogus_page) {
            bogus = true;
            m = unbogus_page(bp, i);
            if (m == nullptr) {
                panic("biodone: page disappeared!");
            }
            remap_pages(bp);
        }
        // A page that stood aside for the read was valid already: the read did not reach it.
        if (reading && !bogus && resid > 0) {
            page_set_valid(bp, foff, m, true);
        }
        if (m->busy == 0) {
            printf("biodone: page busy < 0, pindex: %d, foff: 0x(%x,%x), resid: %d, index: %d\n",
                   static_cast<int>(m->pindex), static_cast<uint32_t>(static_cast<uint64_t>(foff) >> 32),
                   static_cast<uint32_t>(foff), resid, i);
            if (!vn_isdisk(bp->b_vp, nullptr)) {
                printf(" iosize: %jd, lblkno: %jd, flags: 0x%x, npages: %d\n",
                       static_cast<intmax_t>(bp->b_vp->v_mount != nullptr
                                                 ? bp->b_vp->v_mount->stat.f_iosize
                                                 : 0),
                       static_cast<intmax_t>(bp->b_lblkno), bp->b_flags, bp->b_npages);
            } else {
                printf(" VDEV, lblkno: %jd, flags: 0x%x, npages: %d\n",
                       static_cast<intmax_t>(bp->b_lblkno), bp->b_flags, bp->b_npages);
            }
            printf(" valid: 0x%lx, dirty: 0x%lx, wired: %d\n", static_cast<uint32_t>(m->valid_bits),
                   static_cast<uint32_t>(m->dirty_bits), static_cast<int>(m->wire_count));
            panic("biodone: page busy < 0\n");
        }
        vm_page_io_finish(m);
        vm_object_pip_subtract(object, 1);
        foff = (foff + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK);
        iosize -= resid;
    }
    vm_object_pip_wakeupn(object, 0);
    VM_OBJECT_UNLOCK(object);
}

} // namespace

void vfs_vmio_release(buf *bp)
{
    vm_object *object = buf_object(bp);
    VM_OBJECT_LOCK(object);
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page *m = bp->b_pages[i];
        bp->b_pages[i] = nullptr;
        vm_page_unwire(m, 0);
        if (m->wire_count != 0 || m->busy != 0 || (m->flags & PG_BUSY) != 0) {
            continue;
        }
        if ((bp->b_flags & B_ASYNC) == 0 && m->valid_bits == 0 && m->hold_count == 0) {
            pmap_remove_all(m);
            vm_page_free(m);
        } else if ((bp->b_flags & B_DIRECT) != 0) {
            vm_page_try_to_free(m);
        } else {
            vm_page_try_to_cache(m);
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    pmap_qremove(page_base(bp->b_data), bp->b_npages);
    if (bp->b_bufsize != 0) {
        bufspacewakeup();
        bp->b_bufsize = 0;
    }
    bp->b_npages = 0;
    bp->b_flags &= ~B_VMIO;
    if (bp->b_vp != nullptr) {
        brelvp(bp);
    }
}

void vfs_bio_set_validclean(buf *bp, int base, int size)
{
    if ((bp->b_flags & B_VMIO) == 0) {
        return;
    }
    // Page by page, base counted from the start of the buffer's first page.
    base += page_offset(bp->b_offset);
    int i = base >> PAGE_SHIFT;
    int n = static_cast<int>(PAGE_SIZE) - (base & static_cast<int>(PAGE_MASK));
    for (; i < bp->b_npages && size > 0; ++i) {
        vm_page *m = bp->b_pages[i];
        if (n > size) {
            n = size;
        }
        vm_page_set_validclean(m, base & static_cast<int>(PAGE_MASK), n);
        base += n;
        size -= n;
        n = static_cast<int>(PAGE_SIZE);
    }
}

int vmapbuf(buf *bp)
{
    if (bp->b_bufsize < 0) {
        return -1;
    }
    int prot = VMP_READ;
    if (bp->b_iocmd == BIO_READ) {
        // Reading from the device writes the user's memory.
        prot |= VMP_WRITE;
    }
    pmap *pm = vmspace_pmap(curthread->td_proc->p_vmspace);
    int pidx = 0;
    uint32_t end = bp->b_data + static_cast<uint32_t>(bp->b_bufsize);
    for (uint32_t addr = page_base(bp->b_data); addr < end; addr += PAGE_SIZE, pidx++) {
        if (pidx >= MAXPHYS_PAGES) {
            panic("vmapbuf: mapped more than MAXPHYS");
        }
        uint32_t probe = addr >= bp->b_data ? addr : bp->b_data;
        vm_page *m = nullptr;
        // The page may go again between the fault and the look-up: fault it in once more.
        while (m == nullptr &&
               vm_fault_quick(reinterpret_cast<void *>(static_cast<uintptr_t>(probe)), prot) >= 0) {
            m = pmap_extract_and_hold(pm, addr, prot);
        }
        if (m == nullptr) {
            mtx_lock(&vm_page_queue_mtx);
            for (int i = 0; i < pidx; i++) {
                vm_page_unhold(bp->b_pages[i]);
            }
            mtx_unlock(&vm_page_queue_mtx);
            return -1;
        }
        bp->b_pages[pidx] = m;
    }
    pmap_qenter(bp->b_saveaddr, bp->b_pages, pidx);
    uint32_t kva = bp->b_saveaddr;
    bp->b_npages = pidx;
    bp->b_saveaddr = bp->b_data;
    bp->b_data = kva + (bp->b_data & static_cast<uint32_t>(PAGE_MASK));
    return 0;
}

void vunmapbuf(buf *bp)
{
    int npages = bp->b_npages;
    pmap_qremove(page_base(bp->b_data), npages);
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < npages; i++) {
        vm_page_unhold(bp->b_pages[i]);
    }
    mtx_unlock(&vm_page_queue_mtx);
    bp->b_data = bp->b_saveaddr;
}

namespace {

// Sizes a VMIO buffer: its pages are the object's pages over [b_offset, b_offset + size), wired
// while the buffer holds them. B_CACHE survives growth only when every byte gained is valid.
int allocbuf_vmio(buf *bp, int size)
{
    if ((bp->b_flags & B_MALLOC) != 0) {
        panic("allocbuf: VMIO buffer can't be malloced");
    }
    int newbsize = (size + static_cast<int>(DEV_BSIZE) - 1) & ~(static_cast<int>(DEV_BSIZE) - 1);
    int lead = page_offset(bp->b_offset);
    int desiredpages =
        size == 0 ? 0 : (lead + newbsize + static_cast<int>(PAGE_SIZE) - 1) / static_cast<int>(PAGE_SIZE);
    if (size == 0 || bp->b_bufsize == 0) {
        bp->b_flags |= B_CACHE;
    }
    vm_object *object = buf_object(bp);
    if (newbsize < bp->b_bufsize) {
        if (desiredpages < bp->b_npages) {
            VM_OBJECT_LOCK(object);
            for (int i = desiredpages; i < bp->b_npages; i++) {
                vm_page *m = bp->b_pages[i];
                mtx_lock(&vm_page_queue_mtx);
                while (vm_page_sleep_if_busy(m, 1, "biodep") != 0) {
                    mtx_lock(&vm_page_queue_mtx);
                }
                bp->b_pages[i] = nullptr;
                vm_page_unwire(m, 0);
                mtx_unlock(&vm_page_queue_mtx);
            }
            VM_OBJECT_UNLOCK(object);
            pmap_qremove(page_base(bp->b_data) + static_cast<uint32_t>(desiredpages) * PAGE_SIZE,
                         bp->b_npages - desiredpages);
            bp->b_npages = desiredpages;
        }
        return newbsize;
    }
    if (size <= bp->b_bcount) {
        return newbsize;
    }
    VM_OBJECT_LOCK(object);
    while (bp->b_npages < desiredpages) {
        uint64_t pi = buf_pindex(bp, bp->b_npages);
        vm_page *m = vm_page_lookup(object, pi);
        if (m == nullptr) {
            m = vm_page_alloc(object, pi, VM_ALLOC_NOBUSY | VM_ALLOC_SYSTEM | VM_ALLOC_WIRED);
            if (m == nullptr) {
                std::atomic_ref<int>(vm_pageout_deficit).fetch_add(desiredpages - bp->b_npages);
                VM_OBJECT_UNLOCK(object);
                vm_wait();
                VM_OBJECT_LOCK(object);
            } else {
                bp->b_flags &= ~B_CACHE;
                bp->b_pages[bp->b_npages++] = m;
            }
            continue;
        }
        mtx_lock(&vm_page_queue_mtx);
        if (vm_page_sleep_if_busy(m, 0, "pgtblk") != 0) {
            continue;
        }
        if (m->queue != PQ_NONE && m->queue - m->color == PQ_CACHE &&
            cnt.v_free_count + cnt.v_cache_count < cnt.v_free_min + cnt.v_cache_min) {
            pagedaemon_wakeup();
        }
        vm_page_wire(m);
        mtx_unlock(&vm_page_queue_mtx);
        bp->b_pages[bp->b_npages++] = m;
    }
    if ((bp->b_flags & B_CACHE) != 0) {
        int toff = bp->b_bcount;
        int tinc = static_cast<int>(PAGE_SIZE) - page_offset(bp->b_offset + toff);
        while ((bp->b_flags & B_CACHE) != 0 && toff < size) {
            if (tinc > size - toff) {
                tinc = size - toff;
            }
            vm_page *m = bp->b_pages[(lead + toff) >> PAGE_SHIFT];
            if (vm_page_is_valid(m, page_offset(bp->b_offset + toff), tinc) == 0) {
                bp->b_flags &= ~B_CACHE;
            }
            toff += tinc;
            tinc = static_cast<int>(PAGE_SIZE);
        }
    }
    VM_OBJECT_UNLOCK(object);
    bp->b_data = page_base(bp->b_data);
    pmap_qenter(bp->b_data, bp->b_pages, bp->b_npages);
    bp->b_data |= static_cast<uint32_t>(lead);
    return newbsize;
}

} // namespace

int allocbuf(buf *bp, int size)
{
    if (BUF_REFCNT(bp) == 0) {
        panic("allocbuf: buffer not busy");
    }
    if (bp->b_kvasize < size) {
        panic("allocbuf: buffer too small");
    }
    if ((bp->b_flags & B_VMIO) != 0) {
        int newbsize = allocbuf_vmio(bp, size);
        if (newbsize < bp->b_bufsize) {
            bufspacewakeup();
        }
        bp->b_bufsize = newbsize;
        bp->b_bcount = size;
        return 1;
    }
    int newbsize;
    if ((bp->b_flags & B_MALLOC) != 0) {
        newbsize = (size + DEV_BSIZE - 1) & ~(DEV_BSIZE - 1);
    } else {
        newbsize = (size + static_cast<int>(PAGE_SIZE) - 1) & ~static_cast<int>(PAGE_MASK);
    }
    if (newbsize < bp->b_bufsize) {
        if ((bp->b_flags & B_MALLOC) != 0) {
            if (newbsize != 0) {
                bp->b_bcount = size;
            } else {
                free(kva_ptr(bp->b_data), M_BIOBUF);
                if (bp->b_bufsize != 0) {
                    bufmallocspace -= bp->b_bufsize;
                    bufspacewakeup();
                    bp->b_bufsize = 0;
                }
                bp->b_saveaddr = bp->b_kvabase;
                bp->b_data = bp->b_saveaddr;
                bp->b_bcount = 0;
                bp->b_flags &= ~B_MALLOC;
            }
            return 1;
        }
        vm_hold_free_pages(bp, bp->b_data + static_cast<uint32_t>(newbsize),
                           bp->b_data + static_cast<uint32_t>(bp->b_bufsize));
    } else if (newbsize > bp->b_bufsize) {
        if (bp->b_bufsize == 0 && size <= static_cast<int>(PAGE_SIZE) / 2 &&
            bufmallocspace < maxbufmallocspace) {
            void *mem = malloc(static_cast<size_t>(size), M_BIOBUF, M_WAITOK);
            bp->b_data = ptr_kva(mem);
            bp->b_bufsize = size;
            bp->b_bcount = size;
            bp->b_flags |= B_MALLOC;
            bufmallocspace += size;
            return 1;
        }
        uint32_t origbuf = 0;
        int origbufsize = 0;
        if ((bp->b_flags & B_MALLOC) != 0) {
            origbuf = bp->b_data;
            origbufsize = bp->b_bufsize;
            bp->b_saveaddr = bp->b_kvabase;
            bp->b_data = bp->b_saveaddr;
            bufmallocspace -= bp->b_bufsize;
            bp->b_bufsize = 0;
            bp->b_flags &= ~B_MALLOC;
            newbsize = (newbsize + static_cast<int>(PAGE_SIZE) - 1) & ~static_cast<int>(PAGE_MASK);
        }
        vm_hold_load_pages(bp, bp->b_data + static_cast<uint32_t>(bp->b_bufsize),
                           bp->b_data + static_cast<uint32_t>(newbsize));
        if (origbuf != 0) {
            __builtin_memcpy(kva_ptr(bp->b_data), kva_ptr(origbuf), static_cast<size_t>(origbufsize));
            free(kva_ptr(origbuf), M_BIOBUF);
        }
    }
    if (newbsize < bp->b_bufsize) {
        bufspacewakeup();
    }
    bp->b_bufsize = newbsize;
    bp->b_bcount = size;
    return 1;
}

// ---- Getting buffers ----------------------------------------------------------------------------

namespace {

// Takes the buffer's address window back to the map and detaches what it held.
void getnewbuf_reset(buf *bp)
{
    if (bp->b_rcred != nullptr) {
        crfree(bp->b_rcred);
        bp->b_rcred = nullptr;
    }
    if (bp->b_wcred != nullptr) {
        crfree(bp->b_wcred);
        bp->b_wcred = nullptr;
    }
    if ((bp->b_vflags & BV_BKGRDINPROG) != 0) {
        panic("losing buffer 3");
    }
    if (bp->b_bufsize != 0) {
        allocbuf(bp, 0);
    }
    bp->b_flags = 0;
    bp->b_ioflags = 0;
    bp->b_xflags = 0;
    bp->b_vflags = 0;
    bp->b_vp = nullptr;
    bp->b_blkno = 0;
    bp->b_lblkno = 0;
    bp->b_offset = -1;
    bp->b_iodone = nullptr;
    bp->b_error = 0;
    bp->b_resid = 0;
    bp->b_bcount = 0;
    bp->b_npages = 0;
    bp->b_dirtyoff = 0;
    bp->b_dirtyend = 0;
    bp->b_bufobj = nullptr;
    bp->b_dep.lh_first = nullptr;
}

} // namespace

buf *getnewbuf(int slpflag, int slptimeo, int size, int maxsize)
{
    (void)size;
    int defrag = 0;
    ++getnewbufcalls;
    --getnewbufrestarts;
restart:
    ++getnewbufrestarts;
    {
        mtx_lock(&bqlock);
        int nqindex = QUEUE_EMPTYKVA;
        buf *nbp = bufqueues[QUEUE_EMPTYKVA].first;
        if (nbp == nullptr) {
            if (defrag != 0 || bufspace >= lobufspace) {
                nqindex = QUEUE_CLEAN;
                nbp = bufqueues[QUEUE_CLEAN].first;
            }
            if (nbp == nullptr && defrag == 0 && bufspace + maxsize < hibufspace) {
                nqindex = QUEUE_EMPTY;
                nbp = bufqueues[QUEUE_EMPTY].first;
            }
        }
        buf *bp = nullptr;
        int qindex = 0;
        while ((bp = nbp) != nullptr) {
            qindex = nqindex;
            nbp = bp->b_freelist.tqe_next;
            if (nbp == nullptr) {
                switch (qindex) {
                case QUEUE_EMPTY:
                    nqindex = QUEUE_EMPTYKVA;
                    if ((nbp = bufqueues[QUEUE_EMPTYKVA].first) != nullptr) {
                        break;
                    }
                    [[fallthrough]];
                case QUEUE_EMPTYKVA:
                    nqindex = QUEUE_CLEAN;
                    if ((nbp = bufqueues[QUEUE_CLEAN].first) != nullptr) {
                        break;
                    }
                    [[fallthrough]];
                default:
                    break;
                }
            }
            if (defrag != 0 && bp->b_kvasize == 0) {
                printf("Warning: defrag empty buffer %p\n", static_cast<void *>(bp));
                continue;
            }
            if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
                continue;
            }
            if ((bp->b_vflags & BV_BKGRDINPROG) != 0) {
                BUF_UNLOCK(bp);
                continue;
            }
            bremfreel(bp);
            mtx_unlock(&bqlock);
            if (qindex == QUEUE_CLEAN) {
                bp->b_flags &= ~B_ASYNC;
                if ((bp->b_flags & B_VMIO) != 0) {
                    vfs_vmio_release(bp);
                }
                if (bp->b_vp != nullptr) {
                    brelvp(bp);
                }
            }
            getnewbuf_reset(bp);
            if (defrag != 0) {
                bp->b_flags |= B_INVAL;
                bfreekva(bp);
                brelse(bp);
                defrag = 0;
                goto restart;
            }
            if (qindex == QUEUE_CLEAN && lockwaiters(&bp->b_lock) != 0) {
                bp->b_flags |= B_INVAL;
                bfreekva(bp);
                brelse(bp);
                goto restart;
            }
            if (bufspace >= hibufspace) {
                flushingbufs = 1;
            }
            if (flushingbufs != 0 && bp->b_kvasize != 0) {
                bp->b_flags |= B_INVAL;
                bfreekva(bp);
                brelse(bp);
                goto restart;
            }
            if (bufspace < lobufspace) {
                flushingbufs = 0;
            }
            break;
        }
        if (bp == nullptr) {
            int flags;
            const char *waitmsg;
            if (defrag != 0) {
                flags = VFS_BIO_NEED_BUFSPACE;
                waitmsg = "nbufkv";
            } else if (bufspace >= hibufspace) {
                waitmsg = "nbufbs";
                flags = VFS_BIO_NEED_BUFSPACE;
            } else {
                waitmsg = "newbuf";
                flags = VFS_BIO_NEED_ANY;
            }
            mtx_lock(&nblock);
            needsbuffer |= flags;
            mtx_unlock(&nblock);
            mtx_unlock(&bqlock);
            mtx_lock(&bdlock);
            if (numdirtybuffers > 0 && bd_request == 0) {
                bd_request = 1;
                wakeup(&bd_request);
            }
            mtx_unlock(&bdlock);
            mtx_lock(&nblock);
            while ((needsbuffer & flags) != 0) {
                if (msleep(&needsbuffer, &nblock, PRIBIO_LOCK | slpflag, waitmsg, slptimeo) != 0) {
                    mtx_unlock(&nblock);
                    return nullptr;
                }
            }
            mtx_unlock(&nblock);
            return nullptr;
        }

        maxsize = (maxsize + BKVAMASK) & ~BKVAMASK;
        if (maxsize != bp->b_kvasize) {
            bfreekva(bp);
            vm_map_lock(buffer_map);
            uint32_t addr = 0;
            if (vm_map_findspace(buffer_map, vm_map_min(buffer_map),
                                 static_cast<uint32_t>(maxsize), &addr) != 0) {
                vm_map_unlock(buffer_map);
                bufdefragcnt++;
                defrag = 1;
                bp->b_flags |= B_INVAL;
                brelse(bp);
                goto restart;
            }
            vm_map_insert(buffer_map, nullptr, 0, addr, addr + static_cast<uint32_t>(maxsize),
                          VMP_ALL, VMP_ALL, INS_NOFAULT);
            vm_map_unlock(buffer_map);
            bp->b_kvabase = addr;
            bp->b_kvasize = maxsize;
            counter_add(&bufspace, bp->b_kvasize);
            ++bufreusecnt;
        }
        bp->b_saveaddr = bp->b_kvabase;
        bp->b_data = bp->b_saveaddr;
        return bp;
    }
}

buf *incore(bufobj *bo, int64_t blkno)
{
    mtx_lock(bo->bo_mtx);
    buf *bp = gbincore(bo, blkno);
    mtx_unlock(bo->bo_mtx);
    return bp;
}

buf *getblk(vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags)
{
    if (size > MAXBSIZE) {
        panic("getblk: size(%d) > MAXBSIZE(%d)\n", size, MAXBSIZE);
    }
    bufobj *bo = &vp->v_bufobj;
loop:
    if (numfreebuffers == 0) {
        if (is_idle_thread(curthread)) {
            return nullptr;
        }
        mtx_lock(&nblock);
        needsbuffer |= VFS_BIO_NEED_ANY;
        mtx_unlock(&nblock);
    }
    mtx_lock(bo->bo_mtx);
    buf *bp = gbincore(bo, blkno);
    if (bp != nullptr) {
        uint32_t lockflags = LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK;
        if ((flags & GB_LOCK_NOWAIT) != 0) {
            lockflags |= LK_NOWAIT;
        }
        int error = BUF_TIMELOCK(bp, lockflags, bo->bo_mtx, "getblk", slpflag, slptimeo);
        if (error == ENOLCK) {
            goto loop;
        }
        if (error != 0) {
            return nullptr;
        }
        if ((bp->b_flags & B_INVAL) != 0) {
            bp->b_flags &= ~B_CACHE;
        } else if ((bp->b_flags & (B_VMIO | B_INVAL)) == 0) {
            bp->b_flags |= B_CACHE;
        }
        bremfree(bp);
        if (bp->b_bcount != size) {
            if ((bp->b_flags & B_VMIO) == 0 || size > bp->b_kvasize) {
                if ((bp->b_flags & B_DELWRI) != 0) {
                    bp->b_flags |= B_NOCACHE;
                    bwrite(bp);
                } else {
                    bp->b_flags |= B_RELBUF;
                    brelse(bp);
                }
                goto loop;
            }
            allocbuf(bp, size);
        }
        if ((bp->b_flags & (B_DELWRI | B_CACHE)) == B_DELWRI) {
            bp->b_flags |= B_NOCACHE;
            bwrite(bp);
            goto loop;
        }
        bp->b_flags &= ~B_DONE;
        return bp;
    }
    mtx_unlock(bo->bo_mtx);
    if ((flags & GB_NOCREAT) != 0) {
        return nullptr;
    }
    int bsize = bo->bo_bsize;
    int64_t offset = blkno * bsize;
    // Buffers of a vnode with a VM object hold the object's pages.
    bool vmio = v_object(vp) != nullptr;
    int maxsize = vmio ? size + page_offset(offset) : size;
    if (maxsize < bsize) {
        maxsize = bsize;
    }
    bp = getnewbuf(slpflag, slptimeo, size, maxsize);
    if (bp == nullptr) {
        if (slpflag != 0 || slptimeo != 0) {
            return nullptr;
        }
        goto loop;
    }
    mtx_lock(bo->bo_mtx);
    if (gbincore(bo, blkno) != nullptr) {
        mtx_unlock(bo->bo_mtx);
        bp->b_flags |= B_INVAL;
        brelse(bp);
        goto loop;
    }
    bp->b_blkno = bp->b_lblkno = blkno;
    bp->b_offset = offset;
    bgetvp(vp, bp);
    mtx_unlock(bo->bo_mtx);
    if (vmio) {
        bp->b_flags |= B_VMIO;
    } else {
        bp->b_flags &= ~B_VMIO;
    }
    allocbuf(bp, size);
    bp->b_flags &= ~B_DONE;
    return bp;
}

buf *geteblk(int size)
{
    buf *bp;
    int maxsize = (size + BKVAMASK) & ~BKVAMASK;
    while ((bp = getnewbuf(0, 0, size, maxsize)) == nullptr) {
    }
    allocbuf(bp, size);
    bp->b_flags |= B_INVAL;
    return bp;
}

// ---- Reading ------------------------------------------------------------------------------------

namespace {

void bstrategy(buf *bp)
{
    bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
}

} // namespace

namespace {

// Whether block blkno of vp needs no reading: its buffer is cached, or the object's pages hold
// every byte of it.
bool inmem(vnode *vp, int64_t blkno)
{
    if (incore(&vp->v_bufobj, blkno) != nullptr) {
        return true;
    }
    vm_object *object = v_object(vp);
    if (vp->v_mount == nullptr || object == nullptr) {
        return false;
    }
    int64_t iosize = vp->v_mount->stat.f_iosize;
    int64_t step = iosize < static_cast<int64_t>(PAGE_SIZE) ? iosize : static_cast<int64_t>(PAGE_SIZE);
    int64_t off = blkno * iosize;
    bool valid = true;
    VM_OBJECT_LOCK(object);
    int64_t tinc;
    for (int64_t toff = 0; valid && toff < iosize; toff += tinc) {
        vm_page *m = vm_page_lookup(object, static_cast<uint64_t>((off + toff) >> PAGE_SHIFT));
        tinc = step;
        if (tinc > static_cast<int64_t>(PAGE_SIZE) - page_offset(off + toff)) {
            tinc = static_cast<int64_t>(PAGE_SIZE) - page_offset(off + toff);
        }
        valid = m != nullptr &&
                vm_page_is_valid(m, page_offset(off + toff), static_cast<int>(tinc)) != 0;
    }
    VM_OBJECT_UNLOCK(object);
    return valid;
}

} // namespace

int breadn(vnode *vp, int64_t blkno, int size, const int64_t *rablkno, const int *rabsize,
           int cnt, ucred *cred, buf **bpp)
{
    buf *bp = getblk(vp, blkno, size, 0, 0, 0);
    *bpp = bp;
    bool readwait = false;
    if ((bp->b_flags & B_CACHE) == 0) {
        bp->b_iocmd = BIO_READ;
        bp->b_flags &= ~B_INVAL;
        bp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
        if (bp->b_rcred == nullptr && cred != nullptr) {
            bp->b_rcred = crhold(cred);
        }
        vfs_busy_pages(bp, 0);
        bp->b_iooffset = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
        bstrategy(bp);
        readwait = true;
    }
    for (int i = 0; i < cnt; i++) {
        if (inmem(vp, rablkno[i])) {
            continue;
        }
        buf *rabp = getblk(vp, rablkno[i], rabsize[i], 0, 0, 0);
        if ((rabp->b_flags & B_CACHE) == 0) {
            rabp->b_flags |= B_ASYNC;
            rabp->b_flags &= ~B_INVAL;
            rabp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
            rabp->b_iocmd = BIO_READ;
            if (rabp->b_rcred == nullptr && cred != nullptr) {
                rabp->b_rcred = crhold(cred);
            }
            vfs_busy_pages(rabp, 0);
            BUF_KERNPROC(rabp);
            rabp->b_iooffset = static_cast<uint64_t>(rabp->b_blkno) * DEV_BSIZE;
            bstrategy(rabp);
        } else {
            brelse(rabp);
        }
    }
    return readwait ? bufwait(bp) : 0;
}

int bread(vnode *vp, int64_t blkno, int size, ucred *cred, buf **bpp)
{
    return breadn(vp, blkno, size, nullptr, nullptr, 0, cred, bpp);
}

// ---- Writing ------------------------------------------------------------------------------------

int bufwrite(buf *bp)
{
    if ((bp->b_flags & B_INVAL) != 0) {
        brelse(bp);
        return 0;
    }
    if (BUF_REFCNT(bp) == 0 && panicstr == nullptr) {
        panic("bufwrite: buffer is not busy???");
    }
    uint32_t oldflags = bp->b_flags;
    bundirty(bp);
    bp->b_flags &= ~B_DONE;
    bp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
    bp->b_flags |= B_CACHE;
    bp->b_iocmd = BIO_WRITE;
    bufobj_wref(bp->b_bufobj);
    vfs_busy_pages(bp, 1);
    bp->b_runningbufspace = bp->b_bufsize;
    counter_add(&runningbufspace, bp->b_runningbufspace);
    thread *td = curthread;
    if ((oldflags & B_ASYNC) != 0) {
        BUF_KERNPROC(bp);
    }
    bp->b_iooffset = static_cast<uint64_t>(bp->b_blkno) * DEV_BSIZE;
    bstrategy(bp);
    if ((oldflags & B_ASYNC) == 0) {
        int rtval = bufwait(bp);
        brelse(bp);
        return rtval;
    }
    if (td == nullptr || (td->td_pflags & TDP_NORUNNINGBUF) == 0) {
        waitrunningbufspace();
    }
    return 0;
}

int bwrite(buf *bp)
{
    return bp->b_bufobj->bo_ops->bop_write(bp);
}

int bawrite(buf *bp)
{
    bp->b_flags |= B_ASYNC;
    return bwrite(bp);
}

void bdirty(buf *bp)
{
    bp->b_flags &= ~B_RELBUF;
    bp->b_iocmd = BIO_WRITE;
    if ((bp->b_flags & B_DELWRI) == 0) {
        bp->b_flags |= B_DELWRI;
        reassignbuf(bp);
        counter_add(&numdirtybuffers, 1);
        bd_wakeup_mid();
    }
}

void bundirty(buf *bp)
{
    if ((bp->b_flags & B_DELWRI) != 0) {
        bp->b_flags &= ~B_DELWRI;
        reassignbuf(bp);
        counter_add(&numdirtybuffers, -1);
        numdirtywakeup(lodirtybuffers);
    }
    bp->b_flags &= ~B_DEFERRED;
}

void bdwrite(buf *bp)
{
    thread *td = curthread;
    if ((bp->b_flags & B_INVAL) != 0) {
        brelse(bp);
        return;
    }
    vnode *vp = bp->b_vp;
    bufobj *bo = bp->b_bufobj;
    if (td != nullptr && (td->td_pflags & (TDP_COWINPROGRESS | TDP_INBDFLUSH)) != 0) {
        recursiveflushes++;
    } else if (bo != nullptr) {
        if (td != nullptr) {
            td->td_pflags |= TDP_INBDFLUSH;
        }
        mtx_lock(bo->bo_mtx);
        if (bo->bo_dirty.bv_cnt > dirtybufthresh + 10) {
            mtx_unlock(bo->bo_mtx);
            VOP_FSYNC(vp, MNT_NOWAIT, td);
            altbufferflushes++;
        } else if (bo->bo_dirty.bv_cnt > dirtybufthresh) {
            buf *nbp = nullptr;
            for (buf *cand = bo->bo_dirty.bv_first; cand != nullptr;
                 cand = cand->b_bobufs.tqe_next) {
                if ((cand->b_vflags & BV_BKGRDINPROG) != 0 ||
                    BUF_LOCK(cand, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
                    continue;
                }
                if (cand == bp) {
                    panic("bdwrite: found ourselves");
                }
                nbp = cand;
                break;
            }
            mtx_unlock(bo->bo_mtx);
            if (nbp != nullptr) {
                if ((nbp->b_flags & B_CLUSTEROK) != 0) {
                    vfs_bio_awrite(nbp);
                } else {
                    bremfree(nbp);
                    bawrite(nbp);
                }
                dirtybufferflushes++;
            }
        } else {
            mtx_unlock(bo->bo_mtx);
        }
        if (td != nullptr) {
            td->td_pflags &= ~TDP_INBDFLUSH;
        }
    }
    bdirty(bp);
    bp->b_flags |= B_CACHE;
    if (vp != nullptr && vp->v_type != VCHR && bp->b_lblkno == bp->b_blkno) {
        VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr, nullptr);
    }
    // The buffer will write what its pages hold: they are valid and no longer dirty themselves.
    vfs_setdirty(bp);
    if ((bp->b_flags & B_VMIO) != 0) {
        vm_object *object = buf_object(bp);
        VM_OBJECT_LOCK(object);
        int64_t foff = bp->b_offset;
        for (int i = 0; i < bp->b_npages; i++) {
            vfs_page_set_valid(bp, foff, i, bp->b_pages[i]);
            foff = (foff + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK);
        }
        VM_OBJECT_UNLOCK(object);
    }
    bqrelse(bp);
    bd_wakeup_mid();
}

void bwillwrite()
{
    if (numdirtybuffers >= hidirtybuffers) {
        mtx_lock(&nblock);
        while (numdirtybuffers >= hidirtybuffers) {
            bd_wakeup_now();
            needsbuffer |= VFS_BIO_NEED_DIRTYFLUSH;
            msleep(&needsbuffer, &nblock, PRIBIO_LOCK, "flswai", 0);
        }
        mtx_unlock(&nblock);
    }
}

int buf_dirty_count_severe()
{
    return numdirtybuffers >= hidirtybuffers ? 1 : 0;
}

// ---- Releasing ----------------------------------------------------------------------------------

namespace {

// A delayed write of a network file system keeps its pages as they are until it is written.
bool network_delwri(const buf *bp)
{
    const vnode *vp = bp->b_vp;
    return (bp->b_flags & B_DELWRI) != 0 && vp != nullptr && vp->v_mount != nullptr &&
           vp->v_mount->vfc != nullptr && (vp->v_mount->vfc->flags & VFCF_NETWORK) != 0 &&
           !vn_isdisk(const_cast<vnode *>(vp), nullptr);
}

// Real pages back in place of placeholders; a buffer released after an error or uncached gives
// up the validity of what it covers.
void brelse_pages(buf *bp)
{
    vm_object *object = buf_object(bp);
    int64_t foff = bp->b_offset;
    int resid = bp->b_bufsize;
    bool had_bogus = false;
    VM_OBJECT_LOCK(object);
    for (int i = 0; i < bp->b_npages; i++) {
        vm_page *m = bp->b_pages[i];
        vm_page_flag_clear(m, PG_ZEROED);
        if (m == bogus_page) {
            m = unbogus_page(bp, i);
            if (m == nullptr) {
                panic("brelse: page missing\n");
            }
            had_bogus = true;
            if ((bp->b_flags & B_INVAL) == 0) {
                remap_pages(bp);
            }
        }
        int poffset = page_offset(foff);
        if ((bp->b_ioflags & BIO_ERROR_FLAG) != 0 || (bp->b_flags & B_NOCACHE) != 0) {
            int presid = resid > static_cast<int>(PAGE_SIZE) - poffset
                             ? static_cast<int>(PAGE_SIZE) - poffset
                             : resid;
            if (presid > 0) {
                vm_page_set_invalid(m, poffset, presid);
            }
            if (had_bogus) {
                printf("avoided corruption bug in bogus_page/brelse code\n");
            }
        }
        resid -= static_cast<int>(PAGE_SIZE) - poffset;
        foff = (foff + static_cast<int64_t>(PAGE_SIZE)) & ~static_cast<int64_t>(PAGE_MASK);
    }
    VM_OBJECT_UNLOCK(object);
}

} // namespace

void brelse(buf *bp)
{
    if (bp->b_iocmd == BIO_WRITE && (bp->b_ioflags & BIO_ERROR_FLAG) != 0 &&
        (bp->b_flags & B_INVAL) == 0) {
        // A failed write keeps its data: dirty again, to be retried.
        bp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
        bdirty(bp);
    } else if ((bp->b_flags & (B_NOCACHE | B_INVAL)) != 0 ||
               (bp->b_ioflags & BIO_ERROR_FLAG) != 0 || bp->b_bufsize <= 0) {
        bp->b_flags |= B_INVAL;
        if ((bp->b_flags & B_DELWRI) != 0) {
            counter_add(&numdirtybuffers, -1);
            numdirtywakeup(lodirtybuffers);
        }
        bp->b_flags &= ~(B_DELWRI | B_CACHE);
        if ((bp->b_flags & B_VMIO) == 0) {
            if (bp->b_bufsize != 0) {
                allocbuf(bp, 0);
            }
            if (bp->b_vp != nullptr) {
                brelvp(bp);
            }
        }
    }
    if ((bp->b_flags & B_DELWRI) != 0) {
        bp->b_flags &= ~B_RELBUF;
    } else if (vm_page_count_severe() && (bp->b_vflags & BV_BKGRDINPROG) == 0) {
        // Memory is short: give the pages back rather than keep them cached.
        bp->b_flags |= B_RELBUF;
    }
    if ((bp->b_flags & B_VMIO) != 0 && !network_delwri(bp)) {
        brelse_pages(bp);
        if ((bp->b_flags & (B_INVAL | B_RELBUF)) != 0) {
            vfs_vmio_release(bp);
        }
    } else if ((bp->b_flags & B_VMIO) == 0 && (bp->b_flags & (B_INVAL | B_RELBUF)) != 0) {
        if (bp->b_bufsize != 0) {
            allocbuf(bp, 0);
        }
        if (bp->b_vp != nullptr) {
            brelvp(bp);
        }
    }
    if (BUF_REFCNT(bp) > 1) {
        BUF_UNLOCK(bp);
        return;
    }
    mtx_lock(&bqlock);
    if ((bp->b_flags & B_REMFREE) != 0) {
        bremfreel(bp);
    }
    if (bp->b_qindex != QUEUE_NONE) {
        panic("brelse: free buffer onto another queue???");
    }
    if (bp->b_bufsize == 0) {
        bp->b_flags |= B_INVAL;
        bp->b_xflags &= static_cast<uint8_t>(~(BX_BKGRDWRITE | BX_ALTDATA));
        if ((bp->b_vflags & BV_BKGRDINPROG) != 0) {
            panic("losing buffer 1");
        }
        bufq_insert_head(bp->b_kvasize != 0 ? QUEUE_EMPTYKVA : QUEUE_EMPTY, bp);
    } else if ((bp->b_flags & (B_INVAL | B_NOCACHE | B_RELBUF)) != 0 ||
               (bp->b_ioflags & BIO_ERROR_FLAG) != 0) {
        bp->b_flags |= B_INVAL;
        bp->b_xflags &= static_cast<uint8_t>(~(BX_BKGRDWRITE | BX_ALTDATA));
        if ((bp->b_vflags & BV_BKGRDINPROG) != 0) {
            panic("losing buffer 2");
        }
        bufq_insert_head(QUEUE_CLEAN, bp);
    } else {
        int q = (bp->b_flags & B_DELWRI) != 0 ? QUEUE_DIRTY : QUEUE_CLEAN;
        if ((bp->b_flags & B_AGE) != 0) {
            bufq_insert_head(q, bp);
        } else {
            bufq_insert_tail(q, bp);
        }
    }
    mtx_unlock(&bqlock);
    if ((bp->b_flags & B_INVAL) != 0 && (bp->b_flags & B_DELWRI) != 0) {
        bundirty(bp);
    }
    if ((bp->b_flags & B_INVAL) != 0 && bp->b_vp != nullptr) {
        brelvp(bp);
    }
    if ((bp->b_flags & B_DELWRI) == 0) {
        bufcountwakeup();
    }
    if (bp->b_bufsize != 0 || bp->b_kvasize != 0) {
        bufspacewakeup();
    }
    bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF | B_DIRECT);
    if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_xflags & BX_VNDIRTY) != 0) {
        panic("brelse: not dirty");
    }
    BUF_UNLOCK(bp);
}

void bqrelse(buf *bp)
{
    if (BUF_REFCNT(bp) > 1) {
        BUF_UNLOCK(bp);
        return;
    }
    mtx_lock(&bqlock);
    if ((bp->b_flags & B_REMFREE) != 0) {
        bremfreel(bp);
    }
    if (bp->b_qindex != QUEUE_NONE) {
        panic("bqrelse: free buffer onto another queue???");
    }
    if ((bp->b_flags & B_DELWRI) != 0) {
        bufq_insert_tail(QUEUE_DIRTY, bp);
    } else if (vm_page_count_severe() && (bp->b_vflags & BV_BKGRDINPROG) == 0) {
        // Memory is short: the buffer's pages go back at once.
        mtx_unlock(&bqlock);
        brelse(bp);
        return;
    } else {
        bufq_insert_tail(QUEUE_CLEAN, bp);
    }
    mtx_unlock(&bqlock);
    if ((bp->b_flags & B_INVAL) != 0 || (bp->b_flags & B_DELWRI) == 0) {
        bufcountwakeup();
    }
    bp->b_flags &= ~(B_ASYNC | B_NOCACHE | B_AGE | B_RELBUF);
    if ((bp->b_flags & B_DELWRI) == 0 && (bp->b_xflags & BX_VNDIRTY) != 0) {
        panic("bqrelse: not dirty");
    }
    BUF_UNLOCK(bp);
}

// ---- Buffer operations of vnodes ----------------------------------------------------------------

void bufstrategy(bufobj *, buf *bp)
{
    int error = VOP_STRATEGY(bp->b_vp, bp);
    if (error != 0) {
        panic("bufstrategy: VOP_STRATEGY failed bp=%p vp=%p", static_cast<void *>(bp),
              static_cast<void *>(bp->b_vp));
    }
}

int bufsync(bufobj *bo, int waitfor, thread *td)
{
    return VOP_FSYNC(bo->bo_vnode, waitfor, td);
}

// ---- Clearing ----------------------------------------------------------------------------------

// Zeroes what the buffer holds that is not valid and makes it valid: a VMIO buffer 512-byte block
// by block (pages known to be zero are left as they are), any other over its whole count.
void vfs_bio_clrbuf(buf *bp)
{
    if ((bp->b_flags & (B_VMIO | B_MALLOC)) != B_VMIO) {
        __builtin_memset(kva_ptr(bp->b_data), 0, static_cast<size_t>(bp->b_bcount));
        bp->b_resid = 0;
        return;
    }
    bp->b_flags &= ~B_INVAL;
    bp->b_ioflags &= static_cast<uint8_t>(~BIO_ERROR_FLAG);
    vm_object *object = buf_object(bp);
    VM_OBJECT_LOCK(object);
    const int bs = static_cast<int>(DEV_BSIZE);
    if (bp->b_npages == 1 && bp->b_bufsize < static_cast<int>(PAGE_SIZE) &&
        page_offset(bp->b_offset) == 0) {
        vm_page *m = bp->b_pages[0];
        int mask = (1 << (bp->b_bufsize / bs)) - 1;
        if (m == bogus_page || (m->valid_bits & mask) == mask) {
            VM_OBJECT_UNLOCK(object);
            bp->b_resid = 0;
            return;
        }
        if ((m->flags & PG_ZEROED) == 0 && (m->valid_bits & mask) == 0) {
            __builtin_memset(kva_ptr(bp->b_data), 0, static_cast<size_t>(bp->b_bufsize));
            m->valid_bits |= static_cast<uint8_t>(mask);
            VM_OBJECT_UNLOCK(object);
            bp->b_resid = 0;
            return;
        }
    }
    uint32_t sa = bp->b_data;
    uint32_t end = bp->b_data + static_cast<uint32_t>(bp->b_bufsize);
    for (int i = 0; i < bp->b_npages; i++) {
        uint32_t ea = page_base(sa) + PAGE_SIZE;
        if (ea > end) {
            ea = end;
        }
        vm_page *m = bp->b_pages[i];
        if (m != bogus_page) {
            int j = static_cast<int>(sa & static_cast<uint32_t>(PAGE_MASK)) / bs;
            int mask = ((1 << static_cast<int>((ea - sa) / static_cast<uint32_t>(bs))) - 1) << j;
            if ((m->valid_bits & mask) != mask) {
                bool zeroed = (m->flags & PG_ZEROED) != 0;
                if ((m->valid_bits & mask) == 0) {
                    if (!zeroed) {
                        __builtin_memset(kva_ptr(sa), 0, ea - sa);
                    }
                } else {
                    for (uint32_t p = sa; p < ea; p += static_cast<uint32_t>(bs), j++) {
                        if (!zeroed && (m->valid_bits & (1 << j)) == 0) {
                            __builtin_memset(kva_ptr(p), 0, static_cast<size_t>(bs));
                        }
                    }
                }
                m->valid_bits |= static_cast<uint8_t>(mask);
            }
        }
        sa = ea;
    }
    VM_OBJECT_UNLOCK(object);
    bp->b_resid = 0;
}

// ---- Debugger ------------------------------------------------------------------------------------

namespace {

// The names of the buffer flags for %b, by bit number from 1.
constexpr char buf_flag_bits[] = "\20\40remfree\37cluster\36vmio\35ram\33paging\27relbuf\26dirty"
                                 "\22clusterok\21malloc\20nocache\16inval\13eintr\12done\11persist"
                                 "\10delwri\7validsuspwrt\6cache\5deferred\4direct\3async"
                                 "\2needcommit\1age";

} // namespace

DB_SHOW_COMMAND(buffer, db_show_buffer)
{
    auto *bp = reinterpret_cast<buf *>(addr);
    if (!have_addr) {
        db_printf("usage: show buffer <addr>\n");
        return;
    }
    db_printf("buf at %p\n", static_cast<void *>(bp));
    db_printf("b_flags = 0x%b\n", static_cast<int>(bp->b_flags), buf_flag_bits);
    db_printf("b_error = %d, b_bufsize = %ld, b_bcount = %ld, b_resid = %ld\n"
              "b_bufobj = (%p), b_data = %p, b_blkno = %jd\n",
              bp->b_error, bp->b_bufsize, bp->b_bcount, bp->b_resid, static_cast<void *>(bp->b_bufobj),
              reinterpret_cast<void *>(static_cast<uintptr_t>(bp->b_data)),
              static_cast<intmax_t>(bp->b_blkno));
    if (bp->b_npages != 0) {
        db_printf("b_npages = %d, pages(OBJ, IDX, PA): ", bp->b_npages);
        for (int i = 0; i < bp->b_npages; i++) {
            vm_page *m = bp->b_pages[i];
            db_printf("(%p, 0x%lx, 0x%lx)", static_cast<void *>(m->object),
                      static_cast<uint32_t>(m->pindex), static_cast<uint32_t>(VM_PAGE_TO_PHYS(m)));
            if (i + 1 < bp->b_npages) {
                db_printf(", ");
            }
        }
        db_printf("\n");
    }
    lockmgr_printinfo(&bp->b_lock);
}

DB_COMMAND(lockedbufs, lockedbufs)
{
    for (int i = 0; i < nbuf; i++) {
        buf *bp = &buf_headers[i];
        if (lockcount(&bp->b_lock) != 0) {
            db_show_buffer(static_cast<db_expr_t>(reinterpret_cast<uintptr_t>(bp)), true, 0,
                           nullptr);
            db_printf("\n");
        }
    }
}

// ---- The buffer daemon --------------------------------------------------------------------------

constinit proc *bufdaemonproc = nullptr;

namespace {

// Whether the buffer of lblkno is a delayed write that may join a cluster at disk block blkno;
// with the vnode interlock held.
bool vfs_bio_clcheck(vnode *vp, int size, int64_t lblkno, int64_t blkno)
{
    buf *bpa = gbincore(&vp->v_bufobj, lblkno);
    if (bpa == nullptr || BUF_LOCK(bpa, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
        return false;
    }
    bool match = (bpa->b_flags & (B_DELWRI | B_CLUSTEROK | B_INVAL)) == (B_DELWRI | B_CLUSTEROK) &&
                 bpa->b_bufsize == size && bpa->b_blkno != bpa->b_lblkno && bpa->b_blkno == blkno;
    BUF_UNLOCK(bpa);
    return match;
}

} // namespace

// Writes a delayed-write buffer asynchronously, together with its delayed-write neighbours that
// lie contiguously on disk; returns the bytes started.
int vfs_bio_awrite(buf *bp)
{
    vnode *vp = bp->b_vp;
    if (vp != nullptr && vp->v_type == VREG && vp->v_mount != nullptr &&
        (bp->b_flags & (B_CLUSTEROK | B_INVAL)) == B_CLUSTEROK) {
        int size = static_cast<int>(vp->v_mount->stat.f_iosize);
        int maxcl = 131072 / size;
        int64_t lblkno = bp->b_lblkno;
        const int64_t step = size / static_cast<int64_t>(DEV_BSIZE);
        VI_LOCK(vp);
        int i;
        for (i = 1; i < maxcl; i++) {
            if (!vfs_bio_clcheck(vp, size, lblkno + i, bp->b_blkno + i * step)) {
                break;
            }
        }
        int j;
        for (j = 1; i + j <= maxcl && j <= lblkno; j++) {
            if (!vfs_bio_clcheck(vp, size, lblkno - j, bp->b_blkno - j * step)) {
                break;
            }
        }
        --j;
        VI_UNLOCK(vp);
        int ncl = i + j;
        if (ncl != 1) {
            BUF_UNLOCK(bp);
            return cluster_wbuild(vp, size, lblkno - j, ncl);
        }
    }
    bremfree(bp);
    bp->b_flags |= B_ASYNC;
    int nwritten = bp->b_bufsize;
    bwrite(bp);
    return nwritten;
}

namespace {

// Writes dirty buffers from the head of the dirty queue until enough have been written or the
// queue has come round once; returns how many it wrote.
int flushbufqueues(int flushdeps)
{
    thread *td = curthread;
    int target = numdirtybuffers - lodirtybuffers;
    if (flushdeps != 0 && target > 2) {
        target /= 2;
    }
    buf marker{};
    int flushed = 0;
    mtx_lock(&bqlock);
    bufq_insert_tail(QUEUE_DIRTY, &marker);
    while (flushed != target) {
        buf *bp = bufqueues[QUEUE_DIRTY].first;
        if (bp == &marker) {
            break;
        }
        bufq_remove(bp);
        bufq_insert_tail(QUEUE_DIRTY, bp);
        if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
            continue;
        }
        if ((bp->b_vflags & BV_BKGRDINPROG) != 0 || (bp->b_flags & B_DELWRI) == 0) {
            BUF_UNLOCK(bp);
            continue;
        }
        if ((bp->b_flags & B_INVAL) != 0) {
            bremfreel(bp);
            mtx_unlock(&bqlock);
            brelse(bp);
            flushed++;
            numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
            mtx_lock(&bqlock);
            continue;
        }
        // No dependency layer is installed: no buffer has dependencies to roll back.
        vnode *vp = bp->b_vp;
        mount *mp = nullptr;
        if (vn_start_write(vp, &mp, V_NOWAIT) != 0) {
            BUF_UNLOCK(bp);
            continue;
        }
        if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, td) == 0) {
            mtx_unlock(&bqlock);
            vfs_bio_awrite(bp);
            vn_finished_write(mp);
            VOP_UNLOCK(vp, 0, td);
            flushed++;
            waitrunningbufspace();
            numdirtywakeup((lodirtybuffers + hidirtybuffers) / 2);
            mtx_lock(&bqlock);
            continue;
        }
        vn_finished_write(mp);
        BUF_UNLOCK(bp);
    }
    bufq_remove(&marker);
    mtx_unlock(&bqlock);
    return flushed;
}

} // namespace

void buf_daemon()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock(&Giant);
    // Parked last of the pre-sync handlers.
    eventhandler_register(nullptr, "shutdown_pre_sync", kproc_shutdown, p, 20000);
    // Writes the daemon starts must never wait for the I/O space they use up.
    td->td_pflags |= TDP_NORUNNINGBUF;
    mtx_lock(&bdlock);
    for (;;) {
        bd_request = 0;
        mtx_unlock(&bdlock);
        kthread_suspend_check(p);
        while (numdirtybuffers > lodirtybuffers) {
            if (flushbufqueues(0) == 0) {
                if (numdirtybuffers > lodirtybuffers) {
                    flushbufqueues(1);
                }
                break;
            }
            uio_yield();
        }
        mtx_lock(&bdlock);
        if (numdirtybuffers <= lodirtybuffers) {
            msleep(&bd_request, &bdlock, PVM, "psleep", hz);
        } else {
            msleep(&bd_request, &bdlock, PVM, "qsleep", hz / 10);
        }
    }
}

constinit const kproc_desc buf_kp = {"bufdaemon", buf_daemon, &bufdaemonproc};
KPROC_START(bufdaemon, SI_SUB_KTHREAD_BUF, SI_ORDER_FIRST, buf_kp);

} // namespace torva
