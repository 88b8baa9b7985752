// Buffer headers: the buffer cache's record of one cached block, its flags, queues and the calls
// that attach buffers to their buffer objects (the `v_bufobj` of every vnode).
//
// The headers form one array of `nbuf` entries laid out at start-up after the `nswbuf` physical
// buffers of the pagers' pool. A buffer is "busy" while its lock (`b_lock`) is held.
#pragma once

#include <cstdint>

#include "sys/sys/bio.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/malloc.h"

namespace torva {

struct bufobj;
struct buf;
struct ucred;
struct vm_page;
struct vnode;
struct thread;
struct mtx;

// Buffer flags (b_flags).
enum : uint32_t {
    B_AGE = 0x1,
    B_NEEDCOMMIT = 0x2,
    B_ASYNC = 0x4,
    B_DIRECT = 0x8,
    B_DEFERRED = 0x10,
    B_CACHE = 0x20,
    B_VALIDSUSPWRT = 0x40,
    B_DELWRI = 0x80,
    B_PERSISTENT = 0x100,
    B_DONE = 0x200,
    B_EINTR = 0x400,
    B_INVAL = 0x2000,
    B_NOCACHE = 0x8000,
    B_MALLOC = 0x10000,
    B_CLUSTEROK = 0x20000,
    B_DIRTY = 0x200000,
    B_RELBUF = 0x400000,
    B_PAGING = 0x4000000,
    B_RAM = 0x10000000,
    B_VMIO = 0x20000000,
    B_CLUSTER = 0x40000000,
    B_REMFREE = 0x80000000,
};

// Extra flags (b_xflags), changed under the buffer-object lock.
enum : uint8_t {
    BX_VNDIRTY = 0x1,
    BX_VNCLEAN = 0x2,
    BX_BKGRDWRITE = 0x10,
    BX_BKGRDMARKER = 0x20,
    BX_ALTDATA = 0x40,
};

// Flags under the buffer-object lock (b_vflags).
enum : uint32_t {
    BV_SCANNED = 0x1,
    BV_BKGRDINPROG = 0x2,
    BV_BKGRDWAIT = 0x4,
};

// I/O commands (BIO_READ, BIO_WRITE) are those of storage requests; I/O flags.
inline constexpr uint8_t BIO_ERROR_FLAG = 0x01;

// The buffer queues (b_qindex).
enum : uint16_t {
    QUEUE_NONE = 0,
    QUEUE_CLEAN = 1,
    QUEUE_DIRTY = 2,
    QUEUE_EMPTYKVA = 3,
    QUEUE_EMPTY = 4,
    BUFFER_QUEUES = 5,
};

inline constexpr int MAXBSIZE = 65536;
inline constexpr int BKVASIZE = 16384;
inline constexpr int MAXPHYS_PAGES = 32;

struct buf {
    bufobj *b_bufobj;
    int32_t b_bcount;
    uint32_t b_data; // kernel virtual address of the data
    int32_t b_error;
    uint8_t b_iocmd;
    uint8_t b_ioflags;
    uint64_t b_iooffset;
    int32_t b_resid;
    void (*b_iodone)(buf *bp);
    int64_t b_blkno;
    int64_t b_offset;
    struct {
        buf *tqe_next;
        buf **tqe_prev;
    } b_bobufs;
    buf *b_left;
    buf *b_right;
    uint32_t b_vflags;
    struct {
        buf *tqe_next;
        buf **tqe_prev;
    } b_freelist;
    uint16_t b_qindex;
    uint32_t b_flags;
    uint8_t b_xflags;
    lockmgr_lock b_lock;
    int32_t b_bufsize;
    int32_t b_runningbufspace;
    uint32_t b_kvabase;
    int32_t b_kvasize;
    int64_t b_lblkno;
    vnode *b_vp;
    int32_t b_dirtyoff;
    int32_t b_dirtyend;
    ucred *b_rcred;
    ucred *b_wcred;
    uint32_t b_saveaddr;
    struct {
        buf *head_first; // in a cluster buffer: its members
        buf *next;       // in a member: the next member
    } b_cluster;
    vm_page *b_pages[MAXPHYS_PAGES];
    int32_t b_npages;
    struct {
        void *lh_first;
    } b_dep;
};

// Malloc'd data of small buffers.
MALLOC_DECLARE(M_BIOBUF);

// The wait message of buffer locks.
extern const char buf_wmesg[];

// The physical buffers of the pagers' pool and the buffer-cache headers.
extern buf *swbuf;
extern int nswbuf;
extern buf *buf_headers;

// Sizes nbuf and nswbuf from the physical pages and lays out the physical buffers followed by
// the buffer headers at mem; returns the end of what it carved. The VM start-up calls it twice:
// at 0 to size, then to place.
uintptr_t kern_vfs_bio_buffer_alloc(uintptr_t mem, uint32_t physpages);
// Initialises the buffer cache: queues, locks, headers and thresholds.
void bufinit();
// Completes the buffer's I/O.
void bufdone(buf *bp);

// getblk flags.
enum : int {
    GB_LOCK_NOWAIT = 0x1, // do not wait for the buffer lock
    GB_NOCREAT = 0x2,     // do not create a buffer
};

// Thresholds and counters of the cache.
extern int32_t maxbufspace;
extern int32_t bufspace;
extern int32_t runningbufspace;
extern int32_t numdirtybuffers;
extern int32_t numfreebuffers;
extern int32_t hibufspace;
extern int32_t lobufspace;
extern int32_t maxbufmallocspace;
extern int32_t bufmallocspace;
extern int32_t lorunningspace;
extern int32_t hirunningspace;
extern int hidirtybuffers;
extern int dirtybufthresh;
extern int lodirtybuffers;
extern int lofreebuffers;
extern int hifreebuffers;
extern int dirtybufferflushes;
extern int altbufferflushes;
extern int recursiveflushes;
extern int needsbuffer;
extern int runningbufreq;
// The placeholder page of reads over valid pages.
extern vm_page *bogus_page;

// Buffer locks.
int BUF_LOCK(buf *bp, uint32_t flags, mtx *interlock);
int BUF_TIMELOCK(buf *bp, uint32_t flags, mtx *interlock, const char *wmesg, int catch_, int timo);
void BUF_UNLOCK(buf *bp);
int BUF_REFCNT(buf *bp);
void BUF_KERNPROC(buf *bp);

// Getting, reading, writing and releasing buffers.
buf *getblk(vnode *vp, int64_t blkno, int size, int slpflag, int slptimeo, int flags);
buf *geteblk(int size);
buf *getnewbuf(int slpflag, int slptimeo, int size, int maxsize);
buf *incore(bufobj *bo, int64_t blkno);
int allocbuf(buf *bp, int size);
int bread(vnode *vp, int64_t blkno, int size, ucred *cred, buf **bpp);
int breadn(vnode *vp, int64_t blkno, int size, const int64_t *rablkno, const int *rabsize,
           int cnt, ucred *cred, buf **bpp);
int bufwrite(buf *bp);
int bwrite(buf *bp);
int bawrite(buf *bp);
void bdwrite(buf *bp);
void bdirty(buf *bp);
void bundirty(buf *bp);
void bwillwrite();
int buf_dirty_count_severe();
void brelse(buf *bp);
void bqrelse(buf *bp);
void bremfree(buf *bp);
void bremfreef(buf *bp);
void bremfreel(buf *bp);
void bufstrategy(bufobj *bo, buf *bp);
int bufsync(bufobj *bo, int waitfor, thread *td);
void bfreekva(buf *bp);

// Completion and waiting.
void bdone(buf *bp);
void bwait(buf *bp, int pri, const char *wchan);
int bufwait(buf *bp);
void runningbufwakeup(buf *bp);
// Starts the buffer's I/O on a character device; bufdonebio completes it.
struct cdev;
struct bio;
void dev_strategy(cdev *dev, buf *bp);
void bufdonebio(bio *bip);
void vfs_bio_clrbuf(buf *bp);

// The pages of VMIO buffers around their I/O: busied (and, for a read, fully valid pages put
// aside behind bogus_page) before it starts, unbusied when it did not complete through bufdone.
struct vm_page;
void vfs_busy_pages(buf *bp, int clear_modify);
void vfs_unbusy_pages(buf *bp);
// Marks what the buffer's data hold of page m, from off to the page's or the data's end, valid
// and clean.
void vfs_page_set_valid(buf *bp, int64_t off, int pageno, vm_page *m);
// Widens the buffer's dirty range over the pages the VM system dirtied.
void vfs_setdirty(buf *bp);
// Gives the buffer's pages back to the VM system (freed, cached or left to their object).
void vfs_vmio_release(buf *bp);
void vfs_bio_set_validclean(buf *bp, int base, int size);
// Raw I/O: maps the current process's pages under the buffer's user address range into the
// buffer's window (0, or -1 when a page cannot be had), and takes the mapping down again.
int vmapbuf(buf *bp);
void vunmapbuf(buf *bp);
void waitrunningbufspace();

// The buffer daemon: writes dirty buffers in the background down to lodirtybuffers.
struct kproc_desc;
struct proc;
extern proc *bufdaemonproc;
extern const kproc_desc buf_kp;
void buf_daemon();
int vfs_bio_awrite(buf *bp);

// ---- buffers of a buffer object (under the object's lock unless said otherwise) ----
buf *buf_splay(int64_t lblkno, uint8_t xflags, buf *root);
void buf_vlist_add(buf *bp, bufobj *bo, uint8_t xflags);
void buf_vlist_remove(buf *bp);
buf *gbincore(bufobj *bo, int64_t lblkno);
void bgetvp(vnode *vp, buf *bp);
// Detaches the buffer from its vnode; takes the object's lock itself.
void brelvp(buf *bp);
// Moves the buffer to the list its delayed-write state calls for; takes the lock itself.
void reassignbuf(buf *bp);

// Writes in progress on a buffer object.
void bufobj_wref(bufobj *bo);
void bufobj_wrefl(bufobj *bo);
void bufobj_wdrop(bufobj *bo);
int bufobj_wwait(bufobj *bo, int slpflag, int timeo);

int bufobj_invalbuf(bufobj *bo, int flags, thread *td, int slpflag, int slptimeo);
int vtruncbuf(vnode *vp, ucred *cred, thread *td, int64_t length, int blksize);

// The delays of the syncer's worklist, in seconds, by kind of vnode.
extern int filedelay;
extern int dirdelay;
extern int metadelay;
extern int reassignbufcalls;

} // namespace torva
