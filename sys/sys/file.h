// Open files: the kernel's record of one opening of an object, the operation table through which
// generic calls reach the object's code, the system-wide list of files and its limits, and the
// allocation, reference counting and lookup of files through descriptors.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/sys/sx.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace torva {

struct file;
struct filedesc;
struct knote;
struct socket;
struct stat;
struct thread;
struct ucred;

// Descriptor types (f_type).
enum : int16_t {
    DTYPE_NONE = 0,
    DTYPE_VNODE = 1,
    DTYPE_SOCKET = 2,
    DTYPE_PIPE = 3,
    DTYPE_FIFO = 4,
    DTYPE_KQUEUE = 5,
    DTYPE_CRYPTO = 6,
    DTYPE_MQUEUE = 7,
    DTYPE_SEM = 9,
};

// Open flags in kernel form (f_flag); FREAD and FWRITE are 0x1 and 0x2.
inline constexpr uint32_t FNONBLOCK = 0x0004;
inline constexpr uint32_t FAPPEND = 0x0008;
inline constexpr uint32_t FASYNC = 0x0040;
inline constexpr uint32_t FFSYNC = 0x0080;
inline constexpr uint32_t FHASLOCK = 0x4000;
inline constexpr uint32_t O_DIRECT = 0x10000;

// Bits of the local-socket collector (f_gcbits).
inline constexpr uint16_t FMARK = 0x1;  // marked
inline constexpr uint16_t FDEFER = 0x2; // deferred
inline constexpr uint16_t FSCAN = 0x4;  // its socket is being scanned without f_lock

using fo_rdwr_t = int(file *fp, uio *uio, ucred *active_cred, int flags, thread *td);
using fo_ioctl_t = int(file *fp, unsigned long com, void *data, ucred *active_cred, thread *td);
using fo_poll_t = int(file *fp, int events, ucred *active_cred, thread *td);
using fo_kqfilter_t = int(file *fp, struct knote *kn);
using fo_stat_t = int(file *fp, stat *sb, ucred *active_cred, thread *td);
using fo_close_t = int(file *fp, thread *td);

// fo_rdwr_t flags: use the offset the uio carries.
inline constexpr int FOF_OFFSET = 0x1;

// An operation table, owned by the object's subsystem.
struct fileops {
    fo_rdwr_t *fo_read;
    fo_rdwr_t *fo_write;
    fo_ioctl_t *fo_ioctl;
    fo_poll_t *fo_poll;
    fo_kqfilter_t *fo_kqfilter;
    fo_stat_t *fo_stat;
    fo_close_t *fo_close;
    uint32_t fo_flags; // DFLAG_*
};

inline constexpr uint32_t DFLAG_PASSABLE = 0x01; // may travel in local-socket messages
inline constexpr uint32_t DFLAG_SEEKABLE = 0x02; // positioned reads and writes allowed

struct file {
    struct {
        file *le_next;
        file **le_prev;
    } f_link;          // in filehead
    int16_t f_type;    // DTYPE_*
    void *f_data;      // the object
    uint32_t f_flag;   // FREAD, FWRITE, ...
    mtx *f_lock;       // pool mutex: f_refs, f_flag, f_gcbits
    const fileops *f_ops;
    ucred *f_cred;     // the opener's credential (one reference)
    int32_t f_refs;    // descriptor slots plus temporary holders
    vnode *f_vnode;    // vnode and FIFO files
    int64_t f_offset;
    uint16_t f_gcbits; // FMARK, FDEFER, FSCAN
    int32_t f_inflight; // references in local-socket messages in transit
    int32_t f_seqrun;
    int64_t f_nextoff;
};

#define FILE_LOCK(fp) mtx_lock((fp)->f_lock)
#define FILE_UNLOCK(fp) mtx_unlock((fp)->f_lock)

// The placeholder table of a file under construction or closed.
extern const fileops badfileops;
// The table of vnode files, and its operations.
extern const fileops vnops;
fo_rdwr_t vn_read;
fo_rdwr_t vn_write;
fo_ioctl_t vn_ioctl;
fo_poll_t vn_poll;
fo_kqfilter_t vn_kqfilter;
fo_stat_t vn_statfile;
fo_close_t vn_closefile;

// Generic ioctls: bytes available to read, non-blocking and asynchronous modes.
inline constexpr unsigned long FIONREAD = 0x4004667f;
inline constexpr unsigned long FIONBIO = 0x8004667e;
inline constexpr unsigned long FIOASYNC = 0x8004667d;

// The list of all files, its lock ("filelist lock") and counts.
extern file *filehead;
extern sx filelist_lock;
extern int openfiles;
extern int maxfiles;

// The start-up of the file list, its zone and the descriptor-layer mutexes.
void filelistinit(void *dummy = nullptr);

int falloc(thread *td, file **resultfp, int *resultfd);
// Adds a reference (done by every holder).
inline void fhold_locked(file *fp)
{
    fp->f_refs++;
}
inline void fhold(file *fp)
{
    FILE_LOCK(fp);
    fhold_locked(fp);
    FILE_UNLOCK(fp);
}
int fdrop(file *fp, thread *td);
int fdrop_locked(file *fp, thread *td);
int closef(file *fp, thread *td);
void fdclose(filedesc *fdp, file *fp, int idx, thread *td);

int fget(thread *td, int fd, file **fpp);
int fget_read(thread *td, int fd, file **fpp);
int fget_write(thread *td, int fd, file **fpp);
int fgetvp(thread *td, int fd, vnode **vpp);
int fgetvp_read(thread *td, int fd, vnode **vpp);
int fgetsock(thread *td, int fd, socket **spp, unsigned *fflagp);
void fputsock(socket *so);

} // namespace torva
