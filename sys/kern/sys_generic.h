// The generic I/O system calls: the read and write families and ioctl, on any descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct file;
struct thread;
struct uio;

// The ioctl command word: direction bits, the parameter block's size and the group and number.
inline constexpr uint32_t IOC_VOID = 0x20000000;
inline constexpr uint32_t IOC_OUT = 0x40000000;
inline constexpr uint32_t IOC_IN = 0x80000000;
inline constexpr uint32_t IOC_DIRMASK = 0xe0000000;
inline constexpr uint32_t IOCPARM_MASK = 0x1fff;
inline constexpr uint32_t IOCPARM_MAX = 4096; // the largest parameter block
inline constexpr uint32_t IOCPARM_LEN(uint32_t com)
{
    return (com >> 16) & IOCPARM_MASK;
}

// Generic commands handled before the file is called: close-on-exec of the descriptor.
inline constexpr uint32_t FIOCLEX = 0x20006601;
inline constexpr uint32_t FIONCLEX = 0x20006602;

// The largest byte count of one transfer.
inline constexpr uint32_t IOSIZE_MAX = 0x7fffffff;

struct read_args {
    int32_t fd;
    void *buf; // user address
    uint32_t nbyte;
};
struct write_args {
    int32_t fd;
    const void *buf; // user address (kernel address through _write with segflg 1)
    uint32_t nbyte;
};
struct readv_args {
    int32_t fd;
    const void *iovp; // user array of 8-byte segments
    uint32_t iovcnt;
};
using writev_args = readv_args;
// Positioned calls: a padding word, then the 64-bit offset as two words (high first).
struct pread_args {
    int32_t fd;
    void *buf;
    uint32_t nbyte;
    int32_t pad;
    uint32_t offset_hi;
    uint32_t offset_lo;
};
struct pwrite_args {
    int32_t fd;
    const void *buf;
    uint32_t nbyte;
    int32_t pad;
    uint32_t offset_hi;
    uint32_t offset_lo;
};
struct preadv_args {
    int32_t fd;
    const void *iovp;
    uint32_t iovcnt;
    int32_t pad;
    uint32_t offset_hi;
    uint32_t offset_lo;
};
using pwritev_args = preadv_args;
struct ioctl_args {
    int32_t fd;
    uint32_t com;
    uint32_t data; // a user address, or the argument itself for a void command
};

int read(thread *td, const read_args *uap, int32_t *retval);
int write(thread *td, const write_args *uap, int32_t *retval);
int readv(thread *td, const readv_args *uap, int32_t *retval);
int writev(thread *td, const writev_args *uap, int32_t *retval);
int pread(thread *td, const pread_args *uap, int32_t *retval);
int pwrite(thread *td, const pwrite_args *uap, int32_t *retval);
int preadv(thread *td, const preadv_args *uap, int32_t *retval);
int pwritev(thread *td, const pwritev_args *uap, int32_t *retval);
int ioctl(thread *td, const ioctl_args *uap, int32_t *retval);

// The count moved goes to *retval (a thread has no result words of its own; null: not wanted).
int kern_readv(thread *td, int fd, uio *auio, int32_t *retval = nullptr);
int kern_preadv(thread *td, int fd, uio *auio, int64_t offset, int32_t *retval = nullptr);
int kern_writev(thread *td, int fd, uio *auio, int32_t *retval = nullptr);
int kern_pwritev(thread *td, int fd, uio *auio, int64_t offset, int32_t *retval = nullptr);
// The common paths; flags is 0 or FOF_OFFSET (offset is then the position of the transfer).
int dofileread(thread *td, int fd, file *fp, uio *auio, int64_t offset, int flags,
               int32_t *retval);
int dofilewrite(thread *td, int fd, file *fp, uio *auio, int64_t offset, int flags,
                int32_t *retval);
// The body of write, the buffer in user space (segflg 0) or kernel space (1).
int _write(thread *td, const write_args *uap, int segflg, int32_t *retval = nullptr);
// Writes a kernel buffer to a descriptor.
int kern_write(thread *td, int fd, const void *buf, size_t nbyte);

} // namespace torva
