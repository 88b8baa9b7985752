// The system's own error numbers. System calls and routing-socket requests hand these values to
// user space, so they are part of the kernel's external interface and never the host's.
#pragma once

// The host's C++ library brings in the host's <errno.h> with <atomic>. Include it here first, so
// that its include guards are set, then drop its macros: every error name in kernel code means
// the value below, whatever the order of includes.
#include <atomic>

#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef EDEADLK
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef ENOTBLK
#undef EBUSY
#undef EEXIST
#undef EXDEV
#undef ENODEV
#undef ENOTDIR
#undef EISDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EFBIG
#undef ENOSPC
#undef ESPIPE
#undef EROFS
#undef EMLINK
#undef EPIPE
#undef EDOM
#undef ERANGE
#undef EAGAIN
#undef EWOULDBLOCK
#undef EINPROGRESS
#undef EALREADY
#undef ENOTSOCK
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef EPROTOTYPE
#undef ENOPROTOOPT
#undef EPROTONOSUPPORT
#undef ESOCKTNOSUPPORT
#undef EOPNOTSUPP
#undef ENOTSUP
#undef EPFNOSUPPORT
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef EADDRNOTAVAIL
#undef ENETDOWN
#undef ENETUNREACH
#undef ENETRESET
#undef ECONNABORTED
#undef ECONNRESET
#undef ENOBUFS
#undef EISCONN
#undef ENOTCONN
#undef ESHUTDOWN
#undef ETOOMANYREFS
#undef ETIMEDOUT
#undef ECONNREFUSED
#undef ELOOP
#undef ENAMETOOLONG
#undef EHOSTDOWN
#undef EHOSTUNREACH
#undef ENOTEMPTY
#undef EPROCLIM
#undef EUSERS
#undef EDQUOT
#undef ESTALE
#undef EREMOTE
#undef EBADRPC
#undef ERPCMISMATCH
#undef EPROGUNAVAIL
#undef EPROGMISMATCH
#undef EPROCUNAVAIL
#undef ENOLCK
#undef ENOSYS
#undef EFTYPE
#undef EAUTH
#undef ENEEDAUTH
#undef EIDRM
#undef ENOMSG
#undef EOVERFLOW
#undef ECANCELED
#undef EILSEQ
#undef ENOATTR
#undef EDOOFUS
#undef EBADMSG
#undef EMULTIHOP
#undef ENOLINK
#undef EPROTO
#undef ELAST
#undef ERESTART
#undef EJUSTRETURN
#undef ENOIOCTL

namespace torva {

enum : int {
    EPERM = 1,            // Operation not permitted
    ENOENT = 2,           // No such file or directory
    ESRCH = 3,            // No such process
    EINTR = 4,            // Interrupted system call
    EIO = 5,              // Input/output error
    ENXIO = 6,            // Device not configured
    E2BIG = 7,            // Argument list too long
    ENOEXEC = 8,          // Exec format error
    EBADF = 9,            // Bad file descriptor
    ECHILD = 10,          // No child processes
    EDEADLK = 11,         // Resource deadlock avoided
    ENOMEM = 12,          // Cannot allocate memory
    EACCES = 13,          // Permission denied
    EFAULT = 14,          // Bad address
    ENOTBLK = 15,         // Block device required
    EBUSY = 16,           // Device busy
    EEXIST = 17,          // File exists
    EXDEV = 18,           // Cross-device link
    ENODEV = 19,          // Operation not supported by device
    ENOTDIR = 20,         // Not a directory
    EISDIR = 21,          // Is a directory
    EINVAL = 22,          // Invalid argument
    ENFILE = 23,          // Too many open files in system
    EMFILE = 24,          // Too many open files
    ENOTTY = 25,          // Inappropriate ioctl for device
    ETXTBSY = 26,         // Text file busy
    EFBIG = 27,           // File too large
    ENOSPC = 28,          // No space left on device
    ESPIPE = 29,          // Illegal seek
    EROFS = 30,           // Read-only file system
    EMLINK = 31,          // Too many links
    EPIPE = 32,           // Broken pipe
    EDOM = 33,            // Numerical argument out of domain
    ERANGE = 34,          // Result too large
    EAGAIN = 35,          // Resource temporarily unavailable
    EWOULDBLOCK = EAGAIN, // Operation would block
    EINPROGRESS = 36,     // Operation now in progress
    EALREADY = 37,        // Operation already in progress
    ENOTSOCK = 38,        // Socket operation on non-socket
    EDESTADDRREQ = 39,    // Destination address required
    EMSGSIZE = 40,        // Message too long
    EPROTOTYPE = 41,      // Protocol wrong type for socket
    ENOPROTOOPT = 42,     // Protocol not available
    EPROTONOSUPPORT = 43, // Protocol not supported
    ESOCKTNOSUPPORT = 44, // Socket type not supported
    EOPNOTSUPP = 45,      // Operation not supported
    ENOTSUP = EOPNOTSUPP, // Operation not supported
    EPFNOSUPPORT = 46,    // Protocol family not supported
    EAFNOSUPPORT = 47,    // Address family not supported by protocol family
    EADDRINUSE = 48,      // Address already in use
    EADDRNOTAVAIL = 49,   // Can't assign requested address
    ENETDOWN = 50,        // Network is down
    ENETUNREACH = 51,     // Network is unreachable
    ENETRESET = 52,       // Network dropped connection on reset
    ECONNABORTED = 53,    // Software caused connection abort
    ECONNRESET = 54,      // Connection reset by peer
    ENOBUFS = 55,         // No buffer space available
    EISCONN = 56,         // Socket is already connected
    ENOTCONN = 57,        // Socket is not connected
    ESHUTDOWN = 58,       // Can't send after socket shutdown
    ETOOMANYREFS = 59,    // Too many references: can't splice
    ETIMEDOUT = 60,       // Operation timed out
    ECONNREFUSED = 61,    // Connection refused
    ELOOP = 62,           // Too many levels of symbolic links
    ENAMETOOLONG = 63,    // File name too long
    EHOSTDOWN = 64,       // Host is down
    EHOSTUNREACH = 65,    // No route to host
    ENOTEMPTY = 66,       // Directory not empty
    EPROCLIM = 67,        // Too many processes
    EUSERS = 68,          // Too many users
    EDQUOT = 69,          // Disc quota exceeded
    ESTALE = 70,          // Stale NFS file handle
    EREMOTE = 71,         // Too many levels of remote in path
    EBADRPC = 72,         // RPC struct is bad
    ERPCMISMATCH = 73,    // RPC version wrong
    EPROGUNAVAIL = 74,    // RPC prog. not avail
    EPROGMISMATCH = 75,   // Program version wrong
    EPROCUNAVAIL = 76,    // Bad procedure for program
    ENOLCK = 77,          // No locks available
    ENOSYS = 78,          // Function not implemented
    EFTYPE = 79,          // Inappropriate file type or format
    EAUTH = 80,           // Authentication error
    ENEEDAUTH = 81,       // Need authenticator
    EIDRM = 82,           // Identifier removed
    ENOMSG = 83,          // No message of desired type
    EOVERFLOW = 84,       // Value too large to be stored in data type
    ECANCELED = 85,       // Operation canceled
    EILSEQ = 86,          // Illegal byte sequence
    ENOATTR = 87,         // Attribute not found
    EDOOFUS = 88,         // Programming error
    EBADMSG = 89,         // Bad message
    EMULTIHOP = 90,       // Multihop attempted
    ENOLINK = 91,         // Link has been severed
    EPROTO = 92,          // Protocol error
    ELAST = 92,           // Must be equal to the largest errno

    // Kernel-internal values: never returned to user space.
    ERESTART = -1,    // restart the system call
    EJUSTRETURN = -2, // don't modify the registers, just return
    ENOIOCTL = -3,    // ioctl not handled by this layer
};

} // namespace torva
