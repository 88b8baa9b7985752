// Descriptors and open files: descriptor tables (the table record and its sleep lock, the search
// for the lowest free descriptor, growth, and what fork, exec and exit do to whole tables; the ring
// of peer leaders of a shared table), open files (the system-wide list and its limits, allocation
// of a file with a descriptor, references and the last close, lookups, the placeholder operation
// table), and the SIGIO owners of descriptors.
#include <initializer_list>

#include "sys/kern/kern_descrip.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/conf.h"
#include "sys/sys/edge.h"
#include "sys/sys/lockmgr.h"
#include "sys/sys/posix4.h"
#include "sys/sys/stat.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/fcntl.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/sigio.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/ucred.h"
#include "sys/sys/namei.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"

namespace torva {

MALLOC_DEFINE(M_FILEDESC, "filedesc", "Open file descriptor table");
MALLOC_DEFINE(M_FILEDESC_TO_LEADER, "filedesc_to_leader",
              "file desc to leader structures");

constinit mtx fdesc_mtx{};
constinit mq_fdclose_t *mq_fdclose = nullptr;

SYSCTL_INT(_kern, OID_AUTO, maxfilesperproc, CTLFLAG_RW, &maxfilesperproc, 0,
           "Maximum files allowed open per process");

namespace {

constexpr int FDESC_PRI = 100;

inline int ndslots(int nslots)
{
    return (nslots + NDENTRIES - 1) / NDENTRIES;
}

inline int lowest_zero(uint32_t word)
{
    return __builtin_ctz(~word);
}

inline int highest_one(uint32_t word)
{
    return 31 - __builtin_clz(word);
}

// The highest used descriptor below fd, or -1.
int fd_last_used(filedesc *fdp, int fd)
{
    if (fd <= 0) {
        return -1;
    }
    int w = fd / NDENTRIES;
    int bit = fd % NDENTRIES;
    if (bit != 0) {
        uint32_t word = fdp->fd_map[w] & ((1u << bit) - 1);
        if (word != 0) {
            return w * NDENTRIES + highest_one(word);
        }
    }
    for (w = w - 1; w >= 0; w--) {
        if (fdp->fd_map[w] != 0) {
            return w * NDENTRIES + highest_one(fdp->fd_map[w]);
        }
    }
    return -1;
}

// Asks the vnode to drop every POSIX lock that owner holds on it.
void unlock_posix(vnode *vp, proc *owner)
{
    flock lf{};
    lf.l_whence = SEEK_SET;
    lf.l_start = 0;
    lf.l_len = 0;
    lf.l_type = F_UNLCK;
    VOP_ADVLOCK(vp, owner, F_UNLCK, &lf, F_POSIX);
}

// A duplicate of descriptor from in the free descriptor to (a slot below fd_nslots), as dup2
// makes one: the flag byte cleared, a new reference for the slot.
void dup_into_free(filedesc *fdp, int from, int to)
{
    file *fp = fdp->fd_files[from];
    fhold(fp);
    fdp->fd_files[to] = fp;
    fdp->fd_fileflags[to] = 0;
    fdused(fdp, to);
}

} // namespace

void FILEDESC_LOCK(filedesc *fdp)
{
    mtx_lock(&fdp->fd_mutex);
    fdp->fd_waiters++;
    while (fdp->fd_busy != 0) {
        msleep(&fdp->fd_busy, &fdp->fd_mutex, FDESC_PRI, "fdesc", 0);
    }
    __atomic_store_n(&fdp->fd_busy, 2, __ATOMIC_RELAXED);
    fdp->fd_waiters--;
    mtx_unlock(&fdp->fd_mutex);
}

void FILEDESC_UNLOCK(filedesc *fdp)
{
    mtx_lock(&fdp->fd_mutex);
    __atomic_store_n(&fdp->fd_busy, 0, __ATOMIC_RELAXED);
    if (fdp->fd_waiters != 0) {
        wakeup(&fdp->fd_busy);
    }
    mtx_unlock(&fdp->fd_mutex);
}

int fd_first_free(filedesc *fdp, int low, int size)
{
    if (low >= size) {
        return low;
    }
    int w = low / NDENTRIES;
    int bit = low % NDENTRIES;
    if (bit != 0) {
        uint32_t word = fdp->fd_map[w] | ((1u << bit) - 1);
        if (word != ~0u) {
            return w * NDENTRIES + lowest_zero(word);
        }
        w++;
    }
    int wmax = ndslots(size);
    for (; w < wmax; w++) {
        if (fdp->fd_map[w] != ~0u) {
            return w * NDENTRIES + lowest_zero(fdp->fd_map[w]);
        }
    }
    return size;
}

void fdused(filedesc *fdp, int fd)
{
    KASSERT(!fdisused(fdp, fd));
    fdp->fd_map[fd / NDENTRIES] |= 1u << (fd % NDENTRIES);
    if (fd > fdp->fd_lastused) {
        fdp->fd_lastused = fd;
    }
    if (fd == fdp->fd_freehint) {
        fdp->fd_freehint = fd_first_free(fdp, fdp->fd_freehint, fdp->fd_nslots);
    }
}

void fdunused(filedesc *fdp, int fd)
{
    KASSERT(fdisused(fdp, fd));
    KASSERT(fdp->fd_files[fd] == nullptr);
    fdp->fd_map[fd / NDENTRIES] &= ~(1u << (fd % NDENTRIES));
    if (fd < fdp->fd_freehint) {
        fdp->fd_freehint = fd;
    }
    if (fd == fdp->fd_lastused) {
        fdp->fd_lastused = fd_last_used(fdp, fd);
    }
}

void fdgrowtable(filedesc *fdp, int want)
{
    int n = ((want + NDENTRIES - 1) / NDENTRIES) * NDENTRIES;
    if (fdp->fd_nslots >= n) {
        return;
    }
    int seen = fdp->fd_nslots;
    FILEDESC_UNLOCK(fdp);
    size_t bytes = static_cast<size_t>(n) * (sizeof(file *) + 1);
    auto *block = static_cast<uint8_t *>(malloc(bytes, M_FILEDESC, M_WAITOK | M_ZERO));
    uint32_t *newmap = nullptr;
    if (ndslots(n) > ndslots(seen)) {
        newmap = static_cast<uint32_t *>(malloc(static_cast<size_t>(ndslots(n)) * sizeof(uint32_t),
                                                M_FILEDESC, M_WAITOK | M_ZERO));
    }
    FILEDESC_LOCK(fdp);
    int old = fdp->fd_nslots;
    if (old >= n) {
        // Grown by another thread meanwhile.
        free(block, M_FILEDESC);
        if (newmap != nullptr) {
            free(newmap, M_FILEDESC);
        }
        return;
    }
    auto **files = reinterpret_cast<file **>(block);
    uint8_t *flags = block + static_cast<size_t>(n) * sizeof(file *);
    __builtin_memcpy(files, fdp->fd_files, static_cast<size_t>(old) * sizeof(file *));
    __builtin_memcpy(flags, fdp->fd_fileflags, static_cast<size_t>(old));
    if (old > NDFILE) {
        free(fdp->fd_files, M_FILEDESC);
    }
    fdp->fd_files = files;
    fdp->fd_fileflags = flags;
    // The map may have been grown meanwhile to a size that still needs no more words.
    if (newmap != nullptr && ndslots(n) > ndslots(old)) {
        __builtin_memcpy(newmap, fdp->fd_map, static_cast<size_t>(ndslots(old)) * sizeof(uint32_t));
        if (ndslots(old) > 1) {
            free(fdp->fd_map, M_FILEDESC);
        }
        fdp->fd_map = newmap;
    } else if (newmap != nullptr) {
        free(newmap, M_FILEDESC);
    }
    fdp->fd_nslots = n;
}

int getmaxfd(thread *td)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    rlim_t lim = lim_cur(p, RLIMIT_NOFILE);
    PROC_UNLOCK(p);
    if (lim > maxfilesperproc) {
        lim = maxfilesperproc;
    }
    return static_cast<int>(lim);
}

int fdalloc(thread *td, int minfd, int *result)
{
    filedesc *fdp = td->td_proc->p_fd;
    KASSERT(FILEDESC_ISTAKEN(fdp));
    int lim = getmaxfd(td);
    int fd;
    for (;;) {
        int low = minfd > fdp->fd_freehint ? minfd : fdp->fd_freehint;
        fd = fd_first_free(fdp, low, fdp->fd_nslots);
        if (fd >= lim) {
            return EMFILE;
        }
        if (fd < fdp->fd_nslots) {
            break;
        }
        int want = 2 * fdp->fd_nslots;
        fdgrowtable(fdp, want < lim ? want : lim);
    }
    fdp->fd_fileflags[fd] = 0;
    fdused(fdp, fd);
    *result = fd;
    return 0;
}

int fdavail(thread *td, int n)
{
    filedesc *fdp = td->td_proc->p_fd;
    int lim = getmaxfd(td);
    int room = lim - fdp->fd_nslots;
    if (room > 0) {
        n -= room;
        if (n <= 0) {
            return 1;
        }
    }
    int last = fdp->fd_nslots < lim ? fdp->fd_nslots : lim;
    for (int i = fdp->fd_freehint; i < last; i++) {
        if (fdp->fd_files[i] == nullptr && --n <= 0) {
            return 1;
        }
    }
    return 0;
}

filedesc *fdinit(filedesc *from)
{
    auto *fdp = static_cast<filedesc *>(malloc(sizeof(filedesc), M_FILEDESC, M_WAITOK | M_ZERO));
    mtx_init(&fdp->fd_mutex, "filedesc structure", nullptr, MTX_DEF);
    if (from != nullptr) {
        FILEDESC_LOCK(from);
        fdp->fd_cwd = from->fd_cwd;
        fdp->fd_root = from->fd_root;
        fdp->fd_jailroot = from->fd_jailroot;
        for (vnode *vp : {fdp->fd_cwd, fdp->fd_root, fdp->fd_jailroot}) {
            if (vp != nullptr) {
                vref(vp);
            }
        }
        FILEDESC_UNLOCK(from);
    }
    fdp->fd_shares = 1;
    fdp->fd_holds = 1;
    fdp->fd_umask = 022;
    fdp->fd_nslots = NDFILE;
    fdp->fd_files = fdp->fd_initfiles;
    fdp->fd_fileflags = fdp->fd_initflags;
    fdp->fd_map = fdp->fd_initmap;
    fdp->fd_lastused = -1;
    fdp->fd_freehint = 0;
    return fdp;
}

filedesc *fdhold(proc *p)
{
    mtx_lock(&fdesc_mtx);
    filedesc *fdp = p->p_fd;
    if (fdp != nullptr) {
        fdp->fd_holds++;
    }
    mtx_unlock(&fdesc_mtx);
    return fdp;
}

void fddrop(filedesc *fdp)
{
    mtx_lock(&fdesc_mtx);
    int holds = --fdp->fd_holds;
    mtx_unlock(&fdesc_mtx);
    if (holds > 0) {
        return;
    }
    mtx_destroy(&fdp->fd_mutex);
    free(fdp, M_FILEDESC);
}

filedesc *fdshare(filedesc *fdp)
{
    FILEDESC_LOCK(fdp);
    fdp->fd_shares++;
    FILEDESC_UNLOCK(fdp);
    return fdp;
}

void fdunshare(proc *p, thread *td)
{
    filedesc *fdp = p->p_fd;
    FILEDESC_LOCK(fdp);
    int shares = fdp->fd_shares;
    FILEDESC_UNLOCK(fdp);
    if (shares < 2) {
        return;
    }
    filedesc *copy = fdcopy(fdp);
    fdfree(td);
    mtx_lock(&fdesc_mtx);
    p->p_fd = copy;
    mtx_unlock(&fdesc_mtx);
}

filedesc *fdcopy(filedesc *from)
{
    if (from == nullptr) {
        return nullptr;
    }
    filedesc *to = fdinit(from);
    FILEDESC_LOCK(from);
    while (to->fd_nslots <= from->fd_lastused) {
        int want = from->fd_lastused + 1;
        FILEDESC_UNLOCK(from);
        FILEDESC_LOCK(to);
        fdgrowtable(to, want);
        FILEDESC_UNLOCK(to);
        FILEDESC_LOCK(from);
    }
    to->fd_freehint = -1;
    for (int i = 0; i <= from->fd_lastused; i++) {
        file *fp = from->fd_files[i];
        if (fdisused(from, i) && fp != nullptr && fp->f_type != DTYPE_KQUEUE &&
            fp->f_ops != &badfileops) {
            to->fd_files[i] = fp;
            to->fd_fileflags[i] = from->fd_fileflags[i];
            fhold(fp);
            to->fd_lastused = i;
        } else if (to->fd_freehint == -1) {
            to->fd_freehint = i;
        }
    }
    FILEDESC_UNLOCK(from);
    FILEDESC_LOCK(to);
    for (int i = 0; i <= to->fd_lastused; i++) {
        if (to->fd_files[i] != nullptr) {
            fdused(to, i);
        }
    }
    FILEDESC_UNLOCK(to);
    FILEDESC_LOCK(from);
    if (to->fd_freehint == -1) {
        to->fd_freehint = to->fd_lastused + 1;
    }
    to->fd_umask = from->fd_umask;
    FILEDESC_UNLOCK(from);
    return to;
}

filedesc_to_leader *filedesc_to_leader_alloc(filedesc_to_leader *old, filedesc *fdp, proc *leader)
{
    auto *fdtol = static_cast<filedesc_to_leader *>(
        malloc(sizeof(filedesc_to_leader), M_FILEDESC_TO_LEADER, M_WAITOK));
    fdtol->fdl_refs = 1;
    fdtol->fdl_holds = 0;
    fdtol->fdl_wanted = 0;
    fdtol->fdl_leader = leader;
    if (old != nullptr) {
        FILEDESC_LOCK(fdp);
        fdtol->fdl_next = old->fdl_next;
        fdtol->fdl_prev = old;
        old->fdl_next->fdl_prev = fdtol;
        old->fdl_next = fdtol;
        FILEDESC_UNLOCK(fdp);
    } else {
        fdtol->fdl_next = fdtol;
        fdtol->fdl_prev = fdtol;
    }
    return fdtol;
}

void fdfree(thread *td)
{
    proc *p = td->td_proc;
    filedesc *fdp = p->p_fd;
    if (fdp == nullptr) {
        return;
    }
    filedesc_to_leader *fdtol = p->p_fdtol;
    if (fdtol != nullptr) {
        FILEDESC_LOCK(fdp);
        proc *leader = p->p_leader;
        if (fdtol->fdl_refs == 1 && (leader->p_flag & P_ADVLOCK) != 0) {
            for (int i = 0; i <= fdp->fd_lastused; i++) {
                file *fp = fdp->fd_files[i];
                if (fp == nullptr || fp->f_type != DTYPE_VNODE) {
                    continue;
                }
                fhold(fp);
                FILEDESC_UNLOCK(fdp);
                unlock_posix(fp->f_vnode, leader);
                FILEDESC_LOCK(fdp);
                fdrop(fp, td);
            }
        }
        for (;;) {
            if (fdtol->fdl_refs != 1) {
                fdtol->fdl_refs--;
                break;
            }
            mtx_lock(&fdp->fd_mutex);
            if (fdp->fd_closers > 0 && (leader->p_flag & P_ADVLOCK) != 0) {
                // Wait with the table released: the closes take it to finish.
                fdp->fd_closers_wanted = 1;
                fdp->fd_busy = 0;
                if (fdp->fd_waiters != 0) {
                    wakeup(&fdp->fd_busy);
                }
                msleep(&fdp->fd_closers, &fdp->fd_mutex, FDESC_PRI | PDROP, "fdlhold", 0);
                FILEDESC_LOCK(fdp);
            } else if (fdtol->fdl_holds > 0) {
                fdtol->fdl_wanted = 1;
                fdp->fd_busy = 0;
                if (fdp->fd_waiters != 0) {
                    wakeup(&fdp->fd_busy);
                }
                msleep(fdtol, &fdp->fd_mutex, FDESC_PRI | PDROP, "fdlhold", 0);
                FILEDESC_LOCK(fdp);
            } else {
                mtx_unlock(&fdp->fd_mutex);
                fdtol->fdl_refs = 0;
                break;
            }
        }
        bool release = fdtol->fdl_refs == 0 && fdtol->fdl_holds == 0;
        if (release) {
            fdtol->fdl_prev->fdl_next = fdtol->fdl_next;
            fdtol->fdl_next->fdl_prev = fdtol->fdl_prev;
        }
        p->p_fdtol = nullptr;
        FILEDESC_UNLOCK(fdp);
        if (release) {
            free(fdtol, M_FILEDESC_TO_LEADER);
        }
    }
    FILEDESC_LOCK(fdp);
    int shares = --fdp->fd_shares;
    FILEDESC_UNLOCK(fdp);
    if (shares > 0) {
        return;
    }
    // The last sharer: nobody else reaches the slots now.
    for (int i = 0; i <= fdp->fd_lastused; i++) {
        if (fdp->fd_files[i] != nullptr) {
            closef(fdp->fd_files[i], td);
        }
    }
    FILEDESC_LOCK(fdp);
    mtx_lock(&fdesc_mtx);
    p->p_fd = nullptr;
    mtx_unlock(&fdesc_mtx);
    if (fdp->fd_nslots > NDFILE) {
        free(fdp->fd_files, M_FILEDESC);
    }
    if (ndslots(fdp->fd_nslots) > 1) {
        free(fdp->fd_map, M_FILEDESC);
    }
    fdp->fd_nslots = 0;
    vnode *dirs[3] = {fdp->fd_cwd, fdp->fd_root, fdp->fd_jailroot};
    fdp->fd_cwd = fdp->fd_root = fdp->fd_jailroot = nullptr;
    FILEDESC_UNLOCK(fdp);
    for (vnode *vp : dirs) {
        if (vp != nullptr) {
            vrele(vp);
        }
    }
    fddrop(fdp);
}

namespace {

// The close-on-exec loop of exec: closes descriptors 0 .. min(last, fd_lastused) for which
// which(file, flag byte) holds.
template <typename Pred> void close_matching(thread *td, int last, bool mq_hook, Pred which)
{
    filedesc *fdp = td->td_proc->p_fd;
    if (fdp == nullptr) {
        return;
    }
    FILEDESC_LOCK(fdp);
    for (int i = 0; i <= fdp->fd_lastused && i <= last; i++) {
        file *fp = fdp->fd_files[i];
        if (fp == nullptr || !which(fp, fdp->fd_fileflags[i])) {
            continue;
        }
        knote_fdclose(td, i);
        fdp->fd_files[i] = nullptr;
        fdp->fd_fileflags[i] = 0;
        fdunused(fdp, i);
        if (mq_hook && fp->f_type == DTYPE_MQUEUE && mq_fdclose != nullptr) {
            mq_fdclose(td, i, fp);
        }
        FILEDESC_UNLOCK(fdp);
        closef(fp, td);
        FILEDESC_LOCK(fdp);
    }
    FILEDESC_UNLOCK(fdp);
}

} // namespace

void fdcloseexec(thread *td)
{
    close_matching(td, INT32_MAX, true, [](file *fp, uint8_t flags) {
        return fp->f_type == DTYPE_MQUEUE || (flags & UF_EXCLOSE) != 0;
    });
}

void setugidsafety(thread *td)
{
    close_matching(td, 2, false, [](file *fp, uint8_t) {
        return fp->f_type == DTYPE_VNODE && fp->f_vnode != nullptr &&
               (fp->f_vnode->v_vflag & VV_PROCDEP) != 0;
    });
}

int fdcheckstd(thread *td)
{
    filedesc *fdp = td->td_proc->p_fd;
    if (fdp == nullptr) {
        return 0;
    }
    int dn = -1;
    for (int i = 0; i <= 2; i++) {
        FILEDESC_LOCK(fdp);
        bool empty = fdp->fd_files[i] == nullptr;
        FILEDESC_UNLOCK(fdp);
        if (!empty) {
            continue;
        }
        if (dn < 0) {
            file *fp = nullptr;
            int fd = 0;
            int error = falloc(td, &fp, &fd);
            if (error != 0) {
                return error;
            }
            nameidata nd;
            NDINIT(&nd, NAMEOP_LOOKUP, NAMEF_FOLLOW, UIO_SYSSPACE, "/dev/null", td);
            int flags = FREAD | FWRITE;
            error = vn_open(&nd, &flags, 0, fd);
            if (error != 0) {
                FILEDESC_LOCK(fdp);
                if (fdp->fd_files[fd] == fp) {
                    fdp->fd_files[fd] = nullptr;
                    fdunused(fdp, fd);
                }
                FILEDESC_UNLOCK(fdp);
                fdrop(fp, td);
                fdrop(fp, td);
                return error;
            }
            NDFREE(&nd, NDFREE_ONLY_PATH_BUFFER);
            fp->f_flag = static_cast<uint32_t>(flags);
            fp->f_vnode = nd.vp;
            if (fp->f_data == nullptr) {
                fp->f_data = nd.vp;
            }
            if (fp->f_ops == &badfileops) {
                fp->f_ops = &vnops;
            }
            fp->f_type = DTYPE_VNODE;
            VOP_UNLOCK(nd.vp, 0, td);
            if ((nd.cn.flags & NAMEF_GIANT_HELD) != 0) {
                // An open for a descriptor leaves Giant to the opener.
                mtx_unlock(&Giant);
            }
            dn = fd;
            fdrop(fp, td);
            continue;
        }
        FILEDESC_LOCK(fdp);
        // Duplicating into an empty slot below the first table's size: no growth, no old file.
        if (fdp->fd_files[dn] == nullptr) {
            FILEDESC_UNLOCK(fdp);
            return EBADF;
        }
        if (fdp->fd_files[i] == nullptr && !fdisused(fdp, i)) {
            dup_into_free(fdp, dn, i);
        }
        FILEDESC_UNLOCK(fdp);
    }
    return 0;
}


// ---- open files ----

constinit file *filehead = nullptr;
constinit sx filelist_lock{};
constinit int openfiles = 0;

SYSCTL_INT(_kern, OID_AUTO, maxfiles, CTLFLAG_RW, &maxfiles, 0, "Maximum number of files");
SYSCTL_INT(_kern, OID_AUTO, openfiles, CTLFLAG_RD, &openfiles, 0,
           "System-wide number of open files");

namespace {

constinit uma_zone *file_zone = nullptr;
// The limit message: one a second.
constinit timeval lastfail{};
constinit int curfail = 0;

int badfo_readwrite(file *, uio *, ucred *, int, thread *)
{
    return EBADF;
}
int badfo_ioctl(file *, unsigned long, void *, ucred *, thread *)
{
    return EBADF;
}
int badfo_poll(file *, int, ucred *, thread *)
{
    return 0;
}
int badfo_kqfilter(file *, struct knote *)
{
    return EBADF;
}
int badfo_stat(file *, stat *, ucred *, thread *)
{
    return EBADF;
}
int badfo_close(file *, thread *)
{
    return EBADF;
}

// Unlinks fp from filehead (filelist_lock held exclusively).
void filelist_remove(file *fp)
{
    if (fp->f_link.le_next != nullptr) {
        fp->f_link.le_next->f_link.le_prev = fp->f_link.le_prev;
    }
    *fp->f_link.le_prev = fp->f_link.le_next;
}

// Links fp into filehead after after (null: at the head).
void filelist_insert(file *fp, file *after)
{
    file **at = after != nullptr ? &after->f_link.le_next : &filehead;
    fp->f_link.le_next = *at;
    if (*at != nullptr) {
        (*at)->f_link.le_prev = &fp->f_link.le_next;
    }
    *at = fp;
    fp->f_link.le_prev = at;
}

// The file of descriptor fd with a reference added, if it is open and set up; its f_flag must
// hold every bit of need.
int fget_flags(thread *td, int fd, file **fpp, uint32_t need)
{
    *fpp = nullptr;
    if (td == nullptr || td->td_proc == nullptr) {
        return EBADF;
    }
    filedesc *fdp = td->td_proc->p_fd;
    if (fdp == nullptr) {
        return EBADF;
    }
    FILEDESC_LOCK(fdp);
    if (fd < 0 || fd >= fdp->fd_nslots) {
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    file *fp = fdp->fd_files[fd];
    if (fp == nullptr || fp->f_ops == &badfileops) {
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    FILE_LOCK(fp);
    if ((fp->f_flag & need) != need) {
        FILE_UNLOCK(fp);
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    fhold_locked(fp);
    FILE_UNLOCK(fp);
    FILEDESC_UNLOCK(fdp);
    *fpp = fp;
    return 0;
}

int fgetvp_flags(thread *td, int fd, vnode **vpp, uint32_t need)
{
    *vpp = nullptr;
    file *fp;
    int error = fget_flags(td, fd, &fp, need);
    if (error != 0) {
        return error;
    }
    if (fp->f_vnode == nullptr) {
        error = EINVAL;
    } else {
        *vpp = fp->f_vnode;
        vref(*vpp);
    }
    fdrop(fp, td);
    return error;
}

} // namespace

constinit const fileops badfileops = {
    badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll,
    badfo_kqfilter,  badfo_stat,      badfo_close, 0,
};

void filelistinit(void *)
{
    file_zone = uma_zcreate("Files", sizeof(file), nullptr, nullptr, nullptr, nullptr,
                            UMA_ALIGN_PTR, 0);
    sx_init(&filelist_lock, "filelist lock");
    mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
}
SYSINIT(select, SI_SUB_LOCK, SI_ORDER_FIRST, filelistinit, nullptr);

int falloc(thread *td, file **resultfp, int *resultfd)
{
    proc *p = td->td_proc;
    ucred *cred = td->td_ucred;
    int m = maxfiles;
    auto *fp = static_cast<file *>(uma_zalloc(file_zone, M_WAITOK | M_ZERO));
    sx_xlock(&filelist_lock);
    // The last 5 % are kept for the super-user, judged by the real user id.
    if ((openfiles >= m - m / 20 && priv_check_cred(cred, PRIV_ROOT, SUSER_RUID) != 0) ||
        openfiles >= maxfiles) {
        if (ppsratecheck(&lastfail, &curfail, 1) != 0) {
            printf("kern.maxfiles limit exceeded by uid %i, please see tuning(7).\n",
                   cred != nullptr ? static_cast<int>(cred->cr_ruid) : 0);
        }
        sx_xunlock(&filelist_lock);
        uma_zfree(file_zone, fp);
        return ENFILE;
    }
    openfiles++;
    fp->f_lock = mtx_pool_alloc(mtxpool_sleep);
    fp->f_refs = resultfp != nullptr ? 2 : 1;
    fp->f_cred = cred != nullptr ? crhold(cred) : nullptr;
    fp->f_ops = &badfileops;
    fp->f_data = nullptr;
    fp->f_vnode = nullptr;
    filedesc *fdp = p->p_fd;
    FILEDESC_LOCK(fdp);
    file *first = fdp->fd_nslots > 0 ? fdp->fd_files[0] : nullptr;
    filelist_insert(fp, first);
    sx_xunlock(&filelist_lock);
    int fd = -1;
    int error = fdalloc(td, 0, &fd);
    if (error != 0) {
        FILEDESC_UNLOCK(fdp);
        fdrop(fp, td);
        if (resultfp != nullptr) {
            fdrop(fp, td);
        }
        return error;
    }
    fdp->fd_files[fd] = fp;
    FILEDESC_UNLOCK(fdp);
    if (resultfp != nullptr) {
        *resultfp = fp;
    }
    if (resultfd != nullptr) {
        *resultfd = fd;
    }
    return 0;
}

int fdrop(file *fp, thread *td)
{
    FILE_LOCK(fp);
    return fdrop_locked(fp, td);
}

int fdrop_locked(file *fp, thread *td)
{
    if (--fp->f_refs > 0) {
        FILE_UNLOCK(fp);
        return 0;
    }
    // The local-socket collector may be reading the file's socket without the file's lock.
    while ((fp->f_gcbits & FSCAN) != 0) {
        msleep(&fp->f_gcbits, fp->f_lock, 0, "fpdrop", 0);
    }
    FILE_UNLOCK(fp);
    if (fp->f_refs < 0) {
        panic("fdrop: count < 0");
    }
    int error = 0;
    if (fp->f_ops != &badfileops) {
        error = fp->f_ops->fo_close(fp, td);
    }
    sx_xlock(&filelist_lock);
    filelist_remove(fp);
    openfiles--;
    sx_xunlock(&filelist_lock);
    if (fp->f_cred != nullptr) {
        crfree(fp->f_cred);
    }
    uma_zfree(file_zone, fp);
    return error;
}

int closef(file *fp, thread *td)
{
    if (fp->f_type != DTYPE_VNODE || td == nullptr) {
        return fdrop(fp, td);
    }
    vnode *vp = fp->f_vnode;
    proc *p = td->td_proc;
    proc *leader = p->p_leader;
    if (leader != nullptr && (leader->p_flag & P_ADVLOCK) != 0) {
        flock lf{0, 0, 0, F_UNLCK, SEEK_SET};
        VOP_ADVLOCK(vp, leader, F_UNLCK, &lf, F_POSIX);
    }
    filedesc_to_leader *fdtol = p->p_fdtol;
    if (fdtol != nullptr) {
        filedesc *fdp = p->p_fd;
        FILEDESC_LOCK(fdp);
        for (filedesc_to_leader *t = fdtol->fdl_next; t != fdtol; t = t->fdl_next) {
            if ((t->fdl_leader->p_flag & P_ADVLOCK) == 0) {
                continue;
            }
            t->fdl_holds++;
            FILEDESC_UNLOCK(fdp);
            flock lf{0, 0, 0, F_UNLCK, SEEK_SET};
            VOP_ADVLOCK(vp, t->fdl_leader, F_UNLCK, &lf, F_POSIX);
            FILEDESC_LOCK(fdp);
            if (--t->fdl_holds == 0 && t->fdl_wanted != 0) {
                t->fdl_wanted = 0;
                wakeup(t);
            }
        }
        FILEDESC_UNLOCK(fdp);
    }
    return fdrop(fp, td);
}

void fdclose(filedesc *fdp, file *fp, int idx, thread *td)
{
    FILEDESC_LOCK(fdp);
    if (idx >= 0 && idx < fdp->fd_nslots && fdp->fd_files[idx] == fp) {
        fdp->fd_files[idx] = nullptr;
        fdunused(fdp, idx);
        FILEDESC_UNLOCK(fdp);
        fdrop(fp, td);
        return;
    }
    FILEDESC_UNLOCK(fdp);
}

int fget(thread *td, int fd, file **fpp)
{
    return fget_flags(td, fd, fpp, 0);
}

int fget_read(thread *td, int fd, file **fpp)
{
    return fget_flags(td, fd, fpp, FREAD);
}

int fget_write(thread *td, int fd, file **fpp)
{
    return fget_flags(td, fd, fpp, FWRITE);
}

int fgetvp(thread *td, int fd, vnode **vpp)
{
    return fgetvp_flags(td, fd, vpp, 0);
}

int fgetvp_read(thread *td, int fd, vnode **vpp)
{
    return fgetvp_flags(td, fd, vpp, FREAD);
}

int fgetsock(thread *td, int fd, socket **spp, unsigned *fflagp)
{
    *spp = nullptr;
    if (fflagp != nullptr) {
        *fflagp = 0;
    }
    file *fp;
    int error = fget(td, fd, &fp);
    if (error != 0) {
        return error;
    }
    if (fp->f_type != DTYPE_SOCKET) {
        error = ENOTSOCK;
    } else {
        auto *so = static_cast<socket *>(fp->f_data);
        SOCK_LOCK(so);
        so->so_count++;
        SOCK_UNLOCK(so);
        *spp = so;
        if (fflagp != nullptr) {
            *fflagp = fp->f_flag;
        }
    }
    fdrop(fp, td);
    return error;
}

void fputsock(socket *so)
{
    mtx_lock(&accept_mtx);
    SOCK_LOCK(so);
    if (so->so_count <= 0) {
        panic("sorele");
    }
    if (--so->so_count > 0) {
        SOCK_UNLOCK(so);
        mtx_unlock(&accept_mtx);
        return;
    }
    sofree(so);
}


// ---- Descriptor system calls ----

namespace {

// The user form of a lock record.
struct flock_edge {
    be64 l_start;
    be64 l_len;
    be32 l_pid;
    be16 l_type;
    be16 l_whence;
};
EDGE_RECORD(flock_edge, FLOCK_EDGE_SIZE);

// Raises fd_closers when the process has a leader record (the table taken); true when it did.
bool closers_raise(proc *p, filedesc *fdp)
{
    if (p->p_fdtol == nullptr) {
        return false;
    }
    fdp->fd_closers++;
    return true;
}

// Lowers fd_closers again, waking an exiting sharer when it was the last.
void closers_lower(filedesc *fdp)
{
    FILEDESC_LOCK(fdp);
    mtx_lock(&fdp->fd_mutex);
    if (--fdp->fd_closers == 0 && fdp->fd_closers_wanted != 0) {
        fdp->fd_closers_wanted = 0;
        wakeup(&fdp->fd_closers);
    }
    mtx_unlock(&fdp->fd_mutex);
    FILEDESC_UNLOCK(fdp);
}

// Asks the vnode file's lock code for the whole-file unlock of owner.
void unlock_whole(vnode *vp, void *owner, int flags)
{
    flock lf{};
    lf.l_whence = SEEK_SET;
    lf.l_type = F_UNLCK;
    VOP_ADVLOCK(vp, owner, F_UNLCK, &lf, flags);
}

} // namespace

int kern_close(thread *td, int fd)
{
    proc *p = td->td_proc;
    filedesc *fdp = p->p_fd;
    FILEDESC_LOCK(fdp);
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(fdp->fd_nslots) ||
        fdp->fd_files[fd] == nullptr) {
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    file *fp = fdp->fd_files[fd];
    fdp->fd_files[fd] = nullptr;
    fdp->fd_fileflags[fd] = 0;
    fdunused(fdp, fd);
    bool counted = closers_raise(p, fdp);
    knote_fdclose(td, fd);
    if (fp->f_type == DTYPE_MQUEUE && mq_fdclose != nullptr) {
        mq_fdclose(td, fd, fp);
    }
    FILEDESC_UNLOCK(fdp);
    int error = closef(fp, td);
    if (counted) {
        closers_lower(fdp);
    }
    return error;
}

int close(thread *td, const close_args *uap, int32_t *retval)
{
    int error = kern_close(td, uap->fd);
    if (error == 0) {
        retval[0] = 0;
    }
    return error;
}

int do_dup(thread *td, int type, int old, int new_fd, int32_t *retval)
{
    proc *p = td->td_proc;
    filedesc *fdp = p->p_fd;
    if (old < 0 || new_fd < 0) {
        return EBADF;
    }
    if (new_fd >= getmaxfd(td)) {
        return EMFILE;
    }
    FILEDESC_LOCK(fdp);
    if (old >= fdp->fd_nslots || fdp->fd_files[old] == nullptr) {
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    if (type == DUP_FIXED && old == new_fd) {
        retval[0] = new_fd;
        FILEDESC_UNLOCK(fdp);
        return 0;
    }
    file *fp = fdp->fd_files[old];
    fhold(fp);
    bool marked = false;
    if (type == DUP_VARIABLE) {
        int got;
        int error = fdalloc(td, new_fd, &got);
        if (error != 0) {
            FILEDESC_UNLOCK(fdp);
            fdrop(fp, td);
            return error;
        }
        new_fd = got;
        marked = true;
    } else {
        if (new_fd >= fdp->fd_nslots) {
            fdgrowtable(fdp, new_fd + 1);
        }
        if (fdp->fd_files[new_fd] == nullptr && !fdisused(fdp, new_fd)) {
            fdused(fdp, new_fd);
            marked = true;
        }
    }
    // The table may have been released while growing: old must still hold the file.
    if (fdp->fd_files[old] != fp) {
        if (marked && fdp->fd_files[new_fd] == nullptr) {
            fdunused(fdp, new_fd);
        }
        FILEDESC_UNLOCK(fdp);
        fdrop(fp, td);
        return EBADF;
    }
    file *displaced = type == DUP_FIXED ? fdp->fd_files[new_fd] : nullptr;
    bool counted = displaced != nullptr && closers_raise(p, fdp);
    fdp->fd_files[new_fd] = fp;
    fdp->fd_fileflags[new_fd] = static_cast<uint8_t>(fdp->fd_fileflags[old] & ~UF_EXCLOSE);
    if (new_fd > fdp->fd_lastused) {
        fdp->fd_lastused = new_fd;
    }
    retval[0] = new_fd;
    if (displaced == nullptr) {
        FILEDESC_UNLOCK(fdp);
        return 0;
    }
    knote_fdclose(td, new_fd);
    if (displaced->f_type == DTYPE_MQUEUE && mq_fdclose != nullptr) {
        mq_fdclose(td, new_fd, displaced);
    }
    FILEDESC_UNLOCK(fdp);
    // The close's error is not the call's.
    (void)closef(displaced, td);
    if (counted) {
        closers_lower(fdp);
    }
    return 0;
}

int dup(thread *td, const dup_args *uap, int32_t *retval)
{
    return do_dup(td, DUP_VARIABLE, static_cast<int>(uap->fd), 0, retval);
}

int dup2(thread *td, const dup2_args *uap, int32_t *retval)
{
    return do_dup(td, DUP_FIXED, static_cast<int>(uap->from), static_cast<int>(uap->to), retval);
}

int getdtablesize(thread *td, const void *, int32_t *retval)
{
    retval[0] = getmaxfd(td);
    return 0;
}

namespace {

// F_SETFL: the changeable flags replaced, then the object told of the non-blocking and
// asynchronous modes; a refused asynchronous mode leaves the file blocking.
int fcntl_setfl(thread *td, file *fp, intptr_t arg)
{
    FILE_LOCK(fp);
    fp->f_flag = (fp->f_flag & ~FCNTLFLAGS) | (static_cast<uint32_t>(arg) & FCNTLFLAGS);
    int32_t nb = (fp->f_flag & FNONBLOCK) != 0 ? 1 : 0;
    int32_t async = (fp->f_flag & FASYNC) != 0 ? 1 : 0;
    FILE_UNLOCK(fp);
    int error = fp->f_ops->fo_ioctl(fp, FIONBIO, &nb, td->td_ucred, td);
    if (error != 0) {
        return error;
    }
    error = fp->f_ops->fo_ioctl(fp, FIOASYNC, &async, td->td_ucred, td);
    if (error == 0) {
        return 0;
    }
    FILE_LOCK(fp);
    fp->f_flag &= ~FNONBLOCK;
    FILE_UNLOCK(fp);
    nb = 0;
    (void)fp->f_ops->fo_ioctl(fp, FIONBIO, &nb, td->td_ucred, td);
    return error;
}

// The start of a lock range given relative to the file offset, or EOVERFLOW.
int add_offset(int64_t *start, int64_t offset, bool setting)
{
    if (setting && offset < 0) {
        return EOVERFLOW;
    }
    if (*start > 0 && offset > INT64_MAX - *start) {
        return EOVERFLOW;
    }
    if (!setting && *start < 0 && offset < INT64_MIN - *start) {
        return EOVERFLOW;
    }
    *start += offset;
    return 0;
}

} // namespace

int kern_fcntl(thread *td, int fd, int cmd, intptr_t arg, int32_t *retval)
{
    proc *p = td->td_proc;
    filedesc *fdp = p->p_fd;
    bool giant = cmd >= F_SETFL;
    if (giant) {
        mtx_lock(&Giant);
    }
    int error = 0;
    FILEDESC_LOCK(fdp);
    if (static_cast<unsigned>(fd) >= static_cast<unsigned>(fdp->fd_nslots) ||
        fdp->fd_files[fd] == nullptr) {
        FILEDESC_UNLOCK(fdp);
        if (giant) {
            mtx_unlock(&Giant);
        }
        return EBADF;
    }
    file *fp = fdp->fd_files[fd];
    uint8_t *pop = &fdp->fd_fileflags[fd];
    switch (cmd) {
    case F_DUPFD:
        FILEDESC_UNLOCK(fdp);
        if (static_cast<uintptr_t>(arg) >= static_cast<uintptr_t>(getmaxfd(td))) {
            error = EINVAL;
        } else {
            error = do_dup(td, DUP_VARIABLE, fd, static_cast<int>(arg), retval);
        }
        break;
    case F_GETFD:
        retval[0] = (*pop & UF_EXCLOSE) != 0 ? FD_CLOEXEC : 0;
        FILEDESC_UNLOCK(fdp);
        break;
    case F_SETFD:
        *pop = static_cast<uint8_t>((*pop & ~UF_EXCLOSE) | ((arg & FD_CLOEXEC) != 0 ? UF_EXCLOSE : 0));
        FILEDESC_UNLOCK(fdp);
        retval[0] = 0;
        break;
    case F_GETFL:
        FILE_LOCK(fp);
        retval[0] = static_cast<int32_t>(fp->f_flag - 1);
        FILE_UNLOCK(fp);
        FILEDESC_UNLOCK(fdp);
        break;
    case F_SETFL:
        fhold(fp);
        FILEDESC_UNLOCK(fdp);
        error = fcntl_setfl(td, fp, arg);
        fdrop(fp, td);
        if (error == 0) {
            retval[0] = 0;
        }
        break;
    case F_GETOWN: {
        fhold(fp);
        FILEDESC_UNLOCK(fdp);
        int32_t owner = 0;
        error = fp->f_ops->fo_ioctl(fp, FIOGETOWN, &owner, td->td_ucred, td);
        if (error == 0) {
            retval[0] = owner;
        }
        fdrop(fp, td);
        break;
    }
    case F_SETOWN: {
        fhold(fp);
        FILEDESC_UNLOCK(fdp);
        auto owner = static_cast<int32_t>(arg);
        error = fp->f_ops->fo_ioctl(fp, FIOSETOWN, &owner, td->td_ucred, td);
        if (error == 0) {
            retval[0] = 0;
        }
        fdrop(fp, td);
        break;
    }
    case F_GETLK: {
        auto *fl = reinterpret_cast<flock *>(arg);
        if (fp->f_type != DTYPE_VNODE) {
            FILEDESC_UNLOCK(fdp);
            error = EBADF;
            break;
        }
        if (fl->l_type != F_RDLCK && fl->l_type != F_UNLCK && fl->l_type != F_WRLCK) {
            FILEDESC_UNLOCK(fdp);
            error = EINVAL;
            break;
        }
        if (fl->l_whence == SEEK_CUR) {
            error = add_offset(&fl->l_start, fp->f_offset, false);
            if (error != 0) {
                FILEDESC_UNLOCK(fdp);
                break;
            }
        }
        fhold(fp);
        FILEDESC_UNLOCK(fdp);
        error = VOP_ADVLOCK(fp->f_vnode, p->p_leader, F_GETLK, fl, F_POSIX);
        fdrop(fp, td);
        if (error == 0) {
            retval[0] = 0;
        }
        break;
    }
    case F_SETLK:
    case F_SETLKW: {
        auto *fl = reinterpret_cast<flock *>(arg);
        int flg = F_POSIX | (cmd == F_SETLKW ? F_WAIT : 0);
        if (fp->f_type != DTYPE_VNODE) {
            FILEDESC_UNLOCK(fdp);
            error = EBADF;
            break;
        }
        if (fl->l_whence == SEEK_CUR) {
            error = add_offset(&fl->l_start, fp->f_offset, true);
            if (error != 0) {
                FILEDESC_UNLOCK(fdp);
                break;
            }
        }
        fhold(fp);
        FILEDESC_UNLOCK(fdp);
        vnode *vp = fp->f_vnode;
        proc *leader = p->p_leader;
        switch (fl->l_type) {
        case F_RDLCK:
        case F_WRLCK:
            if ((fp->f_flag & (fl->l_type == F_RDLCK ? FREAD : FWRITE)) == 0) {
                error = EBADF;
                break;
            }
            PROC_LOCK(leader);
            leader->p_flag |= P_ADVLOCK;
            PROC_UNLOCK(leader);
            error = VOP_ADVLOCK(vp, leader, F_SETLK, fl, flg);
            break;
        case F_UNLCK:
            error = VOP_ADVLOCK(vp, leader, F_UNLCK, fl, F_POSIX);
            break;
        default:
            error = EINVAL;
            break;
        }
        // A lock set while another thread closed or replaced the descriptor would outlive the
        // close: take it back.
        FILEDESC_LOCK(fdp);
        bool still = fd < fdp->fd_nslots && fdp->fd_files[fd] == fp;
        FILEDESC_UNLOCK(fdp);
        if (!still) {
            unlock_whole(vp, leader, F_POSIX);
        }
        fdrop(fp, td);
        if (error == 0) {
            retval[0] = 0;
        }
        break;
    }
    default:
        FILEDESC_UNLOCK(fdp);
        error = EINVAL;
        break;
    }
    if (giant) {
        mtx_unlock(&Giant);
    }
    return error;
}

int fcntl(thread *td, const fcntl_args *uap, int32_t *retval)
{
    void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(uap->arg));
    switch (uap->cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
        flock_edge e;
        int error = copyin(user, &e, sizeof(e));
        if (error != 0) {
            return error;
        }
        flock fl{};
        fl.l_start = static_cast<int64_t>(static_cast<uint64_t>(e.l_start));
        fl.l_len = static_cast<int64_t>(static_cast<uint64_t>(e.l_len));
        fl.l_pid = static_cast<int32_t>(static_cast<uint32_t>(e.l_pid));
        fl.l_type = static_cast<int16_t>(static_cast<uint16_t>(e.l_type));
        fl.l_whence = static_cast<int16_t>(static_cast<uint16_t>(e.l_whence));
        error = kern_fcntl(td, uap->fd, uap->cmd, reinterpret_cast<intptr_t>(&fl), retval);
        if (error == 0 && uap->cmd == F_GETLK) {
            e.l_start = static_cast<uint64_t>(fl.l_start);
            e.l_len = static_cast<uint64_t>(fl.l_len);
            e.l_pid = static_cast<uint32_t>(fl.l_pid);
            e.l_type = static_cast<uint16_t>(fl.l_type);
            e.l_whence = static_cast<uint16_t>(fl.l_whence);
            error = copyout(&e, user, sizeof(e));
        }
        return error;
    }
    default:
        // Commands taking a value see it as the user gave it (a signed word).
        return kern_fcntl(td, uap->fd, uap->cmd,
                          static_cast<intptr_t>(static_cast<int32_t>(uap->arg)), retval);
    }
}

int sys_flock(thread *td, const flock_args *uap, int32_t *retval)
{
    file *fp;
    int error = fget(td, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    if (fp->f_type != DTYPE_VNODE) {
        fdrop(fp, td);
        return EOPNOTSUPP;
    }
    mtx_lock(&Giant);
    vnode *vp = fp->f_vnode;
    flock lf{};
    lf.l_whence = SEEK_SET;
    if ((uap->how & LOCK_UN) != 0) {
        FILE_LOCK(fp);
        fp->f_flag &= ~FHASLOCK;
        FILE_UNLOCK(fp);
        lf.l_type = F_UNLCK;
        error = VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
    } else {
        if ((uap->how & LOCK_EX) != 0) {
            lf.l_type = F_WRLCK;
        } else if ((uap->how & LOCK_SH) != 0) {
            lf.l_type = F_RDLCK;
        } else {
            error = EBADF;
        }
        if (error == 0) {
            FILE_LOCK(fp);
            fp->f_flag |= FHASLOCK;
            FILE_UNLOCK(fp);
            error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf,
                                (uap->how & LOCK_NB) != 0 ? F_FLOCK : F_FLOCK | F_WAIT);
        }
    }
    fdrop(fp, td);
    mtx_unlock(&Giant);
    if (error == 0) {
        retval[0] = 0;
    }
    return error;
}

int kern_fstat(thread *td, int fd, stat *sb)
{
    file *fp;
    int error = fget(td, fd, &fp);
    if (error != 0) {
        return error;
    }
    error = fp->f_ops->fo_stat(fp, sb, td->td_ucred, td);
    fdrop(fp, td);
    return error;
}

int fstat(thread *td, const fstat_args *uap, int32_t *retval)
{
    stat ub{};
    int error = kern_fstat(td, uap->fd, &ub);
    if (error == 0) {
        error = copyout(&ub, uap->sb, sizeof(ub));
    }
    if (error == 0) {
        retval[0] = 0;
    }
    return error;
}

namespace {

// fstat in another record form: the stat record converted, then copied out.
template <typename Form>
int fstat_as(thread *td, int fd, Form *usb, void (*convert)(const stat *, Form *), int32_t *retval)
{
    stat ub{};
    int error = kern_fstat(td, fd, &ub);
    if (error != 0) {
        return error;
    }
    Form out{};
    convert(&ub, &out);
    error = copyout(&out, usb, sizeof(out));
    if (error == 0) {
        retval[0] = 0;
    }
    return error;
}

} // namespace

int ofstat(thread *td, const ofstat_args *uap, int32_t *retval)
{
    return fstat_as(td, uap->fd, uap->sb, cvtstat, retval);
}

int nfstat(thread *td, const nfstat_args *uap, int32_t *retval)
{
    return fstat_as(td, uap->fd, uap->sb, cvtnstat, retval);
}

int fpathconf(thread *td, const fpathconf_args *uap, int32_t *retval)
{
    file *fp;
    int error = fget(td, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    if (uap->name == _PC_ASYNC_IO) {
        retval[0] = async_io_version;
    } else if (fp->f_vnode != nullptr) {
        vnode *vp = fp->f_vnode;
        bool giant = vfs_needs_giant(vp->v_mount);
        if (giant) {
            mtx_lock(&Giant);
        }
        vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
        error = VOP_PATHCONF(vp, uap->name, retval);
        VOP_UNLOCK(vp, 0, td);
        if (giant) {
            mtx_unlock(&Giant);
        }
    } else if (fp->f_type == DTYPE_SOCKET || fp->f_type == DTYPE_PIPE) {
        if (uap->name == _PC_PIPE_BUF) {
            retval[0] = 512; // the pipe buffer size
        } else {
            error = EINVAL;
        }
    } else {
        error = EOPNOTSUPP;
    }
    fdrop(fp, td);
    return error;
}

// ---- The descriptor devices ----

namespace {

constinit cdevsw fildesc_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "FD",
    .d_open = fdopen,
};

void fildesc_drvinit(void *)
{
    static const char *const aliases[] = {"stdin", "stdout", "stderr"};
    for (uint32_t unit = 0; unit < 3; unit++) {
        cdev *dev = make_dev(&fildesc_cdevsw, unit, 0, 0, 0666, "fd/%u", unit);
        make_dev_alias(dev, "%s", aliases[unit]);
    }
}
SYSINIT(fildescdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, fildesc_drvinit, nullptr);

} // namespace

int fdopen(cdev *dev, int, int, thread *td)
{
    td->td_dupfd = dev2unit(dev);
    return ENODEV;
}

int dupfdopen(thread *td, filedesc *fdp, int indx, int dfd, int mode, int error)
{
    FILEDESC_LOCK(fdp);
    if (dfd < 0 || dfd >= fdp->fd_nslots || fdp->fd_files[dfd] == nullptr) {
        FILEDESC_UNLOCK(fdp);
        return EBADF;
    }
    file *wfp = fdp->fd_files[dfd];
    if (error == ENODEV) {
        FILE_LOCK(wfp);
        if (((static_cast<uint32_t>(mode) & (FREAD | FWRITE)) | wfp->f_flag) != wfp->f_flag) {
            FILE_UNLOCK(wfp);
            FILEDESC_UNLOCK(fdp);
            return EACCES;
        }
        file *old = fdp->fd_files[indx];
        fdp->fd_files[indx] = wfp;
        fdp->fd_fileflags[indx] = fdp->fd_fileflags[dfd];
        if (old == nullptr && !fdisused(fdp, indx)) {
            fdused(fdp, indx);
        }
        fhold_locked(wfp);
        FILE_UNLOCK(wfp);
        FILEDESC_UNLOCK(fdp);
        if (old != nullptr) {
            fdrop(old, td);
        }
        return 0;
    }
    if (error == ENXIO) {
        file *old = fdp->fd_files[indx];
        fdp->fd_files[indx] = wfp;
        fdp->fd_fileflags[indx] = fdp->fd_fileflags[dfd];
        fdp->fd_files[dfd] = nullptr;
        fdp->fd_fileflags[dfd] = 0;
        fdunused(fdp, dfd);
        if (old != nullptr) {
            fdrop(old, td);
        } else if (!fdisused(fdp, indx)) {
            fdused(fdp, indx);
        }
        FILEDESC_UNLOCK(fdp);
        return 0;
    }
    FILEDESC_UNLOCK(fdp);
    return error;
}

// ---- SIGIO owners ----

MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

constinit mtx sigio_lock{};

namespace {

void sigio_lock_init(void *)
{
    mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
}
SYSINIT(sigio_lock, SI_SUB_LOCK, SI_ORDER_ANY, sigio_lock_init, nullptr);

// Unlinks sigio from the list whose head is *head (the owner's lock held).
void sigio_unlink(sigio **head, sigio *s)
{
    for (sigio **pp = head; *pp != nullptr; pp = &(*pp)->sio_next) {
        if (*pp == s) {
            *pp = s->sio_next;
            s->sio_next = nullptr;
            return;
        }
    }
}

// Takes the record out of its owner's list under the owner's lock.
void sigio_leave_owner(sigio *s)
{
    if (s->sio_pgid < 0) {
        pgrp *pg = s->sio_u.siu_pgrp;
        PGRP_LOCK(pg);
        sigio_unlink(&pg->pg_sigiolst, s);
        PGRP_UNLOCK(pg);
    } else {
        proc *p = s->sio_u.siu_proc;
        PROC_LOCK(p);
        sigio_unlink(&p->p_sigiolst, s);
        PROC_UNLOCK(p);
    }
}

void sigio_free(sigio *s)
{
    if (s->sio_cred != nullptr) {
        crfree(s->sio_cred);
    }
    free(s, M_SIGIO);
}

// Whether the owner's setter may signal p: as the super-user, or sharing a real or effective
// user id with it.
bool cansigio(const ucred *setter, const proc *p)
{
    const ucred *target = p->p_ucred;
    if (setter == nullptr || setter->cr_uid == 0) {
        return true;
    }
    if (target == nullptr) {
        return false;
    }
    return setter->cr_ruid == target->cr_ruid || setter->cr_uid == target->cr_ruid ||
           setter->cr_ruid == target->cr_uid || setter->cr_uid == target->cr_uid;
}

} // namespace

int fsetown(int32_t pgid, sigio **sigiop)
{
    if (pgid == 0) {
        funsetown(sigiop);
        return 0;
    }
    thread *td = curthread;
    auto *s = static_cast<sigio *>(malloc(sizeof(sigio), M_SIGIO, M_WAITOK | M_ZERO));
    s->sio_pgid = pgid;
    s->sio_cred = td->td_ucred != nullptr ? crhold(td->td_ucred) : nullptr;
    s->sio_myref = sigiop;
    int error = 0;
    sx_slock(&proctree_lock);
    session *mysess = td->td_proc->p_pgrp != nullptr ? td->td_proc->p_session : nullptr;
    if (pgid > 0) {
        proc *p = pfind(pgid);
        if (p == nullptr) {
            error = ESRCH;
        } else {
            PROC_UNLOCK(p);
            // Only processes of the caller's session.
            if (p->p_pgrp == nullptr || p->p_session != mysess) {
                error = EPERM;
            } else {
                funsetown(sigiop);
                PROC_LOCK(p);
                if ((p->p_flag & P_WEXIT) != 0) {
                    error = ESRCH;
                } else {
                    s->sio_next = p->p_sigiolst;
                    p->p_sigiolst = s;
                    s->sio_u.siu_proc = p;
                }
                PROC_UNLOCK(p);
            }
        }
    } else {
        pgrp *pg = pgfind(-pgid);
        if (pg == nullptr) {
            error = ESRCH;
        } else {
            PGRP_UNLOCK(pg);
            if (pg->pg_session != mysess) {
                error = EPERM;
            } else {
                funsetown(sigiop);
                PGRP_LOCK(pg);
                s->sio_next = pg->pg_sigiolst;
                pg->pg_sigiolst = s;
                s->sio_u.siu_pgrp = pg;
                PGRP_UNLOCK(pg);
            }
        }
    }
    sx_sunlock(&proctree_lock);
    if (error != 0) {
        sigio_free(s);
        return error;
    }
    SIGIO_LOCK();
    *sigiop = s;
    SIGIO_UNLOCK();
    return 0;
}

int32_t fgetown(sigio **sigiop)
{
    SIGIO_LOCK();
    int32_t pgid = *sigiop != nullptr ? (*sigiop)->sio_pgid : 0;
    SIGIO_UNLOCK();
    return pgid;
}

void funsetown(sigio **sigiop)
{
    SIGIO_LOCK();
    sigio *s = *sigiop;
    if (s == nullptr) {
        SIGIO_UNLOCK();
        return;
    }
    *s->sio_myref = nullptr;
    sigio_leave_owner(s);
    SIGIO_UNLOCK();
    sigio_free(s);
}

void funsetownlst(sigio **list)
{
    if (*list == nullptr) {
        return;
    }
    SIGIO_LOCK();
    while (*list != nullptr) {
        sigio *s = *list;
        *s->sio_myref = nullptr;
        sigio_leave_owner(s);
        SIGIO_UNLOCK();
        sigio_free(s);
        SIGIO_LOCK();
    }
    SIGIO_UNLOCK();
}

void pgsigio(sigio **sigiop, int sig, int checkctty)
{
    SIGIO_LOCK();
    sigio *s = *sigiop;
    if (s == nullptr) {
        SIGIO_UNLOCK();
        return;
    }
    if (s->sio_pgid > 0) {
        proc *p = s->sio_u.siu_proc;
        PROC_LOCK(p);
        if (cansigio(s->sio_cred, p)) {
            psignal(p, sig);
        }
        PROC_UNLOCK(p);
    } else {
        pgrp *pg = s->sio_u.siu_pgrp;
        PGRP_LOCK(pg);
        for (proc *p = pg->pg_members; p != nullptr; p = p->p_pglist_next) {
            PROC_LOCK(p);
            if (cansigio(s->sio_cred, p) && (checkctty == 0 || (p->p_flag & P_CONTROLT) != 0)) {
                psignal(p, sig);
            }
            PROC_UNLOCK(p);
        }
        PGRP_UNLOCK(pg);
    }
    SIGIO_UNLOCK();
}

// ---- Directories after a mount or unmount ----

void mountcheckdirs(vnode *olddp, vnode *newdp)
{
    // Nobody but the caller uses olddp.
    if (vrefcnt(olddp) == 1) {
        return;
    }
    int replaced = 0;
    sx_slock(&allproc_lock);
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        filedesc *fdp = fdhold(p);
        if (fdp == nullptr) {
            continue;
        }
        FILEDESC_LOCK(fdp);
        if (fdp->fd_cwd == olddp) {
            vref(newdp);
            fdp->fd_cwd = newdp;
            replaced++;
        }
        if (fdp->fd_root == olddp) {
            vref(newdp);
            fdp->fd_root = newdp;
            replaced++;
        }
        FILEDESC_UNLOCK(fdp);
        fddrop(fdp);
    }
    sx_sunlock(&allproc_lock);
    while (replaced-- > 0) {
        vrele(olddp);
    }
    if (rootvnode == olddp) {
        vrele(rootvnode);
        vref(newdp);
        rootvnode = newdp;
    }
}

} // namespace torva
