// Advisory locks as the descriptor layer asks for them: the lock request record and the
// operations and flags of the vnode's advlock operation.
#pragma once

#include <atomic>
#include <cstdint>

// The host's C++ library brings in the host's <stdio.h> with <atomic>: drop its origin macros so
// that the names below are the kernel's.
#undef SEEK_SET
#undef SEEK_CUR
#undef SEEK_END

namespace torva {

// A lock request: a byte range, its owner's process id (reported), its type and the origin of
// the range.
struct flock {
    int64_t l_start;
    int64_t l_len; // 0: up to the end of the file
    int32_t l_pid;
    int16_t l_type;   // F_RDLCK, F_UNLCK, F_WRLCK
    int16_t l_whence; // SEEK_SET, SEEK_CUR, SEEK_END
};

inline constexpr int16_t F_RDLCK = 1;
inline constexpr int16_t F_UNLCK = 2;
inline constexpr int16_t F_WRLCK = 3;
inline constexpr int16_t SEEK_SET = 0;
inline constexpr int16_t SEEK_CUR = 1;
inline constexpr int16_t SEEK_END = 2;

// Open flags as user space passes them: the access mode (0 read, 1 write, 2 both; 3 is invalid),
// and the flags that open turns into advisory locks. The kernel form of a user's flags is the
// user value plus one (FFLAGS), so that the access mode becomes FREAD and FWRITE.
inline constexpr int O_ACCMODE = 0x3;
inline constexpr int O_SHLOCK = 0x10; // take a shared advisory lock on the whole file
inline constexpr int O_EXLOCK = 0x20; // take an exclusive one
inline constexpr int FFLAGS(int oflags)
{
    return oflags + 1;
}
// The bits of the kernel form an open file keeps (f_flag): FREAD, FWRITE, FNONBLOCK, FAPPEND,
// FASYNC, FFSYNC and O_DIRECT.
inline constexpr int FMASK = 0x100cf;

// Open flags beyond the access mode (FREAD, FWRITE) and the file flags.
inline constexpr int O_NOFOLLOW = 0x100; // do not follow a final symbolic link
inline constexpr int O_CREAT = 0x200;
inline constexpr int O_TRUNC = 0x400;
inline constexpr int O_EXCL = 0x800;
inline constexpr int O_WRITEPROT = 0x20000000; // no one may open the file for writing meanwhile
inline constexpr int O_MODETAG = 0x40000000;   // passed to the security framework's open check

// Operations of advlock (F_UNLCK also names the unlock operation) and its flags.
inline constexpr int F_GETLK = 7;
inline constexpr int F_SETLK = 8;
inline constexpr int F_WAIT = 0x10;
inline constexpr int F_FLOCK = 0x20;
inline constexpr int F_POSIX = 0x40;

} // namespace torva
