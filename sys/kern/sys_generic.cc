// The generic I/O system calls (the read and write families, ioctl) and, standing in for select
// and poll, the select record: it remembers the last polling thread and counts wake-ups; nobody
// sleeps on it, as nothing polls yet.
#include "sys/kern/sys_generic.h"

#include "sys/sys/buf.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

void selrecord(thread *td, selinfo *sip)
{
    sip->si_thread = td;
    sip->si_recorded++;
}

void selwakeuppri(selinfo *sip, int)
{
    if (sip->si_recorded != 0) {
        sip->si_recorded = 0;
        sip->si_thread = nullptr;
    }
    sip->si_wakeups++;
}

void selwakeup(selinfo *sip)
{
    selwakeuppri(sip, -1);
}

} // namespace torva

// ---- read and write ---------------------------------------------------------------------------
namespace torva {

MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");

namespace {

int64_t offset_of(uint32_t hi, uint32_t lo)
{
    return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32 | lo);
}

// A one-segment description of a user (or kernel) buffer.
struct one_segment {
    iovec seg;
    uio u;
    one_segment(void *buf, uint32_t nbyte, int space)
    {
        seg.iov_base = buf;
        seg.iov_len = nbyte;
        u.uio_segs = &seg;
        u.uio_nsegs = 1;
        u.uio_offset = -1;
        u.uio_resid = static_cast<int32_t>(nbyte);
        u.uio_space = space;
        u.uio_dir = UIO_READ;
        u.uio_thread = nullptr;
    }
};

// A transfer that stopped early for a signal or a full (empty) non-blocking object still moved
// bytes: the count is the result.
int partial_ok(int error, int32_t before, const uio *auio)
{
    if (error != 0 && auio->uio_resid != before &&
        (error == ERESTART || error == EINTR || error == EWOULDBLOCK)) {
        return 0;
    }
    return error;
}

// The file for a positioned transfer: seekable, and a negative offset only for a character device.
int positioned_file(thread *td, int fd, int64_t offset, bool writing, file **fpp)
{
    int error = writing ? fget_write(td, fd, fpp) : fget_read(td, fd, fpp);
    if (error != 0) {
        return writing ? EBADF : error;
    }
    file *fp = *fpp;
    if ((fp->f_ops->fo_flags & DFLAG_SEEKABLE) == 0) {
        error = ESPIPE;
    } else if (offset < 0 && (fp->f_vnode == nullptr || fp->f_vnode->v_type != VCHR)) {
        error = EINVAL;
    }
    if (error != 0) {
        fdrop(fp, td);
        *fpp = nullptr;
    }
    return error;
}

} // namespace

int dofileread(thread *td, int, file *fp, uio *auio, int64_t offset, int flags, int32_t *retval)
{
    if (auio->uio_resid == 0) {
        if (retval != nullptr) {
            retval[0] = 0;
        }
        return 0;
    }
    auio->uio_dir = UIO_READ;
    auio->uio_offset = offset;
    auio->uio_thread = td;
    int32_t before = auio->uio_resid;
    int error = fp->f_ops->fo_read(fp, auio, td->td_ucred, flags, td);
    error = partial_ok(error, before, auio);
    if (retval != nullptr) {
        retval[0] = before - auio->uio_resid;
    }
    return error;
}

int dofilewrite(thread *td, int, file *fp, uio *auio, int64_t offset, int flags, int32_t *retval)
{
    auio->uio_dir = UIO_WRITE;
    auio->uio_offset = offset;
    auio->uio_thread = td;
    if (fp->f_type == DTYPE_VNODE) {
        bwillwrite();
    }
    int32_t before = auio->uio_resid;
    int error = fp->f_ops->fo_write(fp, auio, td->td_ucred, flags, td);
    error = partial_ok(error, before, auio);
    if (error == EPIPE) {
        proc *p = td->td_proc;
        PROC_LOCK(p);
        psignal(p, SIGPIPE);
        PROC_UNLOCK(p);
    }
    if (retval != nullptr) {
        retval[0] = before - auio->uio_resid;
    }
    return error;
}

int kern_readv(thread *td, int fd, uio *auio, int32_t *retval)
{
    file *fp;
    int error = fget_read(td, fd, &fp);
    if (error != 0) {
        return error;
    }
    error = dofileread(td, fd, fp, auio, -1, 0, retval);
    fdrop(fp, td);
    return error;
}

int kern_writev(thread *td, int fd, uio *auio, int32_t *retval)
{
    file *fp;
    if (fget_write(td, fd, &fp) != 0) {
        return EBADF;
    }
    int error = dofilewrite(td, fd, fp, auio, -1, 0, retval);
    fdrop(fp, td);
    return error;
}

int kern_preadv(thread *td, int fd, uio *auio, int64_t offset, int32_t *retval)
{
    file *fp;
    int error = positioned_file(td, fd, offset, false, &fp);
    if (error != 0) {
        return error;
    }
    error = dofileread(td, fd, fp, auio, offset, FOF_OFFSET, retval);
    fdrop(fp, td);
    return error;
}

int kern_pwritev(thread *td, int fd, uio *auio, int64_t offset, int32_t *retval)
{
    file *fp;
    int error = positioned_file(td, fd, offset, true, &fp);
    if (error != 0) {
        return error;
    }
    error = dofilewrite(td, fd, fp, auio, offset, FOF_OFFSET, retval);
    fdrop(fp, td);
    return error;
}

int read(thread *td, const read_args *uap, int32_t *retval)
{
    if (uap->nbyte > IOSIZE_MAX) {
        return EINVAL;
    }
    one_segment s(uap->buf, uap->nbyte, UIO_USERSPACE);
    return kern_readv(td, uap->fd, &s.u, retval);
}

int _write(thread *td, const write_args *uap, int segflg, int32_t *retval)
{
    if (uap->nbyte > IOSIZE_MAX) {
        return EINVAL;
    }
    one_segment s(const_cast<void *>(uap->buf), uap->nbyte,
                  segflg == 0 ? UIO_USERSPACE : UIO_SYSSPACE);
    return kern_writev(td, uap->fd, &s.u, retval);
}

int write(thread *td, const write_args *uap, int32_t *retval)
{
    return _write(td, uap, 0, retval);
}

int kern_write(thread *td, int fd, const void *buf, size_t nbyte)
{
    if (nbyte > IOSIZE_MAX) {
        return EINVAL;
    }
    write_args a{fd, buf, static_cast<uint32_t>(nbyte)};
    return _write(td, &a, 1);
}

int pread(thread *td, const pread_args *uap, int32_t *retval)
{
    if (uap->nbyte > IOSIZE_MAX) {
        return EINVAL;
    }
    one_segment s(uap->buf, uap->nbyte, UIO_USERSPACE);
    return kern_preadv(td, uap->fd, &s.u, offset_of(uap->offset_hi, uap->offset_lo), retval);
}

int pwrite(thread *td, const pwrite_args *uap, int32_t *retval)
{
    if (uap->nbyte > IOSIZE_MAX) {
        return EINVAL;
    }
    one_segment s(const_cast<void *>(uap->buf), uap->nbyte, UIO_USERSPACE);
    return kern_pwritev(td, uap->fd, &s.u, offset_of(uap->offset_hi, uap->offset_lo), retval);
}

int readv(thread *td, const readv_args *uap, int32_t *retval)
{
    uio *auio;
    int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
    if (error != 0) {
        return error;
    }
    error = kern_readv(td, uap->fd, auio, retval);
    free(auio, M_IOV);
    return error;
}

int writev(thread *td, const writev_args *uap, int32_t *retval)
{
    uio *auio;
    int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
    if (error != 0) {
        return error;
    }
    error = kern_writev(td, uap->fd, auio, retval);
    free(auio, M_IOV);
    return error;
}

int preadv(thread *td, const preadv_args *uap, int32_t *retval)
{
    uio *auio;
    int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
    if (error != 0) {
        return error;
    }
    error = kern_preadv(td, uap->fd, auio, offset_of(uap->offset_hi, uap->offset_lo), retval);
    free(auio, M_IOV);
    return error;
}

int pwritev(thread *td, const pwritev_args *uap, int32_t *retval)
{
    uio *auio;
    int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
    if (error != 0) {
        return error;
    }
    error = kern_pwritev(td, uap->fd, auio, offset_of(uap->offset_hi, uap->offset_lo), retval);
    free(auio, M_IOV);
    return error;
}

// ---- ioctl ------------------------------------------------------------------------------------

int ioctl(thread *td, const ioctl_args *uap, int32_t *retval)
{
    file *fp;
    int error = fget(td, uap->fd, &fp);
    if (error != 0) {
        return error;
    }
    if ((fp->f_flag & (FREAD | FWRITE)) == 0) {
        fdrop(fp, td);
        return EBADF;
    }
    uint32_t com = uap->com;
    if (com == FIONCLEX || com == FIOCLEX) {
        filedesc *fdp = td->td_proc->p_fd;
        FILEDESC_LOCK(fdp);
        if (uap->fd < fdp->fd_nslots && fdp->fd_files[uap->fd] == fp) {
            if (com == FIOCLEX) {
                fdp->fd_fileflags[uap->fd] |= UF_EXCLOSE;
            } else {
                fdp->fd_fileflags[uap->fd] &= static_cast<uint8_t>(~UF_EXCLOSE);
            }
        }
        FILEDESC_UNLOCK(fdp);
        fdrop(fp, td);
        retval[0] = 0;
        return 0;
    }
    uint32_t size = IOCPARM_LEN(com);
    if (size > IOCPARM_MAX || (com & IOC_DIRMASK) == 0 || ((com & IOC_OUT) != 0 && size == 0) ||
        ((com & IOC_VOID) != 0 && size != 0)) {
        fdrop(fp, td);
        return ENOTTY;
    }
    // Without a parameter block the file gets the address of the argument word itself.
    uint32_t word = uap->data;
    void *data = &word;
    void *block = nullptr;
    if ((com & IOC_VOID) == 0 && size != 0) {
        block = malloc(size, M_IOCTLOPS, M_WAITOK);
        data = block;
    }
    if ((com & IOC_IN) != 0 && block != nullptr) {
        error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(uap->data)), block,
                       size);
        if (error != 0) {
            free(block, M_IOCTLOPS);
            fdrop(fp, td);
            return error;
        }
    } else if ((com & IOC_OUT) != 0 && block != nullptr) {
        __builtin_memset(block, 0, size);
    }
    // An integer block (4 bytes) reaches the file as a host integer, as kernel callers pass
    // one; larger blocks are records in the target's layout.
    if (size == sizeof(int32_t) && block != nullptr) {
        uint32_t v = load_be32(block);
        __builtin_memcpy(block, &v, sizeof(v));
    }
    if (com == FIONBIO || com == FIOASYNC) {
        int32_t on;
        __builtin_memcpy(&on, data, sizeof(on));
        uint32_t bit = com == FIONBIO ? FNONBLOCK : FASYNC;
        FILE_LOCK(fp);
        if (on != 0) {
            fp->f_flag |= bit;
        } else {
            fp->f_flag &= ~bit;
        }
        FILE_UNLOCK(fp);
        error = fp->f_ops->fo_ioctl(fp, com, &on, td->td_ucred, td);
    } else {
        error = fp->f_ops->fo_ioctl(fp, com, data, td->td_ucred, td);
    }
    if (error == 0 && (com & IOC_OUT) != 0 && block != nullptr) {
        if (size == sizeof(int32_t)) {
            uint32_t v;
            __builtin_memcpy(&v, block, sizeof(v));
            be32 out;
            out = v;
            __builtin_memcpy(block, &out, sizeof(out));
        }
        error = copyout(block, reinterpret_cast<void *>(static_cast<uintptr_t>(uap->data)), size);
    }
    if (block != nullptr) {
        free(block, M_IOCTLOPS);
    }
    fdrop(fp, td);
    if (error == 0) {
        retval[0] = 0;
    }
    return error;
}

} // namespace torva
